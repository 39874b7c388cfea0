// Engine speed without Ruby: one block's latency (each output is the next
// input), independent blocks side by side, and one key schedule per
// direction.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "block_transform.h"
#include "ghash.h"
#include "key_schedule.h"

using namespace quillon;

namespace {

const key_state sample_key{0x2342bb9e, 0xfa38542c, 0xbed0ac83, 0x940ac298,
                           0x8d7c47ce, 0x26490846, 0x1cc1b513, 0x7ae6b604};

void per_block_counters(benchmark::State& state, std::int64_t blocks = 1) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * blocks);
}

void transform_block_schedule(benchmark::State& state) {
    key_state kappa = sample_key;
    subkey_schedule k;
    build_schedule(kappa, k, static_cast<int>(state.range(0)));
    block_state b{1, 2, 3, 4};
    for (auto _ : state) {
        transform_block(b, k);
        benchmark::DoNotOptimize(b);
    }
    per_block_counters(state);
}

// The form crypt_block uses: words read straight from the stored bytes.
void transform_block_stored(benchmark::State& state) {
    key_state kappa = sample_key;
    subkey_schedule k;
    build_schedule(kappa, k, static_cast<int>(state.range(0)));
    store_in_place(k);
    const auto* stored = reinterpret_cast<const unsigned char*>(&k);
    block_state b{1, 2, 3, 4};
    for (auto _ : state) {
        transform_block(b, subkey_bytes{stored});
        benchmark::DoNotOptimize(b);
    }
    per_block_counters(state);
}

// Independent blocks, as the modes without chaining run them.
void transform_blocks_batch(benchmark::State& state) {
    key_state kappa = sample_key;
    subkey_schedule k;
    build_schedule(kappa, k, encryption_order);
    block_state b[33];
    for (std::uint32_t i = 0; i < 33; ++i) {
        b[i] = block_state{i, 2, 3, 4};
    }
    for (auto _ : state) {
        transform_blocks(b, 33, k);
        benchmark::DoNotOptimize(b);
    }
    per_block_counters(state, 33);
}

void build_schedule_one(benchmark::State& state) {
    const int direction = static_cast<int>(state.range(0));
    subkey_schedule k;
    for (auto _ : state) {
        key_state kappa = sample_key;
        build_schedule(kappa, k, direction);
        benchmark::DoNotOptimize(k);
    }
}

// GHASH over many blocks: the dispatched form (the carry-less multiply
// instructions where the CPU has them), and the portable multiplication.
void ghash_dispatched(benchmark::State& state) {
    ghash_key k;
    ghash_key_from(k, gf128{0x0123456789abcdefULL, 0xfedcba9876543210ULL});
    static unsigned char blocks[16 * 256] = {1, 2, 3};
    gf128 x{0, 0};
    for (auto _ : state) {
        ghash_blocks(x, k, blocks, 256);
        benchmark::DoNotOptimize(x);
    }
    per_block_counters(state, 256);
}

void ghash_portable_multiply(benchmark::State& state) {
    const gf128 h{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    gf128 x{1, 2};
    for (auto _ : state) {
        x = gf128_multiply_portable(x, h);
        benchmark::DoNotOptimize(x);
    }
    per_block_counters(state);
}

}  // namespace

BENCHMARK(transform_block_schedule)->ArgName("direction")->Arg(0)->Arg(1);
BENCHMARK(transform_block_stored)->ArgName("direction")->Arg(0)->Arg(1);
BENCHMARK(transform_blocks_batch);
BENCHMARK(ghash_dispatched);
BENCHMARK(ghash_portable_multiply);
BENCHMARK(build_schedule_one)->ArgName("direction")->Arg(0)->Arg(1);

BENCHMARK_MAIN();
