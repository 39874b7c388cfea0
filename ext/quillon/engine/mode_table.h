// The table of modes: one row a mode, the one place where a mode's name and
// its sizes are written. The Ruby object's checks, Cipher.new and
// Cipher.ciphers all read it.
#ifndef QUILLON_MODE_TABLE_H
#define QUILLON_MODE_TABLE_H

#include <cstddef>

#include "mode_core.h"

namespace quillon {

struct mode_info {
    const char* name;  // as Cipher.new takes it, in lower case
    mode_of_operation mode;
    mode_family family;
    mode_variant variant;  // what the family's code tells its modes apart by
    padding_kind pads;     // which paddings padding= takes
    std::size_t segment;   // the bytes of one feedback segment: s / 8 in CFB-s and OFB-s, else 16
    std::size_t key_min, key_max, key_step;  // bytes: RFC 2612's 16 to 32 in steps of 4
    const char* key_lengths;                 // the same in words, for messages
    std::size_t iv_length;                   // the default; 0: the mode takes none
    std::size_t iv_min, iv_max;              // what iv_len= may set
    std::size_t tag_min, tag_max;            // 0: no tag
    const char* tag_lengths;                 // the same in words, for messages
    bool streams;        // as many bytes out as in, at any length
    bool lanes;          // independent blocks, eight at a time, in some direction
    bool little_endian;  // defined in libmcrypt's word order too
    bool two_keys;       // the key is two CAST-256 keys of one length
    bool needs_iv;       // update waits for iv= (SIV's nonce is optional)
    bool fixed_tag;      // the tag's length enters the computation (auth_tag_len= before key=)
    bool seals_once;     // a nonce seals one message
    bool splits_encrypting, splits_decrypting;  // update may be cut across threads
    bool whole_message;  // one update takes the whole message
    bool shallow_stack;  // update and finish keep under 512 bytes of stack
    bool takes_sectors;  // crypt_sectors: dm-crypt's sectors
    bool declares_length;  // the message's length comes first (ccm_data_len=)
};

extern const mode_info mode_table[];
extern const std::size_t mode_count;

// Names Cipher.new takes beside the rows' own, as OpenSSL's "aes128" is
// "aes-128-cbc".
struct mode_alias {
    const char* name;
    mode_of_operation mode;
};
extern const mode_alias mode_aliases[];
extern const std::size_t alias_count;

// The row of name (n bytes) in any ASCII case, an alias's included;
// nullptr for none.
const mode_info* find_mode(const char* name, std::size_t n) noexcept;

inline const mode_info& info_of(mode_of_operation m) noexcept {
    return mode_table[static_cast<int>(m)];
}

// Which of its family's modes a message is in: what the family's code
// asks, so that a row with another name and the same variant works alike.
inline mode_variant variant_of(const mode_common& s) noexcept {
    return info_of(s.mode).variant;
}

}  // namespace quillon

#endif
