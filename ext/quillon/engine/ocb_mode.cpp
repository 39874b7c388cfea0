/*
 * Runs OCB as a stream of calls: ocb_restart derives the key's L values and the first offset from
 * the nonce, ocb_add_aad hashes additional data, ocb_update turns whole blocks into output, and
 * ocb_finish handles the last partial block and makes the tag. Text and additional data each keep
 * an offset, a sum, a block count and up to 15 held bytes, and the first text closes the
 * additional data for good. For work cut into pieces, ocb_skip moves a state to a later block, and
 * ocb_keep_join and ocb_join combine the pieces' checksums.
 */
#include "ocb_mode.h"

#include <cstring>

#include "constant_time.h"
#include "mac_chain.h"

namespace quillon {

namespace {

// For 12, binary 1100, this gives 2. The bound of 63 ends the loop for zero, which has no set bit
// to stop at.
inline unsigned trailing_zeros(std::uint64_t i) noexcept {
    unsigned n = 0;
    for (; (i & 1U) == 0 && n < 63; i >>= 1) {
        ++n;
    }
    return n;
}

// L_ntz(i) for block i (from 1): the block index is public, and so is the
// branch on it.
block_state l_for(const ocb_part& p, std::uint64_t i) noexcept {
    // Half of all blocks need L_0, a quarter L_1, and so on, so the table serves nearly all of
    // them. Past its end, the last entry is doubled once for each missing step.
    const unsigned z = trailing_zeros(i);
    if (z < ocb_table_length) {
        return big_words::load(p.l[z]);
    }
    unsigned char b[block_length];
    std::memcpy(b, p.l[ocb_table_length - 1], block_length);
    for (unsigned j = ocb_table_length - 1; j < z; ++j) {
        double_block(b);
    }
    const block_state result = big_words::load(b);
    secure_wipe(b, sizeof b);
    return result;
}

// The wipe also sets the sum, the block count and held_length to zero. Without an offset the start
// is all zeros, as HASH requires.
void sum_start(ocb_sum& t, const unsigned char* offset) noexcept {
    secure_wipe(&t, sizeof t);
    if (offset != nullptr) {
        std::memcpy(t.offset, offset, block_length);
    }
}

// Whole blocks of the text from in to out, in the lanes.
void text_blocks(const mode_common& s, ocb_part& p, const unsigned char* in, std::size_t blocks,
                 unsigned char* out) noexcept {
    // Each block needs its offset twice, before and after the cipher, so a batch of them is kept
    // until the results come back.
    block_state offsets[batch];
    block_state offset = big_words::load(p.text.offset);
    block_state checksum = big_words::load(p.text.sum);
    const std::uint64_t first = p.text.blocks;
    const bool decrypt = s.decrypt;
    // Only whole blocks of text use the inverse cipher. The additional data, the pad of a partial
    // block and the tag run the cipher forwards in both directions.
    batched_in_frame(
        decrypt ? p.dec : s.enc, blocks,
        [&](std::size_t i) {
            // Each offset builds on the one before, so blocks must be loaded in ascending order.
            // Numbering starts at 1: the first block of a message takes L_0, the second L_1, the
            // third L_0 again.
            offset = offset ^ l_for(p, first + i + 1);
            offsets[i % batch] = offset;
            const block_state x = big_words::load(in + block_length * i);
            // The checksum covers plaintext, which is the input when encrypting and the output
            // when decrypting.
            if (!decrypt) {
                checksum = checksum ^ x;
            }
            return x ^ offset;
        },
        [&](std::size_t i, const block_state& b) {
            const block_state y = b ^ offsets[i % batch];
            big_words::store(out + block_length * i, y);
            if (decrypt) {
                checksum = checksum ^ y;
            }
        });
    big_words::store(p.text.offset, offset);
    big_words::store(p.text.sum, checksum);
    p.text.blocks += blocks;
    secure_wipe(offsets, sizeof offsets);
    secure_wipe(&offset, sizeof offset);
    secure_wipe(&checksum, sizeof checksum);
}

// HASH's blocks: Sum ^= E(K, A_i ^ Offset_i).
void aad_block(const mode_common& s, ocb_part& p, const unsigned char* a) noexcept {
    // Counted first, because blocks are numbered from 1.
    ++p.aad.blocks;
    block_state offset = big_words::load(p.aad.offset) ^ l_for(p, p.aad.blocks);
    block_state x = big_words::load(a) ^ offset;
    transform_block(x, s.enc);
    big_words::store(p.aad.offset, offset);
    big_words::store(p.aad.sum, big_words::load(p.aad.sum) ^ x);
    secure_wipe(&offset, sizeof offset);
    secure_wipe(&x, sizeof x);
}

// The partial last block of HASH, with L_*, once the text begins.
void close_aad(const mode_common& s, ocb_part& p) noexcept {
    if (p.in_text) {
        return;
    }
    // Set before the early return, so that ocb_add_aad refuses more data even when nothing was
    // held, and a second call does nothing.
    p.in_text = true;
    if (p.aad.held_length == 0) {
        return;
    }
    unsigned char a[block_length] = {};
    std::memcpy(a, p.aad.held, p.aad.held_length);
    // Five held bytes become those five, 0x80 and ten zeros. At most 15 are held here, so the
    // marker has room.
    a[p.aad.held_length] = 0x80;
    block_state offset = big_words::load(p.aad.offset) ^ big_words::load(p.l_star);
    block_state x = big_words::load(a) ^ offset;
    transform_block(x, s.enc);
    big_words::store(p.aad.sum, big_words::load(p.aad.sum) ^ x);
    secure_wipe(&offset, sizeof offset);
    secure_wipe(&x, sizeof x);
    secure_wipe(a, sizeof a);
    p.aad.held_length = 0;
}

}  // namespace

// The nonce, its length and the tag length must be in p.aead before this call, since all three
// enter the first offset. The chain of doublings runs from L_* to L_$ to L_0 and onwards.
void ocb_restart(const mode_common& s, ocb_part& p) noexcept {
    unsigned char b[block_length] = {};
    encrypt_in_place<big_words>(s.enc, b);
    std::memcpy(p.l_star, b, block_length);
    double_block(b);
    std::memcpy(p.l_dollar, b, block_length);
    for (std::size_t i = 0; i < ocb_table_length; ++i) {
        double_block(b);
        std::memcpy(p.l[i], b, block_length);
    }
    // The nonce block: the tag's length in bits (mod 128) in the top seven
    // bits, then zeros, a one, and the nonce.
    const std::size_t n = p.aead.nonce_length;
    std::memset(b, 0, sizeof b);
    // A tag of 12 bytes gives 96, shifted to 0xc0; one of 16 bytes gives 128, which wraps to 0.
    // Tags of different lengths therefore do not share a prefix.
    b[0] = static_cast<unsigned char>(((p.aead.tag_length * 8) % 128) << 1);
    // A nonce of 12 bytes puts the one in b[3]. One of 15 bytes puts it in b[0] beside the tag
    // length, hence the OR. A nonce of 16 would leave no byte for it.
    b[block_length - 1 - n] |= 1U;
    std::memcpy(b + block_length - n, p.aead.nonce, n);
    // The low six bits choose a shift and are cleared before encryption, so nonces that differ
    // only there share one Ktop.
    const unsigned bottom = b[block_length - 1] & 63U;
    b[block_length - 1] = static_cast<unsigned char>(b[block_length - 1] & 0xc0U);
    encrypt_in_place<big_words>(s.enc, b);  // Ktop
    unsigned char stretch[block_length + 8];
    std::memcpy(stretch, b, block_length);
    for (std::size_t i = 0; i < 8; ++i) {
        stretch[block_length + i] = static_cast<unsigned char>(b[i] ^ b[i + 1]);
    }
    // Offset_0: bits bottom to bottom + 127 of Stretch. The nonce is sent
    // in the clear, but its bytes are chosen by masks, as any secret's: no
    // load's address depends on it.
    const unsigned bytes = bottom / 8;
    // With bottom at 45, bytes and bits are both 5: each output byte joins the low three bits of
    // stretch[i + 5] to the high five of stretch[i + 6]. The highest index read is 15 + 7 + 1 =
    // 23, the last of stretch. When bits is 0, lo is shifted by 8 and vanishes.
    const unsigned bits = bottom % 8;
    for (std::size_t i = 0; i < block_length; ++i) {
        unsigned hi = 0;
        unsigned lo = 0;
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned pick = ct_is_zero(j ^ bytes) & 0xffU;
            hi |= stretch[i + j] & pick;
            lo |= stretch[i + j + 1] & pick;
        }
        p.offset0[i] = static_cast<unsigned char>((hi << bits) | (lo >> (8 - bits)));
    }
    secure_wipe(stretch, sizeof stretch);
    secure_wipe(b, sizeof b);
    sum_start(p.text, p.offset0);
    sum_start(p.aad, nullptr);
    p.in_text = false;
}

