#include "ghash.h"

#include "byte_order.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUILLON_CLMUL 1
#include <immintrin.h>
#endif

namespace quillon {

// SP 800-38D's Algorithm 1, one bit of x at a time, with masks in place of
// its branches: no branch and no load depends on x or h.
gf128 gf128_multiply_portable(const gf128& x, const gf128& h) noexcept {
    gf128 z{0, 0};
    gf128 v = h;
    for (unsigned i = 0; i < 128; ++i) {
        const std::uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1U : (x.lo >> (127 - i)) & 1U;
        const std::uint64_t take = 0 - bit;
        z.hi ^= v.hi & take;
        z.lo ^= v.lo & take;
        const std::uint64_t carry = 0 - (v.lo & 1U);
        v.lo = (v.lo >> 1) | (v.hi << 63);
        v.hi = (v.hi >> 1) ^ (0xE100000000000000ULL & carry);
    }
    return z;
}

namespace {

inline gf128 load_element(const unsigned char* p) noexcept {
    return gf128{load_be64(p), load_be64(p + 8)};
}

void ghash_portable(gf128& x, const gf128& h, const unsigned char* blocks, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const gf128 c = load_element(blocks + 16 * i);
        x = gf128_multiply_portable(gf128{x.hi ^ c.hi, x.lo ^ c.lo}, h);
    }
}



#ifdef QUILLON_CLMUL

// Products of elements held as 128-bit little-endian numbers of their
// big-endian values (the byte-reversed blocks), unreduced: four carry-less
// multiplies give the 256-bit product high:low. Several are summed before
// one reduction.
struct wide_product {
    __m128i low, high;
};

__attribute__((target("pclmul,sse2"))) inline void add_product(wide_product& sum, __m128i a, __m128i b) noexcept {
    const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    sum.low = _mm_xor_si128(sum.low, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(mid, 8)));
    sum.high = _mm_xor_si128(sum.high, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(mid, 8)));
}

// The product shifted left by one bit, for GCM's reflected bit order, and
// reduced modulo x^128 + x^7 + x^2 + x + 1: the first phase folds the low
// half's words by x^63, x^62 and x^57, the second shifts them back by 1, 2
// and 7.
__attribute__((target("pclmul,sse2"))) inline __m128i reduce(wide_product p) noexcept {
    __m128i low = p.low;
    __m128i high = p.high;
    const __m128i low_carry = _mm_srli_epi32(low, 31);
    const __m128i high_carry = _mm_srli_epi32(high, 31);
    low = _mm_or_si128(_mm_slli_epi32(low, 1), _mm_slli_si128(low_carry, 4));
    high = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(high, 1), _mm_slli_si128(high_carry, 4)),
                        _mm_srli_si128(low_carry, 12));
    const __m128i fold = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(low, 31), _mm_slli_epi32(low, 30)),
                                       _mm_slli_epi32(low, 25));
    const __m128i fold_high = _mm_srli_si128(fold, 4);
    low = _mm_xor_si128(low, _mm_slli_si128(fold, 12));
    __m128i back = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(low, 1), _mm_srli_epi32(low, 2)),
                                 _mm_srli_epi32(low, 7));
    back = _mm_xor_si128(back, fold_high);
    low = _mm_xor_si128(low, back);
    return _mm_xor_si128(high, low);
}

__attribute__((target("pclmul,sse2"))) inline __m128i clmul_multiply(__m128i a, __m128i b) noexcept {
    wide_product p{_mm_setzero_si128(), _mm_setzero_si128()};
    add_product(p, a, b);
    return reduce(p);
}

__attribute__((target("pclmul,sse2"))) inline __m128i to_vector(const gf128& e) noexcept {
    return _mm_set_epi64x(static_cast<long long>(e.hi), static_cast<long long>(e.lo));
}

__attribute__((target("pclmul,sse2"))) inline gf128 from_vector(__m128i v) noexcept {
    return gf128{static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))),
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(v))};
}

// Four blocks a reduction: x' = (x ^ c1) h^4 ^ c2 h^3 ^ c3 h^2 ^ c4 h.
__attribute__((target("pclmul,sse2"))) void ghash_clmul(gf128& x, const ghash_key& k, const unsigned char* blocks,
                                                          std::size_t n) noexcept {
    const __m128i h1 = to_vector(k.powers[0]);
    __m128i xv = to_vector(x);
    std::size_t i = 0;
    if (n >= 4) {
        const __m128i h2 = to_vector(k.powers[1]);
        const __m128i h3 = to_vector(k.powers[2]);
        const __m128i h4 = to_vector(k.powers[3]);
        for (; i + 4 <= n; i += 4) {
            wide_product p{_mm_setzero_si128(), _mm_setzero_si128()};
            add_product(p, _mm_xor_si128(xv, to_vector(load_element(blocks + 16 * i))), h4);
            add_product(p, to_vector(load_element(blocks + 16 * (i + 1))), h3);
            add_product(p, to_vector(load_element(blocks + 16 * (i + 2))), h2);
            add_product(p, to_vector(load_element(blocks + 16 * (i + 3))), h1);
            xv = reduce(p);
        }
    }
    for (; i < n; ++i) {
        xv = clmul_multiply(_mm_xor_si128(xv, to_vector(load_element(blocks + 16 * i))), h1);
    }
    x = from_vector(xv);
}

bool have_clmul() noexcept {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return have;
}

#endif

}  // namespace

bool gf128_multiply_clmul(gf128& x, const gf128& h) noexcept {
#ifdef QUILLON_CLMUL
    if (!have_clmul()) {
        return false;
    }
    x = from_vector(clmul_multiply(to_vector(x), to_vector(h)));
    return true;
#else
    static_cast<void>(x);
    static_cast<void>(h);
    return false;
#endif
}

gf128 gf128_multiply(const gf128& x, const gf128& y) noexcept {
    gf128 product = x;
    if (!gf128_multiply_clmul(product, y)) {
        product = gf128_multiply_portable(x, y);
    }
    return product;
}

gf128 gf128_power(const gf128& h, std::uint64_t m) noexcept {
    // From the top bit of m down; m is a count of blocks, not secret.
    int bit = 63;
    while ((m >> bit & 1U) == 0) {
        --bit;
    }
    gf128 power = h;
    while (bit-- > 0) {
        power = gf128_multiply(power, power);
        if ((m >> bit & 1U) != 0) {
            power = gf128_multiply(power, h);
        }
    }
    return power;
}

void ghash_key_from(ghash_key& k, const gf128& h) noexcept {
    k.powers[0] = h;
    for (int i = 1; i < 4; ++i) {
        k.powers[i] = gf128_multiply(k.powers[i - 1], h);
    }
}

void ghash_blocks(gf128& x, const ghash_key& k, const unsigned char* blocks, std::size_t n) noexcept {
#ifdef QUILLON_CLMUL
    if (have_clmul()) {
        ghash_clmul(x, k, blocks, n);
        return;
    }
#endif
    ghash_portable(x, k.powers[0], blocks, n);
}

}  // namespace quillon
