// CFB-128, OFB and CTR: as many bytes out as in. CTR counts in the last 4
// to 16 bytes of its block as one big-endian integer (all 16 by default),
// the bytes before them fixed, as RFC 3686 and Botan's CTR-BE(w) do.
#ifndef QUILLON_STREAM_FAMILY_H
#define QUILLON_STREAM_FAMILY_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"

namespace quillon {

struct stream_part {
    // CFB: the feedback register. OFB: the last keystream block. CTR: the
    // next counter block.
    unsigned char reg[block_length];
    unsigned char buf[block_length];  // CTR: the current keystream block
    std::size_t pending;              // keystream bytes used of the current block; 0: a new one is due
    std::size_t counter_bytes;        // CTR: the counter's width, 4 to 16 (0: 16); kept across restarts
    std::uint64_t blocks_used;        // CTR: keystream blocks of the message so far
};

// CTR: whether n more bytes stay within the 2^(8 * counter_bytes) blocks
// that one counter gives before a keystream block repeats.
bool ctr_fits(const stream_part& p, std::size_t n) noexcept;
// CTR: the message from offset bytes on, as if they had gone through
// since the IV; false past what the counter gives.
bool ctr_seek(const mode_common& s, stream_part& p, std::uint64_t offset) noexcept;

void stream_restart(const mode_common& s, stream_part& p) noexcept;
// What stream_update(s, p, in, n) leaves, without its work: for CTR and
// CFB decryption, with n at least 16 and reaching a block boundary.
void stream_skip(const mode_common& s, stream_part& p, const unsigned char* in, std::size_t n) noexcept;
void stream_update(mode_common& s, stream_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

}  // namespace quillon

#endif
