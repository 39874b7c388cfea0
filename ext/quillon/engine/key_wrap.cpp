/*
 * Wraps or unwraps a whole key in one call, in a plain and a padded variant that padded() tells
 * apart. key_wrap lays the integrity value and the semiblocks out, runs wrap_steps or unwrap_steps
 * over them in place, and on unwrapping judges the result once every step has run. The length must
 * have passed key_wrap_takes first, because key_wrap and key_wrap_length do their arithmetic on it
 * unchecked.
 */
#include "key_wrap.h"

#include <cstdint>
#include <cstring>

#include "constant_time.h"
#include "mode_table.h"

namespace quillon {

namespace {

constexpr std::size_t semiblock = 8;
const unsigned char kw_icv[semiblock] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
const unsigned char kwp_icv[4] = {0xa6, 0x59, 0x59, 0xa6};

bool padded(const mode_common& s) noexcept {
    return variant_of(s) == mode_variant::kwp;
}

// Adding 7 before the truncating division rounds up: 1 to 8 give 8, 9 gives 16, and a multiple of
// 8 stays as it is.
std::size_t rounded_up(std::size_t n) noexcept {
    return (n + semiblock - 1) / semiblock * semiblock;
}

// RFC 3394's W on a (the integrity value) and n semiblocks r.
void wrap_steps(const subkey_schedule& k, unsigned char* a, unsigned char* r, std::size_t n) noexcept {
    unsigned char b[block_length];
    for (std::uint64_t j = 0; j < 6; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(b, a, semiblock);
            std::memcpy(b + semiblock, r + semiblock * i, semiblock);
            encrypt_in_place<big_words>(k, b);
            // The step number runs from 1 to 6n across both loops: with n = 2, j = 1 and i = 0 it
            // is 3. Without it the six passes would be indistinguishable.
            store_be64(a, load_be64(b) ^ (n * j + i + 1));
            std::memcpy(r + semiblock * i, b + semiblock, semiblock);
        }
    }
    secure_wipe(b, sizeof b);
}

// W's inverse: every step, whatever the data, so that the time tells
// nothing; the check comes after.
void unwrap_steps(const subkey_schedule& k, unsigned char* a, unsigned char* r, std::size_t n) noexcept {
    unsigned char b[block_length];
    // The test comes before the decrement, so the body sees 5 down to 0; a test of j >= 0 would
    // hold for any unsigned value.
    for (std::uint64_t j = 6; j-- > 0;) {
        for (std::size_t i = n; i-- > 0;) {
            // The step number comes off before the block operation because wrapping put it on
            // afterwards. With n = 2 the first one here is 2 * 5 + 1 + 1 = 12, the last that
            // wrapping used.
            store_be64(b, load_be64(a) ^ (n * j + i + 1));
            std::memcpy(b + semiblock, r + semiblock * i, semiblock);
            encrypt_in_place<big_words>(k, b);  // k is the decryption order
            std::memcpy(a, b, semiblock);
            std::memcpy(r + semiblock * i, b + semiblock, semiblock);
        }
    }
    secure_wipe(b, sizeof b);
}

// All ones if KWP's integrity value names a length that fits the
// unwrapped semiblocks and every byte past it is zero.
std::uint32_t kwp_valid(const unsigned char* a, const unsigned char* p, std::size_t padded_length,
                        std::uint32_t* length) noexcept {
    std::uint32_t good = ct_equal(a, kwp_icv, 4);
    const std::uint32_t mli = load_be32(a + 4);
    // padded_length - 8 < mli <= padded_length, without a branch.
    good &= ct_less(static_cast<std::uint32_t>(padded_length - semiblock), mli) &
            ct_less_or_equal(mli, static_cast<std::uint32_t>(padded_length)) & ~(0U - (mli >> 31));
    // Padding is at most seven bytes, so only the last semiblock is looked at, and all eight of
    // its bytes are read whatever mli is. With padded_length 16 and mli 13, bytes 13 to 15 must be
    // zero, while 8 to 12 pass with any value.
    for (std::size_t i = padded_length - semiblock; i < padded_length; ++i) {
        const std::uint32_t in_padding = ~ct_less(static_cast<std::uint32_t>(i), mli);
        good &= ~in_padding | ct_is_zero(p[i]);
    }
    *length = mli & good;
    return good;
}

}  // namespace

// An input to unwrap carries one semiblock more than the data, hence the minimum of 16 bytes for
// KWP and 24 for KW.
bool key_wrap_takes(const mode_common& s, std::size_t n) noexcept {
    if (!s.decrypt) {
        return padded(s) ? n >= 1 && n <= 0xffffffffU : n % semiblock == 0 && n >= 2 * semiblock;
    }
    return n % semiblock == 0 && n >= (padded(s) ? 2 : 3) * semiblock;
}

// KWP turns 9 bytes into 16 + 8 = 24; unwrapping those 24 reserves 16, though only 9 are data.
std::size_t key_wrap_length(const mode_common& s, std::size_t n) noexcept {
    if (!s.decrypt) {
        return (padded(s) ? rounded_up(n) : n) + semiblock;
    }
    return n - semiblock;
}

// out needs key_wrap_length(s, n) bytes and must not overlap in, since both directions write to
// out before they have finished reading in.
bool key_wrap(const mode_common& s, const key_wrap_part& p, const unsigned char* in, std::size_t n,
              unsigned char* out, std::size_t* written) noexcept {
    unsigned char a[semiblock];
    if (!s.decrypt) {
        const std::size_t length = padded(s) ? rounded_up(n) : n;
        unsigned char* const r = out + semiblock;
        std::memset(r, 0, length);
        std::memcpy(r, in, n);
        if (padded(s)) {
            std::memcpy(a, kwp_icv, 4);
            store_be32(a + 4, static_cast<std::uint32_t>(n));
        } else {
            std::memcpy(a, kw_icv, semiblock);
        }
        if (length == semiblock) {
            // KWP's one semiblock: a single block operation.
            std::memcpy(out, a, semiblock);
            encrypt_in_place<big_words>(s.enc, out);
        } else {
            wrap_steps(s.enc, a, r, length / semiblock);
            std::memcpy(out, a, semiblock);
        }
        *written = length + semiblock;
        secure_wipe(a, sizeof a);
        return true;
    }
    const std::size_t length = n - semiblock;
    std::memcpy(out, in + semiblock, length);
    // A single semiblock means a 16-byte input, which key_wrap_takes accepts for KWP alone.
    if (length == semiblock) {
        unsigned char b[block_length];
        std::memcpy(b, in, block_length);
        encrypt_in_place<big_words>(p.dec, b);
        std::memcpy(a, b, semiblock);
        std::memcpy(out, b + semiblock, semiblock);
        secure_wipe(b, sizeof b);
    } else {
        std::memcpy(a, in, semiblock);
        unwrap_steps(p.dec, a, out, length / semiblock);
    }
    std::uint32_t good;
    // KW keeps this full length; kwp_valid replaces it with the one the integrity value names.
    std::uint32_t data_length = static_cast<std::uint32_t>(length);
    if (padded(s)) {
        good = kwp_valid(a, out, length, &data_length);
    } else {
        good = ct_equal(a, kw_icv, semiblock);
    }
    secure_wipe(a, sizeof a);
    // The verdict, and for an authentic input its length, are what the
    // caller learns anyway.
    if (declassify(good) == 0) {
        secure_wipe(out, length);
        *written = 0;
        return false;
    }
    *written = declassify(data_length);
    return true;
}

}  // namespace quillon
