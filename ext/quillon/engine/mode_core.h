// The floor under every family of modes: the names of the modes and
// families, what every message shares (the key's encryption schedule, the
// direction, the word order, the IV as given), and the helpers over blocks
// in either word order, batched over the lanes. No family's own state.
#ifndef QUILLON_MODE_CORE_H
#define QUILLON_MODE_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block_transform.h"
#include "byte_order.h"
#include "key_schedule.h"
#include "secure_wipe.h"

namespace quillon {

// In the order of the table of modes (mode_table.cpp), which names them.
enum class mode_of_operation : int {
    ecb, cbc, cfb, ofb, ctr, cfb8, ofb8, gcm, xts, cbc_cts, wrap, wrap_pad, eax, ccm, ocb,
    cfb16, cfb24, cfb32, cfb40, cfb48, cfb56, cfb64, cfb72, cfb80, cfb88, cfb96, cfb104, cfb112, cfb120,
    ofb16, ofb24, ofb32, ofb40, ofb48, ofb56, ofb64, ofb72, ofb80, ofb88, ofb96, ofb104, ofb112, ofb120,
    siv
};
// How many there are: siv is the last.
constexpr std::size_t modes_defined = static_cast<std::size_t>(mode_of_operation::siv) + 1;

// Modes that share a state and its code: one engine file each, and a row
// of the table of families (family_table.cpp).
enum class mode_family : int { block, stream, byte_feedback, gcm, xts, key_wrap, eax, ccm, ocb, siv };
// How many there are: siv is the last.
constexpr std::size_t families_defined = static_cast<std::size_t>(mode_family::siv) + 1;

// How the modes of one family differ, a column of the table of modes: the
// family's code asks it, never the mode itself. only: the family has one.
enum class mode_variant : int { only, ecb, cbc, cts, cfb, ofb, ctr, kw, kwp };

// A message's padding: none, PKCS#7, and the others that peers write
// (paddings.h). The block modes take every one, the stream modes PKCS#7 to
// their segment (as Bouncy Castle's JCE), the others none.
enum class padding_scheme : int { none, pkcs7, zero, zero_full, iso7816_4, x923, iso10126, tbc, esp };
enum class padding_kind : int { none, blocks, segments };

// How the words of keys and blocks are read and written: RFC 2612's order
// (most significant byte first), or libmcrypt's (least significant first).
enum class word_order : int { big, little };

// Every no that the engine says, by its checks before any work and at the
// end of a message: the binding maps each to its exception and message, in
// one table. none: go on.
enum class refusal : int {
    none,
    not_authenticated,  // a call of the authenticated modes in another
    // keys
    key_length_fixed,    // not the length that key_len= set
    key_length_invalid,
    key_halves_equal,    // XTS: Key1 == Key2
    subkeys_two_keys,    // a subkey string for a mode of two keys
    subkeys_length,
    // update
    message_taken,       // key wrap, SIV: one update takes the whole message
    wrap_length,         // key wrap: an input of a length it does not take
    gcm_too_long,        // past 2^36 - 32 bytes under one nonce
    xts_too_long,        // a data unit past 2^20 blocks
    ccm_no_length,       // before ccm_data_len=
    ccm_complete,        // after the update that completed ccm_data_len
    ccm_past_length,     // past ccm_data_len
    tag_needed,          // decryption that checks the tag in this update, before auth_tag=
    // additional data
    aad_ccm_no_length,   // CCM before ccm_data_len=
    aad_ccm_once,        // CCM's second
    aad_siv_components,  // SIV past 126 components with the nonce
    aad_after_update,
    // the tag, its length, the message length
    tag_length_after_key,  // CCM, OCB: auth_tag_len= after key=
    tag_length_invalid,    // auth_tag_len= of a length the mode has not
    tag_length_not_set,    // a tag of another length than auth_tag_len= set
    tag_length_out_of_range,
    siv_tag_late,          // SIV: auth_tag= after update
    length_not_ccm,
    length_after_start,    // ccm_data_len= after auth_data= or update
    length_too_long,       // past what the nonce leaves to count it
    // XTS's sectors
    sectors_not_xts,
    sector_size_invalid,
    sectors_not_whole,
    // the end of a message
    final_ccm_no_length,
    final_ccm_short,       // the updates fell short of ccm_data_len
    tag_needed_final,      // final in decryption before auth_tag=
    partial_block,         // ECB, CBC: not whole blocks
    bad_padding,
    no_random,             // ISO 10126's fill: the system's random source failed
    padding_not_taken,     // padding= of a scheme the mode does not take
    // CTR's counter
    counter_bits_not_ctr,  // Cipher.new's counter_bits: in another mode
    counter_bits_invalid,  // not 32 to 128 in steps of 8
    ctr_too_long,          // a keystream block would repeat
    seek_not_ctr,          // seek in another mode
    short_message,         // CTS, XTS: under 16 bytes
    bad_tag,               // an authenticated message that did not check
    bad_unwrap,            // key wrap's integrity check
};

// What every message has, whatever its family. The schedule is key
// material: its destructor wipes it. The decryption order is held by the
// families that run the cipher backwards (ECB, CBC, CTS, XTS, OCB, key
// wrap): the others neither build nor hold it.
struct mode_common {
    subkey_schedule enc;  // encryption order
    unsigned char iv[block_length];  // the IV as given, for restarts
    mode_of_operation mode;
    word_order order;
    bool decrypt;
    padding_scheme padding;
    // A stream mode with PKCS#7 to its segment: in decryption the last
    // segment's ciphertext, held back for final; the message's bytes
    // modulo the segment.
    unsigned char held[block_length];
    std::size_t held_length;
    std::size_t segment_fill;

