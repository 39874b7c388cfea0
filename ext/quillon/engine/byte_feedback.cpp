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
            W::store(mask, b);
            for (std::size_t t = 0; t < segment; ++t) {
                out[j * segment + t] = static_cast<unsigned char>(in[j * segment + t] ^ mask[t]);
            }
        });
    unsigned char next[block_length];
    std::memcpy(next, window(length), block_length);
    std::memcpy(p.reg, next, block_length);
    secure_wipe(mask, sizeof mask);
}

template <class W>
void update_in(const mode_common& s, byte_feedback_part& p, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept {
    const std::size_t segment = info_of(s.mode).segment;
    const bool cfb = variant_of(s) == mode_variant::cfb;
    if (cfb && s.decrypt && p.used == 0 && n >= segment && info_of(s.mode).lanes) {
        const std::size_t count = n / segment;
        cfb_decrypt_segments<W>(s, p, in, out, count, segment);
        in += count * segment;
        out += count * segment;
        n -= count * segment;
    }
    block_state b{};
    for (std::size_t i = 0; i < n; ++i) {
        if (p.used == 0) {
            b = W::load(p.reg);
            transform_block(b, s.enc);
            W::store(p.mask, b);
        }
        const unsigned char k = p.mask[p.used];
        const unsigned char x = in[i];
        const auto y = static_cast<unsigned char>(x ^ k);
        p.fed[p.used] = cfb ? (s.decrypt ? x : y) : k;
        out[i] = y;
        if (++p.used == segment) {
            shift_in(p, p.fed, segment);
            p.used = 0;
        }
    }
    secure_wipe(&b, sizeof b);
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
