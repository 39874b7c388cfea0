/*
 * Fills out a message's last unit on encryption, then checks and strips that fill on decryption.
 * write_padding takes its count from pad_length; release_unpadded gets the data's length from
 * padding_check and copies that much out. The checks work with masks, all ones for yes and zero
 * for no, and visit the unit's bytes whatever the count says, so that neither branches nor
 * addresses depend on them. The scheme itself is branched on freely. Nothing here keeps state
 * between calls.
 */
#include "paddings.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "constant_time.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

// In the order of padding_scheme.
const char* const names[] = {"none", "pkcs7", "zero", "zero_full", "iso7816_4", "x923", "iso10126", "tbc", "esp"};
// Guards the number of names, not their order: padding_name and padding_named both take the array
// index for the enum's value.
static_assert(sizeof names / sizeof names[0] == static_cast<std::size_t>(padding_scheme::esp) + 1,
              "a name for every padding");

}  // namespace

const char* const padding_names = ":pkcs7, :none, :zero, :zero_full, :iso7816_4, :x923, :iso10126, :tbc or :esp";

const char* padding_name(padding_scheme scheme) noexcept {
    return names[static_cast<int>(scheme)];
}

// The length is compared first, so memcmp stays within names[i], name needs no terminator, and
// "zero" does not match "zero_full".
int padding_named(const char* name, std::size_t n) noexcept {
    for (std::size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (std::strlen(names[i]) == n && std::memcmp(names[i], name, n) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// With b = 16, 13 bytes filled give 3 pad bytes, and 0 filled give 16, except under zero and none.
// filled must stay below b: the cases that write pad[0] or pad[n - 1] need n to be at least 1.
std::size_t pad_length(padding_scheme scheme, std::size_t filled, std::size_t b) noexcept {
    if (scheme == padding_scheme::none || (scheme == padding_scheme::zero && filled == 0)) {
        return 0;
    }
    return b - filled;
}

refusal write_padding(padding_scheme scheme, unsigned char* unit, std::size_t filled, std::size_t b,
                      unsigned char last_byte) noexcept {
    const std::size_t n = pad_length(scheme, filled, b);
    unsigned char* const pad = unit + filled;
    const auto count = static_cast<unsigned char>(n);
    switch (scheme) {
        case padding_scheme::none:
            break;
        case padding_scheme::pkcs7:
            std::memset(pad, count, n);
            break;
        case padding_scheme::zero:
        case padding_scheme::zero_full:
            std::memset(pad, 0, n);
            break;
        case padding_scheme::iso7816_4:
            std::memset(pad, 0, n);
            // Goes in after the memset, which would otherwise clear it.
            pad[0] = 0x80;
            break;
        case padding_scheme::x923:
            std::memset(pad, 0, n);
            pad[n - 1] = count;
            break;
        case padding_scheme::iso10126:
            // For n = 1 this asks for no bytes and succeeds, leaving just the count. On failure
            // the count is not written, so the unit is not fit to encrypt.
            if (!os_random(pad, n - 1)) {
                return refusal::no_random;
            }
            pad[n - 1] = count;
            break;
        case padding_scheme::tbc:
            // ff after an even byte, 00 after an odd one, without a branch on it.
            std::memset(pad, static_cast<unsigned char>((last_byte & 1U) - 1U), n);
            break;
        case padding_scheme::esp:
            // Four pad bytes are 01 02 03 04: the last one is also the count, which is what
            // padding_check reads first.
            for (std::size_t i = 0; i < n; ++i) {
                pad[i] = static_cast<unsigned char>(i + 1);
            }
            break;
    }
    return refusal::none;
}

namespace {

// The count in the last byte, 1 to b: its mask and the count (0 if bad).
std::uint32_t count_byte(const unsigned char* unit, std::size_t b, std::uint32_t* n) noexcept {
    *n = unit[b - 1];
    // Zero needs its own test, since 0 <= b holds. After a bad count *n is still the raw byte,
    // perhaps above b, so it may be used for a length only under the mask.
    return ~ct_is_zero(*n) & ct_less_or_equal(*n, static_cast<std::uint32_t>(b));
}

// Byte i lies among the last n of b.
std::uint32_t in_tail(std::size_t i, std::size_t b, std::uint32_t n) noexcept {
    // b - 1 - i is the distance from the unit's end: with b = 16 and n = 3, byte 13 is at 2 and
    // inside, byte 12 at 3 and outside.
    return ct_less(static_cast<std::uint32_t>(b - 1 - i), n);
}

// The length of the run of bytes equal to v at the unit's end.
std::uint32_t run_of(const unsigned char* unit, std::size_t b, std::uint32_t v) noexcept {
    std::uint32_t still = ~0U;
    std::uint32_t run = 0;
    for (std::size_t i = b; i-- > 0;) {
        // Once a byte differs, still is zero for good and the run stops growing, yet the loop goes
        // on to the first byte, so its time does not show the run's length.
        still &= ct_is_zero(unit[i] ^ v);
        run += still & 1U;
    }
    return run;
}

}  // namespace

std::uint32_t padding_check(padding_scheme scheme, const unsigned char* unit, std::size_t b,
                            std::size_t* data_length) noexcept {
    std::uint32_t good = ~0U;
    std::uint32_t n = 0;  // the padding's length
    switch (scheme) {
        case padding_scheme::none:
            break;
        case padding_scheme::pkcs7:
            good = count_byte(unit, b, &n);
            for (std::size_t i = 0; i < b; ++i) {
                // A byte passes if it is outside the tail or equals n, so data bytes never spoil
                // the verdict.
                good &= ~in_tail(i, b, n) | ct_is_zero(unit[i] ^ n);
            }
            break;
        case padding_scheme::x923:
            good = count_byte(unit, b, &n);
            // Stops one short of the end, because the last byte holds the count and not a zero.
            for (std::size_t i = 0; i + 1 < b; ++i) {
                good &= ~in_tail(i, b, n) | ct_is_zero(unit[i]);
            }
            break;
        case padding_scheme::esp:
            good = count_byte(unit, b, &n);
            for (std::size_t i = 0; i < b; ++i) {
                // The tail's bytes count 1, 2, ... n.
                const auto expected = static_cast<std::uint32_t>(n - (b - 1 - i));
                // With n = 3 and b = 16, byte 13 must be 3 - 2 = 1. Before the tail the expected
                // value wraps below zero, but there the mask ignores it.
                good &= ~in_tail(i, b, n) | ct_is_zero(unit[i] ^ expected);
            }
            break;
        case padding_scheme::iso10126:
            // The fill is random, so the count is all that can be checked.
            good = count_byte(unit, b, &n);
            break;
        case padding_scheme::zero:
        case padding_scheme::zero_full:
            n = run_of(unit, b, 0);
            break;
        case padding_scheme::iso7816_4: {
            // The zeros and the marker before them: 80 00 00 has a run of 2, so n = 3. A unit all
            // of zeros gives b + 1, which inside turns down.
            n = run_of(unit, b, 0) + 1;
            // The byte before the zeros is 0x80, and it is in the unit.
            const std::uint32_t inside = ct_less_or_equal(n, static_cast<std::uint32_t>(b));
            std::uint32_t marker = 0;
            for (std::size_t i = 0; i < b; ++i) {
                // Picks out the byte at b - n by reading every byte and masking the others, so
                // that no address depends on n.
                marker |= ct_is_zero(static_cast<std::uint32_t>(b - i) ^ n) & unit[i];
            }
            good = inside & ct_is_zero(marker ^ 0x80U);
            break;
        }
        case padding_scheme::tbc: {
            const std::uint32_t v = unit[b - 1];
            good = ct_is_zero(v) | ct_is_zero(v ^ 0xffU);
            // The run ends at the data, because the fill never equals the data's last byte: an
            // even byte is followed by ff, an odd one by 00.
            n = run_of(unit, b, v);
            break;
        }
    }
    *data_length = b - (n & good);
    // With a bad padding n was masked off above, so the length given is b and not one derived from
    // a junk count.
    return good;
}

refusal release_unpadded(padding_scheme scheme, unsigned char* unit, std::size_t b, unsigned char* out,
                         std::size_t* written) noexcept {
    std::size_t length = 0;
    const std::uint32_t good = padding_check(scheme, unit, b, &length);
    *written = 0;
    // The first branch on the verdict, made after all the checks have run.
    if (declassify(good) == 0) {
        secure_wipe(unit, b);
        return refusal::bad_padding;
    }
    *written = declassify(static_cast<std::uint32_t>(length));
    std::memcpy(out, unit, *written);
    secure_wipe(unit, b);
    return refusal::none;
}

bool os_random(unsigned char* out, std::size_t n) noexcept {
    while (n > 0) {
        // getrandom may be interrupted by a signal or give fewer bytes than asked, hence the loop.
        // When false is returned, out may be partly filled.
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace quillon
