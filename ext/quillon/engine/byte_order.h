// Word loads and stores in a fixed byte order, independent of the host's.
#ifndef QUILLON_BYTE_ORDER_H
#define QUILLON_BYTE_ORDER_H

#include <cstdint>
#include <cstring>

namespace quillon {

// The word with its bytes in the other order (GCC and Clang make it one
// instruction).
constexpr std::uint32_t byte_swap32(std::uint32_t w) noexcept {
    return (w >> 24) | ((w >> 8) & 0xFF00U) | ((w << 8) & 0xFF0000U) | (w << 24);
}

inline std::uint32_t load_be32(const unsigned char* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void store_be32(unsigned char* p, std::uint32_t w) noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a host known at compile time to be little-endian, the reversed
    // word copied as it stands: GCC assembled the byte stores below from
    // shifts across whole blocks, which cost CTR an eighth of its time.
    w = byte_swap32(w);
    std::memcpy(p, &w, sizeof w);
#else
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
#endif
}

inline std::uint32_t load_le32(const unsigned char* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
           (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

inline void store_le32(unsigned char* p, std::uint32_t w) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // As store_be32: the word as it stands, on a host known to store so.
    std::memcpy(p, &w, sizeof w);
#else
    p[0] = static_cast<unsigned char>(w);
    p[1] = static_cast<unsigned char>(w >> 8);
    p[2] = static_cast<unsigned char>(w >> 16);
    p[3] = static_cast<unsigned char>(w >> 24);
#endif
}

inline std::uint64_t load_be64(const unsigned char* p) noexcept {
    return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

inline void store_be64(unsigned char* p, std::uint64_t w) noexcept {
    store_be32(p, static_cast<std::uint32_t>(w >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(w));
}

inline std::uint64_t load_le64(const unsigned char* p) noexcept {
    return std::uint64_t{load_le32(p)} | (std::uint64_t{load_le32(p + 4)} << 32);
}

inline void store_le64(unsigned char* p, std::uint64_t w) noexcept {
    store_le32(p, static_cast<std::uint32_t>(w));
    store_le32(p + 4, static_cast<std::uint32_t>(w >> 32));
}

}  // namespace quillon

#endif
