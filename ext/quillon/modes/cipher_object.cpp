// QUILLON::Cipher's native half: the message state and the bulk work. The
// Ruby half (lib/quillon/cipher.rb) names the modes and adds conveniences.
//
// As in the module functions, a frame that may raise holds no addressable
// locals, and the frames that hold buffers cannot raise.
#include <ruby.h>
#include <ruby/thread.h>

#include <cstring>
#include <new>

#include "arguments.h"
#include "block_modes.h"
#include "key_schedule.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

VALUE eCipherError;

// From this size up, update runs without the interpreter lock.
constexpr long unlocked_from = 64 * 1024;

struct cipher_object {
    mode_state state;
    bool has_key;
    bool has_iv;
    bool finished;
    bool busy;
    // The work that update hands to a thread without the lock.
    VALUE job_input;
    const unsigned char* job_in;
    std::size_t job_length;
    unsigned char* job_out;
    final_status status;
};

void cipher_mark(void* p) {
    rb_gc_mark(static_cast<cipher_object*>(p)->job_input);
}

void cipher_free(void* p) {
    auto* c = static_cast<cipher_object*>(p);
    c->~cipher_object();
    secure_wipe(c, sizeof *c);
    ruby_xfree(c);
}

std::size_t cipher_size(const void*) {
    return sizeof(cipher_object);
}

