/*
 * Runs the block, stream, byte-feedback and GCM modes over one mode_state, which carries the
 * schedules, chaining register and partial block between calls. A message goes through restart,
 * then update as often as needed, then finish; GCM also takes gcm_add_aad before its first text
 * and gcm_tag after finish. update and finish choose the byte order once and pass it down as a
 * template policy. Block modes keep unfinished input in buf, with pending as its length. In stream
 * modes pending is instead the offset within the current keystream block, and output is as long as
 * input.
 */
#include "block_modes.h"

#include <cstring>

#include "block_transform.h"
#include "constant_time.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

// Blocks per batch: enough to keep the lanes busy, small enough for the stack.
constexpr std::size_t batch = 11 * lanes;

// The two byte orders of blocks, as policies: each mode is compiled once
// for each, so that neither pays for a choice inside its loops.
struct big_words {
    static block_state load(const unsigned char* p) noexcept { return load_block(p); }
    static void store(unsigned char* p, const block_state& b) noexcept { store_block(p, b); }
    // The block whose bytes are the 128-bit big-endian counter hi:lo.
    static block_state counter(std::uint64_t hi, std::uint64_t lo) noexcept {
        // A 128-bit value of 1 gives the words 0, 0, 0, 1, since A is the most significant.
        return block_state{static_cast<std::uint32_t>(hi >> 32), static_cast<std::uint32_t>(hi),
                           static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(lo)};
    }
    // The first byte that store would write.
    static unsigned char first_byte(const block_state& b) noexcept { return static_cast<unsigned char>(b.A >> 24); }
};

struct little_words {
    static block_state load(const unsigned char* p) noexcept { return load_block_le(p); }
    static void store(unsigned char* p, const block_state& b) noexcept { store_block_le(p, b); }
    static block_state counter(std::uint64_t hi, std::uint64_t lo) noexcept {
        // The words are swapped because store_block_le writes each one low byte first: for counter
        // 1, D becomes 0x01000000, which is stored as 00 00 00 01, the same bytes as in the
        // big-endian order.
        const block_state b = big_words::counter(hi, lo);
        return block_state{byte_swap32(b.A), byte_swap32(b.B), byte_swap32(b.C), byte_swap32(b.D)};
    }
    static unsigned char first_byte(const block_state& b) noexcept { return static_cast<unsigned char>(b.A); }
};

// The result replaces the input, so a caller that still needs the input, as CTR needs its counter,
// must encrypt a copy.
template <class W>
inline void encrypt_in_place(const subkey_schedule& k, unsigned char* block) noexcept {
    block_state b = W::load(block);
    transform_block(b, k);
    W::store(block, b);
}

