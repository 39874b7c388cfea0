#include "byte_feedback.h"

#include <cstring>

#include "mode_table.h"

namespace quillon {

namespace {

// The register takes the segment's feedback at its end.
void shift_in(byte_feedback_part& p, const unsigned char* fed, std::size_t segment) noexcept {
    std::memmove(p.reg, p.reg + segment, block_length - segment);
    std::memcpy(p.reg + block_length - segment, fed, segment);
}

// Whole segments of CFB decryption: segment j's register is the 16 bytes
// of register || ciphertext that end where the segment begins, so every
// register is known at once.
template <class W>
void cfb_decrypt_segments(const mode_common& s, byte_feedback_part& p, const unsigned char* in, unsigned char* out,
                          std::size_t count, std::size_t segment) noexcept {
    const std::size_t length = count * segment;
    unsigned char head[2 * block_length];  // the register, then the first ciphertext bytes
    std::memcpy(head, p.reg, block_length);
    std::memcpy(head + block_length, in, length < block_length ? length : block_length);
    const auto window = [&](std::size_t at) {
        return at >= block_length ? in + at - block_length : head + at;
    };
    unsigned char mask[block_length];
    batched(
        s.enc, count, [&](std::size_t j) { return W::load(window(j * segment)); },
        [&](std::size_t j, const block_state& b) {
            const std::size_t at = j * segment;
            if (at + block_length <= length) {
                // A whole block: its bytes past the segment belong to the
                // next segments, whose own stores come after and rewrite them.
                W::store(out + at, b ^ W::load(in + at));
                return;
            }
            W::store(mask, b);
            for (std::size_t t = 0; t < segment; ++t) {
                out[at + t] = static_cast<unsigned char>(in[at + t] ^ mask[t]);
            }
        });
    unsigned char next[block_length];
    std::memcpy(next, window(length), block_length);
    std::memcpy(p.reg, next, block_length);
    secure_wipe(mask, sizeof mask);
}

// One byte of the current segment: a new segment's mask first.
template <class W>
inline unsigned char segment_byte(const mode_common& s, byte_feedback_part& p, unsigned char x, std::size_t segment,
                                  bool cfb) noexcept {
    if (p.used == 0) {
        block_state b = W::load(p.reg);
        transform_block(b, s.enc);
        W::store(p.mask, b);
        secure_wipe(&b, sizeof b);
    }
    const unsigned char k = p.mask[p.used];
    const auto y = static_cast<unsigned char>(x ^ k);
    p.fed[p.used] = cfb ? (s.decrypt ? x : y) : k;
    if (++p.used == segment) {
        shift_in(p, p.fed, segment);
        p.used = 0;
    }
    return y;
}

template <class W>
void update_in(const mode_common& s, byte_feedback_part& p, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept {
    const std::size_t segment = info_of(s.mode).segment;
    const bool cfb = variant_of(s) == mode_variant::cfb;
    // The rest of a segment that an earlier update began, then whole
    // segments in lanes where CFB decrypts.
    while (n > 0 && p.used != 0) {
        *out++ = segment_byte<W>(s, p, *in++, segment, cfb);
        --n;
    }
    if (cfb && s.decrypt && n >= segment && info_of(s.mode).lanes) {
        const std::size_t count = n / segment;
        cfb_decrypt_segments<W>(s, p, in, out, count, segment);
        in += count * segment;
        out += count * segment;
        n -= count * segment;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = segment_byte<W>(s, p, in[i], segment, cfb);
    }
}

}  // namespace

void byte_feedback_restart(const mode_common& s, byte_feedback_part& p) noexcept {
    std::memcpy(p.reg, s.iv, block_length);
    secure_wipe(p.mask, sizeof p.mask);
    secure_wipe(p.fed, sizeof p.fed);
    p.used = 0;
}

void byte_feedback_skip(byte_feedback_part& p, const unsigned char* in, std::size_t n) noexcept {
    std::memcpy(p.reg, in + n - block_length, block_length);
    p.used = 0;
}

void byte_feedback_update(mode_common& s, byte_feedback_part& p, const unsigned char* in, std::size_t n,
                          unsigned char* out) noexcept {
    if (s.order == word_order::little) {
        update_in<little_words>(s, p, in, n, out);
    } else {
        update_in<big_words>(s, p, in, n, out);
    }
}

}  // namespace quillon
