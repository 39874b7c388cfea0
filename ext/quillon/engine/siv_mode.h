// SIV (RFC 5297, with CAST-256 in place of AES): the key is K1 || K2; the
// synthetic IV V = S2V(K1, associated data..., nonce, plaintext) is the
// tag, and the text is CTR under K2 from V with the top bits of its bytes 8
// and 12 cleared. Two passes over the message, so it comes in one piece.
// Deterministic: a repeated nonce gives away only that two messages were
// equal.
#ifndef QUILLON_SIV_MODE_H
#define QUILLON_SIV_MODE_H

#include <cstddef>
#include <cstdint>

#include "mac_chain.h"
#include "mode_core.h"

namespace quillon {

// RFC 5297: at most 126 components before the plaintext.
constexpr std::size_t siv_components_max = 126;

struct siv_part {
    aead_params aead;             // the nonce, if nonce_given
    subkey_schedule ctr_key;      // K2, encryption order
    cmac_keys keys;               // K1's
    unsigned char d[block_length];  // S2V's running value
    unsigned char v[block_length];  // the synthetic IV, once the message is done
    mac_chain text_mac;        // S2V over the text, taken in slices
    ctr_keystream text_ctr;    // CTR over the text, likewise
    std::size_t components;
    bool nonce_given;  // iv= gave one since the mode or iv_len= was set
    bool done;         // the message has been taken
};

void siv_restart(const mode_common& s, siv_part& p) noexcept;
// One associated-data component. False, and nothing done, after the
// message or past siv_components_max.
bool siv_add_component(const mode_common& s, siv_part& p, const unsigned char* data, std::size_t n) noexcept;
// The message in slices, for a caller that runs a long one in parts:
// siv_begin (with the tag given, in decryption), then S2V over the
// plaintext's bytes [from, to) of n with siv_mac_text, in order, which
// puts V into p.v once to reaches n; CTR over the text with siv_ctr_text,
// in order, from V (encryption: after the MAC) or from the tag.
void siv_begin(const mode_common& s, siv_part& p, const unsigned char* tag) noexcept;
void siv_mac_text(const mode_common& s, siv_part& p, const unsigned char* text, std::size_t from, std::size_t to,
                  std::size_t n) noexcept;
void siv_ctr_start(siv_part& p, const unsigned char* v) noexcept;
void siv_ctr_text(siv_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

// The whole plaintext: V into p.v, the ciphertext to out.
void siv_seal(const mode_common& s, siv_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// The whole ciphertext under the tag given: the plaintext to out, and all
// ones if V matches, with no branch on it. The caller wipes out otherwise.
std::uint32_t siv_open(const mode_common& s, siv_part& p, const unsigned char* tag, const unsigned char* in,
                       std::size_t n, unsigned char* out) noexcept;

}  // namespace quillon

#endif
