/*
 * Runs CTR, CFB and OFB over a 16-byte register. stream_update picks the word order, and update_in
 * finishes an open block bytewise, hands whole blocks to stream_blocks and opens a new block for
 * the rest. CTR keeps its keystream in buf, with the counter in reg already moved on; CFB and OFB
 * keep theirs in reg. pending is the place within the open block, 0 if none is open. stream_skip
 * and ctr_seek reach a later state without processing the text before it.
 */
#include "stream_family.h"

#include <cstring>

#include "mode_table.h"

namespace quillon {

namespace {

std::size_t width_of(const stream_part& p) noexcept {
    return p.counter_bytes == 0 ? block_length : p.counter_bytes;
}

// The counter's bits of the block's two big-endian halves.
struct counter_mask {
    std::uint64_t hi, lo;
};

counter_mask mask_of(const stream_part& p) noexcept {
    const std::size_t w = width_of(p);
    // A shift by 64 bits is undefined, hence the case for 8 bytes and more. A counter of 4 bytes
    // gives hi = 0 and lo = ffffffff; one of 12 gives hi = ffffffff and lo all ones.
    const auto ones = [](std::size_t bytes) { return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1; };
    return {w > 8 ? ones(w - 8) : 0, ones(w)};
}

// hi:lo plus k within the counter's bits, the bits before them kept: no
// branch on the counter.
void counter_add(std::uint64_t& hi, std::uint64_t& lo, std::uint64_t k, const counter_mask& m) noexcept {
    const std::uint64_t new_lo = lo + k;
    // An unsigned sum below k has wrapped, which is the carry. For counters of up to 8 bytes m.hi
    // is zero and the carry is dropped: a 4-byte counter at ffffffff goes to 0 and the 12 bytes
    // before it stay.
    const std::uint64_t new_hi = hi + static_cast<std::uint64_t>(new_lo < k);
    lo = (lo & ~m.lo) | (new_lo & m.lo);
    hi = (hi & ~m.hi) | (new_hi & m.hi);
}

void count_blocks(stream_part& p, std::uint64_t blocks) noexcept {
    const std::uint64_t sum = p.blocks_used + blocks;
    p.blocks_used = sum < blocks ? ~std::uint64_t{0} : sum;  // saturates, past any counter of 8 bytes
}

// The next keystream block into p.buf (CTR) or p.reg (CFB, OFB).
template <class W>
void next_keystream(const mode_common& s, stream_part& p) noexcept {
    if (variant_of(s) == mode_variant::ctr) {
        // The block is copied out before the counter moves, so reg always names the next block to
        // make. stream_skip and stream_blocks rely on that.
        std::memcpy(p.buf, p.reg, block_length);
        encrypt_in_place<W>(s.enc, p.buf);
        std::uint64_t hi = load_be64(p.reg);
        std::uint64_t lo = load_be64(p.reg + 8);
        counter_add(hi, lo, 1, mask_of(p));
        store_be64(p.reg, hi);
        store_be64(p.reg + 8, lo);
        count_blocks(p, 1);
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
        // The keystream byte is used before the ciphertext takes its place. After 16 bytes reg is
        // a whole ciphertext block, ready to be encrypted for the next.
        y = static_cast<unsigned char>(x ^ p.reg[at]);
        p.reg[at] = s.decrypt ? x : y;  // the register takes the ciphertext
    }
    // Back to 0 after byte 15. The next block is made when its first byte arrives, so a text that
    // ends on a boundary uses up no extra counter.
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
        const counter_mask mask = mask_of(p);
        batched(
            s.enc, blocks,
            [&](std::size_t) {
                const block_state b = W::counter(hi, lo);
                counter_add(hi, lo, 1, mask);
                return b;
            },
            keystream_onto);
        store_be64(p.reg, hi);
        store_be64(p.reg + 8, lo);
        count_blocks(p, blocks);
    } else if (variant_of(s) == mode_variant::cfb && s.decrypt) {
        // Keystream block i is the encryption of ciphertext block i - 1, all of which is at hand,
        // so that decryption can be batched where encryption cannot.
        batched(
            s.enc, blocks,
            [&](std::size_t i) { return W::load(i == 0 ? p.reg : in + block_length * (i - 1)); },
            keystream_onto);
        // With no blocks there is no last ciphertext block, and the address would lie before in.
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
    // stream_blocks does not look at pending, so an open block must be finished first. With
    // pending = 5 and n = 50, 11 bytes go here, then 2 blocks, then 7 bytes, which leave pending
    // at 7.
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
    p.blocks_used = 0;
}

bool ctr_fits(const stream_part& p, std::size_t n) noexcept {
    const std::size_t w = width_of(p);
    if (w >= 8) {
        return true;  // 2^64 blocks and more: past what a count of them reaches
    }
    // The open block was counted when it was made, so its remaining bytes cost nothing. With a
    // 1-byte counter, 255 blocks used and pending = 4, 28 bytes need one more block and fit, while
    // 29 need two and do not.
    const std::size_t left_in_block = p.pending == 0 ? 0 : block_length - p.pending;
    const std::uint64_t more = n <= left_in_block ? 0 : (n - left_in_block + block_length - 1) / block_length;
    const std::uint64_t limit = std::uint64_t{1} << (8 * w);
    // The first comparison keeps the subtraction from wrapping.
    return p.blocks_used <= limit && more <= limit - p.blocks_used;
}

bool ctr_seek(const mode_common& s, stream_part& p, std::uint64_t offset) noexcept {
    const std::uint64_t whole = offset / block_length;
    const std::size_t into = static_cast<std::size_t>(offset % block_length);
    const std::size_t w = width_of(p);
    // Refused before any state is touched. An offset just at the counter's end is allowed: with 1
    // byte, 4096 is 256 whole blocks and passes, 4097 needs a 257th.
    if (w < 8 && whole + (into != 0 ? 1 : 0) > (std::uint64_t{1} << (8 * w))) {
        return false;
    }
    stream_restart(s, p);
    std::uint64_t hi = load_be64(p.reg);
    std::uint64_t lo = load_be64(p.reg + 8);
    counter_add(hi, lo, whole, mask_of(p));
    store_be64(p.reg, hi);
    store_be64(p.reg + 8, lo);
    p.blocks_used = whole;
    // Makes the block that the offset falls in, which also moves the counter and the count on.
    // Offset 37 leaves blocks_used = 3 and pending = 5, as streaming 37 bytes would.
    if (into != 0) {
        if (s.order == word_order::little) {
            next_keystream<little_words>(s, p);
        } else {
            next_keystream<big_words>(s, p);
        }
        p.pending = into;
    }
    return true;
}

void stream_skip(const mode_common& s, stream_part& p, const unsigned char* in, std::size_t n) noexcept {
    // n must end on a block boundary. With pending = 5 and n = 43, the first 11 bytes finish a
    // block already counted, and the other 32 move the counter by 2.
    if (variant_of(s) == mode_variant::ctr) {
        // The counter already names the block after a partial one.
        const std::uint64_t blocks = (n - (block_length - p.pending) % block_length) / block_length;
        std::uint64_t hi = load_be64(p.reg);
        std::uint64_t lo = load_be64(p.reg + 8);
        counter_add(hi, lo, blocks, mask_of(p));
        store_be64(p.reg, hi);
        store_be64(p.reg + 8, lo);
        count_blocks(p, blocks);
    } else {
        // Right for CFB decryption, where the last 16 input bytes are the next register, so n must
        // be at least 16. OFB's register cannot be found from the input.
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
