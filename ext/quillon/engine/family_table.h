// The table of families, in the way of Ruby's digest metadata: a row per
// family of modes with the size of its state and its calls, which the
// message calls of mode_state.h and the split update pick by the mode's
// family. A call that a family has not is null, and the table's checks
// (family_table.cpp) say which must be there.
#ifndef QUILLON_FAMILY_TABLE_H
#define QUILLON_FAMILY_TABLE_H

#include <cstddef>

#include "key_schedule.h"
#include "mode_core.h"
#include "split_plan.h"

namespace quillon {

struct mode_state;

struct family_info {
    mode_family family;      // the row's own place, checked
    std::size_t state_size;  // its part of mode_state's union
    bool keyed_restart;      // a restart computes key material (hash keys, MAC subkeys, tweaks)
    bool block_per_byte;     // a block operation for each byte (8-bit feedback)
    // Back to the start of a message with the IV (or nonce) as given.
    void (*restart)(mode_state& s) noexcept;
    // The bytes that update gives for n more bytes of input.
    std::size_t (*update_length)(const mode_state& s, std::size_t n) noexcept;
    void (*update)(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
    // The end of a message but for the authenticated families' tag.
    refusal (*finish)(mode_state& s, unsigned char* out, std::size_t* written) noexcept;
    std::size_t (*finish_room)(const mode_state& s) noexcept;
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
};

extern const family_info family_table[families_defined];

inline const family_info& family_row(mode_family f) noexcept {
    return family_table[static_cast<int>(f)];
}

}  // namespace quillon

#endif
