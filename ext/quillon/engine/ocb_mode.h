// OCB3 (RFC 7253): each block i is E(K, P_i ^ Offset_i) ^ Offset_i, its
// offsets from the nonce and the table L, so that the blocks go through
// the lanes; the tag is E(K, Checksum ^ Offset ^ L_$) ^ HASH(K, A). A
// partial last block waits for final. The tag length enters the nonce
// block, so it is fixed before the nonce is taken in.
#ifndef QUILLON_OCB_MODE_H
#define QUILLON_OCB_MODE_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"
#include "split_plan.h"

namespace quillon {

constexpr std::size_t ocb_nonce_max = 15;
// L_0 to L_15: block i takes L_ntz(i), which is 16 or more once in 2^16
// blocks, and then comes of doublings. Every cipher holds the largest
// family's state, so a longer table would cost every mode's object.
constexpr std::size_t ocb_table_length = 16;

// A running sum over blocks and their offsets: the text's checksum, or
// HASH over the additional data.
struct ocb_sum {
    unsigned char offset[block_length];
    unsigned char sum[block_length];
    unsigned char held[block_length];  // a partial block
    std::size_t held_length;
    std::uint64_t blocks;
};

struct ocb_part {
    aead_params aead;
    subkey_schedule dec;  // decryption order
    unsigned char l_star[block_length];
    unsigned char l_dollar[block_length];
    unsigned char l[ocb_table_length][block_length];
    unsigned char offset0[block_length];  // Offset_0, from the nonce
    ocb_sum text;  // offset and checksum of the text
    ocb_sum aad;   // offset and sum of HASH
    bool in_text;
};

void ocb_restart(const mode_common& s, ocb_part& p) noexcept;
bool ocb_add_aad(const mode_common& s, ocb_part& p, const unsigned char* aad, std::size_t n) noexcept;
// Whole blocks of what is held and n more.
inline std::size_t ocb_update_length(const ocb_part& p, std::size_t n) noexcept {
    return (p.text.held_length + n) / block_length * block_length;
}
void ocb_update(const mode_common& s, ocb_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// What ocb_update(s, p, in, n) leaves, without its work, but for the
// checksum, which starts again from zero: n at least 16, reaching a block
// boundary. The pieces' checksums add up.
void ocb_skip(const mode_common& s, ocb_part& p, std::size_t n) noexcept;
// A split update's join: each piece keeps its checksum, and end's is the
// sum of pieces 0 to done - 1.
void ocb_keep_join(const ocb_part& piece, unsigned char* join) noexcept;
void ocb_join(ocb_part& end, std::size_t done, const unsigned char* joins) noexcept;
// The held partial block to out (*written bytes), and the 16-byte value
// whose first tag_length bytes are the tag.
void ocb_finish(const mode_common& s, ocb_part& p, unsigned char* out, std::size_t* written,
                unsigned char* tag) noexcept;

}  // namespace quillon

#endif
