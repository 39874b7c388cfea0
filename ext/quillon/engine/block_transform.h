// CAST-256 block transform: 48 rounds as six forward and six reverse quad-rounds.
#ifndef QUILLON_BLOCK_TRANSFORM_H
#define QUILLON_BLOCK_TRANSFORM_H

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "key_schedule.h"

namespace quillon {

// The four block words A to D, A from the first four block bytes.
struct block_state {
    std::uint32_t A, B, C, D;
};

constexpr std::size_t block_length = 16;

// The byte order of blocks: word i from block bytes 4i to 4i + 3, most
// significant first, and back.
inline block_state load_block(const unsigned char* in) noexcept {
    return block_state{load_be32(in), load_be32(in + 4), load_be32(in + 8), load_be32(in + 12)};
}

// The same, from words passed by value: for frames in which the block must
// not be an addressable local.
inline void store_block_words(unsigned char* out, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                              std::uint32_t d) noexcept {
    store_be32(out, a);
    store_be32(out + 4, b);
    store_be32(out + 8, c);
    store_be32(out + 12, d);
}

inline void store_block(unsigned char* out, const block_state& b) noexcept {
    store_block_words(out, b.A, b.B, b.C, b.D);
}

// libmcrypt's byte order of blocks: the same words, each least significant
// byte first.
inline block_state load_block_le(const unsigned char* in) noexcept {
    return block_state{load_le32(in), load_le32(in + 4), load_le32(in + 8), load_le32(in + 12)};
}

inline void store_block_le(unsigned char* out, const block_state& b) noexcept {
    store_le32(out, b.A);
    store_le32(out + 4, b.B);
    store_le32(out + 8, b.C);
    store_le32(out + 12, b.D);
}

// A schedule held as 384 bytes in the stored layout (all Km rows, then all
// Kr rows, each word least significant byte first). Reading the words from
// there needs no decoded copy of the key, and so no copy to wipe.
struct subkey_bytes {
    const unsigned char* bytes;
};

// Encrypts with an encryption-order schedule, decrypts with a
// decryption-order one.
void transform_block(block_state& beta, const subkey_schedule& k) noexcept;
void transform_block(block_state& beta, subkey_bytes k) noexcept;

// n independent blocks, as many at a time as lanes: the same result as n
// calls of transform_block, in less time. Eight lanes measured best (2.95
// times one block at a time, against 2.3 for three or four).
#ifndef QUILLON_LANES
#define QUILLON_LANES 8
#endif
constexpr std::size_t lanes = QUILLON_LANES;
void transform_blocks(block_state* beta, std::size_t n, const subkey_schedule& k) noexcept;

// Two independent blocks side by side: a MAC's serial chain and the
// keystream beside it take little more time than the chain alone.
void transform_pair(block_state& a, block_state& b, const subkey_schedule& k) noexcept;

}  // namespace quillon

#endif
