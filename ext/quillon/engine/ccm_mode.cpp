/*
 * Runs CCM as one CBC-MAC chain and one CTR keystream that advance together over the text. A
 * restart prepares the tag mask and the keystream from the nonce but leaves the chain empty, since
 * its first block holds lengths that may not be known yet. The first additional data, nonempty
 * text or tag request then writes that block, and the started flag keeps it from being written
 * twice.
 */
#include "ccm_mode.h"

#include <cstring>

namespace quillon {

namespace {

// A 12-byte nonce leaves 15 - 12 = 3 bytes, enough for messages below 2^24 bytes.
std::size_t length_bytes(const ccm_part& p) noexcept {
    return block_length - 1 - p.aead.nonce_length;
}

// B0, then the additional data's length: two bytes under 0xff00, else
// ff fe and four bytes, or ff ff and eight.
void begin(const mode_common& s, ccm_part& p, std::uint64_t aad_length) noexcept {
    const std::size_t l = length_bytes(p);
    unsigned char b0[block_length] = {};
    // With additional data, a 16-byte tag and a 12-byte nonce: 64 + (7 << 3) + 2 = 122, or 0x7a.
    b0[0] = static_cast<unsigned char>((aad_length > 0 ? 64U : 0U) | (((p.aead.tag_length - 2) / 2) << 3) | (l - 1));
    std::memcpy(b0 + 1, p.aead.nonce, p.aead.nonce_length);
    std::uint64_t n = p.data_length;
    // Fills the last l bytes from the end backwards: for l = 3, indexes 15, 14 and 13. Higher
    // bytes of the length are dropped, so it has to satisfy ccm_length_fits beforehand.
    for (std::size_t i = block_length; i-- > block_length - l; n >>= 8) {
        b0[i] = static_cast<unsigned char>(n);
    }
    chain_absorb(s.enc, p.mac, b0, block_length);
    secure_wipe(b0, sizeof b0);
    if (aad_length > 0) {
        unsigned char prefix[10];
        std::size_t prefix_length = 0;
        // From 0xff00 on, the short form's first byte would be ff, which announces the longer
        // forms.
        if (aad_length < 0xff00) {
            prefix[0] = static_cast<unsigned char>(aad_length >> 8);
            prefix[1] = static_cast<unsigned char>(aad_length);
            prefix_length = 2;
        } else if (aad_length <= 0xffffffffU) {
            prefix[0] = 0xff;
            prefix[1] = 0xfe;
            store_be32(prefix + 2, static_cast<std::uint32_t>(aad_length));
            prefix_length = 6;
        } else {
            prefix[0] = 0xff;
            prefix[1] = 0xff;
            store_be64(prefix + 2, aad_length);
            prefix_length = 10;
        }
        // Not padded here: the additional data follows in the same block.
        chain_absorb(s.enc, p.mac, prefix, prefix_length);
    }
    p.started = true;
}

void begin_without_aad(const mode_common& s, ccm_part& p) noexcept {
    if (!p.started) {
        begin(s, p, 0);
    }
}

}  // namespace

void ccm_restart(const mode_common& s, ccm_part& p) noexcept {
    unsigned char a0[block_length] = {};
    a0[0] = static_cast<unsigned char>(length_bytes(p) - 1);
    std::memcpy(a0 + 1, p.aead.nonce, p.aead.nonce_length);
    std::memcpy(p.tag_mask, a0, block_length);
    encrypt_in_place<big_words>(s.enc, p.tag_mask);
    // Counter 0 is spent on the tag mask, so the text starts at 1.
    a0[block_length - 1] = 1;  // A_1
    ctr_start(p.ctr, a0);
    secure_wipe(a0, sizeof a0);
    chain_start(p.mac);
    p.data_length = 0;
    p.text_length = 0;
    p.has_data_length = false;
    p.started = false;
}

// Takes all the data in one call, because its total length goes into the chain ahead of it. An n
// of zero also starts the MAC, so a later call is refused.
bool ccm_add_aad(const mode_common& s, ccm_part& p, const unsigned char* aad, std::size_t n) noexcept {
    if (p.started) {
        return false;
    }
    begin(s, p, n);
    chain_absorb(s.enc, p.mac, aad, n);
    // The plaintext must begin on a block of its own.
    chain_pad(p.mac);
    return true;
}

void ccm_update(const mode_common& s, ccm_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (n == 0) {
        return;  // as in GCM, an empty update leaves room for the additional data
    }
    begin_without_aad(s, p);
    p.text_length += n;
    // The MAC covers the plaintext: the output in decryption.
    ctr_beside_chain(s.enc, p.ctr, p.mac, in, n, out, s.decrypt);
}

void ccm_tag(const mode_common& s, ccm_part& p, unsigned char* tag) noexcept {
    // A message with neither additional data nor text has not put B0 into the chain yet.
    begin_without_aad(s, p);
    cbc_mac_final(s.enc, p.mac, tag);
    for (std::size_t i = 0; i < block_length; ++i) {
        tag[i] = static_cast<unsigned char>(tag[i] ^ p.tag_mask[i]);
    }
}

}  // namespace quillon
