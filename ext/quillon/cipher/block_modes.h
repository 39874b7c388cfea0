// Modes of operation over the block transform, streaming: ECB and CBC
// (with PKCS#7 padding or none), CFB-128, OFB, CTR with the whole 16-byte
// counter block as one big-endian integer, and CFB and OFB with 8-bit
// feedback; blocks in RFC 2612's byte order or libmcrypt's.
#ifndef QUILLON_BLOCK_MODES_H
#define QUILLON_BLOCK_MODES_H

#include <cstddef>
#include <cstdint>

#include "block_transform.h"
#include "ghash.h"
#include "key_schedule.h"

namespace quillon {

enum class mode_of_operation : int { ecb, cbc, cfb, ofb, ctr, cfb8, ofb8, gcm };

// How the words of keys and blocks are read and written: RFC 2612's order
// (most significant byte first), or libmcrypt's (least significant first).
enum class word_order : int { big, little };

// One block operation per byte of data.
inline bool is_byte_feedback(mode_of_operation m) noexcept {
    return m == mode_of_operation::cfb8 || m == mode_of_operation::ofb8;
}

inline bool is_block_mode(mode_of_operation m) noexcept {
    return m == mode_of_operation::ecb || m == mode_of_operation::cbc;
}

// The longest GCM nonce taken: SP 800-38D allows any length through GHASH.
constexpr std::size_t gcm_nonce_max = 128;

// One message in progress. Every field is key material or derived from the
// message, so the whole record is wiped when it is destroyed.
struct mode_state {
    subkey_schedule enc;  // encryption order
    subkey_schedule dec;  // decryption order
    // The IV as given, for restarts.
    unsigned char iv[block_length];
    // CBC: the last ciphertext block. CFB: the feedback register. OFB: the
    // last keystream block. CTR: the next counter block. CFB-8 and OFB-8:
    // the shift register.
    unsigned char reg[block_length];
    // ECB and CBC: input not yet processed. CTR: the current keystream block.
    unsigned char buf[block_length];
    // ECB and CBC: the bytes in buf. The stream modes: the keystream bytes
    // used of the current block, 0 when a new one is due.
    std::size_t pending;
    mode_of_operation mode;
    word_order order;
    bool decrypt;
    bool padding;

    // GCM. The counter block is reg, its keystream block buf.
    unsigned char nonce[gcm_nonce_max];  // the IV as given
    std::size_t nonce_length;
    ghash_key hash_key;             // H = E(K, 0) and its powers
    unsigned char tag_mask[block_length];  // E(K, J0)
    gf128 hash;                     // GHASH so far
    unsigned char hash_pending[block_length];  // bytes not yet hashed
    std::size_t hash_pending_length;
    std::uint64_t aad_length;   // bytes
    std::uint64_t text_length;  // bytes
    bool in_text;               // the additional data is closed

    mode_state() noexcept;
    mode_state(const mode_state&) = delete;
    mode_state& operator=(const mode_state&) = delete;
    ~mode_state();
};

// The key's words in the state's order.
key_state load_key(const mode_state& s, const unsigned char* key) noexcept;

// Back to the start of a message with the IV as given.
void restart(mode_state& s) noexcept;

// The whole state, key and position included, as a copy of its own.
void copy_state(mode_state& to, const mode_state& from) noexcept;

// The bytes that update gives for n more bytes of input: all of them in the
// stream modes; whole blocks in ECB and CBC, less the last block in
// decryption with padding, which final checks.
std::size_t update_length(const mode_state& s, std::size_t n) noexcept;

// Writes update_length(s, n) bytes to out; in and out must not overlap.
void update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

enum class final_status : int { ok, partial_block, bad_padding };

// Ends the message: up to block_length bytes to out, their count in
// *written. On an error nothing is written.
final_status finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept;

// SP 800-38D's limit for one nonce: 2^32 - 2 blocks of text. The 32-bit
// counter reaches E(K, J0), the tag's mask, in the block after.
constexpr std::uint64_t gcm_text_max = (std::uint64_t{1} << 36) - 32;

// GCM: whether n more bytes of text keep the message within gcm_text_max.
inline bool gcm_fits(const mode_state& s, std::size_t n) noexcept {
    return static_cast<std::uint64_t>(n) <= gcm_text_max - s.text_length;
}

// GCM: more additional data, before any update. False, and nothing done,
// once the text has begun.
bool gcm_add_aad(mode_state& s, const unsigned char* aad, std::size_t n) noexcept;

// GCM: the 16-byte tag of the message so far; call after finish.
void gcm_tag(mode_state& s, unsigned char* tag) noexcept;

// Compares n bytes without a branch on them: all ones if equal.
std::uint32_t ct_equal(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept;

// PKCS#7: all ones if the block ends in a valid padding, zero if not, with
// no branch on the block's bytes; *data_length is then 16 less its length.
std::uint32_t pkcs7_check(const unsigned char* block, std::size_t* data_length) noexcept;

}  // namespace quillon

#endif
