// GHASH, the hash of GCM (NIST SP 800-38D), for any 128-bit block cipher:
// multiplication in GF(2^128) by the hash key H, in constant time.
#ifndef QUILLON_GHASH_H
#define QUILLON_GHASH_H

#include <cstddef>
#include <cstdint>

namespace quillon {

// A field element as its 16 bytes read as one big-endian number: hi holds
// bytes 0 to 7.
struct gf128 {
    std::uint64_t hi, lo;
};

// The hash key H and its powers H^2 to H^4, for four blocks a reduction.
struct ghash_key {
    gf128 powers[4];
};

void ghash_key_from(ghash_key& k, const gf128& h) noexcept;

// x = (x ^ block) * H for each of n 16-byte blocks, with the fastest
// multiplication this CPU has (chosen once, at the first call).
void ghash_blocks(gf128& x, const ghash_key& k, const unsigned char* blocks, std::size_t n) noexcept;

// x * y, with the fastest multiplication this CPU has; h^m, m from 1 up.
gf128 gf128_multiply(const gf128& x, const gf128& y) noexcept;
gf128 gf128_power(const gf128& h, std::uint64_t m) noexcept;
// The portable multiplication, and the carry-less multiply instructions'
// where this build and CPU have them (false otherwise, x unchanged): for
// the tests, which compare the two.
gf128 gf128_multiply_portable(const gf128& x, const gf128& h) noexcept;
bool gf128_multiply_clmul(gf128& x, const gf128& h) noexcept;

}  // namespace quillon

#endif
