#include "block_transform.h"

#include <cstddef>

#include "byte_order.h"
#include "round_functions.h"

namespace quillon {

namespace {

struct schedule_words {
    const subkey_schedule& k;
    std::uint32_t km(std::size_t r, std::size_t j) const noexcept { return k.Km[r][j]; }
    std::uint32_t kr(std::size_t r, std::size_t j) const noexcept { return k.Kr[r][j]; }
};

struct stored_words {
    const unsigned char* p;
    std::uint32_t km(std::size_t r, std::size_t j) const noexcept { return load_le32(p + 16 * r + 4 * j); }
    // Rotations count modulo 32, which the low byte alone decides.
    std::uint32_t kr(std::size_t r, std::size_t j) const noexcept { return p[192 + 16 * r + 4 * j]; }
};

template <class K>
inline void quad_round(block_state& b, const K& k, std::size_t r) noexcept {
    b.C ^= f1(b.D, k.kr(r, 0), k.km(r, 0), one_chain{});
    b.B ^= f2(b.C, k.kr(r, 1), k.km(r, 1), one_chain{});
    b.A ^= f3(b.B, k.kr(r, 2), k.km(r, 2), one_chain{});
    b.D ^= f1(b.A, k.kr(r, 3), k.km(r, 3), one_chain{});
}

template <class K>
inline void quad_round_reverse(block_state& b, const K& k, std::size_t r) noexcept {
    b.D ^= f1(b.A, k.kr(r, 3), k.km(r, 3), one_chain{});
    b.A ^= f3(b.B, k.kr(r, 2), k.km(r, 2), one_chain{});
    b.B ^= f2(b.C, k.kr(r, 1), k.km(r, 1), one_chain{});
    b.C ^= f1(b.D, k.kr(r, 0), k.km(r, 0), one_chain{});
}

template <class K>
inline void transform(block_state& beta, const K& k) noexcept {
    // Locals, since a store through beta might alias the subkey bytes.
    block_state b = beta;
#pragma GCC unroll 6
    for (std::size_t r = 0; r < 6; ++r) {
        quad_round(b, k, r);
    }
#pragma GCC unroll 6
    for (std::size_t r = 6; r < 12; ++r) {
        quad_round_reverse(b, k, r);
    }
    beta = b;
}

// Each step across all lanes unrolled, the quad-rounds rolled: unrolled
// too, the body of 8 lanes outgrew the instruction caches and ran 0.6 times
// as fast.
#define QUILLON_LANE_LOOP _Pragma("GCC unroll 16")

// N independent blocks through the rounds side by side: each step is a
// serial chain within a block, so the lanes fill each other's latency.
template <std::size_t N>
inline void transform_lanes(block_state* beta, const subkey_schedule& k) noexcept {
    block_state b[N];
    for (std::size_t i = 0; i < N; ++i) {
        b[i] = beta[i];
    }
#pragma GCC unroll 1
    for (std::size_t r = 0; r < 6; ++r) {
        const std::uint32_t* km = k.Km[r];
        const std::uint32_t* kr = k.Kr[r];
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].C ^= f1(b[i].D, kr[0], km[0]);
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].B ^= f2(b[i].C, kr[1], km[1]);
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].A ^= f3(b[i].B, kr[2], km[2]);
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].D ^= f1(b[i].A, kr[3], km[3]);
    }
#pragma GCC unroll 1
    for (std::size_t r = 6; r < 12; ++r) {
        const std::uint32_t* km = k.Km[r];
        const std::uint32_t* kr = k.Kr[r];
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].D ^= f1(b[i].A, kr[3], km[3]);
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].A ^= f3(b[i].B, kr[2], km[2]);
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].B ^= f2(b[i].C, kr[1], km[1]);
        QUILLON_LANE_LOOP for (std::size_t i = 0; i < N; ++i) b[i].C ^= f1(b[i].D, kr[0], km[0]);
    }
    for (std::size_t i = 0; i < N; ++i) {
        beta[i] = b[i];
    }
}

// The rests of 3 to 7 blocks, each through lanes of its width.
using lanes_call = void (*)(block_state* beta, const subkey_schedule& k) noexcept;
constexpr lanes_call rest_lanes[] = {transform_lanes<3>, transform_lanes<4>, transform_lanes<5>, transform_lanes<6>,
                                     transform_lanes<7>};

}  // namespace

void transform_blocks(block_state* beta, std::size_t n, const subkey_schedule& k) noexcept {
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        transform_lanes<lanes>(beta + i, k);
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        transform(beta[i], schedule_words{k});
    } else if (rest == 2) {
        transform_pair(beta[i], beta[i + 1], k);
    } else if (rest > 2) {
        // A rest of exactly its width: padded to 8 lanes, 5 to 7 blocks took
        // the time of 8, a third more than 5 lanes take for 5. More than
        // seven (where lanes is more than 8): seven, then the rest.
        const std::size_t width = rest < 7 ? rest : 7;
        rest_lanes[width - 3](beta + i, k);
        if (rest > width) {
            transform_blocks(beta + i + width, rest - width, k);
        }
    }
}

// Unrolled whole, as one block is, the two interleaved round by round: the
// rolled lane loop ran the pair at 0.8 of the time this takes, and whole
// quad-rounds in turn at 0.95.
void transform_pair(block_state& a, block_state& b, const subkey_schedule& k) noexcept {
    block_state x = a;
    block_state y = b;
#pragma GCC unroll 6
    for (std::size_t r = 0; r < 6; ++r) {
        const std::uint32_t* km = k.Km[r];
        const std::uint32_t* kr = k.Kr[r];
        x.C ^= f1(x.D, kr[0], km[0]);
        y.C ^= f1(y.D, kr[0], km[0]);
        x.B ^= f2(x.C, kr[1], km[1]);
        y.B ^= f2(y.C, kr[1], km[1]);
        x.A ^= f3(x.B, kr[2], km[2]);
        y.A ^= f3(y.B, kr[2], km[2]);
        x.D ^= f1(x.A, kr[3], km[3]);
        y.D ^= f1(y.A, kr[3], km[3]);
    }
#pragma GCC unroll 6
    for (std::size_t r = 6; r < 12; ++r) {
        const std::uint32_t* km = k.Km[r];
        const std::uint32_t* kr = k.Kr[r];
        x.D ^= f1(x.A, kr[3], km[3]);
        y.D ^= f1(y.A, kr[3], km[3]);
        x.A ^= f3(x.B, kr[2], km[2]);
        y.A ^= f3(y.B, kr[2], km[2]);
        x.B ^= f2(x.C, kr[1], km[1]);
        y.B ^= f2(y.C, kr[1], km[1]);
        x.C ^= f1(x.D, kr[0], km[0]);
        y.C ^= f1(y.D, kr[0], km[0]);
    }
    a = x;
    b = y;
}

void transform_block(block_state& beta, const subkey_schedule& k) noexcept {
    transform(beta, schedule_words{k});
}

void transform_block(block_state& beta, subkey_bytes k) noexcept {
    transform(beta, stored_words{k.bytes});
}

}  // namespace quillon
