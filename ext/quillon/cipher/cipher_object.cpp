// QUILLON::Cipher's object: allocation, copy and free, the setters, final,
// and Init, which registers every method. The Ruby half
// (lib/quillon/cipher.rb) adds conveniences; the names and sizes of the
// modes come from the engine's table.
#include "cipher_object.h"

#include <ruby/encoding.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "arguments.h"
#include "constant_time.h"
#include "key_schedule.h"
#include "secure_wipe.h"
#include "worker_pool.h"

namespace quillon {

VALUE eCipherError;
VALUE eAuthTagError;

VALUE define_cmac(VALUE);  // cmac_object.cpp

namespace {

void cipher_mark(void* p) {
    const auto* c = static_cast<cipher_object*>(p);
    rb_gc_mark(c->name);
    if (c->job != nullptr) {
        rb_gc_mark(c->job->input.string);
        rb_gc_mark(c->job->output);
    }
}

// Destroys what ruby_xmalloc held and gives it back. A mode_state's
// destructor wipes its key material: the schedules, the IV and the bytes
// of the family's state.
template <class T>
void destroy_and_free(T* p) {
    p->~T();
    ruby_xfree(p);
}

}  // namespace

void free_work(cipher_object* c) {
    if (c->work != nullptr) {
        destroy_and_free(c->work);
        c->work = nullptr;
    }
    if (c->work_end != nullptr) {
        destroy_and_free(c->work_end);
        c->work_end = nullptr;
    }
    if (c->work_joins != nullptr) {
        secure_wipe(c->work_joins, c->work_joins_length);
        ruby_xfree(c->work_joins);
        c->work_joins = nullptr;
        c->work_joins_length = 0;
    }
}

namespace {

// The state follows the object in the same allocation.
constexpr std::size_t state_offset =
    (sizeof(cipher_object) + alignof(mode_state) - 1) / alignof(mode_state) * alignof(mode_state);
static_assert(alignof(mode_state) <= alignof(std::max_align_t), "malloc's alignment is the state's");

void cipher_free(void* p) {
    auto* c = static_cast<cipher_object*>(p);
    free_work(c);
    if (c->job != nullptr) {
        destroy_and_free(c->job);
    }
    c->state->~mode_state();
    // Besides the state, only the tag and the nonce mark come from the key.
    secure_wipe(c->tag, sizeof c->tag);
    secure_wipe(c->spent_mask, sizeof c->spent_mask);
    destroy_and_free(c);
}

std::size_t cipher_size(const void* p) {
    const auto* c = static_cast<const cipher_object*>(p);
    return state_offset + state_bytes(family_of(*c->state)) + (c->work != nullptr ? sizeof(mode_state) : 0) +
           (c->work_end != nullptr ? sizeof(mode_state) : 0) + (c->job != nullptr ? sizeof(update_job) : 0) +
           c->work_joins_length;
}

// The construction, in a frame of its own that cannot raise.
QUILLON_NOINLINE cipher_object* construct_object(void* memory, mode_of_operation m, word_order order,
                                                 VALUE name) noexcept {
    auto* c = new (memory) cipher_object{};
    c->state = new (static_cast<unsigned char*>(memory) + state_offset) mode_state(m, order);
    c->name = name;
    return c;
}

// What initialize gives a blank object: its record, with a state in mode
// m in the bytes that its family needs, and the mode's name. One
// allocation for both, made only now that the mode is known: Cipher.new
// pays for one malloc and one free.
cipher_object* give_mode(VALUE self, mode_of_operation m, word_order order, VALUE name) {
    cipher_object* c =
        construct_object(ruby_xmalloc(state_offset + state_bytes(info_of(m).family)), m, order, name);
    RTYPEDDATA_DATA(self) = c;
    return c;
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

// A blank object holds nothing: its record and state wait for initialize,
// which knows the mode.
VALUE cipher_alloc(VALUE klass) {
    return rb_data_typed_object_wrap(klass, nullptr, &cipher_type);
}

}  // namespace

cipher_object* object_of(VALUE self) {
    return static_cast<cipher_object*>(rb_check_typeddata(self, &cipher_type));
}

// The object, once initialize has given it its mode (and its state); the
// calls that read only what initialize fixed take it so.
cipher_object* initialized(VALUE self) {
    cipher_object* c = object_of(self);
    if (c == nullptr) {
        rb_raise(rb_eRuntimeError, "Cipher not initialized!");
    }
    return c;
}

// In a child of fork, an update that another thread of the parent ran
// never ends: its strings are unlocked here, the first time the child
// calls the cipher, and its output emptied; the cipher stays refused.
void release_lost_job(cipher_object* c) {
    update_job* job = c->job;
    let_go(&job->input);
    if (job->output_locked) {
        job->output_locked = false;
        secure_wipe(string_buffer(job->output), static_cast<std::size_t>(string_length(job->output)));
        rb_str_unlocktmp(job->output);
        rb_str_set_len(job->output, 0);
    }
}

void check_not_busy(cipher_object* c) {
    if (c->busy) {
        if (c->busy_in != fork_generation()) {
            release_lost_job(c);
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
    cipher_object* c = initialized(self);
    check_not_busy(c);
    return c;
}

// An object that initialize or initialize_copy is about to fill: the mode
// is given once, as OpenSSL's, so that nothing turns a cipher into another
// mode without the state that mode needs.
VALUE blank(VALUE self) {
    rb_check_frozen(self);
    cipher_object* c = object_of(self);
    if (c != nullptr) {
        check_not_busy(c);
        rb_raise(rb_eRuntimeError, "Cipher already initialized!");
    }
    return self;
}

// The object, for a call that changes it.
cipher_object* writable(VALUE self) {
    rb_check_frozen(self);
    return idle(self);
}

// SIV's nonce is optional.
bool takes_iv(const cipher_object* c) {
    return info_of(c->state->mode).iv_length != 0;
}

bool needs_iv(const cipher_object* c) {
    return info_of(c->state->mode).needs_iv;
}

// The length iv= takes: the nonce length of an authenticated mode, as
// iv_len= set, or the table's.
long iv_length(const cipher_object* c) {
    return static_cast<long>(is_aead(c) ? aead_of(*c->state).nonce_length : info_of(c->state->mode).iv_length);
}

// Ready for update and final: a key, an IV where the mode needs one, no
// final since the last start, and in encryption a nonce that may seal.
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
    if (seals_once(c) && !c->state->decrypt) {
        switch (may_seal(c->nonce)) {
            case nonce_refusal::none:
                break;
            case nonce_refusal::not_set:
                rb_raise(eCipherError, "iv not set");
            case nonce_refusal::spent:
                rb_raise(eCipherError, "this nonce has sealed a message: set a new iv (a nonce used twice under one "
                                       "key gives away the plaintexts' difference, and in GCM the tags' key)");
            case nonce_refusal::copied:
                rb_raise(eCipherError, "a copy does not seal under its original's nonce: set an iv of its own");
            case nonce_refusal::opening:
                rb_raise(eCipherError, "this nonce was set for decryption: set a new iv to seal");
        }
    }
    return c;
}

// Encryption under a nonce that seals once: output under it is about to
// leave the object.
void spend_nonce(cipher_object* c) {
    if (starts_sealing(c->nonce)) {
        c->nonce = nonce_use::sealing;
        std::memcpy(c->spent_mask, nonce_mark(*c->state), block_length);
        c->has_spent_mask = true;
    }
}

// Whether the key and nonce now set are those of the last message that
// released output.
QUILLON_NOINLINE bool repeats_spent_nonce(const cipher_object* c) noexcept {
    return c->has_spent_mask && declassify(ct_equal(c->spent_mask, nonce_mark(*c->state), block_length)) != 0;
}

// SIV's components of associated data given since the last message
// ended: iv= adds the nonce after them.
bool holds_siv_components(const cipher_object* c) {
    return !c->finished && keeps_components(*c->state);
}

// A new key (or, but in SIV, a new nonce) would drop additional data given
// to a message that has no text yet: refused, since a program that set it
// first would authenticate nothing of it.
void refuse_dropping_aad(const cipher_object* c, const char* call) {
    if (!c->finished && aad_waiting(*c->state)) {
        rb_raise(eCipherError, "%s would drop the additional data given to this message: set it before auth_data=, "
                               "or call reset first", call);
    }
}

void start_over(cipher_object* c, bool keep_components) {
    // The start of GCM, EAX, CCM and OCB is computed from the key and the
    // nonce together: key= before iv= leaves it to iv=, which would compute
    // it again (in GCM a third of a short message's cost).
    const bool waits_for_nonce = seals_once(c) && !c->has_iv;
    if (!waits_for_nonce && !(keep_components && holds_siv_components(c))) {
        restart(*c->state);
    }
    c->finished = false;
    c->checked_in_update = false;
    c->tag_ready = false;
    c->expected_tag_length = 0;
    c->status = refusal::none;
    secure_wipe(c->tag, sizeof c->tag);
    if (!waits_for_nonce && restart_is_keyed(*c->state)) {
        // The restart computed key material in the frames below: GCM's
        // hash key and encrypted first counter block, the MACs' subkeys,
        // OCB's offsets, XTS's first tweak; in under 512 bytes of stack.
        scrub_stack_short();
    }
    if (seals_once(c)) {
        // A message that released output has spent its nonce; a new key
        // may bring back a key and nonce that one spent.
        c->nonce = after_restart(c->nonce, c->nonce == nonce_use::fresh && repeats_spent_nonce(c));
    }
}


namespace {

// Each mode's name in upper case, a frozen String made once: what #name
// gives, shared by every cipher of the mode (and by any Ractor).
VALUE upper_names[modes_defined];

void make_upper_names() {
    for (std::size_t i = 0; i < mode_count; ++i) {
        upper_names[i] = rb_obj_freeze(rb_funcall(rb_str_new_cstr(mode_table[i].name), rb_intern("upcase"), 0));
        rb_gc_register_mark_object(upper_names[i]);
    }
}

// What the table says of a mode, for Cipher.facts and the command line.
// It may raise (an allocation), so it holds no addressable local.
VALUE facts_of(const mode_info& m) {
    const VALUE facts = rb_hash_new();
#define QUILLON_FACT(name, value) rb_hash_aset(facts, ID2SYM(rb_intern(name)), value)
#define QUILLON_FLAG(name, b) QUILLON_FACT(name, (b) ? Qtrue : Qfalse)
    QUILLON_FLAG("authenticated", m.tag_max != 0);
    QUILLON_FACT("tag_lengths", m.tag_max != 0 ? rb_range_new(SIZET2NUM(m.tag_min), SIZET2NUM(m.tag_max), 0) : Qnil);
    QUILLON_FLAG("fixed_tag", m.fixed_tag);
    QUILLON_FLAG("seals_once", m.seals_once);
    QUILLON_FLAG("two_keys", m.two_keys);
    QUILLON_FLAG("needs_iv", m.needs_iv);
    QUILLON_FLAG("whole_message", m.whole_message);
    QUILLON_FLAG("declares_length", m.declares_length);
    QUILLON_FLAG("takes_sectors", m.takes_sectors);
    QUILLON_FLAG("streams", m.streams);
    QUILLON_FLAG("splits", m.splits_encrypting || m.splits_decrypting);
    QUILLON_FLAG("little_endian", m.little_endian);
#undef QUILLON_FLAG
#undef QUILLON_FACT
    return rb_obj_freeze(facts);
}

/* :nodoc: the table of modes: [name, number, defined in libmcrypt's order, name in upper case, facts] */
VALUE cipher_mode_table(VALUE) {
    const VALUE rows = rb_ary_new_capa(static_cast<long>(mode_count));
    for (std::size_t i = 0; i < mode_count; ++i) {
        const mode_info& m = mode_table[i];
        rb_ary_push(rows, rb_ary_new_from_args(5, rb_str_new_cstr(m.name), INT2FIX(static_cast<int>(m.mode)),
                                               m.little_endian ? Qtrue : Qfalse, upper_names[i], facts_of(m)));
    }
    return rows;
}

// The row of a name exactly as the table has it, or -1; in a frame of its
// own that cannot raise.
QUILLON_NOINLINE long row_of(VALUE name) noexcept {
    const long n = RSTRING_LEN(name);
    for (std::size_t i = 0; i < mode_count; ++i) {
        // The upper-case name is as long as the row's, and knows its length.
        if (RSTRING_LEN(upper_names[i]) == n && std::memcmp(mode_table[i].name, RSTRING_PTR(name), n) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

ID id_set_up;

/*
 * call-seq: new(name, byte_order: :big)
 *
 * +name+: one of Cipher.ciphers, e.g. "cast256-cbc", in any case (a String
 * or what converts to one: TypeError otherwise, ArgumentError for a name
 * that is not one of them). +byte_order+: +:big+ (RFC 2612) or +:little+
 * (PHP's mcrypt). Starts in encryption.
 */
VALUE cipher_initialize(int argc, VALUE* argv, VALUE self) {
    // A name as the table has it takes no Ruby code; anything else (another
    // case, "cast256", a byte order, a conversion, an error) goes to set_up.
    if (argc == 1 && !rb_keyword_given_p() && RB_TYPE_P(argv[0], T_STRING)) {
        const long row = row_of(argv[0]);
        if (row >= 0) {
            give_mode(blank(self), mode_table[row].mode, word_order::big, upper_names[row]);
            return self;
        }
    }
    return rb_funcallv_kw(self, id_set_up, argc, argv, rb_keyword_given_p());
}

/* :nodoc: */
VALUE cipher_setup(VALUE self, VALUE mode, VALUE little_endian, VALUE name) {
    const int m = NUM2INT(mode);
    name = rb_str_to_str(name);
    blank(self);
    if (m < 0 || m >= static_cast<int>(mode_count)) {
        rb_raise(rb_eArgError, "no such mode: %d", m);
    }
    if (RTEST(little_endian) && !mode_table[m].little_endian) {
        rb_raise(rb_eArgError, "%s is defined in RFC 2612's byte order only", mode_table[m].name);
    }
    give_mode(self, static_cast<mode_of_operation>(m), RTEST(little_endian) ? word_order::little : word_order::big,
              rb_str_new_frozen(name));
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
    const cipher_object* c = object_of(self);
    return c != nullptr ? c->name : Qnil;
}

/*
 * :nodoc:
 * What dup and clone call: the copy takes the whole state of other (mode,
 * direction, key, IV, padding, the position in the message and the bytes
 * held back) and goes on from there, with the same keystream; but an
 * encrypting GCM copy needs a nonce of its own before it seals.
 */
VALUE cipher_initialize_copy(VALUE self, VALUE other) {
    blank(self);
    const cipher_object* from = idle(other);
    cipher_object* to = give_mode(self, from->state->mode, from->state->order, from->name);
    copy_state(*to->state, *from->state);
    to->key_length = from->key_length;
    to->threads = from->threads;
    to->key_in_use = from->key_in_use;
    to->has_key = from->has_key;
    to->has_iv = from->has_iv;
    to->finished = from->finished;
    std::memcpy(to->tag, from->tag, sizeof to->tag);
    to->expected_tag_length = from->expected_tag_length;
    to->tag_ready = from->tag_ready;
    to->checked_in_update = from->checked_in_update;
    // Two objects that could seal under one nonce could seal two messages.
    to->nonce = seals_once(from) ? of_copy(from->nonce) : from->nonce;
    to->status = from->status;
    std::memcpy(to->spent_mask, from->spent_mask, sizeof to->spent_mask);
    to->has_spent_mask = from->has_spent_mask;
    return self;
}

VALUE set_direction(VALUE self, bool decrypt) {
    cipher_object* c = writable(self);
    c->state->decrypt = decrypt;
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

// RFC 2612 keys of 128 to 256 bits, zero-padded to 256: one schedule,
// and its rows reversed into dec where the mode decrypts blocks (dec not
// null). Key material on the stack stays in this frame and the engine's,
// which the caller scrubs.
QUILLON_NOINLINE void expand_one(const mode_common& s, const unsigned char* key, std::size_t length,
                                 subkey_schedule& enc, subkey_schedule* dec) noexcept {
    unsigned char padded[32] = {};
    std::memcpy(padded, key, length);
    key_state kappa = load_key(s, padded);
    build_cipher_schedules(kappa, enc, dec);
    secure_wipe(&kappa, sizeof kappa);
    secure_wipe(padded, sizeof padded);
}

// Straight into the object.
QUILLON_NOINLINE void expand_key(mode_state& s, const unsigned char* key, long length) noexcept {
    subkey_schedule* second = second_key(s);
    if (second == nullptr) {
        expand_one(s, key, static_cast<std::size_t>(length), s.enc, decryption_schedule(s));
        return;
    }
    const auto half = static_cast<std::size_t>(length) / 2;
    expand_one(s, key, half, s.enc, decryption_schedule(s));
    expand_one(s, key + half, half, *second, nullptr);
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
    if (!valid_key_length(c->state->mode, n)) {
        rb_raise(rb_eArgError, "key_len must be %s, not %ld", info_of(c->state->mode).key_lengths, n);
    }
    c->key_length = n;
    return length;
}

/*
 * call-seq: key_len -> Integer
 *
 * The length that key_len= set; without it the length of the key in use,
 * once key= or subkeys= (32) has set one; before, the longest the mode
 * takes (32, the length of QUILLON.set_key's keys; 64 in XTS and SIV).
 * random_key makes keys of this length.
 */
VALUE cipher_key_len(VALUE self) {
    const cipher_object* c = initialized(self);
    if (c->key_length != 0) {
        return LONG2NUM(c->key_length);
    }
    return LONG2NUM(c->key_in_use != 0 ? c->key_in_use : static_cast<long>(info_of(c->state->mode).key_max));
}

/*
 * call-seq: block_size -> Integer
 *
 * 1 in the stream modes (CFB, OFB, CTR, CFB-8, OFB-8) and the authenticated
 * ones, which take and give any number of bytes, as OpenSSL reports them;
 * 16 in ECB, CBC, CBC-CTS, XTS and key wrap.
 */
VALUE cipher_block_size(VALUE self) {
    const mode_info& m = info_of(initialized(self)->state->mode);
    return INT2FIX(m.streams || m.tag_max != 0 ? 1 : static_cast<int>(block_length));
}

/*
 * call-seq: byte_order -> :big or :little
 *
 * The word order that Cipher.new was given: +:big+ (RFC 2612) or +:little+
 * (PHP's mcrypt).
 */
VALUE cipher_byte_order(VALUE self) {
    const bool little = idle(self)->state->order == word_order::little;
    return ID2SYM(rb_intern(little ? "little" : "big"));
}

/*
 * call-seq: iv_len -> Integer
 *
 * The IV's length: 16, 0 for ECB and key wrap, which take none, and in the
 * authenticated modes the nonce length (the default, 12 in GCM, CCM and
 * OCB, 16 in EAX and SIV, unless iv_len= set another).
 */
VALUE cipher_iv_len(VALUE self) {
    const cipher_object* c = idle(self);
    return LONG2NUM(iv_length(c));
}

/*
 * call-seq: authenticated? -> true or false
 *
 * True for GCM, EAX, CCM, OCB and SIV, which authenticate: auth_data=,
 * auth_tag, auth_tag=.
 */
VALUE cipher_authenticated(VALUE self) {
    return info_of(idle(self)->state->mode).tag_max != 0 ? Qtrue : Qfalse;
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
    const refusal said = check_key(*c->state, string_bytes(key), n, c->key_length);
    refuse(c, said, said == refusal::key_length_fixed ? c->key_length : n, n);
    refuse_dropping_aad(c, "key=");
    expand_key(*c->state, string_bytes(key), n);
    // One schedule's frames keep under 512 bytes, and a second key's
    // build runs at the same depth as the first.
    scrub_stack_short();
    c->has_key = true;
    c->key_in_use = n;
    start_over(c);
    return key;
}

QUILLON_NOINLINE void load_subkeys(mode_state& s, const unsigned char* bytes) noexcept {
    load_stored(stored_schedule(bytes, encryption_order), s.enc);
    subkey_schedule* dec = decryption_schedule(s);
    if (dec != nullptr) {
        load_stored(stored_schedule(bytes, decryption_order), *dec);
    }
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
    refuse(c, check_subkeys(*c->state, n), n);
    refuse_dropping_aad(c, "subkeys=");
    load_subkeys(*c->state, string_bytes(subkeys));
    scrub_stack();
    c->has_key = true;
    c->key_in_use = 32;  // the schedule of a 32-byte key
    start_over(c);
    return subkeys;
}

/*
 * call-seq: iv = iv
 *
 * Sets the 16-byte IV (in CTR, the first counter block) and starts a new
 * message. Raises ArgumentError for another size, and for ECB, which takes
 * none. In the authenticated modes, the nonce (iv_len bytes). In GCM, EAX,
 * CCM and OCB, set while encrypting, it seals one message, and is spent
 * once output or the tag has left the cipher; a copy of the cipher needs
 * one of its own. Raises QUILLON::CipherError for the nonce just spent
 * under the same key. In SIV it is optional: the last component of the
 * associated data.
 */
VALUE cipher_set_iv(VALUE self, VALUE iv) {
    iv = rb_str_to_str(iv);
    cipher_object* c = writable(self);
    if (!takes_iv(c)) {
        rb_raise(rb_eArgError, "%s takes no iv", info_of(c->state->mode).name);
    }
    const long n = string_length(iv);
    const long wanted = iv_length(c);
    if (n != wanted) {
        rb_raise(rb_eArgError, "iv must be %ld bytes, not %ld", wanted, n);
    }
    // SIV keeps the components given before it: the nonce is the last.
    const bool keep_components = holds_siv_components(c);
    if (!keep_components) {
        refuse_dropping_aad(c, "iv=");
    }
    if (is_aead(c)) {
        set_nonce(*c->state, string_bytes(iv), static_cast<std::size_t>(n));
        c->nonce = nonce_given(c->state->decrypt);
    } else {
        std::memcpy(c->state->iv, string_bytes(iv), block_length);
    }
    c->has_iv = true;
    start_over(c, keep_components);
    if (c->nonce == nonce_use::spent) {
        rb_raise(eCipherError, "this nonce has sealed a message under this key: a nonce seals once");
    }
    return iv;
}

/*
 * call-seq: padding = 0 or 1
 *
 * ECB and CBC: 1 for PKCS#7 padding (the default), 0 for none, when every
 * message is a whole number of blocks. No effect in the stream modes.
 */
VALUE cipher_set_padding(VALUE self, VALUE padding) {
    const bool on = NUM2INT(padding) != 0;
    writable(self)->state->padding = on;
    return padding;
}

// The last block into out, which has room for it, in a frame of its own
// that cannot raise; a failed final leaves nothing of it there.
QUILLON_NOINLINE std::size_t finish_into(cipher_object* c, VALUE out) noexcept {
    std::size_t written = 0;
    c->status = finish(*c->state, string_buffer(out), &written);
    if (c->status != refusal::none) {
        secure_wipe(string_buffer(out), static_cast<std::size_t>(string_length(out)));
        written = 0;
    }
    return written;
}

/*
 * call-seq: final -> String
 *
 * Ends the message and returns the rest: in encryption with padding the
 * last, padded block; in decryption with padding the last block without its
 * padding; in OCB the partial last block; otherwise "". In the
 * authenticated modes it makes the tag (encryption) or checks it
 * (decryption: QUILLON::Cipher::AuthTagError). Raises
 * QUILLON::CipherError on a partial last block
 * (ECB and CBC) and on a bad padding, returning no plaintext then.
 */
VALUE cipher_final(VALUE self) {
    cipher_object* c = ready(self);
    if (is_aead(c)) {
        return final_aead(c);
    }
    // Made before the last block exists: a failed allocation raises with
    // nothing to wipe, and the message not yet ended.
    const VALUE result = rb_str_new(nullptr, static_cast<long>(finish_room(*c->state)));
    c->finished = true;
    rb_str_set_len(result, static_cast<long>(finish_into(c, result)));
    scrub_after_blocks(c);
    refuse(c, c->status);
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
    rb_define_private_method(rb_singleton_class(cCipher), "mode_table", cipher_mode_table, 0);
    rb_define_private_method(rb_singleton_class(cCipher), "define_cmac", define_cmac, 0); /* in cmac_object.cpp */
    // Every method touches only its object (key= builds from constant
    // tables, not the scratch tables of QUILLON.set_key).
    rb_ext_ractor_safe(true);
    check_refusal_table();
    watch_forks();
    /* The most threads one update uses, whatever #threads= asks. */
    rb_define_const(cCipher, "THREADS_MAX", UINT2NUM(pool_threads_max));
    rb_define_method(cCipher, "key=", cipher_set_key, 1);
    make_upper_names();
    id_set_up = rb_intern("set_up");
    rb_define_private_method(cCipher, "initialize", cipher_initialize, -1);
    rb_define_private_method(cCipher, "setup_mode", cipher_setup, 3);
    rb_define_private_method(cCipher, "check_blank", cipher_check_blank, 0);
    rb_define_method(cCipher, "name", cipher_name, 0);
    rb_define_method(cCipher, "key_len=", cipher_set_key_len, 1);
    rb_define_method(cCipher, "key_len", cipher_key_len, 0);
    rb_define_method(cCipher, "block_size", cipher_block_size, 0);
    rb_define_method(cCipher, "byte_order", cipher_byte_order, 0);
    rb_define_private_method(cCipher, "initialize_copy", cipher_initialize_copy, 1);
    rb_define_method(cCipher, "encrypt", cipher_encrypt, 0);
    rb_define_method(cCipher, "decrypt", cipher_decrypt, 0);
    rb_define_method(cCipher, "reset", cipher_reset, 0);
    rb_define_method(cCipher, "subkeys=", cipher_set_subkeys, 1);
    rb_define_method(cCipher, "iv=", cipher_set_iv, 1);
    rb_define_method(cCipher, "padding=", cipher_set_padding, 1);
    rb_define_method(cCipher, "update", cipher_update, -1); /* in unlocked_update.cpp */
    rb_define_method(cCipher, "threads=", cipher_set_threads, 1); /* in unlocked_update.cpp */
    rb_define_method(cCipher, "threads", cipher_threads, 0);      /* in unlocked_update.cpp */
    rb_define_singleton_method(cCipher, "threads", cipher_s_threads, 0); /* in unlocked_update.cpp */
    rb_define_private_method(cCipher, "sectors", cipher_sectors, 3); /* in unlocked_update.cpp */
    rb_define_method(cCipher, "final", cipher_final, 0);
    rb_define_method(cCipher, "iv_len=", cipher_set_iv_len, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "auth_tag_len=", cipher_set_auth_tag_len, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "ccm_data_len=", cipher_set_ccm_data_len, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "iv_len", cipher_iv_len, 0);
    rb_define_method(cCipher, "authenticated?", cipher_authenticated, 0);
    rb_define_method(cCipher, "auth_data=", cipher_set_auth_data, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "auth_tag", cipher_auth_tag, -1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "auth_tag=", cipher_set_auth_tag, 1); /* in aead_calls.cpp */
}
