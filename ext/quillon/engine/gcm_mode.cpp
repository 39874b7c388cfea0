/*
 * Runs an authenticated counter mode over one gcm_part: gcm_take_key derives the hash key,
 * gcm_restart turns the nonce into j0 and the first counter, then come additional data, text,
 * gcm_finish and gcm_tag, in that order. Text passes through update_piece, which makes keystream
 * from reg and feeds absorb. The state between calls is two partial blocks, unused keystream in
 * buf and unhashed bytes in hash_pending, so input may be cut anywhere. For a split update,
 * gcm_skip moves a copy of the state forward and gcm_join combines the hashes of the pieces.
 */
#include "gcm_mode.h"

#include <cstring>

namespace quillon {

namespace {

// A carry out of the last four bytes is dropped: ff ff ff ff becomes 0 and bytes 0 to 11 stay as
// they are.
inline void inc32(unsigned char* counter) noexcept {
    store_be32(counter + 12, load_be32(counter + 12) + 1U);
}

// n more bytes into GHASH, through hash_pending.
void absorb(gcm_part& p, const unsigned char* data, std::size_t n) noexcept {
    // With 10 bytes pending and n = 30, 6 bytes complete the pending block, one whole block is
    // hashed straight from data, and 8 bytes are left pending. Between calls hash_pending_length
    // stays below block_length.
    if (p.hash_pending_length > 0) {
        const std::size_t take = n < block_length - p.hash_pending_length ? n : block_length - p.hash_pending_length;
        std::memcpy(p.hash_pending + p.hash_pending_length, data, take);
        p.hash_pending_length += take;
        data += take;
        n -= take;
        // Still short of a block: going on would overwrite the bytes just gathered.
        if (p.hash_pending_length < block_length) {
            return;
        }
        ghash_blocks(p.hash, p.hash_key, p.hash_pending, 1);
        p.hash_pending_length = 0;
    }
    const std::size_t blocks = n / block_length;
    ghash_blocks(p.hash, p.hash_key, data, blocks);
    std::memcpy(p.hash_pending, data + block_length * blocks, n - block_length * blocks);
    p.hash_pending_length = n - block_length * blocks;
}

// The bytes pending, zero-padded to a block, into GHASH.
void pad(gcm_part& p) noexcept {
    // With nothing pending no block is added, so empty additional data or text leaves the hash
    // unchanged.
    if (p.hash_pending_length > 0) {
        std::memset(p.hash_pending + p.hash_pending_length, 0, block_length - p.hash_pending_length);
        ghash_blocks(p.hash, p.hash_key, p.hash_pending, 1);
        p.hash_pending_length = 0;
    }
}

// Pads the additional data once, at the first text or at the finish. Without the in_text test,
// each later update would pad a partial text block in the middle of the message.
void close_aad(gcm_part& p) noexcept {
    if (!p.in_text) {
        pad(p);
        p.in_text = true;
    }
}

// E(K, J0) alone: a message whose first keystream block never came.
void make_mask(const mode_common& s, gcm_part& p) noexcept {
    if (!p.mask_ready) {
        std::memcpy(p.tag_mask, p.j0, block_length);
        encrypt_in_place<big_words>(s.enc, p.tag_mask);
        p.mask_ready = true;
    }
}

void update_piece(const mode_common& s, gcm_part& p, const unsigned char* in, std::size_t n,
                  unsigned char* out) noexcept {
    close_aad(p);
    p.text_length += n;
    const unsigned char* hashed = s.decrypt ? in : out;
    const std::size_t total = n;
    while (n > 0 && p.pending != 0) {
        *out++ = static_cast<unsigned char>(*in++ ^ p.buf[p.pending]);
        // Going from 15 to 0 marks buf as used up; pending = 0 means that no keystream is left
        // over.
        p.pending = (p.pending + 1) % block_length;
        --n;
    }
    std::size_t blocks = n / block_length;
    if (blocks > 0) {
        block_state counter = big_words::load(p.reg);
        // The index is ignored and the counter steps at each call, so batched has to ask for its
        // blocks in ascending order.
        const auto next = [&](std::size_t) {
            const block_state b = counter;
            ++counter.D;
            return b;
        };
        if (!p.mask_ready) {
            // E(K, J0) as block 0 of the first batch, the keystream after it.
            const std::size_t first = blocks < batch - 1 ? blocks : batch - 1;
            // Block 0 yields the mask and no output, so text block i - 1 goes with cipher block i;
            // first is capped at batch - 1 to leave room for it.
            batched(
                s.enc, first + 1,
                [&](std::size_t i) { return i == 0 ? big_words::load(p.j0) : next(i); },
                [&](std::size_t i, const block_state& key) {
                    if (i == 0) {
                        big_words::store(p.tag_mask, key);
                        return;
                    }
                    const std::size_t at = block_length * (i - 1);
                    big_words::store(out + at, key ^ big_words::load(in + at));
                });
            p.mask_ready = true;
            in += block_length * first;
            out += block_length * first;
            n -= block_length * first;
            blocks -= first;
        }
        batched(s.enc, blocks, next, [&](std::size_t i, const block_state& key) {
            big_words::store(out + block_length * i, key ^ big_words::load(in + block_length * i));
        });
        // reg holds the next unused counter again, for the tail below or the next call.
        big_words::store(p.reg, counter);
        secure_wipe(&counter, sizeof counter);
        in += block_length * blocks;
        out += block_length * blocks;
        n -= block_length * blocks;
    }
    // Bytes left here mean that pending is 0 and n is 1 to 15. The whole keystream block stays in
    // buf, so the next call can go on from byte n.
    if (n > 0) {
        if (p.mask_ready) {
            std::memcpy(p.buf, p.reg, block_length);
            encrypt_in_place<big_words>(s.enc, p.buf);
        } else {
            block_state key = big_words::load(p.reg);
            block_state mask = big_words::load(p.j0);
            transform_pair(key, mask, s.enc);
            big_words::store(p.buf, key);
            big_words::store(p.tag_mask, mask);
            p.mask_ready = true;
            secure_wipe(&key, sizeof key);
            secure_wipe(&mask, sizeof mask);
        }
        // Stepped as soon as the block is made, not when it is used up; gcm_skip counts on this.
        inc32(p.reg);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<unsigned char>(in[i] ^ p.buf[i]);
        }
        p.pending = n;
    }
    absorb(p, hashed, total);
}

// In pieces that stay in the first-level cache between the keystream and
// the hash: a second pass over a long output read it from memory again.
constexpr std::size_t piece_bytes = 4096;

}  // namespace

