// CFB-s and OFB-s (NIST SP 800-38A's CFB-s, the old FIPS 81 OFB-s) with a
// feedback of s = 8 to 120 bits, s / 8 bytes a segment: the register is
// encrypted, the first bytes of the result mask the segment, and the
// register shifts left by the segment to take the ciphertext (CFB) or the
// keystream (OFB). A last partial segment uses the first bytes. CFB
// decryption knows every register from the ciphertext, and runs in lanes.
#ifndef QUILLON_BYTE_FEEDBACK_H
#define QUILLON_BYTE_FEEDBACK_H

#include <cstddef>

#include "mode_core.h"

namespace quillon {

struct byte_feedback_part {
    unsigned char reg[block_length];   // the shift register
    unsigned char mask[block_length];  // the current segment's E(register)
    unsigned char fed[block_length];   // the bytes the current segment feeds back, so far
    std::size_t used;                  // bytes of the current segment done; 0: a new one is due
};

void byte_feedback_restart(const mode_common& s, byte_feedback_part& p) noexcept;
// What byte_feedback_update(s, p, in, n) leaves, without its work: for CFB-8
// decryption, with n at least 16.
void byte_feedback_skip(byte_feedback_part& p, const unsigned char* in, std::size_t n) noexcept;
void byte_feedback_update(mode_common& s, byte_feedback_part& p, const unsigned char* in, std::size_t n,
                          unsigned char* out) noexcept;

}  // namespace quillon

#endif