    mode_common() noexcept;
    mode_common(const mode_common&) = delete;
    mode_common& operator=(const mode_common&) = delete;
    ~mode_common();
};

// The longest nonce taken by the modes that take one of any length.
constexpr std::size_t aead_nonce_max = 128;

// What every authenticated mode's state begins with: the nonce as given
// and the tag's length, which CCM's and OCB's computation takes in.
struct aead_params {
    unsigned char nonce[aead_nonce_max];
    std::size_t nonce_length;
    std::size_t tag_length;
    // auth_tag_len= set tag_length: a decryption then takes a tag of that
    // length only (CCM's and OCB's is always so).
    bool tag_length_set;
    // Additional data has entered the message now running, and no text yet.
    bool aad_waiting;
};

// Blocks per batch: enough to keep the lanes busy, small enough for the stack.
constexpr std::size_t batch = 11 * lanes;

// The two byte orders of blocks, as policies: each family is compiled once
// for each, so that neither pays for a choice inside its loops.
struct big_words {
    static block_state load(const unsigned char* p) noexcept { return load_block(p); }
    static void store(unsigned char* p, const block_state& b) noexcept { store_block(p, b); }
    // The block whose bytes are the 128-bit big-endian counter hi:lo.
    static block_state counter(std::uint64_t hi, std::uint64_t lo) noexcept {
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
        const block_state b = big_words::counter(hi, lo);
        return block_state{byte_swap32(b.A), byte_swap32(b.B), byte_swap32(b.C), byte_swap32(b.D)};
    }
    static unsigned char first_byte(const block_state& b) noexcept { return static_cast<unsigned char>(b.A); }
};

template <class W>
inline void encrypt_in_place(const subkey_schedule& k, unsigned char* block) noexcept {
    block_state b = W::load(block);
    transform_block(b, k);
    W::store(block, b);
}

inline block_state operator^(const block_state& a, const block_state& b) noexcept {
    return block_state{a.A ^ b.A, a.B ^ b.B, a.C ^ b.C, a.D ^ b.D};
}

// Up to short_batch blocks go through batched in a frame of their own
// size, so that a short call keeps a shallow stack: the four blocks of
// shallow_call_bytes (mode_state.h), and GCM's E(K, J0) beside them.
constexpr std::size_t short_batch = 5;

// Batches of up to Width blocks in the caller's frame.
template <std::size_t Width, class Load, class Mix>
inline void batched_by(const subkey_schedule& k, std::size_t blocks, Load load, Mix mix) noexcept {
    block_state b[Width];
    const std::size_t used = blocks < Width ? blocks : Width;
    for (std::size_t done = 0; done < blocks;) {
        const std::size_t n = blocks - done < Width ? blocks - done : Width;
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

// Batches of batch blocks in the caller's frame, for a caller whose own
// frame holds a batch of key material (OCB's offsets): spills in a frame
// below it would lie past the scrub of the stack.
template <class Load, class Mix>
inline void batched_in_frame(const subkey_schedule& k, std::size_t blocks, Load load, Mix mix) noexcept {
    batched_by<batch>(k, blocks, load, mix);
}

// The batches of more than short_batch: out of line, so that their array
// of batch blocks is in no caller's frame.
template <class Load, class Mix>
QUILLON_NOINLINE void batched_wide(const subkey_schedule& k, std::size_t blocks, Load load, Mix mix) noexcept {
    batched_by<batch>(k, blocks, load, mix);
}

// out[i] = T(in[i]) ^ mask(i) for blocks independent of each other, where
// load fills the batch's inputs and mix produces each output block.
template <class Load, class Mix>
inline void batched(const subkey_schedule& k, std::size_t blocks, Load load, Mix mix) noexcept {
    if (blocks > short_batch) {
        batched_wide(k, blocks, load, mix);
    } else {
        batched_by<short_batch>(k, blocks, load, mix);
    }
}

// CTS and XTS hold back the last 17 to 32 bytes for final, which steals:
// of pending bytes held and n more, the whole blocks that go out now.
inline std::size_t holding_two_length(std::size_t pending, std::size_t n) noexcept {
    const std::size_t total = pending + n;
    return total <= 2 * block_length ? 0 : (total - block_length - 1) / block_length * block_length;
}

// The bytes held in held[0, pending) (up to two blocks) followed by the
// input, as one stream: its first holding_two_length bytes go out through
// blocks(in, out, count), in whole blocks; the rest is held.
template <class Blocks>
inline void update_holding_two(unsigned char* held, std::size_t& pending, const unsigned char* in, std::size_t n,
                               unsigned char* out, Blocks blocks) noexcept {
    const std::size_t produce = holding_two_length(pending, n);
    const std::size_t total = pending + n;
    std::size_t done = 0;
    unsigned char block[block_length];
    for (; done < produce && done < pending; done += block_length) {
        const std::size_t from_held = pending - done < block_length ? pending - done : block_length;
        std::memcpy(block, held + done, from_held);
        std::memcpy(block + from_held, in, block_length - from_held);
        in += block_length - from_held;
        blocks(block, out + done, 1);
    }
    secure_wipe(block, sizeof block);
    if (done < produce) {
        blocks(in, out + done, (produce - done) / block_length);
        in += produce - done;
    }
    // What stays: the held bytes not yet used, then the input's rest.
    const std::size_t kept_held = pending > produce ? pending - produce : 0;
    std::memmove(held, held + (pending - kept_held), kept_held);
    std::memcpy(held + kept_held, in, total - produce - kept_held);
    pending = total - produce;
}

// The key's words in the message's order.
key_state load_key(const mode_common& s, const unsigned char* key) noexcept;

}  // namespace quillon

#endif
