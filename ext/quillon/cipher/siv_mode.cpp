/*
 * Seals or opens a whole message in SIV, where one value serves as both tag and counter start.
 * siv_restart sets up the running value d, siv_add_component folds associated data into it, and
 * siv_seal or siv_open adds the nonce and plaintext and sets done. Another message needs
 * siv_restart first, since d has been used up.
 */
#include "siv_mode.h"

#include <cstring>

#include "constant_time.h"

namespace quillon {

namespace {

void add_component(const mode_common& s, siv_part& p, const unsigned char* data, std::size_t n) noexcept {
    unsigned char mac[block_length];
    cmac(s.enc, p.keys, data, n, mac);
    // Doubling before each XOR makes the result depend on the order of the components.
    double_block(p.d);
    for (std::size_t i = 0; i < block_length; ++i) {
        p.d[i] = static_cast<unsigned char>(p.d[i] ^ mac[i]);
    }
    secure_wipe(mac, sizeof mac);
}

// V from the nonce, if any, and the plaintext, the last component: of 16
// bytes or more its last 16 take D in; a shorter one is padded and takes
// double(D).
void synthetic_iv(const mode_common& s, siv_part& p, const unsigned char* text, std::size_t n) noexcept {
    if (p.nonce_given) {
        add_component(s, p, p.aead.nonce, p.aead.nonce_length);
    }
    unsigned char last[block_length] = {};
    mac_chain m;
    chain_start(m);
    if (n >= block_length) {
        // Of 40 bytes, the first 24 are absorbed here and the last 16 are mixed with d. Under 16,
        // even an empty text gets its 0x80.
        chain_absorb(s.enc, m, text, n - block_length);
        std::memcpy(last, text + n - block_length, block_length);
    } else {
        double_block(p.d);
        std::memcpy(last, text, n);
        last[n] = 0x80;
    }
    for (std::size_t i = 0; i < block_length; ++i) {
        last[i] = static_cast<unsigned char>(last[i] ^ p.d[i]);
    }
    chain_absorb(s.enc, m, last, block_length);
    cmac_final(s.enc, p.keys, m, p.v);
    secure_wipe(&m, sizeof m);
    secure_wipe(last, sizeof last);
    p.done = true;
}

void apply_ctr(const siv_part& p, const unsigned char* v, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept {
    ctr_keystream c;
    unsigned char q[block_length];
    // A copy, because v itself must stay whole as the tag.
    std::memcpy(q, v, block_length);
    q[8] &= 0x7fU;
    q[12] &= 0x7fU;
    ctr_start(c, q);
    ctr_apply(p.ctr_key, c, in, n, out);
    secure_wipe(&c, sizeof c);
    secure_wipe(q, sizeof q);
}

}  // namespace

// Leaves the nonce and ctr_key as they are.
void siv_restart(const mode_common& s, siv_part& p) noexcept {
    cmac_subkeys(s.enc, p.keys);
    const unsigned char zero[block_length] = {};
    cmac(s.enc, p.keys, zero, block_length, p.d);
    secure_wipe(p.v, sizeof p.v);
    p.components = 0;
    p.done = false;
}

bool siv_add_component(const mode_common& s, siv_part& p, const unsigned char* data, std::size_t n) noexcept {
    // A nonce takes one of the 126 places, leaving 125 for associated data.
    if (p.done || p.components + (p.nonce_given ? 1 : 0) >= siv_components_max) {
        return false;
    }
    add_component(s, p, data, n);
    ++p.components;
    return true;
}

void siv_seal(const mode_common& s, siv_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // V comes first: the counter starts from it.
    synthetic_iv(s, p, in, n);
    apply_ctr(p, p.v, in, n, out);
}

std::uint32_t siv_open(const mode_common& s, siv_part& p, const unsigned char* tag, const unsigned char* in,
                       std::size_t n, unsigned char* out) noexcept {
    // V covers the plaintext, so decryption must come before the check, starting from the tag
    // received. out is therefore filled even when the result is zero.
    apply_ctr(p, tag, in, n, out);
    synthetic_iv(s, p, out, n);
    return ct_equal(p.v, tag, block_length);
}

}  // namespace quillon
