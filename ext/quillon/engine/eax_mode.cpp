/*
 * Keeps two CMAC chains open side by side, one for the additional data and one for the ciphertext,
 * with a keystream that starts from the CMAC of the nonce. The restart has to come first, as it
 * derives the subkeys that close every chain. Additional data may arrive in several calls until
 * the first nonempty update shuts it off.
 */
#include "eax_mode.h"

#include <cstring>

namespace quillon {

namespace {

// A chain that has taken OMAC_t's first block.
void omac_start(const subkey_schedule& k, mac_chain& m, unsigned char t) noexcept {
    unsigned char first[block_length] = {};
    first[block_length - 1] = t;
    chain_start(m);
    chain_absorb(k, m, first, block_length);
}

}  // namespace

void eax_restart(const mode_common& s, eax_part& p) noexcept {
    cmac_subkeys(s.enc, p.keys);
    // The nonce is complete at this point, so its chain can be a local, and just its result is
    // kept.
    mac_chain nonce;
    omac_start(s.enc, nonce, 0);
    chain_absorb(s.enc, nonce, p.aead.nonce, p.aead.nonce_length);
    cmac_final(s.enc, p.keys, nonce, p.nonce_mac);
    secure_wipe(&nonce, sizeof nonce);
    ctr_start(p.ctr, p.nonce_mac);
    omac_start(s.enc, p.header, 1);
    omac_start(s.enc, p.text, 2);
    p.in_text = false;
}

bool eax_add_aad(const mode_common& s, eax_part& p, const unsigned char* aad, std::size_t n) noexcept {
    if (p.in_text) {
        return false;
    }
    chain_absorb(s.enc, p.header, aad, n);
    return true;
}

void eax_update(const mode_common& s, eax_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (n == 0) {
        return;  // as in GCM, an empty update leaves the additional data open
    }
    p.in_text = true;
    // OMAC_2 covers the ciphertext: the output in encryption.
    ctr_beside_chain(s.enc, p.ctr, p.text, in, n, out, !s.decrypt);
}

void eax_tag(const mode_common& s, const eax_part& p, unsigned char* tag) noexcept {
    unsigned char mac[block_length];
    // The caller's buffer holds OMAC_1 until the loop folds in the other two values.
    cmac_final(s.enc, p.keys, p.header, tag);
    cmac_final(s.enc, p.keys, p.text, mac);
    for (std::size_t i = 0; i < block_length; ++i) {
        tag[i] = static_cast<unsigned char>(tag[i] ^ mac[i] ^ p.nonce_mac[i]);
    }
    secure_wipe(mac, sizeof mac);
}

}  // namespace quillon