void gcm_restart(gcm_part& p) noexcept {
    secure_wipe(p.buf, sizeof p.buf);
    p.pending = 0;
    unsigned char block[block_length] = {};
    unsigned char j0[block_length] = {};
    p.hash = gf128{0, 0};
    p.hash_pending_length = 0;
    // A 12-byte nonce gives j0 as the nonce followed by 00 00 00 01, and the text starts at
    // counter 2. Other lengths are hashed, zero-padded, with a closing block that holds the length
    // in bits, 128 for 16 bytes. This needs hash_key, so gcm_take_key comes first.
    if (p.aead.nonce_length == 12) {
        std::memcpy(j0, p.aead.nonce, 12);
        j0[15] = 1;
    } else {
        p.in_text = false;
        absorb(p, p.aead.nonce, p.aead.nonce_length);
        pad(p);
        store_be64(block, 0);
        store_be64(block + 8, static_cast<std::uint64_t>(p.aead.nonce_length) * 8U);
        ghash_blocks(p.hash, p.hash_key, block, 1);
        store_be64(j0, p.hash.hi);
        store_be64(j0 + 8, p.hash.lo);
        // The nonce's hash must not run on into the message's.
        p.hash = gf128{0, 0};
    }
    std::memcpy(p.j0, j0, block_length);
    secure_wipe(p.tag_mask, sizeof p.tag_mask);
    p.mask_ready = false;
    // What names the key and the nonce together before E(K, J0) exists:
    // J0 times H, one multiplication.
    gf128 mark{0, 0};
    ghash_blocks(mark, p.hash_key, j0, 1);
    store_be64(p.mark, mark.hi);
    store_be64(p.mark + 8, mark.lo);
    secure_wipe(&mark, sizeof mark);
    inc32(j0);
    std::memcpy(p.reg, j0, block_length);
    p.aad_length = 0;
    p.text_length = 0;
    p.in_text = false;
    secure_wipe(block, sizeof block);
    secure_wipe(j0, sizeof j0);
}

