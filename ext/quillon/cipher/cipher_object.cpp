// QUILLON::Cipher's object: its allocation and free, the checks that every
// method makes before it touches the state, and the restart of a message
// with the nonce's rules. The Ruby half (lib/quillon/cipher.rb) adds
// conveniences; the names and sizes of the modes come from the engine's
// table.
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
    return state_offset + sizeof(mode_state) + (c->work != nullptr ? sizeof(mode_state) : 0) +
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

}  // namespace

// What initialize gives a blank object: its record, with a whole state in
// mode m, and the mode's name. One allocation for both, made only now that
// the mode is known: Cipher.new pays for one malloc and one free. Whole:
// a compiler may load any field of a mode_state it is given (clang 14
// hoisted SIV's field above the check for SIV and read past a GCM state
// sized for its family).
cipher_object* give_mode(VALUE self, mode_of_operation m, word_order order, VALUE name) {
    cipher_object* c =
        construct_object(ruby_xmalloc(state_offset + sizeof(mode_state)), m, order, name);
    RTYPEDDATA_DATA(self) = c;
    return c;
}

namespace {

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

}  // namespace

// A blank object holds nothing: its record and state wait for initialize,
// which knows the mode.
VALUE cipher_alloc(VALUE klass) {
    return rb_data_typed_object_wrap(klass, nullptr, &cipher_type);
}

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

}  // namespace quillon
