// QUILLON::Cipher's native half: the message state and the bulk work. The
// Ruby half (lib/quillon/cipher.rb) names the modes and adds conveniences.
//
// As in the module functions, a frame that may raise holds no addressable
// locals, and the frames that hold buffers cannot raise.
#include <ruby.h>
#include <ruby/encoding.h>
#include <ruby/thread.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "arguments.h"
#include "block_modes.h"
#include "constant_time.h"
#include "key_schedule.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

VALUE eCipherError;
VALUE eAuthTagError;

// From this size up, update runs without the interpreter lock.
constexpr long unlocked_from = 64 * 1024;
// Without the lock, update looks for a stop request after each slice: a
// fraction of a millisecond of work, in the modes with one block operation
// per byte too.
constexpr std::size_t slice_bytes = 128 * 1024;
constexpr std::size_t byte_feedback_slice_bytes = slice_bytes / block_length;
// Each call without the lock covers at most this much, a few milliseconds
// of work, and the interpreter's interrupts are checked after each: a signal
// that only set the main thread's trap flag, with no thread to run the
// unblocking function, is seen at the next check.
constexpr std::size_t call_bytes = 1024 * 1024;
constexpr std::size_t byte_feedback_call_bytes = call_bytes / block_length;

enum class input_use { locked, frozen, copied };

// What an encrypting GCM cipher may do with its nonce. Only a nonce that
// iv= gave this object in encryption seals, and only one message: the
// nonce is spent when the first byte of output or the tag leaves.
enum class nonce_use {
    none,     // no iv= since the object was made or iv_len= changed
    fresh,    // iv= in encryption, nothing released under it yet
    sealing,  // the message now running has released output under it
    spent,    // a message has released output under it
    copied,   // the object is a copy: its original may seal under it
    opening,  // iv= in decryption: not for sealing
};

struct cipher_object {
    mode_state state;
    // What a large update works on: the state moves on only once the whole
    // output has reached the caller, so an interrupted call changes nothing.
    // Made for each large update and freed when it ends: a cipher that
    // never makes one is half the size, which Cipher.new feels.
    mode_state* work;
    // The upper-case name, a frozen String that initialize gives; held here,
    // not in an instance variable, which a T_DATA object keeps in a
    // process-wide table at a cost Cipher.new would feel.
    VALUE name;
    // What key_len= set: the only length key= then takes; 0 for any.
    long key_length;
    bool has_key;
    bool has_iv;
    bool finished;
    // Set while an update runs without the lock; every other call is refused.
    bool busy;
    rb_pid_t busy_in;  // the process that set busy
    // The job of that update. The input is the caller's String: locked by
    // the job, or frozen and so left unlocked, or locked by another thread
    // and then copied whole into job_copy, so that one version of it is
    // encrypted whatever that thread does next.
    VALUE job_input;
    input_use job_input_use;
    VALUE job_output;
    bool job_output_locked;  // a buffer of the caller's; else hidden
    const unsigned char* job_in;
    unsigned char* job_copy;
    unsigned char* job_out;
    std::size_t job_length;
    std::size_t job_limit;  // the end of what the slices may reach now
    std::size_t job_done;
    std::size_t job_written;
    bool job_complete;
    std::atomic<bool> job_stop;
    final_status status;
    // GCM: the tag that final made (encryption) or that auth_tag= gave
    // (decryption).
    unsigned char tag[block_length];
    std::size_t expected_tag_length;  // 0: none given
    bool tag_ready;
    nonce_use nonce;
    // E(K, J0) of the last message that released output: it names the key
    // and nonce together, so that neither iv= nor key= brings them back.
    unsigned char spent_mask[block_length];
    bool has_spent_mask;
};

void cipher_mark(void* p) {
    const auto* c = static_cast<cipher_object*>(p);
    rb_gc_mark(c->name);
    rb_gc_mark(c->job_input);
    rb_gc_mark(c->job_output);
}

// Destroys what ruby_xmalloc held, wipes its memory and gives it back.
template <class T>
void destroy_and_wipe(T* p) {
    p->~T();
    secure_wipe(p, sizeof *p);
    ruby_xfree(p);
}

void free_work(cipher_object* c) {
    if (c->work != nullptr) {
        destroy_and_wipe(c->work);
        c->work = nullptr;
    }
}

