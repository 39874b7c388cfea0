// The chains of block operations that the MACs share (CMAC, as EAX, SIV and
// QUILLON::CMAC use it; CCM's CBC-MAC), GF(2^128) doubling, and the CTR
// that EAX and CCM run beside their chain: the chain is serial, so each of
// its block operations goes through the rounds side by side with one
// keystream block, which fills the latency the chain leaves idle.
#ifndef QUILLON_MAC_CHAIN_H
#define QUILLON_MAC_CHAIN_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"

namespace quillon {

// x = E(x ^ block) over every block but the last bytes given, which wait in
// held: CMAC treats the last block apart, and a block is known not to be
// the last only once a byte after it arrives. At a block boundary of the
// input, held is a whole block (once any byte has come).
struct mac_chain {
    unsigned char x[block_length];
    unsigned char held[block_length];
    std::size_t held_length;
};

inline void chain_start(mac_chain& m) noexcept {
    secure_wipe(&m, sizeof m);
}

void chain_absorb(const subkey_schedule& k, mac_chain& m, const unsigned char* data, std::size_t n) noexcept;

// Zeros up to the next block boundary (CCM pads its additional data so).
void chain_pad(mac_chain& m) noexcept;

// CCM's CBC-MAC: the held bytes, zero-padded, through the chain.
void cbc_mac_final(const subkey_schedule& k, const mac_chain& m, unsigned char* mac) noexcept;

// Multiplication by x in GF(2^128), as CMAC, OCB and SIV define it (the
// polynomial x^128 + x^7 + x^2 + x + 1, blocks big-endian), with no
// branch on the value.
inline void double_block(unsigned char* b) noexcept {
    const auto carry = static_cast<unsigned char>(0U - (b[0] >> 7));
    for (std::size_t i = 0; i + 1 < block_length; ++i) {
        b[i] = static_cast<unsigned char>((b[i] << 1) | (b[i + 1] >> 7));
    }
    b[block_length - 1] = static_cast<unsigned char>((b[block_length - 1] << 1) ^ (carry & 0x87U));
}

// CMAC's subkeys K1 = double(E(K, 0)) and K2 = double(K1): key material.
struct cmac_keys {
    unsigned char k1[block_length];
    unsigned char k2[block_length];
};

void cmac_subkeys(const subkey_schedule& k, cmac_keys& keys) noexcept;

// The CMAC of what the chain has taken, which stays as it was: digest does
// not end the computation.
void cmac_final(const subkey_schedule& k, const cmac_keys& keys, const mac_chain& m, unsigned char* mac) noexcept;

// CMAC of one string, from a fresh chain.
void cmac(const subkey_schedule& k, const cmac_keys& keys, const unsigned char* data, std::size_t n,
          unsigned char* mac) noexcept;

// CTR with the 16-byte counter one 128-bit big-endian number.
struct ctr_keystream {
    unsigned char counter[block_length];  // the next counter block
    unsigned char block[block_length];    // the current keystream block
    std::size_t used;                     // its bytes used; 0: a new one is due
};

void ctr_start(ctr_keystream& c, const unsigned char* first_counter) noexcept;

// out = in ^ keystream, and the chain takes the output (chain_output) or
// the input: EAX's ciphertext, CCM's plaintext.
void ctr_beside_chain(const subkey_schedule& k, ctr_keystream& c, mac_chain& m, const unsigned char* in,
                      std::size_t n, unsigned char* out, bool chain_output) noexcept;

// The keystream alone (SIV), in the lanes.
void ctr_apply(const subkey_schedule& k, ctr_keystream& c, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept;

}  // namespace quillon

#endif
