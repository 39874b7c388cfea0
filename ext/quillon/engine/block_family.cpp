/*
 * Processes a message that arrives in pieces under ECB, CBC or CBC with stealing, in either
 * direction, and carries what is unfinished from call to call in block_part. block_restart has to
 * come before a message, since it loads the IV into p.reg and empties the buffer. block_update
 * then asks block_update_length how much may go out, completes the block held in p.buf, runs the
 * whole blocks straight from the input and buffers the remainder. block_finish pads, unpads or
 * steals from what is still buffered. block_skip moves the same state forward without transforming
 * anything.
 */
#include "block_family.h"

#include <cstring>

#include "constant_time.h"
#include "mode_table.h"
#include "paddings.h"

namespace quillon {

namespace {

// No block depends on another here, so the two lambdas give batched access to any block by its
// index; W fixes the byte order in which words are read and written.
template <class W>
void ecb(const subkey_schedule& k, const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept {
    batched(
        k, blocks, [&](std::size_t i) { return W::load(in + block_length * i); },
        [&](std::size_t i, const block_state& b) { W::store(out + block_length * i, b); });
}

// The serial modes keep their chaining value in words from block to block:
// a round trip through bytes would put stalled loads on the critical path.
template <class W>
void cbc_encrypt(const mode_common& s, block_part& p, const unsigned char* in, unsigned char* out,
                 std::size_t blocks) noexcept {
    block_state chain = W::load(p.reg);
    for (std::size_t i = 0; i < blocks; ++i) {
        chain = chain ^ W::load(in + block_length * i);
        transform_block(chain, s.enc);
        W::store(out + block_length * i, chain);
    }
    // The next call, or the second step of steal, chains from here. With no blocks the same value
    // goes back.
    W::store(p.reg, chain);
    secure_wipe(&chain, sizeof chain);
}

// Each plaintext block needs the ciphertext block before it, which is read from in again at the
// time of storing. So in must still hold block i - 1 when block i is written to out.
template <class W>
void cbc_decrypt(block_part& p, const unsigned char* in, unsigned char* out,
                 std::size_t blocks) noexcept {
    batched(
        p.dec, blocks, [&](std::size_t i) { return W::load(in + block_length * i); },
        [&](std::size_t i, const block_state& b) {
            W::store(out + block_length * i, b ^ W::load(i == 0 ? p.reg : in + block_length * (i - 1)));
        });
    // Only after the batch, because block 0 is still XORed with the old p.reg. With no blocks the
    // chaining value has to stay as it is.
    if (blocks > 0) {
        std::memcpy(p.reg, in + block_length * (blocks - 1), block_length);
    }
}

// Whatever is not ECB runs as CBC, so the stealing variant comes through here for all but its
// final 17 to 32 bytes.
template <class W>
void blocks_of(const mode_common& s, block_part& p, const unsigned char* in, unsigned char* out,
               std::size_t blocks) noexcept {
    if (variant_of(s) == mode_variant::ecb) {
        ecb<W>(s.decrypt ? p.dec : s.enc, in, out, blocks);
    } else if (s.decrypt) {
        cbc_decrypt<W>(p, in, out, blocks);
    } else {
        cbc_encrypt<W>(s, p, in, out, blocks);
    }
}

// CS3's last 17 to 32 bytes: CBC on the last whole block and the partial
// one zero-padded, the two results swapped and the second cut to the
// partial length (at 32 bytes, a whole block, swapped all the same).
template <class W>
void steal(const mode_common& s, block_part& p, unsigned char* out) noexcept {
    // With 20 bytes pending r is 4: encryption writes the 16 bytes of C(n), then the first 4 of
    // C(n-1). With 32, r is 16 and no zeros are added.
    const std::size_t r = p.pending - block_length;  // 1 to 16
    unsigned char* const last = p.buf + block_length;
    unsigned char a[block_length];
    if (!s.decrypt) {
        // This leaves C(n-1) in p.reg, from which the second call chains, so the order of the two
        // matters.
        cbc_encrypt<W>(s, p, p.buf, a, 1);  // C(n-1), whole
        std::memset(last + r, 0, block_length - r);
        cbc_encrypt<W>(s, p, last, out, 1);  // C(n), from the padded P(n)
        std::memcpy(out + block_length, a, r);
    } else {
        // D(C(n)) is P(n), padded, xor C(n-1): its tail beyond r is C(n-1)'s.
        block_state d = W::load(p.buf);
        // Transformed directly, not through cbc_decrypt, so that p.reg still holds the block
        // before C(n-1) when whole is decrypted below.
        transform_block(d, p.dec);
        W::store(a, d);
        unsigned char whole[block_length];  // C(n-1) made whole again
        std::memcpy(whole, last, r);
        std::memcpy(whole + r, a + r, block_length - r);
        for (std::size_t i = 0; i < r; ++i) {
            out[block_length + i] = static_cast<unsigned char>(a[i] ^ whole[i]);
        }
        cbc_decrypt<W>(p, whole, out, 1);
        secure_wipe(&d, sizeof d);
        secure_wipe(whole, sizeof whole);
    }
    secure_wipe(a, sizeof a);
}

// What TBC's padding and mcrypt's empty message need of the input.
void note_input(const mode_common& s, block_part& p, const unsigned char* in, std::size_t n) noexcept {
    if (!s.decrypt && n > 0) {
        p.last_plain = in[n - 1];
        p.any_input = true;
    }
}

// Until final, any whole block could be the one that carries the padding, so the newest is kept
// back.
bool holds_last_block(const mode_common& s) noexcept {
    return s.decrypt && s.padding != padding_scheme::none;
}

template <class W>
void update_in(mode_common& s, block_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    note_input(s, p, in, n);
    if (variant_of(s) == mode_variant::cts) {
        update_holding_two(p.buf, p.pending, in, n, out, [&](const unsigned char* from, unsigned char* to,
                                                              std::size_t count) { blocks_of<W>(s, p, from, to, count); });
        return;
    }
    std::size_t produce = block_update_length(s, p, n);
    // produce > 0 guarantees that n covers take. When a whole block was held back, pending is 16
    // and take is 0: the held block goes out and the new input follows it.
    if (produce > 0 && p.pending > 0) {
        const std::size_t take = block_length - p.pending;
        std::memcpy(p.buf + p.pending, in, take);
        blocks_of<W>(s, p, p.buf, out, 1);
        in += take;
        n -= take;
        out += block_length;
        produce -= block_length;
        p.pending = 0;
    }
    const std::size_t blocks = produce / block_length;
    blocks_of<W>(s, p, in, out, blocks);
    in += block_length * blocks;
    n -= block_length * blocks;
    // If nothing was produced, earlier bytes are still there and these join them: 5 pending and 3
    // new make 8.
    std::memcpy(p.buf + p.pending, in, n);
    p.pending += n;
}

// Handles stealing first, then no padding, then padding on encryption, then its removal on
// decryption.
template <class W>
refusal finish_in(mode_common& s, block_part& p, unsigned char* out, std::size_t* written) noexcept {
    *written = 0;
    if (variant_of(s) == mode_variant::cts) {
        if (p.pending < block_length) {
            return refusal::short_message;
        }
        if (p.pending == block_length) {
            // One block: CS3 is then CBC.
            blocks_of<W>(s, p, p.buf, out, 1);
        } else {
            steal<W>(s, p, out);
        }
        *written = p.pending;
        p.pending = 0;
        return refusal::none;
    }
    if (s.padding == padding_scheme::none) {
        return p.pending == 0 ? refusal::none : refusal::partial_block;
    }
    if (!s.decrypt) {
        // PHP's mcrypt_encrypt turns an empty message into one zero block.
        const bool mcrypt_empty = s.padding == padding_scheme::zero && s.order == word_order::little && !p.any_input;
        const refusal said = mcrypt_empty ? write_padding(padding_scheme::zero_full, p.buf, 0, block_length, 0)
                                          : write_padding(s.padding, p.buf, p.pending, block_length, p.last_plain);
        if (said != refusal::none) {
            return said;
        }
        // Where the padding adds no bytes there is no block to write, and written is 0. The mcrypt
        // case always writes its block, whatever length pad_length would give.
        const bool whole = mcrypt_empty || pad_length(s.padding, p.pending, block_length) > 0;
        if (whole) {
            blocks_of<W>(s, p, p.buf, out, 1);
        }
        p.pending = 0;
        *written = whole ? block_length : 0;
        return refusal::none;
    }
    // Zero padding leaves an empty message empty.
    if (p.pending == 0 && s.padding == padding_scheme::zero) {
        return refusal::none;
    }
    if (p.pending != block_length) {
        return refusal::partial_block;
    }
    // Decrypted into a local, as the plaintext still contains its padding; release_unpadded is
    // handed out and written along with it.
    unsigned char last[block_length];
    blocks_of<W>(s, p, p.buf, last, 1);
    p.pending = 0;
    return release_unpadded(s.padding, last, block_length, out, written);
}

}  // namespace

void block_restart(const mode_common& s, block_part& p) noexcept {
    std::memcpy(p.reg, s.iv, block_length);
    secure_wipe(p.buf, sizeof p.buf);
    p.pending = 0;
    // last_plain and any_input describe one message only; a leftover any_input would hide that the
    // next one is empty.
    secure_wipe(&p.last_plain, sizeof p.last_plain);
    p.any_input = false;
}

std::size_t block_update_length(const mode_common& s, const block_part& p, std::size_t n) noexcept {
    if (variant_of(s) == mode_variant::cts) {
        return holding_two_length(p.pending, n);
    }
    const std::size_t total = p.pending + n;
    // When holding, 32 bytes in total give 16, as the second block may be the last. 35 give 32,
    // since the 3 extra bytes show that more is to come.
    if (holds_last_block(s)) {
        // The last whole block waits for final, which strips its padding.
        const std::size_t kept = total % block_length == 0 ? (total == 0 ? 0 : block_length) : total % block_length;
        return total - kept;
    }
    return total - total % block_length;
}

void block_update(mode_common& s, block_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (s.order == word_order::little) {
        update_in<little_words>(s, p, in, n, out);
    } else {
        update_in<big_words>(s, p, in, n, out);
    }
}

// The new chaining value is copied from in, so for CBC in must be ciphertext. Holding 48 bytes,
// p.reg gets bytes 16 to 31 and p.buf bytes 32 to 47.
void block_skip(const mode_common& s, block_part& p, const unsigned char* in, std::size_t n) noexcept {
    const unsigned char* const end = in + n;
    // Decryption with padding holds the last block, and chains from the one
    // before it.
    const bool holding = holds_last_block(s);
    note_input(s, p, in, n);
    if (variant_of(s) == mode_variant::cbc) {
        std::memcpy(p.reg, end - (holding ? 2 : 1) * block_length, block_length);
    }
    // Bytes pending before the call belong to a block that is now counted as done.
    secure_wipe(p.buf, sizeof p.buf);
    if (holding) {
        std::memcpy(p.buf, end - block_length, block_length);
    }
    p.pending = holding ? block_length : 0;
}

// out needs room for up to 32 bytes with stealing, and for one block otherwise.
refusal block_finish(mode_common& s, block_part& p, unsigned char* out, std::size_t* written) noexcept {
    return s.order == word_order::little ? finish_in<little_words>(s, p, out, written)
                                         : finish_in<big_words>(s, p, out, written);
}

}  // namespace quillon
