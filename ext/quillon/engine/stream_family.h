// CFB-128, OFB and CTR, with the whole 16-byte counter block as one
// big-endian integer: as many bytes out as in.
#ifndef QUILLON_STREAM_FAMILY_H
#define QUILLON_STREAM_FAMILY_H

#include <cstddef>

#include "mode_core.h"

namespace quillon {

struct stream_part {
    // CFB: the feedback register. OFB: the last keystream block. CTR: the
    // next counter block.
    unsigned char reg[block_length];
    unsigned char buf[block_length];  // CTR: the current keystream block
    std::size_t pending;              // keystream bytes used of the current block; 0: a new one is due
};

void stream_restart(const mode_common& s, stream_part& p) noexcept;
// What stream_update(s, p, in, n) leaves, without its work: for CTR and
// CFB decryption, with n at least 16 and reaching a block boundary.
void stream_skip(const mode_common& s, stream_part& p, const unsigned char* in, std::size_t n) noexcept;
void stream_update(mode_common& s, stream_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

}  // namespace quillon

#endif
