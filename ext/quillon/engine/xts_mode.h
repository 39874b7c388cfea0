// XTS (IEEE Std 1619, NIST SP 800-38E) in RFC 2612's byte order: Key1
// encrypts the data, Key2 the tweak. A message is one data unit, taken in
// any chunks: the last 17 to 32 bytes wait for final, which steals the
// ciphertext of a partial last block. dm-crypt's sectors (plain64) too.
#ifndef QUILLON_XTS_MODE_H
#define QUILLON_XTS_MODE_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"

namespace quillon {

// SP 800-38E: at most 2^20 blocks in a data unit.
constexpr std::uint64_t xts_unit_max = std::uint64_t{1} << 24;

struct xts_part {
    subkey_schedule dec;                // Key1, decryption order
    subkey_schedule tweak_key;          // Key2, encryption order
    unsigned char tweak[block_length];  // T for the next block
    unsigned char buf[2 * block_length];  // the last bytes, held for final
    std::size_t pending;
    std::uint64_t length;  // bytes of the data unit so far
};

void xts_restart(const mode_common& s, xts_part& p) noexcept;
// Whole blocks, less the last 17 to 32 bytes, which final needs.
std::size_t xts_update_length(const xts_part& p, std::size_t n) noexcept;
void xts_update(mode_common& s, xts_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// What xts_update(s, p, in, n) leaves, without its work: n at least 32.
void xts_skip(xts_part& p, const unsigned char* in, std::size_t n) noexcept;
refusal xts_finish(mode_common& s, xts_part& p, unsigned char* out, std::size_t* written) noexcept;

// Whether n more bytes keep the data unit within xts_unit_max.
inline bool xts_fits(const xts_part& p, std::size_t n) noexcept {
    return static_cast<std::uint64_t>(n) <= xts_unit_max - p.length;
}

// dm-crypt's plain64: n bytes of whole sectors of sector_size bytes, each
// one data unit whose tweak is its number as a 64-bit little-endian integer
// and eight zero bytes, counting from first (modulo 2^64).
void xts_sectors(const mode_common& s, const xts_part& p, const unsigned char* in, std::size_t n,
                 unsigned char* out, std::uint64_t first, std::size_t sector_size) noexcept;

}  // namespace quillon

#endif
