// EAX (Bellare, Rogaway and Wagner): CTR under N' = OMAC_0(nonce), and the
// tag N' ^ OMAC_1(additional data) ^ OMAC_2(ciphertext), where OMAC_t is
// CMAC over a block of fifteen zero bytes and t, then the string. A
// shorter tag is a prefix. RFC 2612's byte order only.
#ifndef QUILLON_EAX_MODE_H
#define QUILLON_EAX_MODE_H

#include <cstddef>

#include "mac_chain.h"
#include "mode_core.h"

namespace quillon {

struct eax_part {
    aead_params aead;
    cmac_keys keys;
    unsigned char nonce_mac[block_length];  // N'
    ctr_keystream ctr;
    mac_chain header;  // OMAC_1 so far
    mac_chain text;    // OMAC_2 so far
    bool in_text;      // the additional data is closed
};

// N' from the key and the nonce; the two other chains started.
void eax_restart(const mode_common& s, eax_part& p) noexcept;
// False, and nothing done, once the text has begun.
bool eax_add_aad(const mode_common& s, eax_part& p, const unsigned char* aad, std::size_t n) noexcept;
void eax_update(const mode_common& s, eax_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// The 16-byte tag of the message so far.
void eax_tag(const mode_common& s, const eax_part& p, unsigned char* tag) noexcept;

}  // namespace quillon

#endif