// Nothing in the object refers to other Ruby objects except while update
// holds a string, which the mark pins; the object itself may be shared with
// no lock taken, since each method checks busy first.
const rb_data_type_t cipher_type = {
    "QUILLON::Cipher",
    {cipher_mark, cipher_free, cipher_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE cipher_alloc(VALUE klass) {
    const VALUE self = rb_data_typed_object_zalloc(klass, sizeof(cipher_object), &cipher_type);
    auto* c = new (RTYPEDDATA_DATA(self)) cipher_object{};
    c->job_input = Qnil;
    return self;
}

cipher_object* get(VALUE self) {
    auto* c = static_cast<cipher_object*>(rb_check_typeddata(self, &cipher_type));
    if (c->busy) {
        rb_raise(eCipherError, "the cipher is in use by another thread");
    }
    return c;
}

bool needs_iv(const cipher_object* c) {
    return c->state.mode != mode_of_operation::ecb;
}

// Ready for update and final: a key, an IV where the mode has one, and no
// final since the last start.
cipher_object* ready(VALUE self) {
    cipher_object* c = get(self);
    if (!c->has_key) {
        rb_raise(eCipherError, "key not set");
    }
    if (needs_iv(c) && !c->has_iv) {
        rb_raise(eCipherError, "iv not set");
    }
    if (c->finished) {
        rb_raise(eCipherError, "final was called: call reset, or set a new key or iv, to start again");
    }
    return c;
}

void start_over(cipher_object* c) {
    restart(c->state);
    c->finished = false;
}

VALUE cipher_setup(VALUE self, VALUE mode) {
    cipher_object* c = get(self);
    const int m = NUM2INT(mode);
    if (m < static_cast<int>(mode_of_operation::ecb) || m > static_cast<int>(mode_of_operation::ctr)) {
        rb_raise(rb_eArgError, "no such mode: %d", m);
    }
    c->state.mode = static_cast<mode_of_operation>(m);
    return self;
}

VALUE set_direction(VALUE self, bool decrypt) {
    cipher_object* c = get(self);
    c->state.decrypt = decrypt;
    start_over(c);
    return self;
}

/*
 * call-seq: encrypt -> self
 *
 * Sets the cipher to encrypt and starts a new message.
 */
VALUE cipher_encrypt(VALUE self) {
    return set_direction(self, false);
}

/*
 * call-seq: decrypt -> self
 *
 * Sets the cipher to decrypt and starts a new message.
 */
VALUE cipher_decrypt(VALUE self) {
    return set_direction(self, true);
}

/*
 * call-seq: reset -> self
 *
 * Starts a new message with the same key and IV. In CFB, OFB and CTR that
 * repeats the keystream: do not encrypt two messages so.
 */
VALUE cipher_reset(VALUE self) {
    start_over(get(self));
    return self;
}

bool valid_key_length(long n) {
    return n >= 16 && n <= 32 && n % 4 == 0;
}

// RFC 2612 keys of 128 to 256 bits, zero-padded to 256, both schedules
// straight into the object. Key material on the stack stays in this frame
// and the engine's, which the caller scrubs.
QUILLON_NOINLINE void expand_key(mode_state& s, const unsigned char* key, long length) noexcept {
    unsigned char padded[32] = {};
    std::memcpy(padded, key, static_cast<std::size_t>(length));
    key_state kappa[2];
    kappa[0] = load_key(padded);
    kappa[1] = kappa[0];
    build_schedule(kappa[0], s.enc, encryption_order);
    build_schedule(kappa[1], s.dec, decryption_order);
    secure_wipe(kappa, sizeof kappa);
    secure_wipe(padded, sizeof padded);
}

/*
 * call-seq: key = key
 *
 * Sets the key: 16, 20, 24, 28 or 32 bytes (RFC 2612 keys of 128 to 256
 * bits, used zero-padded to 32), counted in bytes. Raises ArgumentError for
 * another size. Only the main Ractor may call it; others set a stored subkey
 * string with #subkeys=.
 */
VALUE cipher_set_key(VALUE self, VALUE key) {
    cipher_object* c = get(self);
    key = rb_str_to_str(key);
    const long n = string_length(key);
    if (!valid_key_length(n)) {
        rb_raise(rb_eArgError, "key must be 16, 20, 24, 28 or 32 bytes, not %ld", n);
    }
    expand_key(c->state, string_bytes(key), n);
    scrub_stack();
    c->has_key = true;
    start_over(c);
    return key;
}

/*
 * call-seq: subkeys = subkey_string
 *
 * Sets the key as a 768-byte subkey string from QUILLON.set_key. Raises
 * ArgumentError for another size.
 */
VALUE cipher_set_subkeys(VALUE self, VALUE subkeys) {
    cipher_object* c = get(self);
    subkeys = rb_str_to_str(subkeys);
    const long n = string_length(subkeys);
    if (n != subkey_string_length) {
        rb_raise(rb_eArgError, "subkey string must be %ld bytes, not %ld", subkey_string_length, n);
    }
    const unsigned char* bytes = string_bytes(subkeys);
    load_stored(stored_schedule(bytes, encryption_order), c->state.enc);
    load_stored(stored_schedule(bytes, decryption_order), c->state.dec);
    c->has_key = true;
    start_over(c);
    return subkeys;
}

/*
 * call-seq: iv = iv
 *
 * Sets the 16-byte IV (in CTR, the first counter block) and starts a new
 * message. Raises ArgumentError for another size, and for ECB, which takes
 * none.
 */
VALUE cipher_set_iv(VALUE self, VALUE iv) {
    cipher_object* c = get(self);
    iv = rb_str_to_str(iv);
    if (!needs_iv(c)) {
        rb_raise(rb_eArgError, "ECB takes no iv");
    }
    const long n = string_length(iv);
    if (n != static_cast<long>(block_length)) {
        rb_raise(rb_eArgError, "iv must be %ld bytes, not %ld", static_cast<long>(block_length), n);
    }
    std::memcpy(c->state.iv, string_bytes(iv), block_length);
    c->has_iv = true;
    start_over(c);
    return iv;
}

/*
 * call-seq: padding = 0 or 1
 *
 * ECB and CBC: 1 for PKCS#7 padding (the default), 0 for none, when every
 * message is a whole number of blocks. No effect in the stream modes.
 */
VALUE cipher_set_padding(VALUE self, VALUE padding) {
    cipher_object* c = get(self);
    c->state.padding = NUM2INT(padding) != 0;
    return padding;
}

void* run_job(void* p) {
    auto* c = static_cast<cipher_object*>(p);
    update(c->state, c->job_in, c->job_length, c->job_out);
    return nullptr;
}

VALUE run_unlocked(VALUE p) {
    rb_thread_call_without_gvl(run_job, reinterpret_cast<void*>(p), nullptr, nullptr);
    return Qnil;
}

VALUE end_job(VALUE p) {
    auto* c = reinterpret_cast<cipher_object*>(p);
    if (c->job_input != Qnil) {
        rb_str_unlocktmp(c->job_input);
    }
    c->job_input = Qnil;
    c->busy = false;
    return Qnil;
}

VALUE lock_input(VALUE input) {
    return rb_str_locktmp(input);
}

// False if another thread has the string locked already.
QUILLON_NOINLINE bool try_lock(VALUE input) noexcept {
    int refused = 0;
    rb_protect(lock_input, input, &refused);
    if (refused != 0) {
        rb_set_errinfo(Qnil);
    }
    return refused == 0;
}

/*
 * call-seq: update(data) -> String
 *
 * Encrypts or decrypts +data+ and returns what is ready: in the stream
 * modes as many bytes as given, in ECB and CBC whole blocks, less, in
 * decryption with padding, the last block, which #final checks. Any chunk
 * sizes give what one call on the whole input would. From 64 KiB up the
 * work runs without the interpreter lock, +data+ locked against changes.
 * Raises QUILLON::CipherError before a key, or an IV where the mode needs
 * one, is set, and after #final until #reset.
 */
VALUE cipher_update(VALUE self, VALUE data) {
    cipher_object* c = ready(self);
    data = rb_str_to_str(data);
    const long n = string_length(data);
    const std::size_t produced = update_length(c->state, static_cast<std::size_t>(n));
    const VALUE out = rb_str_new(nullptr, static_cast<long>(produced));
    // From unlocked_from up, the input is locked so that other threads
    // cannot change or free it while this one works without the interpreter
    // lock. A string that another thread has locked already is worked on
    // with the lock held.
    if (n < unlocked_from || !try_lock(data)) {
        update(c->state, string_bytes(data), static_cast<std::size_t>(n), string_buffer(out));
        return out;
    }
    c->job_input = data;
    c->job_in = string_bytes(data);
    c->job_length = static_cast<std::size_t>(n);
    c->job_out = string_buffer(out);
    c->busy = true;
    rb_ensure(run_unlocked, reinterpret_cast<VALUE>(c), end_job, reinterpret_cast<VALUE>(c));
    return out;
}

// The last block, in a frame of its own that cannot raise.
QUILLON_NOINLINE VALUE finish_to_string(cipher_object* c) noexcept {
    unsigned char out[block_length];
    std::size_t written = 0;
    c->status = finish(c->state, out, &written);
    const VALUE result = c->status == final_status::ok ? new_string_protected(out, static_cast<long>(written)) : Qnil;
    secure_wipe(out, sizeof out);
    return result;
}

/*
 * call-seq: final -> String
 *
 * Ends the message and returns the rest: in encryption with padding the
 * last, padded block; in decryption with padding the last block without its
 * padding; otherwise "". Raises QUILLON::CipherError on a partial last block
 * (ECB and CBC) and on a bad padding, returning no plaintext then.
 */
VALUE cipher_final(VALUE self) {
    cipher_object* c = ready(self);
    c->finished = true;
    const VALUE result = unless_raised(finish_to_string(c));
    switch (c->status) {
        case final_status::partial_block:
            rb_raise(eCipherError, "data not a multiple of the block length");
        case final_status::bad_padding:
            rb_raise(eCipherError, "bad decrypt: wrong padding (wrong key, iv or data?)");
        case final_status::ok:
            break;
    }
    return result;
}

}  // namespace

}  // namespace quillon

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_modes(void);
}