bool ocb_add_aad(const mode_common& s, ocb_part& p, const unsigned char* aad, std::size_t n) noexcept {
    if (p.in_text) {
        return false;
    }
    ocb_sum& t = p.aad;
    while (n > 0) {
        if (t.held_length == 0 && n >= block_length) {
            aad_block(s, p, aad);
            aad += block_length;
            n -= block_length;
            continue;
        }
        const std::size_t take = n < block_length - t.held_length ? n : block_length - t.held_length;
        std::memcpy(t.held + t.held_length, aad, take);
        t.held_length += take;
        aad += take;
        n -= take;
        // A full block can be hashed at once, even if it proves to be the last, since only a
        // partial one is treated differently.
        if (t.held_length == block_length) {
            aad_block(s, p, t.held);
            t.held_length = 0;
        }
    }
    return true;
}

// Output comes in whole blocks. With 10 bytes held and 30 more given, 6 complete the first block,
// 16 make a second and 8 stay held, so 32 bytes are written.
void ocb_update(const mode_common& s, ocb_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (n == 0) {
        return;  // as in GCM, an empty update leaves the additional data open
    }
    close_aad(s, p);
    ocb_sum& t = p.text;
    if (t.held_length > 0) {
        const std::size_t take = n < block_length - t.held_length ? n : block_length - t.held_length;
        std::memcpy(t.held + t.held_length, in, take);
        t.held_length += take;
        in += take;
        n -= take;
        if (t.held_length < block_length) {
            return;
        }
        text_blocks(s, p, t.held, 1, out);
        secure_wipe(t.held, sizeof t.held);
        t.held_length = 0;
        out += block_length;
    }
    const std::size_t blocks = n / block_length;
    text_blocks(s, p, in, blocks, out);
    std::memcpy(t.held, in + block_length * blocks, n - block_length * blocks);
    t.held_length = n - block_length * blocks;
}

