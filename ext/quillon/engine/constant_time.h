// Comparisons that give masks (all ones or zero) with no branch.
#ifndef QUILLON_CONSTANT_TIME_H
#define QUILLON_CONSTANT_TIME_H

#include <cstddef>
#include <cstdint>

#ifdef QUILLON_VALGRIND
#include <valgrind/memcheck.h>
#endif

namespace quillon {

inline std::uint32_t ct_is_zero(std::uint32_t x) noexcept {
    // The top bit of ~x & (x - 1) is set only for x == 0.
    return static_cast<std::uint32_t>(0U - ((~x & (x - 1U)) >> 31));
}

// For a, b below 2^31.
inline std::uint32_t ct_less(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::uint32_t>(0U - ((a - b) >> 31));
}

inline std::uint32_t ct_less_or_equal(std::uint32_t a, std::uint32_t b) noexcept {
    return ~ct_less(b, a);
}

// Compares n bytes without a branch on them: all ones if equal.
inline std::uint32_t ct_equal(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    }
    return ct_is_zero(diff);
}

#ifdef QUILLON_VALGRIND
// How many values were declassified: the constant-flow check expects them
// only where the caller learns the value anyway.
inline unsigned long declassified = 0;
#endif

// Marks a value derived from secrets as fit to branch on. Only the
// constant-flow check, which runs under valgrind, needs to be told.
inline std::uint32_t declassify(std::uint32_t x) noexcept {
#ifdef QUILLON_VALGRIND
    VALGRIND_MAKE_MEM_DEFINED(&x, sizeof x);
    ++declassified;
#endif
    return x;
}

}  // namespace quillon

#endif
