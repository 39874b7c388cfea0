// The table of families, in the way of Ruby's digest metadata: a row per
// family of modes with the size of its state and its calls, which the
// message calls of mode_state.h and the split update pick by the mode's
// family. A call that a family has not is null; those that every family
// needs are required, and the rows' order is checked at compile time.
#ifndef QUILLON_FAMILY_TABLE_H
#define QUILLON_FAMILY_TABLE_H

#include <cstddef>
#include <cstdint>

#include "key_schedule.h"
#include "mode_core.h"
#include "split_plan.h"

namespace quillon {

struct mode_state;

// A call that every family must have: a row gives it, or does not compile
// (nullptr is refused, and a missing row cannot be made without it).
template <class F>
struct required {
    F call;
    template <class L>
    constexpr required(L l) noexcept : call(l) {}  // NOLINT(google-explicit-constructor): rows give lambdas
    required(std::nullptr_t) = delete;
    constexpr operator F() const noexcept { return call; }  // NOLINT(google-explicit-constructor)
};

struct family_info {
    mode_family family;      // the row's own place, checked
    std::size_t state_size;  // its part of mode_state's union
    bool keyed_restart;      // a restart computes key material (hash keys, MAC subkeys, tweaks)
    bool block_per_byte;     // a block operation for each byte (8-bit feedback)
    bool short_calls_shallow;  // an update or finish of shallow_call_bytes keeps a shallow stack
    // Back to the start of a message with the IV (or nonce) as given.
    required<void (*)(mode_state& s) noexcept> restart;
    // The bytes that update gives for n more bytes of input.
    required<std::size_t (*)(const mode_state& s, std::size_t n) noexcept> update_length;
    required<void (*)(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept> update;
    // The end of a message but for the authenticated families' tag.
    required<refusal (*)(mode_state& s, unsigned char* out, std::size_t* written) noexcept> finish;
    required<std::size_t (*)(const mode_state& s) noexcept> finish_room;
    // The decryption order, where the family runs the cipher backwards.
    subkey_schedule* (*decryption_schedule)(mode_state& s) noexcept;
    // The schedule of a key's second half (XTS's Key2, SIV's K2).
    subkey_schedule* (*second_key)(mode_state& s) noexcept;
    // The split update: the bytes to the next block boundary, and the state
    // moved on by n bytes without their work; a join for what each piece
    // computes on its own (16 bytes a piece).
    std::size_t (*alignment)(const mode_state& s) noexcept;
    void (*skip)(mode_state& s, const unsigned char* in, std::size_t n) noexcept;
    void (*keep_join)(const mode_state& piece, unsigned char* join) noexcept;
    void (*join)(mode_state& end, const split_plan& plan, std::size_t done, const unsigned char* joins) noexcept;
    // The authenticated families: their nonce and tag length, the additional
    // data, what names a key and nonce together, and the tag.
    aead_params* (*aead)(mode_state& s) noexcept;
    bool (*add_aad)(mode_state& s, const unsigned char* aad, std::size_t n) noexcept;
    const unsigned char* (*nonce_mark)(const mode_state& s) noexcept;
    void (*aead_finish)(mode_state& s, unsigned char* out, std::size_t* written, unsigned char* tag) noexcept;
    // What the family makes from the key alone (GCM's H), once the
    // schedules are built: no nonce makes it again.
    void (*take_key)(mode_state& s) noexcept = nullptr;
};

extern const family_info family_table[families_defined];

inline const family_info& family_row(mode_family f) noexcept {
    return family_table[static_cast<int>(f)];
}

}  // namespace quillon

#endif
