// CCM (NIST SP 800-38C, RFC 3610's formatting): a CBC-MAC over the block
// B0 (flags, nonce, message length), the additional data with its length
// and the plaintext, each zero-padded to whole blocks; CTR from A_1 over
// the text, and E(K, A_0) masks the tag. The message length and the tag
// length enter B0, so both are fixed before the MAC starts.
#ifndef QUILLON_CCM_MODE_H
#define QUILLON_CCM_MODE_H

#include <cstddef>
#include <cstdint>

#include "mac_chain.h"
#include "mode_core.h"

namespace quillon {

constexpr std::size_t ccm_nonce_min = 7;
constexpr std::size_t ccm_nonce_max = 13;

struct ccm_part {
    aead_params aead;
    unsigned char tag_mask[block_length];  // E(K, A_0)
    ctr_keystream ctr;
    mac_chain mac;
    std::uint64_t data_length;  // as given, once has_data_length
    std::uint64_t text_length;  // bytes so far
    bool has_data_length;
    bool started;  // B0 is in the chain, and the additional data if any
};

// Tag lengths that CCM takes: 4 to 16 bytes, even.
inline bool ccm_tag_length_valid(std::size_t t) noexcept {
    return t >= 4 && t <= block_length && t % 2 == 0;
}

// Whether a message of n bytes fits the 15 - nonce length bytes that count
// it.
inline bool ccm_length_fits(const ccm_part& p, std::uint64_t n) noexcept {
    const std::size_t l = block_length - 1 - p.aead.nonce_length;
    return l >= 8 || n < (std::uint64_t{1} << (8 * l));
}

void ccm_restart(const mode_common& s, ccm_part& p) noexcept;
// The additional data, once, after the message length: B0 and the data
// into the chain. False, and nothing done, once the MAC has begun.
bool ccm_add_aad(const mode_common& s, ccm_part& p, const unsigned char* aad, std::size_t n) noexcept;
void ccm_update(const mode_common& s, ccm_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// The 16-byte value whose first tag_length bytes are the tag.
void ccm_tag(const mode_common& s, ccm_part& p, unsigned char* tag) noexcept;

}  // namespace quillon

#endif
