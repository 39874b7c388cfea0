/*
 * Folds each component's CMAC into the running value d, then d into the end of the text, whose MAC
 * is the synthetic IV v. The order is siv_restart, the components, siv_begin, which adds the
 * nonce, then siv_mac_text until it reaches the text's end and sets done. Sealing takes the MAC
 * first, because the counter starts from v; opening decrypts from the given tag first, because the
 * MAC is over the plaintext.
 */
#include "siv_mode.h"

#include <cstring>

#include "constant_time.h"

namespace quillon {

namespace {

void add_component(const mode_common& s, siv_part& p, const unsigned char* data, std::size_t n) noexcept {
    unsigned char mac[block_length];
    cmac(s.enc, p.keys, data, n, mac);
    // Doubling before the XOR makes a component's position count, so swapping two of them changes
    // V.
    double_block(p.d);
    for (std::size_t i = 0; i < block_length; ++i) {
        p.d[i] = static_cast<unsigned char>(p.d[i] ^ mac[i]);
    }
    secure_wipe(mac, sizeof mac);
}

}  // namespace

void siv_restart(const mode_common& s, siv_part& p) noexcept {
    // The subkeys come first, since the CMAC of the zero block that starts d already uses them.
    // nonce_given is left as it was.
    cmac_subkeys(s.enc, p.keys);
    const unsigned char zero[block_length] = {};
    cmac(s.enc, p.keys, zero, block_length, p.d);
    secure_wipe(p.v, sizeof p.v);
    p.components = 0;
    p.done = false;
}

bool siv_add_component(const mode_common& s, siv_part& p, const unsigned char* data, std::size_t n) noexcept {
    // The nonce is counted in advance, because siv_begin adds it without a check: with one given,
    // 125 components fit here.
    if (p.done || p.components + (p.nonce_given ? 1 : 0) >= siv_components_max) {
        return false;
    }
    add_component(s, p, data, n);
    ++p.components;
    return true;
}

void siv_ctr_start(siv_part& p, const unsigned char* v) noexcept {
    unsigned char q[block_length];
    std::memcpy(q, v, block_length);
    // The bits are cleared in a copy, as v itself must stay whole to serve as the tag.
    q[8] &= 0x7fU;
    q[12] &= 0x7fU;
    ctr_start(p.text_ctr, q);
    secure_wipe(q, sizeof q);
}

void siv_begin(const mode_common& s, siv_part& p, const unsigned char* tag) noexcept {
    // The nonce, if any, is the last component before the text.
    if (p.nonce_given) {
        add_component(s, p, p.aead.nonce, p.aead.nonce_length);
    }
    chain_start(p.text_mac);
    // In encryption there is no tag yet: siv_seal starts the counter once p.v is known.
    if (tag != nullptr) {
        siv_ctr_start(p, tag);
    }
}

// The text, the last component: of 16 bytes or more its last 16 take D in;
// a shorter one is padded and takes double(D).
void siv_mac_text(const mode_common& s, siv_part& p, const unsigned char* text, std::size_t from, std::size_t to,
                  std::size_t n) noexcept {
    // For n = 40 body is 24: bytes 0 to 23 are absorbed as they come, and 24 to 39 wait for the
    // slice that reaches n. That slice reads them from text, even those an earlier slice covered,
    // so text must stay readable until then.
    const std::size_t body = n >= block_length ? n - block_length : 0;
    if (from < body) {
        chain_absorb(s.enc, p.text_mac, text + from, (to < body ? to : body) - from);
    }
    // An empty text gets past this with to = n = 0 and is padded to 80 00 ... 00. After done, a
    // further call changes nothing.
    if (to < n || p.done) {
        return;
    }
    unsigned char last[block_length] = {};
    if (n >= block_length) {
        std::memcpy(last, text + body, block_length);
    } else {
        double_block(p.d);
        std::memcpy(last, text, n);
        last[n] = 0x80;
    }
    for (std::size_t i = 0; i < block_length; ++i) {
        last[i] = static_cast<unsigned char>(last[i] ^ p.d[i]);
    }
    chain_absorb(s.enc, p.text_mac, last, block_length);
    cmac_final(s.enc, p.keys, p.text_mac, p.v);
    secure_wipe(&p.text_mac, sizeof p.text_mac);
    secure_wipe(last, sizeof last);
    p.done = true;
}

void siv_ctr_text(siv_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    ctr_apply(p.ctr_key, p.text_ctr, in, n, out);
}

void siv_seal(const mode_common& s, siv_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    siv_begin(s, p, nullptr);
    siv_mac_text(s, p, in, 0, n, n);
    siv_ctr_start(p, p.v);
    siv_ctr_text(p, in, n, out);
    secure_wipe(&p.text_ctr, sizeof p.text_ctr);
}

std::uint32_t siv_open(const mode_common& s, siv_part& p, const unsigned char* tag, const unsigned char* in,
                       std::size_t n, unsigned char* out) noexcept {
    siv_begin(s, p, tag);
    // The plaintext is in out before there is a verdict, as V can only be computed from it.
    siv_ctr_text(p, in, n, out);
    siv_mac_text(s, p, out, 0, n, n);
    secure_wipe(&p.text_ctr, sizeof p.text_ctr);
    return ct_equal(p.v, tag, block_length);
}

}  // namespace quillon
