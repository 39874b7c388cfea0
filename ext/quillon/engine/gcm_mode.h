// GCM (NIST SP 800-38D) over the big-endian block order: the counter's
// last word counts blocks modulo 2^32, and GHASH covers the additional data
// and the ciphertext, each padded to whole blocks.
#ifndef QUILLON_GCM_MODE_H
#define QUILLON_GCM_MODE_H

#include <cstddef>
#include <cstdint>

#include "ghash.h"
#include "mode_core.h"
#include "split_plan.h"

namespace quillon {

// The longest GCM nonce taken: SP 800-38D allows any length through GHASH.
constexpr std::size_t gcm_nonce_max = aead_nonce_max;

// SP 800-38D's limit for one nonce: 2^32 - 2 blocks of text. The 32-bit
// counter reaches E(K, J0), the tag's mask, in the block after.
constexpr std::uint64_t gcm_text_max = (std::uint64_t{1} << 36) - 32;

struct gcm_part {
    aead_params aead;                 // the nonce as given
    unsigned char reg[block_length];  // the counter block
    unsigned char buf[block_length];  // its keystream block
    std::size_t pending;              // keystream bytes used of buf
    ghash_key hash_key;                    // H = E(K, 0) and its powers
    unsigned char j0[block_length];        // J0, until E(K, J0) is made
    unsigned char tag_mask[block_length];  // E(K, J0), once mask_ready
    bool mask_ready;                       // E(K, J0) runs beside the first keystream block
    unsigned char mark[block_length];      // J0 times H: the key and the nonce together
    gf128 hash;                            // GHASH so far
    unsigned char hash_pending[block_length];  // bytes not yet hashed
    std::size_t hash_pending_length;
    std::uint64_t aad_length;   // bytes
    std::uint64_t text_length;  // bytes
    bool in_text;               // the additional data is closed
};

// J0 and the first counter from the nonce, under the key's H
// (gcm_take_key). E(K, J0) waits for the first keystream block, beside
// which it runs in the lanes, or for the tag.
void gcm_restart(gcm_part& p) noexcept;
// H = E(K, 0) and its powers, from a new key.
void gcm_take_key(const mode_common& s, gcm_part& p) noexcept;
void gcm_update(mode_common& s, gcm_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// What gcm_update(s, p, in, n) leaves, without its work, but for the hash,
// which starts again from zero: n at least 16, reaching a block boundary.
void gcm_skip(gcm_part& p, std::size_t n) noexcept;
// A split update's join: each piece keeps its own hash (from zero after
// the first), and the hashes of pieces 0 to done - 1 add up in end.
void gcm_keep_join(const gcm_part& piece, unsigned char* join) noexcept;
void gcm_join(gcm_part& end, const split_plan& plan, std::size_t done, const unsigned char* joins) noexcept;
// Closes the hash with the lengths block.
void gcm_finish(const mode_common& s, gcm_part& p) noexcept;

// Whether n more bytes of text keep the message within gcm_text_max.
inline bool gcm_fits(const gcm_part& p, std::size_t n) noexcept {
    return p.text_length <= gcm_text_max && static_cast<std::uint64_t>(n) <= gcm_text_max - p.text_length;
}

// More additional data, before any update. False, and nothing done, once
// the text has begun.
bool gcm_add_aad(gcm_part& p, const unsigned char* aad, std::size_t n) noexcept;

// The 16-byte tag of the message so far; call after gcm_finish.
void gcm_tag(const gcm_part& p, unsigned char* tag) noexcept;

}  // namespace quillon

#endif