void ocb_skip(const mode_common& s, ocb_part& p, std::size_t n) noexcept {
    close_aad(s, p);
    ocb_sum& t = p.text;
    // Any remainder under a block is dropped, so the state lands on a block boundary.
    t.blocks += (t.held_length + n) / block_length;
    // Offset_i = Offset_{i-1} ^ L_ntz(i) is Offset_0 ^ the L_k of the bits
    // of i's Gray code, i ^ (i >> 1): a public count, so the loop over its
    // bits may branch.
    const std::uint64_t gray = t.blocks ^ (t.blocks >> 1);
    block_state offset = big_words::load(p.offset0);
    for (unsigned k = 0; k < 64; ++k) {
        if ((gray >> k & 1U) != 0) {
            offset = offset ^ l_for(p, std::uint64_t{1} << k);
        }
    }
    big_words::store(t.offset, offset);
    secure_wipe(&offset, sizeof offset);
    // The sum restarts at zero, so that it covers only the blocks this piece processes and
    // ocb_join can add it to the others.
    secure_wipe(t.sum, sizeof t.sum);
    secure_wipe(t.held, sizeof t.held);
    t.held_length = 0;
}

void ocb_finish(const mode_common& s, ocb_part& p, unsigned char* out, std::size_t* written,
                unsigned char* tag) noexcept {
    close_aad(s, p);
    ocb_sum& t = p.text;
    block_state offset = big_words::load(t.offset);
    block_state checksum = big_words::load(t.sum);
    *written = t.held_length;
    // A message of whole blocks skips this: its offset takes no L_* and its checksum no padding.
    if (t.held_length > 0) {
        offset = offset ^ big_words::load(p.l_star);
        block_state pad = offset;
        transform_block(pad, s.enc);
        unsigned char padded[block_length] = {};
        big_words::store(padded, pad);
        for (std::size_t i = 0; i < t.held_length; ++i) {
            out[i] = static_cast<unsigned char>(t.held[i] ^ padded[i]);
        }
        // The pad must be gone before the buffer is used again, because the bytes after the 0x80
        // count as zeros in the checksum.
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, s.decrypt ? out : t.held, t.held_length);
        padded[t.held_length] = 0x80;
        checksum = checksum ^ big_words::load(padded);
        secure_wipe(padded, sizeof padded);
        secure_wipe(&pad, sizeof pad);
        secure_wipe(t.held, sizeof t.held);
        t.held_length = 0;
    }
    block_state x = checksum ^ offset ^ big_words::load(p.l_dollar);
    transform_block(x, s.enc);
    big_words::store(tag, x ^ big_words::load(p.aad.sum));
    secure_wipe(&x, sizeof x);
    secure_wipe(&offset, sizeof offset);
    secure_wipe(&checksum, sizeof checksum);
}

void ocb_keep_join(const ocb_part& piece, unsigned char* join) noexcept {
    std::memcpy(join, piece.text.sum, block_length);
}

// The checksum is the sum of the blocks: so are the pieces' sums.
void ocb_join(ocb_part& end, std::size_t done, const unsigned char* joins) noexcept {
    unsigned char* const sum = end.text.sum;
    // The old sum of end is discarded, so its own share counts only if it is among the joins.
    std::memset(sum, 0, block_length);
    for (std::size_t i = 0; i < done; ++i) {
        for (std::size_t j = 0; j < block_length; ++j) {
            sum[j] = static_cast<unsigned char>(sum[j] ^ joins[block_length * i + j]);
        }
    }
}

}  // namespace quillon
