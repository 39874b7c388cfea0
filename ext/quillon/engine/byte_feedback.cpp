#include "byte_feedback.h"

#include <cstring>

#include "mode_table.h"

namespace quillon {

namespace {

// For each byte, the register is encrypted, the first byte of the result
// masks the data byte, and the register shifts left by one byte to take the
// ciphertext byte (CFB) or the keystream byte (OFB).
template <class W>
void update_in(const mode_common& s, byte_feedback_part& p, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept {
    const bool cfb = variant_of(s) == mode_variant::cfb;
    block_state b{};
    for (std::size_t i = 0; i < n; ++i) {
        b = W::load(p.reg);
        transform_block(b, s.enc);
        const unsigned char k = W::first_byte(b);
        const unsigned char x = in[i];
        const auto y = static_cast<unsigned char>(x ^ k);
        std::memmove(p.reg, p.reg + 1, block_length - 1);
        p.reg[block_length - 1] = cfb ? (s.decrypt ? x : y) : k;
        out[i] = y;
    }
    secure_wipe(&b, sizeof b);
}

}  // namespace

void byte_feedback_restart(const mode_common& s, byte_feedback_part& p) noexcept {
    std::memcpy(p.reg, s.iv, block_length);
}

void byte_feedback_skip(byte_feedback_part& p, const unsigned char* in, std::size_t n) noexcept {
    std::memcpy(p.reg, in + n - block_length, block_length);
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