void cipher_free(void* p) {
    auto* c = static_cast<cipher_object*>(p);
    free_work(c);
    destroy_and_wipe(c);
}

std::size_t cipher_size(const void* p) {
    return sizeof(cipher_object) + (static_cast<const cipher_object*>(p)->work != nullptr ? sizeof(mode_state) : 0);
}

// The object refers to other Ruby objects only while update holds its
// strings, which the mark pins; each method checks busy before it touches
// the state.
const rb_data_type_t cipher_type = {
    "QUILLON::Cipher",
    {cipher_mark, cipher_free, cipher_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE cipher_alloc(VALUE klass) {
    // Wrapped before the memory exists, so that a failed allocation leaves
    // nothing to free; the memory is zeroed once, by the constructor.
    const VALUE self = rb_data_typed_object_wrap(klass, nullptr, &cipher_type);
    auto* c = new (ruby_xmalloc(sizeof(cipher_object))) cipher_object{};
    RTYPEDDATA_DATA(self) = c;
    c->name = Qnil;
    c->job_input = Qnil;
    c->job_output = Qnil;
    return self;
}

cipher_object* object_of(VALUE self) {
    return static_cast<cipher_object*>(rb_check_typeddata(self, &cipher_type));
}

void check_not_busy(const cipher_object* c) {
    if (c->busy) {
        if (c->busy_in != getpid()) {
            rb_raise(eCipherError, "the process forked while another thread ran update on this cipher: "
                                   "its state is lost here; make a new cipher");
        }
        rb_raise(eCipherError, "the cipher is in use by an update that has not returned");
    }
}

// The object, once initialize has given it its mode and no update is
// running on it. Callers convert their arguments before: a conversion runs
// Ruby code, which may switch threads or call this object.
cipher_object* idle(VALUE self) {
    cipher_object* c = object_of(self);
    check_not_busy(c);
    if (c->name == Qnil) {
        rb_raise(rb_eRuntimeError, "Cipher not initialized!");
    }
    return c;
}

// An object that initialize or initialize_copy is about to fill: the mode
// is given once, as OpenSSL's, so that nothing turns a cipher into another
// mode without the state that mode needs.
cipher_object* blank(VALUE self) {
    rb_check_frozen(self);
    cipher_object* c = object_of(self);
    check_not_busy(c);
    if (c->name != Qnil) {
        rb_raise(rb_eRuntimeError, "Cipher already initialized!");
    }
    return c;
}

// The object, for a call that changes it.
cipher_object* writable(VALUE self) {
    rb_check_frozen(self);
    return idle(self);
}

bool needs_iv(const cipher_object* c) {
    return c->state.mode != mode_of_operation::ecb;
}

bool is_gcm(const cipher_object* c) {
    return c->state.mode == mode_of_operation::gcm;
}

// Ready for update and final: a key, an IV where the mode has one, and no
// final since the last start.
cipher_object* ready(VALUE self) {
    cipher_object* c = writable(self);
    if (!c->has_key) {
        rb_raise(eCipherError, "key not set");
    }
    if (needs_iv(c) && !c->has_iv) {
        rb_raise(eCipherError, "iv not set");
    }
    if (c->finished) {
        rb_raise(eCipherError, "final was called: call reset, or set a new key or iv, to start again");
    }
    if (is_gcm(c) && !c->state.decrypt) {
        switch (c->nonce) {
            case nonce_use::fresh:
            case nonce_use::sealing:
                break;
            case nonce_use::none:
                rb_raise(eCipherError, "iv not set");
            case nonce_use::spent:
                rb_raise(eCipherError, "this GCM nonce has sealed a message: set a new iv (a nonce used twice under "
                                       "one key gives away the tags' key)");
            case nonce_use::copied:
                rb_raise(eCipherError, "a copy does not seal under its original's GCM nonce: set an iv of its own");
            case nonce_use::opening:
                rb_raise(eCipherError, "this GCM nonce was set for decryption: set a new iv to seal");
        }
    }
    return c;
}

// GCM, encryption: output under the nonce is about to leave the object.
void spend_nonce(cipher_object* c) {
    if (c->nonce == nonce_use::fresh) {
        c->nonce = nonce_use::sealing;
        std::memcpy(c->spent_mask, c->state.tag_mask, block_length);
        c->has_spent_mask = true;
    }
}

// Whether the key and nonce now set are those of the last message that
// released output.
QUILLON_NOINLINE bool repeats_spent_nonce(const cipher_object* c) noexcept {
    return c->has_spent_mask && declassify(ct_equal(c->spent_mask, c->state.tag_mask, block_length)) != 0;
}

void start_over(cipher_object* c) {
    restart(c->state);
    c->finished = false;
    c->tag_ready = false;
    c->expected_tag_length = 0;
    secure_wipe(c->tag, sizeof c->tag);
    if (is_gcm(c)) {
        // The restart computed GCM's hash key and the encrypted first
        // counter block, both key material, in the frames below.
        scrub_stack();
        // A message that released output has spent its nonce; a new key
        // may bring back a key and nonce that one spent.
        if (c->nonce == nonce_use::sealing || (c->nonce == nonce_use::fresh && repeats_spent_nonce(c))) {
            c->nonce = nonce_use::spent;
        }
    }
}

/* :nodoc: */
VALUE cipher_setup(VALUE self, VALUE mode, VALUE little_endian, VALUE name) {
    const int m = NUM2INT(mode);
    name = rb_str_to_str(name);
    cipher_object* c = blank(self);
    if (m < static_cast<int>(mode_of_operation::ecb) || m > static_cast<int>(mode_of_operation::gcm)) {
        rb_raise(rb_eArgError, "no such mode: %d", m);
    }
    c->state.mode = static_cast<mode_of_operation>(m);
    c->state.order = RTEST(little_endian) ? word_order::little : word_order::big;
    c->name = rb_str_new_frozen(name);
    return self;
}

/* :nodoc: */
VALUE cipher_check_blank(VALUE self) {
    blank(self);
    return Qnil;
}

/*
 * call-seq: name -> String
 *
 * The name in upper case, e.g. "CAST256-CBC".
 */
VALUE cipher_name(VALUE self) {
    return object_of(self)->name;
}

/*
 * :nodoc:
 * What dup and clone call: the copy takes the whole state of other (mode,
 * direction, key, IV, padding, the position in the message and the bytes
 * held back) and goes on from there, with the same keystream; but an
 * encrypting GCM copy needs a nonce of its own before it seals.
 */
VALUE cipher_initialize_copy(VALUE self, VALUE other) {
    cipher_object* to = blank(self);
    const cipher_object* from = idle(other);
    copy_state(to->state, from->state);
    to->name = from->name;
    to->key_length = from->key_length;
    to->has_key = from->has_key;
    to->has_iv = from->has_iv;
    to->finished = from->finished;
    std::memcpy(to->tag, from->tag, sizeof to->tag);
    to->expected_tag_length = from->expected_tag_length;
    to->tag_ready = from->tag_ready;
    // Two objects that could seal under one nonce could seal two messages.
    to->nonce = from->nonce == nonce_use::fresh || from->nonce == nonce_use::sealing ? nonce_use::copied : from->nonce;
    std::memcpy(to->spent_mask, from->spent_mask, sizeof to->spent_mask);
    to->has_spent_mask = from->has_spent_mask;
    return self;
}

VALUE set_direction(VALUE self, bool decrypt) {
    cipher_object* c = writable(self);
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
    start_over(writable(self));
    return self;
}

bool valid_key_length(long n) {
    return n >= 16 && n <= 32 && n % 4 == 0;
}

// RFC 2612 keys of 128 to 256 bits, zero-padded to 256: one schedule,
// straight into the object, and its rows reversed for decryption. Key
// material on the stack stays in this frame and the engine's, which the
// caller scrubs.
QUILLON_NOINLINE void expand_key(mode_state& s, const unsigned char* key, long length) noexcept {
    unsigned char padded[32] = {};
    std::memcpy(padded, key, static_cast<std::size_t>(length));
    key_state kappa = load_key(s, padded);
    build_schedules(kappa, s.enc, s.dec);
    secure_wipe(&kappa, sizeof kappa);
    secure_wipe(padded, sizeof padded);
}

/*
 * call-seq: key_len = length
 *
 * From now on key= takes only keys of +length+ bytes (16, 20, 24, 28 or
 * 32; ArgumentError otherwise), and random_key makes them: a key of
 * another size, such as a hex string given for raw bytes, is then refused
 * instead of being taken for a longer key.
 */
VALUE cipher_set_key_len(VALUE self, VALUE length) {
    const long n = NUM2LONG(length);
    cipher_object* c = writable(self);
    if (!valid_key_length(n)) {
        rb_raise(rb_eArgError, "key_len must be 16, 20, 24, 28 or 32, not %ld", n);
    }
    c->key_length = n;
    return length;
}

/*
 * call-seq: key_len -> Integer
 *
 * The key length that key_len= set; without it 32, the length of
 * QUILLON.set_key's keys (key= also takes the shorter RFC 2612 keys).
 */
VALUE cipher_key_len(VALUE self) {
    const auto* c = static_cast<cipher_object*>(rb_check_typeddata(self, &cipher_type));
    return LONG2NUM(c->key_length != 0 ? c->key_length : 32);
}

/*
 * call-seq: key = key
 *
 * Sets the key: 16, 20, 24, 28 or 32 bytes (RFC 2612 keys of 128 to 256
 * bits, used zero-padded to 32), counted in bytes. Raises ArgumentError for
 * another size.
 */
VALUE cipher_set_key(VALUE self, VALUE key) {
    key = rb_str_to_str(key);
    cipher_object* c = writable(self);
    const long n = string_length(key);
    if (c->key_length != 0 && n != c->key_length) {
        rb_raise(rb_eArgError, "key must be %ld bytes, as key_len= set, not %ld", c->key_length, n);
    }
    if (!valid_key_length(n)) {
        rb_raise(rb_eArgError, "key must be 16, 20, 24, 28 or 32 bytes, not %ld", n);
    }
    expand_key(c->state, string_bytes(key), n);
    scrub_stack();
    c->has_key = true;
    start_over(c);
    return key;
}

QUILLON_NOINLINE void load_subkeys(mode_state& s, const unsigned char* bytes) noexcept {
    load_stored(stored_schedule(bytes, encryption_order), s.enc);
    load_stored(stored_schedule(bytes, decryption_order), s.dec);
}

/*
 * call-seq: subkeys = subkey_string
 *
 * Sets the key as a 768-byte subkey string from QUILLON.set_key. Raises
 * ArgumentError for another size.
 */
VALUE cipher_set_subkeys(VALUE self, VALUE subkeys) {
    subkeys = rb_str_to_str(subkeys);
    cipher_object* c = writable(self);
    const long n = string_length(subkeys);
    if (n != subkey_string_length) {
        rb_raise(rb_eArgError, "subkey string must be %ld bytes, not %ld", subkey_string_length, n);
    }
    load_subkeys(c->state, string_bytes(subkeys));
    scrub_stack();
    c->has_key = true;
    start_over(c);
    return subkeys;
}

/*
 * call-seq: iv = iv
 *
 * Sets the 16-byte IV (in CTR, the first counter block) and starts a new
 * message. Raises ArgumentError for another size, and for ECB, which takes
 * none. In GCM, the nonce (iv_len bytes): set while encrypting, it seals
 * one message, and is spent once output or the tag has left the cipher; a
 * copy of the cipher needs one of its own. Raises QUILLON::CipherError for
 * the nonce just spent under the same key.
 */
VALUE cipher_set_iv(VALUE self, VALUE iv) {
    iv = rb_str_to_str(iv);
    cipher_object* c = writable(self);
    if (!needs_iv(c)) {
        rb_raise(rb_eArgError, "ECB takes no iv");
    }
    const long n = string_length(iv);
    const long wanted = is_gcm(c) ? static_cast<long>(c->state.nonce_length) : static_cast<long>(block_length);
    if (n != wanted) {
        rb_raise(rb_eArgError, "iv must be %ld bytes, not %ld", wanted, n);
    }
    if (is_gcm(c)) {
        std::memcpy(c->state.nonce, string_bytes(iv), static_cast<std::size_t>(n));
        c->nonce = c->state.decrypt ? nonce_use::opening : nonce_use::fresh;
    } else {
        std::memcpy(c->state.iv, string_bytes(iv), block_length);
    }
    c->has_iv = true;
    start_over(c);
    if (c->nonce == nonce_use::spent) {
        rb_raise(eCipherError, "this GCM nonce has sealed a message under this key: a nonce seals once");
    }
    return iv;
}

/*
 * call-seq: iv_len = length
 *
 * GCM: the nonce length for the next #iv=, 1 to 128 bytes (12, the
 * default, is the one GCM is made for; others go through GHASH). Raises
 * ArgumentError for another length or another mode.
 */
VALUE cipher_set_iv_len(VALUE self, VALUE length) {
    const long n = NUM2LONG(length);
    cipher_object* c = writable(self);
    if (!is_gcm(c)) {
        rb_raise(rb_eArgError, "only GCM takes another iv length");
    }
    if (n < 1 || n > static_cast<long>(gcm_nonce_max)) {
        rb_raise(rb_eArgError, "iv length must be 1 to %ld bytes, not %ld", static_cast<long>(gcm_nonce_max), n);
    }
    c->state.nonce_length = static_cast<std::size_t>(n);
    c->has_iv = false;
    c->nonce = nonce_use::none;
    return length;
}

/* :nodoc: */
VALUE cipher_nonce_length(VALUE self) {
    return LONG2NUM(static_cast<long>(idle(self)->state.nonce_length));
}

cipher_object* gcm_only(cipher_object* c) {
    if (!is_gcm(c)) {
        rb_raise(eCipherError, "only GCM authenticates");
    }
    return c;
}

/*
 * call-seq: auth_data = data
 *
 * GCM: additional data, authenticated but not encrypted, after the key and
 * the IV and before the first #update. May be given in several pieces.
 */
VALUE cipher_set_auth_data(VALUE self, VALUE data) {
    data = rb_str_to_str(data);
    cipher_object* c = gcm_only(ready(self));
    if (!gcm_add_aad(c->state, string_bytes(data), static_cast<std::size_t>(string_length(data)))) {
        rb_raise(eCipherError, "auth_data= must come before update");
    }
    return data;
}

bool valid_tag_length(long n) {
    return n >= 4 && n <= static_cast<long>(block_length);
}

/*
 * call-seq: auth_tag(tag_len = 16) -> String
 *
 * GCM, encryption: the first +tag_len+ (4 to 16) bytes of the tag, once
 * #final has returned.
 */
VALUE cipher_auth_tag(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 0, 1);
    const long n = argc == 1 ? NUM2LONG(argv[0]) : static_cast<long>(block_length);
    cipher_object* c = gcm_only(idle(self));
    if (!valid_tag_length(n)) {
        rb_raise(rb_eArgError, "tag length must be 4 to 16 bytes, not %ld", n);
    }
    if (c->state.decrypt || !c->tag_ready) {
        rb_raise(eCipherError, "the tag is made by final, in encryption");
    }
    return rb_str_new(reinterpret_cast<const char*>(c->tag), n);
}

/*
 * call-seq: auth_tag = tag
 *
 * GCM, decryption: the tag to check, 4 to 16 bytes, before #final, which
 * raises QUILLON::Cipher::AuthTagError if it does not match.
 */
VALUE cipher_set_auth_tag(VALUE self, VALUE tag) {
    tag = rb_str_to_str(tag);
    cipher_object* c = gcm_only(writable(self));
    const long n = string_length(tag);
    if (!valid_tag_length(n)) {
        rb_raise(rb_eArgError, "tag length must be 4 to 16 bytes, not %ld", n);
    }
    if (!c->state.decrypt) {
        rb_raise(eCipherError, "auth_tag= is for decryption; encryption makes the tag");
    }
    std::memcpy(c->tag, string_bytes(tag), static_cast<std::size_t>(n));
    c->expected_tag_length = static_cast<std::size_t>(n);
    return tag;
}

// The end of a GCM message: the tag into the object in encryption; in
// decryption the verdict of its comparison with the one given, the only
// fact let out.
QUILLON_NOINLINE bool finish_gcm(cipher_object* c) noexcept {
    std::size_t written = 0;
    finish(c->state, nullptr, &written);
    if (!c->state.decrypt) {
        gcm_tag(c->state, c->tag);
        c->tag_ready = true;
        return true;
    }
    unsigned char computed[block_length];
    gcm_tag(c->state, computed);
    const std::uint32_t same = ct_equal(computed, c->tag, c->expected_tag_length);
    secure_wipe(computed, sizeof computed);
    return declassify(same) != 0;
}

/*
 * call-seq: padding = 0 or 1
 *
 * ECB and CBC: 1 for PKCS#7 padding (the default), 0 for none, when every
 * message is a whole number of blocks. No effect in the stream modes.
 */
VALUE cipher_set_padding(VALUE self, VALUE padding) {
    const bool on = NUM2INT(padding) != 0;
    writable(self)->state.padding = on;
    return padding;
}

std::size_t slice_of(const mode_state& s) {
    return is_byte_feedback(s.mode) ? byte_feedback_slice_bytes : slice_bytes;
}

std::size_t call_of(const mode_state& s) {
    return is_byte_feedback(s.mode) ? byte_feedback_call_bytes : call_bytes;
}

// Without the lock: slices of the job, until it reaches job_limit or an
// interrupt asks for the lock back.
void* run_slices(void* p) {
    auto* c = static_cast<cipher_object*>(p);
    const std::size_t slice = slice_of(*c->work);
    while (c->job_done < c->job_limit && !c->job_stop.load(std::memory_order_acquire)) {
        const std::size_t rest = c->job_limit - c->job_done;
        const std::size_t n = rest < slice ? rest : slice;
        const std::size_t produced = update_length(*c->work, n);
        update(*c->work, c->job_in + c->job_done, n, c->job_out + c->job_written);
        c->job_done += n;
        c->job_written += produced;
    }
    scrub_stack();
    return nullptr;
}

// The unblocking function: Thread#raise, Thread#kill, Timeout and signals
// call it from another thread.
void stop_job(void* p) {
    static_cast<cipher_object*>(p)->job_stop.store(true, std::memory_order_release);
}

// Each raise from here leaves job_complete unset, so that end_job changes
// nothing. The interrupts are checked after the last call too: one that
// came while it ran is raised before the commit, not after the work.
VALUE run_job(VALUE p) {
    auto* c = reinterpret_cast<cipher_object*>(p);
    copy_state(*c->work, c->state);
    if (c->job_length <= slice_of(*c->work)) {
        // A single slice ends as soon as an interrupt could: it goes without
        // an unblocking function, whose registration wakes the interpreter's
        // timer thread and cost a 64 KiB update a fifth of its time. The
        // call checks the interrupts on its way back.
        c->job_limit = c->job_length;
        rb_thread_call_without_gvl(run_slices, c, nullptr, nullptr);
    }
    const std::size_t per_call = call_of(*c->work);
    while (c->job_done < c->job_length) {
        const std::size_t rest = c->job_length - c->job_done;
        c->job_limit = c->job_done + (rest < per_call ? rest : per_call);
        c->job_stop.store(false, std::memory_order_release);
        // Returns without running the slices while an interrupt is pending.
        rb_thread_call_without_gvl2(run_slices, c, stop_job, c);
        rb_thread_check_ints();
    }
    c->job_complete = true;
    return Qnil;
}

VALUE end_job(VALUE p) {
    auto* c = reinterpret_cast<cipher_object*>(p);
    if (c->job_complete) {
        copy_state(c->state, *c->work);
        if (is_gcm(c) && !c->state.decrypt && c->job_written > 0) {
            spend_nonce(c);
        }
    } else {
        // The caller never sees this output.
        secure_wipe(string_buffer(c->job_output), c->job_written);
    }
    free_work(c);
    if (c->job_output_locked) {
        rb_str_unlocktmp(c->job_output);
        if (!c->job_complete) {
            rb_str_set_len(c->job_output, 0);
        }
    } else if (c->job_complete) {
        rb_obj_reveal(c->job_output, rb_cString);
    }
    if (c->job_copy != nullptr) {
        secure_wipe(c->job_copy, c->job_length);
        ruby_xfree(c->job_copy);
        c->job_copy = nullptr;
    }
    if (c->job_input_use == input_use::locked) {
        rb_str_unlocktmp(c->job_input);
    }
    c->job_input = Qnil;
    c->job_output = Qnil;
    c->busy = false;
    return Qnil;
}

VALUE lock_string(VALUE s) {
    return rb_str_locktmp(s);
}

// False if another thread has the string locked already.
QUILLON_NOINLINE bool try_lock(VALUE s) noexcept {
    int refused = 0;
    rb_protect(lock_string, s, &refused);
    if (refused != 0) {
        rb_set_errinfo(Qnil);
    }
    return refused == 0;
}

// From unlocked_from up: the work runs without the interpreter lock. The
// input is locked, so that other threads cannot change or free it
// meanwhile, unless it is frozen, which already keeps it as it is, so that
// several threads may work on one frozen String at once. A String that
// another thread has locked is copied whole, now, while this thread holds
// the interpreter lock. A buffer of the caller's is locked for the job too;
// a String of update's own is hidden from ObjectSpace until it is returned,
// since a program that found it could free its memory under the job.
//
// An interrupt raises through this frame and the caller's, so neither may
// hold an addressable local (an RB_GC_GUARD is one): the sanitizers would
// keep its stale poison. The receiver is kept alive by the caller.
VALUE update_unlocked(cipher_object* c, VALUE data, VALUE out, bool own_output) {
    const long n = string_length(data);
    // Before the input is locked, since the allocation may raise. One left
    // by a call that raised below holds no key material yet, and is used.
    if (c->work == nullptr) {
        c->work = new (ruby_xmalloc(sizeof(mode_state))) mode_state();
    }
    input_use use = input_use::frozen;
    if (!OBJ_FROZEN(data)) {
        use = try_lock(data) ? input_use::locked : input_use::copied;
    }
    // Only for an input that another thread holds locked, so that a raise
    // here leaves nothing of this call's locked. The refused lock made an
    // exception, whose initialize may be any Ruby code: the input may have
    // changed since its length was read.
    unsigned char* copy = nullptr;
    if (use == input_use::copied) {
        copy = static_cast<unsigned char*>(ruby_xmalloc(static_cast<std::size_t>(n)));
        if (string_length(data) != n) {
            ruby_xfree(copy);
            rb_raise(eCipherError, "the input of update was changed by another thread");
        }
        std::memcpy(copy, string_bytes(data), static_cast<std::size_t>(n));
    }
    if (!own_output) {
        rb_str_locktmp(out);  // cannot fail: update_buffer made it modifiable
    }
    c->busy = true;
    c->busy_in = getpid();
    c->job_input = data;
    c->job_input_use = use;
    c->job_output = out;
    c->job_output_locked = !own_output;
    c->job_in = copy != nullptr ? copy : string_bytes(data);
    c->job_copy = copy;
    c->job_out = string_buffer(out);
    c->job_length = static_cast<std::size_t>(n);
    c->job_limit = 0;
    c->job_done = 0;
    c->job_written = 0;
    c->job_complete = false;
    rb_ensure(run_job, reinterpret_cast<VALUE>(c), end_job, reinterpret_cast<VALUE>(c));
    return out;
}

// The caller's buffer, made ready for produced bytes of output: it must
// not be the input, and must be a String that may change.
VALUE update_buffer(VALUE buffer, VALUE data, std::size_t produced) {
    if (buffer == data) {
        rb_raise(rb_eArgError, "the buffer must not be the input");
    }
    rb_str_modify(buffer);
    rb_str_resize(buffer, static_cast<long>(produced));
    rb_enc_associate_index(buffer, rb_ascii8bit_encindex());
    return buffer;
}

/*
 * call-seq:
 *   update(data) -> String
 *   update(data, buffer) -> buffer
 *
 * Encrypts or decrypts +data+ and returns what is ready: in the stream
 * modes as many bytes as given, in ECB and CBC whole blocks, less, in
 * decryption with padding, the last block, which #final checks. Any chunk
 * sizes give what one call on the whole input would. With +buffer+, a
 * String, the output goes there instead (resized, made binary) and
 * +buffer+ is returned: a stream read in pieces then needs no new String
 * per piece.
 *
 * From 64 KiB up the work runs without the interpreter lock, +data+ locked
 * against changes unless it is frozen (one that another thread holds
 * locked is copied first); Thread#raise, Thread#kill, Timeout and signals
 * interrupt it within a few milliseconds, and an interrupted call leaves
 * the cipher as it was (and +buffer+ empty). An interrupt in the last
 * microseconds, after the work, is raised in the caller: the cipher has
 * moved on and the output is in +buffer+, if given. Raises
 * QUILLON::CipherError before a key, or an IV where the mode needs one, is
 * set, after #final until #reset, while another update on the cipher runs,
 * and in GCM for output under a nonce that may not seal (see #iv=) or past
 * 2^36 - 32 bytes of one message.
 */
VALUE cipher_update(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 1, 2);
    const VALUE data = rb_str_to_str(argv[0]);
    const VALUE buffer = argc == 2 ? rb_str_to_str(argv[1]) : Qnil;
    cipher_object* c = ready(self);
    const long n = string_length(data);
    if (is_gcm(c) && !gcm_fits(c->state, static_cast<std::size_t>(n))) {
        rb_raise(eCipherError, "a GCM message is at most 2^36 - 32 bytes under one nonce: this update would pass it");
    }
    const std::size_t produced = update_length(c->state, static_cast<std::size_t>(n));
    const bool own_output = buffer == Qnil;
    const VALUE out =
        own_output ? rb_str_new(nullptr, static_cast<long>(produced)) : update_buffer(buffer, data, produced);
    if (n >= unlocked_from) {
        if (own_output) {
            rb_obj_hide(out);
        }
        return update_unlocked(c, data, out, own_output);
    }
    if (is_gcm(c) && !c->state.decrypt && produced > 0) {
        spend_nonce(c);
    }
    update(c->state, string_bytes(data), static_cast<std::size_t>(n), string_buffer(out));
    scrub_stack();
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
    if (is_gcm(c)) {
        if (c->state.decrypt && c->expected_tag_length == 0) {
            rb_raise(eCipherError, "set auth_tag= before final: GCM checks the tag there");
        }
        c->finished = true;
        if (!c->state.decrypt) {
            spend_nonce(c);
        }
        const bool authentic = finish_gcm(c);
        scrub_stack();
        if (!authentic) {
            rb_raise(eAuthTagError, "bad decrypt: the authentication tag does not match (wrong key, iv, data or tag)");
        }
        return (rb_str_new)(nullptr, 0);  // ruby.h's macro would make a static String
    }
    c->finished = true;
    const VALUE result = finish_to_string(c);
    scrub_stack();
    unless_raised(result);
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
    /* Raised by QUILLON::Cipher for a bad padding or partial last block, for
     * update or final out of order, and for any call while an update on the
     * same cipher runs. */
    eCipherError = rb_define_class_under(mQUILLON, "CipherError", rb_eStandardError);
    VALUE cCipher = rb_define_class_under(mQUILLON, "Cipher", rb_cObject);
    /* QUILLON::CipherError under the name that code written for
     * OpenSSL::Cipher rescues. */
    rb_define_const(cCipher, "CipherError", eCipherError);
    /* Raised when an authentication tag does not match: the data, the
     * additional data, the key, the nonce or the tag was changed. */
    eAuthTagError = rb_define_class_under(cCipher, "AuthTagError", eCipherError);
    rb_define_alloc_func(cCipher, cipher_alloc);
    // Every method touches only its object (key= builds from constant
    // tables, not the scratch tables of QUILLON.set_key).
    rb_ext_ractor_safe(true);
    rb_define_method(cCipher, "key=", cipher_set_key, 1);
    rb_define_private_method(cCipher, "setup_mode", cipher_setup, 3);
    rb_define_private_method(cCipher, "check_blank", cipher_check_blank, 0);
    rb_define_method(cCipher, "name", cipher_name, 0);
    rb_define_method(cCipher, "key_len=", cipher_set_key_len, 1);
    rb_define_method(cCipher, "key_len", cipher_key_len, 0);
    rb_define_private_method(cCipher, "initialize_copy", cipher_initialize_copy, 1);
    rb_define_method(cCipher, "encrypt", cipher_encrypt, 0);
    rb_define_method(cCipher, "decrypt", cipher_decrypt, 0);
    rb_define_method(cCipher, "reset", cipher_reset, 0);
    rb_define_method(cCipher, "subkeys=", cipher_set_subkeys, 1);
    rb_define_method(cCipher, "iv=", cipher_set_iv, 1);
    rb_define_method(cCipher, "padding=", cipher_set_padding, 1);
    rb_define_method(cCipher, "update", cipher_update, -1);
    rb_define_method(cCipher, "final", cipher_final, 0);
    rb_define_method(cCipher, "iv_len=", cipher_set_iv_len, 1);
    rb_define_private_method(cCipher, "nonce_length", cipher_nonce_length, 0);
    rb_define_method(cCipher, "auth_data=", cipher_set_auth_data, 1);
    rb_define_method(cCipher, "auth_tag", cipher_auth_tag, -1);
    rb_define_method(cCipher, "auth_tag=", cipher_set_auth_tag, 1);
}
