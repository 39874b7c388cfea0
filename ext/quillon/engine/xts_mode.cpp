#include "xts_mode.h"

#include <cstring>

namespace quillon {

namespace {

// v * x in GF(2^128), v one little-endian number in two words, with no
// branch on its value.
inline void double_words(std::uint64_t& lo, std::uint64_t& hi) noexcept {
    const std::uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87U & (0U - carry));
}

// The same for T's 16 bytes.
inline void times_x(unsigned char* t) noexcept {
    std::uint64_t lo = load_le64(t);
    std::uint64_t hi = load_le64(t + 8);
    double_words(lo, hi);
    store_le64(t, lo);
    store_le64(t + 8, hi);
}

// a * b in the same field, with no branch on either.
void multiply(std::uint64_t& lo, std::uint64_t& hi, std::uint64_t b_lo, std::uint64_t b_hi) noexcept {
    std::uint64_t a_lo = lo;
    std::uint64_t a_hi = hi;
    std::uint64_t r_lo = 0;
    std::uint64_t r_hi = 0;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t bit = (i < 64 ? b_lo >> i : b_hi >> (i - 64)) & 1U;
        r_lo ^= a_lo & (0U - bit);
        r_hi ^= a_hi & (0U - bit);
        double_words(a_lo, a_hi);
    }
    lo = r_lo;
    hi = r_hi;
}

// T * x^m: the tweak m blocks on. x^m by squaring from the top bit of m
// (a count of blocks, not secret), then one product.
void times_power_of_x(unsigned char* t, std::uint64_t m) noexcept {
    if (m == 0) {
        return;
    }
    int bit = 63;
    while ((m >> bit & 1U) == 0) {
        --bit;
    }
    std::uint64_t p_lo = 2;  // x
    std::uint64_t p_hi = 0;
    while (bit-- > 0) {
        multiply(p_lo, p_hi, p_lo, p_hi);
        if ((m >> bit & 1U) != 0) {
            double_words(p_lo, p_hi);
        }
    }
    std::uint64_t lo = load_le64(t);
    std::uint64_t hi = load_le64(t + 8);
    multiply(lo, hi, p_lo, p_hi);
    store_le64(t, lo);
    store_le64(t + 8, hi);
}

inline void xor_into(unsigned char* to, const unsigned char* a, const unsigned char* b) noexcept {
    for (std::size_t i = 0; i < block_length; ++i) {
        to[i] = static_cast<unsigned char>(a[i] ^ b[i]);
    }
}

// Whole blocks from tweak on, in the lanes: each block masked by its tweak
// before and after the block cipher; tweak is left at the next block's.
void blocks(const subkey_schedule& k, unsigned char* tweak, const unsigned char* in, unsigned char* out,
            std::size_t n) noexcept {
    unsigned char tweaks[batch][block_length];
    block_state b[batch];
    const std::size_t used = n < batch ? n : batch;
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = n - done < batch ? n - done : batch;
        for (std::size_t i = 0; i < m; ++i) {
            std::memcpy(tweaks[i], tweak, block_length);
            times_x(tweak);
            unsigned char x[block_length];
            xor_into(x, in + block_length * (done + i), tweaks[i]);
            b[i] = big_words::load(x);
        }
        transform_blocks(b, m, k);
        for (std::size_t i = 0; i < m; ++i) {
            unsigned char* const o = out + block_length * (done + i);
            big_words::store(o, b[i]);
            xor_into(o, o, tweaks[i]);
        }
        done += m;
    }
    secure_wipe(tweaks, used * sizeof tweaks[0]);
    secure_wipe(b, used * sizeof b[0]);
}

// One block with the given tweak.
void one_block(const subkey_schedule& k, const unsigned char* tweak, const unsigned char* in,
               unsigned char* out) noexcept {
    unsigned char x[block_length];
    xor_into(x, in, tweak);
    encrypt_in_place<big_words>(k, x);
    xor_into(out, x, tweak);
    secure_wipe(x, sizeof x);
}

// The last 17 to 31 bytes of a data unit: the partial block steals the
// tail of its neighbour's output. Decryption runs the whole block with the
// tweak after it, and the rebuilt block with the tweak before.
void steal(const mode_common& s, xts_part& p, unsigned char* out) noexcept {
    const std::size_t r = p.pending - block_length;  // 1 to 15
    unsigned char next[block_length];
    std::memcpy(next, p.tweak, block_length);
    times_x(next);
    const unsigned char* const first = s.decrypt ? next : p.tweak;
    const unsigned char* const second = s.decrypt ? p.tweak : next;
    const subkey_schedule& k = s.decrypt ? p.dec : s.enc;
    unsigned char cc[block_length];
    one_block(k, first, p.buf, cc);
    unsigned char rebuilt[block_length];
    std::memcpy(rebuilt, p.buf + block_length, r);
    std::memcpy(rebuilt + r, cc + r, block_length - r);
    one_block(k, second, rebuilt, out);
    std::memcpy(out + block_length, cc, r);
    secure_wipe(next, sizeof next);
    secure_wipe(cc, sizeof cc);
    secure_wipe(rebuilt, sizeof rebuilt);
}

}  // namespace

void xts_restart(const mode_common& s, xts_part& p) noexcept {
    std::memcpy(p.tweak, s.iv, block_length);
    encrypt_in_place<big_words>(p.tweak_key, p.tweak);
    secure_wipe(p.buf, sizeof p.buf);
    p.pending = 0;
    p.length = 0;
}

std::size_t xts_update_length(const xts_part& p, std::size_t n) noexcept {
    return holding_two_length(p.pending, n);
}

void xts_update(mode_common& s, xts_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    const subkey_schedule& k = s.decrypt ? p.dec : s.enc;
    p.length += n;
    update_holding_two(p.buf, p.pending, in, n, out, [&](const unsigned char* from, unsigned char* to,
                                                          std::size_t count) { blocks(k, p.tweak, from, to, count); });
}

void xts_skip(xts_part& p, const unsigned char* in, std::size_t n) noexcept {
    const std::size_t produced = holding_two_length(p.pending, n);
    times_power_of_x(p.tweak, produced / block_length);
    p.pending += n - produced;
    secure_wipe(p.buf, sizeof p.buf);
    std::memcpy(p.buf, in + n - p.pending, p.pending);
    p.length += n;
}

refusal xts_finish(mode_common& s, xts_part& p, unsigned char* out, std::size_t* written) noexcept {
    *written = 0;
    if (p.pending < block_length) {
        return refusal::short_message;
    }
    if (p.pending % block_length == 0) {
        blocks(s.decrypt ? p.dec : s.enc, p.tweak, p.buf, out, p.pending / block_length);
    } else {
        steal(s, p, out);
    }
    *written = p.pending;
    p.pending = 0;
    return refusal::none;
}

void xts_sectors(const mode_common& s, const xts_part& p, const unsigned char* in, std::size_t n,
                 unsigned char* out, std::uint64_t first, std::size_t sector_size) noexcept {
    const subkey_schedule& k = s.decrypt ? p.dec : s.enc;
    unsigned char tweak[block_length];
    for (std::size_t at = 0; at < n; at += sector_size) {
        store_le64(tweak, first + at / sector_size);
        store_le64(tweak + 8, 0);
        encrypt_in_place<big_words>(p.tweak_key, tweak);
        blocks(k, tweak, in + at, out + at, sector_size / block_length);
    }
    secure_wipe(tweak, sizeof tweak);
}

}  // namespace quillon
