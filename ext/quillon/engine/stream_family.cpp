#include "stream_family.h"

#include <cstring>

#include "mode_table.h"

namespace quillon {

namespace {

// The next keystream block into p.buf (CTR) or p.reg (CFB, OFB).
template <class W>
void next_keystream(const mode_common& s, stream_part& p) noexcept {
    if (variant_of(s) == mode_variant::ctr) {
        std::memcpy(p.buf, p.reg, block_length);
        encrypt_in_place<W>(s.enc, p.buf);
        // Adds one to the 128-bit big-endian counter, wrapping at 2^128,
        // with no branch on its value.
        unsigned carry = 1;
        for (std::size_t i = block_length; i-- > 0;) {
            const unsigned v = p.reg[i] + carry;
            p.reg[i] = static_cast<unsigned char>(v);
            carry = v >> 8;
        }
    } else {
        encrypt_in_place<W>(s.enc, p.reg);
    }
}

// One byte, at p.pending within the current block.
template <class W>
inline unsigned char stream_byte(const mode_common& s, stream_part& p, unsigned char x) noexcept {
    if (p.pending == 0) {
        next_keystream<W>(s, p);
    }
    const std::size_t at = p.pending;
    unsigned char y;
    if (variant_of(s) == mode_variant::ctr) {
        y = static_cast<unsigned char>(x ^ p.buf[at]);
    } else if (variant_of(s) == mode_variant::ofb) {
        y = static_cast<unsigned char>(x ^ p.reg[at]);
    } else {
        y = static_cast<unsigned char>(x ^ p.reg[at]);
        p.reg[at] = s.decrypt ? x : y;  // the register takes the ciphertext
    }
    p.pending = (at + 1) % block_length;
    return y;
}

// Whole blocks from a block boundary, interleaved where the keystream
// blocks do not depend on each other.
template <class W>
void stream_blocks(const mode_common& s, stream_part& p, const unsigned char* in, unsigned char* out,
                   std::size_t blocks) noexcept {
    const auto keystream_onto = [&](std::size_t i, const block_state& key) {
        W::store(out + block_length * i, key ^ W::load(in + block_length * i));
    };
    if (variant_of(s) == mode_variant::ctr) {
        // The counter in two words for the whole call: a byte-wise increment
        // cost a fifth of CTR's time.
        std::uint64_t hi = load_be64(p.reg);
        std::uint64_t lo = load_be64(p.reg + 8);
        batched(
            s.enc, blocks,
            [&](std::size_t) {
                const block_state b = W::counter(hi, lo);
                ++lo;
                hi += static_cast<std::uint64_t>(lo == 0);  // no branch on the counter
                return b;
            },
            keystream_onto);
        store_be64(p.reg, hi);
        store_be64(p.reg + 8, lo);
    } else if (variant_of(s) == mode_variant::cfb && s.decrypt) {
        batched(
            s.enc, blocks,
            [&](std::size_t i) { return W::load(i == 0 ? p.reg : in + block_length * (i - 1)); },
            keystream_onto);
        if (blocks > 0) {
            std::memcpy(p.reg, in + block_length * (blocks - 1), block_length);
        }
    } else {
        // CFB encryption feeds back the ciphertext, OFB the keystream.
        const bool cfb = variant_of(s) == mode_variant::cfb;
        block_state reg = W::load(p.reg);
        for (std::size_t i = 0; i < blocks; ++i) {
            transform_block(reg, s.enc);
            const block_state c = reg ^ W::load(in + block_length * i);
            W::store(out + block_length * i, c);
            if (cfb) {
                reg = c;
            }
        }
        W::store(p.reg, reg);
        secure_wipe(&reg, sizeof reg);
    }
}

template <class W>
void update_in(const mode_common& s, stream_part& p, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept {
    while (n > 0 && p.pending != 0) {
        *out++ = stream_byte<W>(s, p, *in++);
        --n;
    }
    const std::size_t blocks = n / block_length;
    stream_blocks<W>(s, p, in, out, blocks);
    in += block_length * blocks;
    out += block_length * blocks;
    n -= block_length * blocks;
    while (n-- > 0) {
        *out++ = stream_byte<W>(s, p, *in++);
    }
}

}  // namespace

void stream_restart(const mode_common& s, stream_part& p) noexcept {
    std::memcpy(p.reg, s.iv, block_length);
    secure_wipe(p.buf, sizeof p.buf);
    p.pending = 0;
}

void stream_skip(const mode_common& s, stream_part& p, const unsigned char* in, std::size_t n) noexcept {
    if (variant_of(s) == mode_variant::ctr) {
        // The counter already names the block after a partial one.
        const std::uint64_t blocks = (n - (block_length - p.pending) % block_length) / block_length;
        const std::uint64_t lo = load_be64(p.reg + 8) + blocks;
        const std::uint64_t carry = static_cast<std::uint64_t>(lo < blocks);
        store_be64(p.reg, load_be64(p.reg) + carry);
        store_be64(p.reg + 8, lo);
    } else {
        std::memcpy(p.reg, in + n - block_length, block_length);
    }
    secure_wipe(p.buf, sizeof p.buf);
    p.pending = 0;
}

void stream_update(mode_common& s, stream_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (s.order == word_order::little) {
        update_in<little_words>(s, p, in, n, out);
    } else {
        update_in<big_words>(s, p, in, n, out);
    }
}

}  // namespace quillon