void gcm_take_key(const mode_common& s, gcm_part& p) noexcept {
    unsigned char block[block_length] = {};
    encrypt_in_place<big_words>(s.enc, block);
    ghash_key_from(p.hash_key, gf128{load_be64(block), load_be64(block + 8)});
    secure_wipe(block, sizeof block);
}

void gcm_update(mode_common& s, gcm_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // With n = 0 the loop does not run, so the additional data stays open. As 4096 is a multiple
    // of 16, the cuts add no partial blocks.
    for (std::size_t done = 0; done < n;) {
        const std::size_t piece = n - done < piece_bytes ? n - done : piece_bytes;
        update_piece(s, p, in + done, piece, out + done);
        done += piece;
    }
}

void gcm_skip(gcm_part& p, std::size_t n) noexcept {
    // The block that buf belongs to was counted when it was made, so its remaining bytes are taken
    // off first: with pending = 5 and n = 43, 11 bytes finish it and the counter moves by 2.
    const auto blocks = static_cast<std::uint32_t>((n - (block_length - p.pending) % block_length) / block_length);
    store_be32(p.reg + 12, load_be32(p.reg + 12) + blocks);
    secure_wipe(p.buf, sizeof p.buf);
    p.pending = 0;
    p.hash = gf128{0, 0};
    p.hash_pending_length = 0;
    p.in_text = true;
    p.text_length += n;
}

void gcm_finish(const mode_common& s, gcm_part& p) noexcept {
    make_mask(s, p);
    // After text this does nothing and pad completes the ciphertext; without text it pads the
    // additional data and pad finds nothing to do.
    close_aad(p);
    pad(p);
    unsigned char lengths[block_length];
    store_be64(lengths, p.aad_length * 8U);
    store_be64(lengths + 8, p.text_length * 8U);
    ghash_blocks(p.hash, p.hash_key, lengths, 1);
}

bool gcm_add_aad(gcm_part& p, const unsigned char* aad, std::size_t n) noexcept {
    // Once the additional data is padded, more of it would be hashed as if it were text.
    if (p.in_text) {
        return false;
    }
    p.aad_length += n;
    absorb(p, aad, n);
    return true;
}

void gcm_tag(const gcm_part& p, unsigned char* tag) noexcept {
    store_be64(tag, p.hash.hi);
    store_be64(tag + 8, p.hash.lo);
    for (std::size_t i = 0; i < block_length; ++i) {
        tag[i] ^= p.tag_mask[i];
    }
}

void gcm_keep_join(const gcm_part& piece, unsigned char* join) noexcept {
    store_be64(join, piece.hash.hi);
    store_be64(join + 8, piece.hash.lo);
}

// GHASH is linear: the pieces' hashes add up. Every piece after the first
// begins on a block boundary, and all but the last are whole blocks: the
// hash so far is carried past each in turn.
void gcm_join(gcm_part& end, const split_plan& plan, std::size_t done, const unsigned char* joins) noexcept {
    if (done == 0) {
        return;
    }
    const gf128& h = end.hash_key.powers[0];
    const gf128 past_piece = gf128_power(h, plan.piece / block_length);
    gf128 sum{load_be64(joins), load_be64(joins + 8)};
    // Hashing b blocks from state s gives s * H^b plus their hash from zero. Three pieces of two
    // blocks thus give (h0 * H^2 + h1) * H^2 + h2.
    for (std::size_t i = 1; i < done; ++i) {
        const std::size_t blocks = (piece_begin(plan, i + 1) - piece_begin(plan, i)) / block_length;
        // gf128_power needs an exponent of at least 1; a piece without a whole block moves the sum
        // by nothing.
        if (blocks > 0) {
            sum = gf128_multiply(sum, blocks == plan.piece / block_length ? past_piece : gf128_power(h, blocks));
        }
        sum.hi ^= load_be64(joins + block_length * i);
        sum.lo ^= load_be64(joins + block_length * i + 8);
    }
    end.hash = sum;
}

}  // namespace quillon
