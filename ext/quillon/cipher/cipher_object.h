// QUILLON::Cipher's native object: its record and the checks that every
// method makes before it touches the state (idle, writable, ready), shared
// by the files of the methods: cipher_object.cpp (allocation, free, the
// checks), cipher_setup.cpp (new, copy, and Init, which registers every
// method), cipher_setters.cpp (the setters, the readers and final),
// unlocked_update.cpp (update, crypt_sectors, key wrap's and SIV's
// update, and the work without the interpreter lock) and aead_calls.cpp
// (the calls of the authenticated modes).
//
// As in the module functions, a frame that may raise holds no addressable
// locals, and the frames that hold buffers cannot raise.
#ifndef QUILLON_CIPHER_OBJECT_H
#define QUILLON_CIPHER_OBJECT_H

#include <ruby.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "held_input.h"
#include "message_rules.h"
#include "mode_state.h"
#include "nonce_policy.h"
#include "secure_wipe.h"
#include "split_update.h"

namespace quillon {

extern VALUE eCipherError;
extern VALUE eAuthTagError;

// The job of an update without the lock, on the caller's String as
// held_input.h holds it.
struct update_job {
    held_input input{Qnil, input_use::frozen, nullptr, 0, nullptr};
    VALUE output = Qnil;
    bool output_locked;  // a buffer of the caller's; else hidden
    const unsigned char* in;
    unsigned char* out;
    std::size_t length;  // of the work: the input's, or twice it (siv)
    std::size_t limit;  // the end of what the slices may reach now
    std::size_t done;
    std::size_t written;
    std::uint64_t first_sector;  // crypt_sectors: the first sector's number
    std::size_t sector_size;     // crypt_sectors: 0 for update
    bool split;                  // the job runs in pieces on threads
    bool siv;                    // SIV's passes: length counts both in encryption
    split_plan plan;             // the pieces of the call now running
    bool complete;
    std::atomic<bool> stop;
};

struct cipher_object {
    // The mode's state, a whole mode_state right after this record in the
    // allocation that initialize makes. A blank object has neither.
    mode_state* state;
    // What a large update works on: the state moves on only once the whole
    // output has reached the caller, so an interrupted call changes nothing.
    // Made for each large update and freed when it ends: a cipher that
    // never makes one is half the size, which Cipher.new feels.
    mode_state* work;
    // With threads: the state after the pieces of one call without the
    // lock, and 16 bytes a piece for their join (split_update.h).
    mode_state* work_end;
    unsigned char* work_joins;
    std::size_t work_joins_length;
    // What threads= set: the threads that a large update may use.
    long threads = 1;
    // The upper-case name, a frozen String that initialize gives; held here,
    // not in an instance variable, which a T_DATA object keeps in a
    // process-wide table at a cost Cipher.new would feel.
    VALUE name = Qnil;
    // What key_len= set: the only length key= then takes; 0 for any.
    long key_length;
    // The length of the key in use (32 for a subkey string); 0 before one.
    long key_in_use;
    bool has_key;
    bool has_iv;
    bool finished;
    // Set while an update runs without the lock; every other call is refused.
    bool busy;
    unsigned long busy_in;  // the fork generation that set busy (worker_pool.h)
    // The job of that update (unlocked_update.cpp): made with the first
    // one, kept with the object. Out of this record, so that the record and
    // the state of CBC or GCM stay within the 1,000 bytes up to which
    // glibc's malloc serves a request from bins of one size (above, from
    // bins sorted by size): Cipher.new took 1.3 times as long above it.
    update_job* job;
    // The length of the tag that auth_tag= gave; 0: none given.
    std::size_t expected_tag_length;
    // What final found; in SIV decryption, bad_tag after an update that
    // refused a forgery.
    refusal status;
    nonce_use nonce;
    // The authenticated modes: the tag that final made (encryption) or that
    // auth_tag= gave (decryption); tag_ready below says it is there. The
    // fields are in this order for the record's size (see job).
    unsigned char tag[block_length];
    // The nonce mark (mode_state.h) of the last message that released
    // output: it names the key and nonce together, so that neither iv= nor
    // key= brings them back.
    unsigned char spent_mask[block_length];
    bool tag_ready;
    bool has_spent_mask;
    // CCM decryption: the update that completed ccm_data_len checked the
    // tag (status says how), and final has nothing left to do.
    bool checked_in_update;
};

// The object of a QUILLON::Cipher, which must be one.
cipher_object* object_of(VALUE self);
// The object, once initialize has given it its mode and no update is
// running on it. Callers convert their arguments before: a conversion runs
// Ruby code, which may switch threads or call this object.
cipher_object* idle(VALUE self);
// The object, for a call that changes it.
cipher_object* writable(VALUE self);
// Ready for update and final: a key, an IV where the mode has one, no final
// since the last start, and in GCM encryption a nonce that may seal.
cipher_object* ready(VALUE self);
// The object, once initialize has given it its mode (a reader may look
// while an update runs).
cipher_object* initialized(VALUE self);
// SIV's components of additional data wait for the message.
bool holds_siv_components(const cipher_object* c);
// self, which must be a Cipher that initialize has not set up.
VALUE blank(VALUE self);
// A blank object's record and its state in mode m (cipher_object.cpp).
VALUE cipher_alloc(VALUE klass);
cipher_object* give_mode(VALUE self, mode_of_operation m, word_order order, VALUE name);
// Whether iv= takes an IV, and whether update waits for one; its length.
bool takes_iv(const cipher_object* c);
bool needs_iv(const cipher_object* c);
long iv_length(const cipher_object* c);
// key=, subkeys= and iv= refuse to drop additional data that waits.
void refuse_dropping_aad(const cipher_object* c, const char* call);

inline bool is_aead(const cipher_object* c) {
    return is_authenticated(*c->state);
}

// The modes whose nonce seals one message: every authenticated one but SIV.
inline bool seals_once(const cipher_object* c) {
    return info_of(c->state->mode).seals_once;
}

// The stack under a call that ran the mode's blocks over n bytes (a
// finish: the most it writes): the short scrub where the call keeps a
// shallow stack, else as deep as a batch.
inline void scrub_after_blocks(const cipher_object* c, std::size_t n) {
    if (keeps_a_shallow_stack(*c->state, n)) {
        scrub_stack_short();
    } else {
        scrub_stack();
    }
}

// Encryption in those: output under the nonce is about to leave the object.
void spend_nonce(cipher_object* c);
// Back to the start of the message; keep_components keeps SIV's
// components of associated data for the nonce that iv= adds.
void start_over(cipher_object* c, bool keep_components = false);
// Frees the working state of an update without the lock.
void free_work(cipher_object* c);

// The refusal's exception with its message (refusals.cpp), unless none;
// a and b: the numbers the message names. check_refusal_table, at Init.
[[noreturn]] void raise_refusal(const cipher_object* c, refusal r, long long a = 0, long long b = 0);
inline void refuse(const cipher_object* c, refusal r, long long a = 0, long long b = 0) {
    if (r != refusal::none) {
        raise_refusal(c, r, a, b);
    }
}
void check_refusal_table();

// Methods defined in the other files, for Init (cipher_setup.cpp).
VALUE cipher_set_key(VALUE self, VALUE key);
VALUE cipher_set_key_len(VALUE self, VALUE length);
VALUE cipher_key_len(VALUE self);
VALUE cipher_block_size(VALUE self);
VALUE cipher_byte_order(VALUE self);
VALUE cipher_encrypt(VALUE self);
VALUE cipher_decrypt(VALUE self);
VALUE cipher_reset(VALUE self);
VALUE cipher_set_subkeys(VALUE self, VALUE subkeys);
VALUE cipher_set_iv(VALUE self, VALUE iv);
VALUE cipher_seek_to(VALUE self, VALUE offset);
VALUE cipher_counter_bits(VALUE self);
VALUE cipher_decrypting(VALUE self);
VALUE cipher_set_padding(VALUE self, VALUE padding);
VALUE cipher_final(int argc, VALUE* argv, VALUE self);
VALUE cipher_iv_len(VALUE self);
VALUE cipher_authenticated(VALUE self);
VALUE cipher_update(int argc, VALUE* argv, VALUE self);
VALUE cipher_sectors(VALUE self, VALUE data, VALUE first, VALUE size);
VALUE cipher_set_threads(VALUE self, VALUE count);
VALUE cipher_threads(VALUE self);
VALUE cipher_s_threads(VALUE klass);
VALUE cipher_set_iv_len(VALUE self, VALUE length);
VALUE cipher_set_auth_tag_len(VALUE self, VALUE length);
VALUE cipher_set_ccm_data_len(VALUE self, VALUE length);
VALUE cipher_set_auth_data(VALUE self, VALUE data);
VALUE cipher_auth_tag(int argc, VALUE* argv, VALUE self);
VALUE cipher_set_auth_tag(VALUE self, VALUE tag);
VALUE cipher_seal_message(VALUE self, VALUE direction, VALUE nonce, VALUE aad, VALUE text, VALUE tag);
// final in the authenticated modes (aead_calls.cpp).
VALUE final_aead(cipher_object* c, VALUE buffer);
// SIV's update: the whole message at once (aead_calls.cpp).
VALUE siv_update(cipher_object* c, VALUE data, VALUE buffer);
// SIV's message of 64 KiB or more without the interpreter lock, into out
// (unlocked_update.cpp); the caller checks the tag in decryption.
VALUE siv_unlocked(cipher_object* c, VALUE data, VALUE out, bool own_output);
// From this size up, update runs without the interpreter lock.
constexpr long unlocked_from = 64 * 1024;

// CCM: after the decrypting update that completed ccm_data_len, the tag
// checked (aead_calls.cpp).
VALUE ccm_check_in_update(cipher_object* c, VALUE out);
// The caller's buffer made ready for produced bytes of output: not the
// input, a String that may change (unlocked_update.cpp).
VALUE update_buffer(VALUE buffer, VALUE data, std::size_t produced);
// What final writes into: the caller's buffer made ready for room bytes,
// or a new String (buffer nil).
VALUE final_output(VALUE buffer, std::size_t room);

}  // namespace quillon

#endif