// Adds one to the 128-bit big-endian counter, wrapping at 2^128, with no
// branch on its value.
inline void increment(unsigned char* counter) noexcept {
    unsigned carry = 1;
    for (std::size_t i = block_length; i-- > 0;) {
        // v is at most 256, so the carry is 0 or 1: a counter ending in 00 ff ends in 01 00
        // afterwards. The loop visits all 16 bytes even once the carry is gone.
        const unsigned v = counter[i] + carry;
        counter[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
}

inline block_state operator^(const block_state& a, const block_state& b) noexcept {
    return block_state{a.A ^ b.A, a.B ^ b.B, a.C ^ b.C, a.D ^ b.D};
}

// out[i] = T(in[i]) ^ mask(i) for blocks independent of each other, where
// load fills the batch's inputs and mix produces each output block.
template <class Load, class Mix>
inline void batched(const subkey_schedule& k, std::size_t blocks, Load load, Mix mix) noexcept {
    block_state b[batch];
    // The first batch is the largest and later ones reuse its slots, so wiping this many blocks at
    // the end covers everything that was written to b.
    const std::size_t used = blocks < batch ? blocks : batch;
    // load runs once per block in ascending order, which the counter modes rely on, and a whole
    // batch is loaded before mix writes any of it. Later batches are loaded after earlier output
    // was written.
    for (std::size_t done = 0; done < blocks;) {
        const std::size_t n = blocks - done < batch ? blocks - done : batch;
        for (std::size_t i = 0; i < n; ++i) {
            b[i] = load(done + i);
        }
        transform_blocks(b, n, k);
        for (std::size_t i = 0; i < n; ++i) {
            mix(done + i, b[i]);
        }
        done += n;
    }
    secure_wipe(b, used * sizeof b[0]);
}

template <class W>
void ecb(const subkey_schedule& k, const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept {
    batched(
        k, blocks, [&](std::size_t i) { return W::load(in + block_length * i); },
        [&](std::size_t i, const block_state& b) { W::store(out + block_length * i, b); });
}

// The serial modes keep their chaining value in words from block to block:
// a round trip through bytes would put stalled loads on the critical path.
template <class W>
void cbc_encrypt(mode_state& s, const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept {
    // Each block needs the ciphertext of the one before it, so these blocks cannot be batched. The
    // last ciphertext returns to reg, where the next call picks up the chain; with no blocks, reg
    // keeps its value.
    block_state chain = W::load(s.reg);
    for (std::size_t i = 0; i < blocks; ++i) {
        chain = chain ^ W::load(in + block_length * i);
        transform_block(chain, s.enc);
        W::store(out + block_length * i, chain);
    }
    W::store(s.reg, chain);
    secure_wipe(&chain, sizeof chain);
}

// Batching works here because every chaining value is ciphertext that is already at hand. in and
// out must not overlap: mix reads the previous ciphertext block from in after the earlier
// plaintext went to out.
template <class W>
void cbc_decrypt(mode_state& s, const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept {
    batched(
        s.dec, blocks, [&](std::size_t i) { return W::load(in + block_length * i); },
        [&](std::size_t i, const block_state& b) {
            // Block 0 chains from the previous call's last ciphertext block, so reg may change
            // only after the whole run.
            W::store(out + block_length * i, b ^ W::load(i == 0 ? s.reg : in + block_length * (i - 1)));
        });
    // With no blocks there is no last ciphertext block to copy, and the offset would point before
    // in.
    if (blocks > 0) {
        std::memcpy(s.reg, in + block_length * (blocks - 1), block_length);
    }
}

template <class W>
void block_mode(mode_state& s, const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept {
    // One transform serves both directions; the order of the schedule decides which. ECB leaves
    // reg alone.
    if (s.mode == mode_of_operation::ecb) {
        ecb<W>(s.decrypt ? s.dec : s.enc, in, out, blocks);
    } else if (s.decrypt) {
        cbc_decrypt<W>(s, in, out, blocks);
    } else {
        cbc_encrypt<W>(s, in, out, blocks);
    }
}

template <class W>
void update_block_mode(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // With 5 bytes pending and 30 new ones, produce is 32: 11 bytes complete buf for the first
    // block, 16 make the second, and 3 are left pending.
    std::size_t produce = update_length(s, n);
    // A positive produce means the input is long enough to fill buf. In decryption with padding
    // buf may already hold a full block; take is then 0 and the block is released, since more
    // input shows that it was not the last.
    if (produce > 0 && s.pending > 0) {
        const std::size_t take = block_length - s.pending;
        std::memcpy(s.buf + s.pending, in, take);
        block_mode<W>(s, s.buf, out, 1);
        in += take;
        n -= take;
        out += block_length;
        produce -= block_length;
        s.pending = 0;
    }
    // What remains of produce is a multiple of 16 and comes straight from in, without passing
    // through buf.
    const std::size_t blocks = produce / block_length;
    block_mode<W>(s, in, out, blocks);
    in += block_length * blocks;
    n -= block_length * blocks;
    // The rest goes after what is already pending, because a short input may have completed no
    // block. At most 16 bytes are held afterwards, and 16 only in decryption with padding.
    std::memcpy(s.buf + s.pending, in, n);
    s.pending += n;
}

// The next keystream block of a stream mode into s.buf (CTR) or s.reg
// (CFB, OFB).
template <class W>
void next_keystream(mode_state& s) noexcept {
    // CTR encrypts a copy because reg must keep the counter for the next block. CFB and OFB
    // encrypt the register itself, which then doubles as the keystream.
    if (s.mode == mode_of_operation::ctr) {
        std::memcpy(s.buf, s.reg, block_length);
        encrypt_in_place<W>(s.enc, s.buf);
        increment(s.reg);
    } else {
        encrypt_in_place<W>(s.enc, s.reg);
    }
}

// One byte of a stream mode, at s.pending within the current block.
template <class W>
inline unsigned char stream_byte(mode_state& s, unsigned char x) noexcept {
    // A keystream block is made only when a byte needs it, so input that ends on a block boundary
    // leaves no unused block behind.
    if (s.pending == 0) {
        next_keystream<W>(s);
    }
    const std::size_t p = s.pending;
    unsigned char y;
    if (s.mode == mode_of_operation::ctr) {
        y = static_cast<unsigned char>(x ^ s.buf[p]);
    } else if (s.mode == mode_of_operation::ofb) {
        y = static_cast<unsigned char>(x ^ s.reg[p]);
    } else {
        y = static_cast<unsigned char>(x ^ s.reg[p]);
        // Byte p has done its work as keystream, so it can be overwritten. After 16 bytes reg
        // holds the whole ciphertext block that the next encryption takes.
        s.reg[p] = s.decrypt ? x : y;  // the register takes the ciphertext
    }
    // Offset 15 wraps to 0, which makes the next byte ask for a new keystream block.
    s.pending = (p + 1) % block_length;
    return y;
}

// Whole blocks of a stream mode from a block boundary, interleaved where
// the keystream blocks do not depend on each other.
template <class W>
void stream_blocks(mode_state& s, const unsigned char* in, unsigned char* out, std::size_t blocks) noexcept {
    // The input block is read before the output is stored at the same index.
    const auto keystream_onto = [&](std::size_t i, const block_state& key) {
        W::store(out + block_length * i, key ^ W::load(in + block_length * i));
    };
    if (s.mode == mode_of_operation::ctr) {
        // The counter in two words for the whole call: a byte-wise increment
        // cost a fifth of CTR's time.
        std::uint64_t hi = load_be64(s.reg);
        std::uint64_t lo = load_be64(s.reg + 8);
        batched(
            s.enc, blocks,
            [&](std::size_t) {
                const block_state b = W::counter(hi, lo);
                // When lo goes from all ones to 0, the comparison yields 1 and carries into hi.
                // The captured pair advances once per call, whatever the index.
                ++lo;
                hi += static_cast<std::uint64_t>(lo == 0);  // no branch on the counter
                return b;
            },
            keystream_onto);
        // The counter of the next unused block goes back in the byte form that next_keystream
        // reads.
        store_be64(s.reg, hi);
        store_be64(s.reg + 8, lo);
    } else if (s.mode == mode_of_operation::cfb && s.decrypt) {
        // Keystream block i is the encryption of ciphertext block i - 1, all of it known in
        // decryption, so the blocks can be batched. The encryption schedule serves both
        // directions. in and out must not overlap, as ciphertext is read again after output was
        // written.
        batched(
            s.enc, blocks,
            [&](std::size_t i) { return W::load(i == 0 ? s.reg : in + block_length * (i - 1)); },
            keystream_onto);
        if (blocks > 0) {
            std::memcpy(s.reg, in + block_length * (blocks - 1), block_length);
        }
    } else {
        // CFB encryption feeds back the ciphertext, OFB the keystream.
        const bool cfb = s.mode == mode_of_operation::cfb;
        // The next input to the cipher depends on the result of this one, so the blocks run one at
        // a time. For OFB reg simply stays the keystream block.
        block_state reg = W::load(s.reg);
        for (std::size_t i = 0; i < blocks; ++i) {
            transform_block(reg, s.enc);
            const block_state c = reg ^ W::load(in + block_length * i);
            W::store(out + block_length * i, c);
            if (cfb) {
                reg = c;
            }
        }
        W::store(s.reg, reg);
        secure_wipe(&reg, sizeof reg);
    }
}

template <class W>
void update_stream_mode(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // This uses up the current keystream block, so that stream_blocks starts at a boundary. With
    // pending at 10 and 40 bytes of input, 6 go here, 32 as two blocks, and the last 2 leave
    // pending at 2.
    while (n > 0 && s.pending != 0) {
        *out++ = stream_byte<W>(s, *in++);
        --n;
    }
    const std::size_t blocks = n / block_length;
    stream_blocks<W>(s, in, out, blocks);
    in += block_length * blocks;
    out += block_length * blocks;
    n -= block_length * blocks;
    // The first of these bytes makes a new keystream block, whose unused part serves the next
    // call.
    while (n-- > 0) {
        *out++ = stream_byte<W>(s, *in++);
    }
}

// CFB-8 and OFB-8: for each byte, the register is encrypted, the first byte
// of the result masks the data byte, and the register shifts left by one
// byte to take the ciphertext byte (CFB) or the keystream byte (OFB).
template <class W>
void update_byte_feedback(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // Each data byte costs a full block encryption. The whole state between calls is in reg, so
    // pending plays no part.
    const bool cfb = s.mode == mode_of_operation::cfb8;
    block_state b{};
    for (std::size_t i = 0; i < n; ++i) {
        b = W::load(s.reg);
        transform_block(b, s.enc);
        const unsigned char k = W::first_byte(b);
        const unsigned char x = in[i];
        const auto y = static_cast<unsigned char>(x ^ k);
        // Source and destination overlap by 14 bytes, which memmove allows and memcpy does not.
        std::memmove(s.reg, s.reg + 1, block_length - 1);
        // In CFB the ciphertext byte is the input when decrypting and the output when encrypting,
        // so both sides shift in the same value.
        s.reg[block_length - 1] = cfb ? (s.decrypt ? x : y) : k;
        out[i] = y;
    }
    secure_wipe(&b, sizeof b);
}

// GCM (SP 800-38D) over the big-endian block order: the counter's last
// word counts blocks modulo 2^32, and GHASH covers the additional data and
// the ciphertext, each padded to whole blocks.

inline void inc32(unsigned char* counter) noexcept {
    // Only the last four bytes change: ff ff ff ff becomes zero with no carry into the byte before
    // them.
    store_be32(counter + 12, load_be32(counter + 12) + 1U);
}

// n more bytes into GHASH, through hash_pending.
void gcm_absorb(mode_state& s, const unsigned char* data, std::size_t n) noexcept {
    // With 10 bytes pending and 30 new ones, 6 complete the pending block, 16 are hashed directly
    // and 8 wait for the next call.
    if (s.hash_pending_length > 0) {
        const std::size_t take = n < block_length - s.hash_pending_length ? n : block_length - s.hash_pending_length;
        std::memcpy(s.hash_pending + s.hash_pending_length, data, take);
        s.hash_pending_length += take;
        data += take;
        n -= take;
        // The input is used up here; going on would reset the pending length to 0 and lose the
        // bytes just stored.
        if (s.hash_pending_length < block_length) {
            return;
        }
        ghash_blocks(s.hash, s.hash_key, s.hash_pending, 1);
        s.hash_pending_length = 0;
    }
    const std::size_t blocks = n / block_length;
    ghash_blocks(s.hash, s.hash_key, data, blocks);
    std::memcpy(s.hash_pending, data + block_length * blocks, n - block_length * blocks);
    s.hash_pending_length = n - block_length * blocks;
}

// The bytes pending, zero-padded to a block, into GHASH.
void gcm_pad(mode_state& s) noexcept {
    // Data that ends on a block boundary, or is empty, adds no padding block.
    if (s.hash_pending_length > 0) {
        std::memset(s.hash_pending + s.hash_pending_length, 0, block_length - s.hash_pending_length);
        ghash_blocks(s.hash, s.hash_key, s.hash_pending, 1);
        s.hash_pending_length = 0;
    }
}

// Runs at the first text or at finish, whichever comes first, so that the text starts on a new
// hash block. in_text makes later calls do nothing.
void gcm_close_aad(mode_state& s) noexcept {
    if (!s.in_text) {
        gcm_pad(s);
        s.in_text = true;
    }
}

// H, J0 and E(K, J0) from the key and the nonce, and the first counter.
void gcm_start(mode_state& s) noexcept {
    // The hash key is the encryption of the all-zero block.
    unsigned char block[block_length] = {};
    encrypt_in_place<big_words>(s.enc, block);
    ghash_key_from(s.hash_key, gf128{load_be64(block), load_be64(block + 8)});
    s.hash = gf128{0, 0};
    s.hash_pending_length = 0;
    unsigned char j0[block_length] = {};
    // A 12-byte nonce becomes the starting counter directly, followed by 00 00 00 01. Any other
    // length is hashed into one, using the message's own hash fields as scratch.
    if (s.nonce_length == 12) {
        std::memcpy(j0, s.nonce, 12);
        j0[15] = 1;
    } else {
        s.in_text = false;
        gcm_absorb(s, s.nonce, s.nonce_length);
        gcm_pad(s);
        // The closing block is 64 zero bits and the nonce length in bits, so a 16-byte nonce ends
        // with the value 128.
        store_be64(block, 0);
        store_be64(block + 8, static_cast<std::uint64_t>(s.nonce_length) * 8U);
        ghash_blocks(s.hash, s.hash_key, block, 1);
        store_be64(j0, s.hash.hi);
        store_be64(j0 + 8, s.hash.lo);
        // Hashing of the message has to start from zero, not from the nonce's hash.
        s.hash = gf128{0, 0};
    }
    // The starting counter is used up by the tag mask, so the text begins with the one after it.
    std::memcpy(s.tag_mask, j0, block_length);
    encrypt_in_place<big_words>(s.enc, s.tag_mask);
    inc32(j0);
    std::memcpy(s.reg, j0, block_length);
    s.aad_length = 0;
    s.text_length = 0;
    s.in_text = false;
    secure_wipe(block, sizeof block);
    secure_wipe(j0, sizeof j0);
}

void gcm_update_piece(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

// In pieces that stay in the first-level cache between the keystream and
// the hash: a second pass over a long output read it from memory again.
constexpr std::size_t gcm_piece = 4096;

void gcm_update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    for (std::size_t done = 0; done < n;) {
        // A full piece is 256 whole blocks, so cutting the input leaves the keystream offset
        // unchanged from one piece to the next.
        const std::size_t piece = n - done < gcm_piece ? n - done : gcm_piece;
        gcm_update_piece(s, in + done, piece, out + done);
        done += piece;
    }
}

void gcm_update_piece(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    gcm_close_aad(s);
    s.text_length += n;
    // GHASH covers ciphertext, which is in when decrypting and out when encrypting. The start is
    // saved here because both pointers move on below.
    const unsigned char* hashed = s.decrypt ? in : out;
    const std::size_t total = n;
    // Uses what is left in buf of the keystream block that an earlier call began.
    while (n > 0 && s.pending != 0) {
        *out++ = static_cast<unsigned char>(*in++ ^ s.buf[s.pending]);
        s.pending = (s.pending + 1) % block_length;
        --n;
    }
    const std::size_t blocks = n / block_length;
    if (blocks > 0) {
        block_state counter = big_words::load(s.reg);
        batched(
            s.enc, blocks,
            [&](std::size_t) {
                const block_state b = counter;
                // Only the last word counts, and as an unsigned value it wraps at 2^32 without a
                // carry into C, just as inc32 does.
                ++counter.D;
                return b;
            },
            [&](std::size_t i, const block_state& key) {
                big_words::store(out + block_length * i, key ^ big_words::load(in + block_length * i));
            });
        big_words::store(s.reg, counter);
        secure_wipe(&counter, sizeof counter);
        in += block_length * blocks;
        out += block_length * blocks;
        n -= block_length * blocks;
    }
    // pending is 0 here, so a new keystream block goes into buf and its counter is spent at once.
    // If 4 bytes are left, pending becomes 4 and the next call continues at buf[4].
    if (n > 0) {
        std::memcpy(s.buf, s.reg, block_length);
        encrypt_in_place<big_words>(s.enc, s.buf);
        inc32(s.reg);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<unsigned char>(in[i] ^ s.buf[i]);
        }
        s.pending = n;
    }
    // The hash comes last because encryption must have written its output first. Decryption reads
    // in again here, after out was filled, so the two must not overlap.
    gcm_absorb(s, hashed, total);
}

template <class W>
void update_in(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // GCM does not come this way: update sends it to gcm_update first.
    if (is_block_mode(s.mode)) {
        update_block_mode<W>(s, in, n, out);
    } else if (is_byte_feedback(s.mode)) {
        update_byte_feedback<W>(s, in, n, out);
    } else {
        update_stream_mode<W>(s, in, n, out);
    }
}

template <class W>
final_status finish_in(mode_state& s, unsigned char* out, std::size_t* written) noexcept {
    *written = 0;
    if (s.mode == mode_of_operation::gcm) {
        // If no text came, this pads the additional data and the next call finds nothing pending;
        // otherwise the next call pads the text.
        gcm_close_aad(s);
        gcm_pad(s);
        unsigned char lengths[block_length];
        // Lengths are hashed in bits: 20 bytes of additional data and 32 of text give 160 and 256.
        // A second finish would hash them again, so it runs once per message. Nothing goes to out;
        // gcm_tag delivers the tag.
        store_be64(lengths, s.aad_length * 8U);
        store_be64(lengths + 8, s.text_length * 8U);
        ghash_blocks(s.hash, s.hash_key, lengths, 1);
        return final_status::ok;
    }
    // Stream modes have already put out every byte they were given.
    if (!is_block_mode(s.mode)) {
        return final_status::ok;
    }
    if (!s.padding) {
        return s.pending == 0 ? final_status::ok : final_status::partial_block;
    }
    if (!s.decrypt) {
        // pending is 0 to 15 here, so pad is 1 to 16: 13 bytes get three bytes of value 3, and a
        // message of whole blocks gets a full extra block. out needs room for 16 bytes.
        const auto pad = static_cast<unsigned char>(block_length - s.pending);
        std::memset(s.buf + s.pending, pad, pad);
        block_mode<W>(s, s.buf, out, 1);
        s.pending = 0;
        *written = block_length;
        return final_status::ok;
    }
    // update keeps back one whole block for this step, so any other count means that the
    // ciphertext was empty or not a multiple of 16 bytes.
    if (s.pending != block_length) {
        return final_status::partial_block;
    }
    // The block is decrypted into a local buffer, so that bad padding leaves out untouched.
    unsigned char last[block_length];
    block_mode<W>(s, s.buf, last, 1);
    s.pending = 0;
    std::size_t data_length = 0;
    const std::uint32_t good = pkcs7_check(last, &data_length);
    // The verdict and, for good padding, the message length are what the
    // caller learns anyway: the only facts about the padding let out.
    if (declassify(good) == 0) {
        secure_wipe(last, sizeof last);
        return final_status::bad_padding;
    }
    // The length is 0 to 15, because valid padding takes at least one byte; a block that is all
    // padding writes nothing.
    const std::size_t length = declassify(static_cast<std::uint32_t>(data_length));
    std::memcpy(out, last, length);
    secure_wipe(last, sizeof last);
    *written = length;
    return final_status::ok;
}

}  // namespace

// The defaults are ECB in big-endian order, encrypting, with padding and a 12-byte nonce length.
// The schedules and the iv are still to be filled in before restart.
mode_state::mode_state() noexcept
    : enc(),
      dec(),
      iv(),
      reg(),
      buf(),
      pending(0),
      mode(mode_of_operation::ecb),
      order(word_order::big),
      decrypt(false),
      padding(true),
      nonce(),
      nonce_length(12),
      hash_key{},
      tag_mask(),
      hash{0, 0},
      hash_pending(),
      hash_pending_length(0),
      aad_length(0),
      text_length(0),
      in_text(false) {}

namespace {

// Covers the fields from which a GCM tag could be computed, along with the nonce and any bytes
// waiting to be hashed.
void wipe_gcm(mode_state& s) noexcept {
    secure_wipe(s.nonce, sizeof s.nonce);
    secure_wipe(&s.hash_key, sizeof s.hash_key);
    secure_wipe(s.tag_mask, sizeof s.tag_mask);
    secure_wipe(&s.hash, sizeof s.hash);
    secure_wipe(s.hash_pending, sizeof s.hash_pending);
}

}  // namespace

// enc and dec are not listed because their own destructors wipe them after this body.
mode_state::~mode_state() {
    secure_wipe(iv, sizeof iv);
    secure_wipe(reg, sizeof reg);
    secure_wipe(buf, sizeof buf);
    wipe_gcm(*this);
}

// Copies a message in progress, with its pending bytes and running hash, so that both states can
// go on separately from the same point. A field added to mode_state needs a line here as well.
void copy_state(mode_state& to, const mode_state& from) noexcept {
    std::memcpy(to.enc.Km, from.enc.Km, sizeof to.enc.Km);
    std::memcpy(to.enc.Kr, from.enc.Kr, sizeof to.enc.Kr);
    std::memcpy(to.dec.Km, from.dec.Km, sizeof to.dec.Km);
    std::memcpy(to.dec.Kr, from.dec.Kr, sizeof to.dec.Kr);
    std::memcpy(to.iv, from.iv, sizeof to.iv);
    std::memcpy(to.reg, from.reg, sizeof to.reg);
    std::memcpy(to.buf, from.buf, sizeof to.buf);
    to.pending = from.pending;
    to.mode = from.mode;
    to.order = from.order;
    to.decrypt = from.decrypt;
    to.padding = from.padding;
    std::memcpy(to.nonce, from.nonce, sizeof to.nonce);
    to.nonce_length = from.nonce_length;
    to.hash_key = from.hash_key;
    std::memcpy(to.tag_mask, from.tag_mask, sizeof to.tag_mask);
    to.hash = from.hash;
    std::memcpy(to.hash_pending, from.hash_pending, sizeof to.hash_pending);
    to.hash_pending_length = from.hash_pending_length;
    to.aad_length = from.aad_length;
    to.text_length = from.text_length;
    to.in_text = from.in_text;
}

// Begins a new message with the same key and iv: the modes advance reg and never iv. The mode must
// be set first and, for GCM, the encryption schedule built, since gcm_start encrypts with it and
// replaces reg with its counter.
void restart(mode_state& s) noexcept {
    std::memcpy(s.reg, s.iv, block_length);
    secure_wipe(s.buf, sizeof s.buf);
    s.pending = 0;
    if (s.mode == mode_of_operation::gcm) {
        gcm_start(s);
    }
}

bool gcm_add_aad(mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
    // Once text has begun the additional data is already padded and closed, so more of it is
    // refused and the state stays unchanged. Before that, it may come in several calls.
    if (s.in_text) {
        return false;
    }
    s.aad_length += n;
    gcm_absorb(s, aad, n);
    return true;
}

// Writes 16 bytes: the hash masked with the encrypted starting counter. Call it after finish,
// which adds the lengths to the hash. The state is not changed, so a repeated call gives the same
// tag.
void gcm_tag(mode_state& s, unsigned char* tag) noexcept {
    store_be64(tag, s.hash.hi);
    store_be64(tag + 8, s.hash.lo);
    for (std::size_t i = 0; i < block_length; ++i) {
        tag[i] ^= s.tag_mask[i];
    }
}

// Gathers the differences of all n bytes before deciding, so the time does not tell where the
// first one lies. Returns all ones for equal input, which includes n of zero, and zero otherwise.
std::uint32_t ct_equal(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept {
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    }
    return ct_is_zero(diff);
}

// Tells how many bytes the next update will write, and update_block_mode works from the same
// figure. Call it before that update, as the answer depends on pending.
std::size_t update_length(const mode_state& s, std::size_t n) noexcept {
    if (!is_block_mode(s.mode)) {
        return n;
    }
    const std::size_t total = s.pending + n;
    // With 32 bytes in total, decryption with padding releases 16 and keeps 16; with 35 it
    // releases 32 and keeps 3.
    if (s.decrypt && s.padding) {
        // The last whole block waits for final, which strips its padding.
        const std::size_t kept = total % block_length == 0 ? (total == 0 ? 0 : block_length) : total % block_length;
        return total - kept;
    }
    return total - total % block_length;
}

// The key is read in the same byte order as the blocks, so s.order must be set before the key is
// loaded.
key_state load_key(const mode_state& s, const unsigned char* key) noexcept {
    return s.order == word_order::little ? load_key_le(key) : load_key(key);
}

void update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // GCM is tested first because it uses big-endian blocks whatever s.order says.
    if (s.mode == mode_of_operation::gcm) {
        gcm_update(s, in, n, out);
    } else if (s.order == word_order::little) {
        update_in<little_words>(s, in, n, out);
    } else {
        update_in<big_words>(s, in, n, out);
    }
}

final_status finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept {
    return s.order == word_order::little ? finish_in<little_words>(s, out, written)
                                         : finish_in<big_words>(s, out, written);
}

std::uint32_t pkcs7_check(const unsigned char* block, std::size_t* data_length) noexcept {
    const std::uint32_t n = block[block_length - 1];
    // A last byte of 0 or above 16 fails here, yet the loop still runs over all 16 bytes.
    std::uint32_t good = ~ct_is_zero(n) & ct_less_or_equal(n, block_length);
    for (std::uint32_t i = 0; i < block_length; ++i) {
        // Byte i belongs to the padding if it is among the last n.
        const std::uint32_t in_padding = ct_less(block_length - 1 - i, n);
        // For a last byte of 3, only bytes 13 to 15 have a distance from the end below 3 and must
        // equal 3; for the others ~in_padding is all ones, so their values do not matter.
        good &= ~in_padding | ct_is_zero(block[i] ^ n);
    }
    *data_length = block_length - (n & good);
    // For a bad block n & good is 0, so *data_length comes out as 16 without a branch.
    return good;
}

}  // namespace quillon
