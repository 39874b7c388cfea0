// CFB and OFB with 8-bit feedback: one block operation per byte.
#ifndef QUILLON_BYTE_FEEDBACK_H
#define QUILLON_BYTE_FEEDBACK_H

#include <cstddef>

#include "mode_core.h"

namespace quillon {

struct byte_feedback_part {
    unsigned char reg[block_length];  // the shift register
};

void byte_feedback_restart(const mode_common& s, byte_feedback_part& p) noexcept;
// What byte_feedback_update(s, p, in, n) leaves, without its work: for CFB-8
// decryption, with n at least 16.
void byte_feedback_skip(byte_feedback_part& p, const unsigned char* in, std::size_t n) noexcept;
void byte_feedback_update(mode_common& s, byte_feedback_part& p, const unsigned char* in, std::size_t n,
                          unsigned char* out) noexcept;

}  // namespace quillon

#endif