void Init_quillon_modes(void) {
    using namespace quillon;
    VALUE mQUILLON = rb_define_module("QUILLON");
    /* Raised by QUILLON::Cipher for a bad padding or partial last block, and
     * for update or final out of order. */
    eCipherError = rb_define_class_under(mQUILLON, "CipherError", rb_eStandardError);
    VALUE cCipher = rb_define_class_under(mQUILLON, "Cipher", rb_cObject);
    rb_define_alloc_func(cCipher, cipher_alloc);
    // key= fills the key schedule's process-wide scratch tables, so only
    // the main Ractor may call it; everything else touches only its object.
    rb_define_method(cCipher, "key=", cipher_set_key, 1);
    rb_ext_ractor_safe(true);
    rb_define_private_method(cCipher, "setup_mode", cipher_setup, 1);
    rb_define_method(cCipher, "encrypt", cipher_encrypt, 0);
    rb_define_method(cCipher, "decrypt", cipher_decrypt, 0);
    rb_define_method(cCipher, "reset", cipher_reset, 0);
    rb_define_method(cCipher, "subkeys=", cipher_set_subkeys, 1);
    rb_define_method(cCipher, "iv=", cipher_set_iv, 1);
    rb_define_method(cCipher, "padding=", cipher_set_padding, 1);
    rb_define_method(cCipher, "update", cipher_update, 1);
    rb_define_method(cCipher, "final", cipher_final, 0);
}
