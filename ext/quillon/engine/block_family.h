// ECB and CBC, with any padding of paddings.h or none: whole blocks, the input that
// does not yet fill one held back for the next update or final. CBC with
// ciphertext stealing, variant CS3 (NIST SP 800-38A's addendum, RFC 3962):
// the last 17 to 32 bytes held back for final, which steals.
#ifndef QUILLON_BLOCK_FAMILY_H
#define QUILLON_BLOCK_FAMILY_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"

namespace quillon {

struct block_part {
    subkey_schedule dec;                  // decryption order
    unsigned char reg[block_length];  // CBC: the last ciphertext block
    unsigned char buf[2 * block_length];  // input not yet processed (CTS: up to two blocks)
    std::size_t pending;                  // the bytes in buf
    unsigned char last_plain;             // encryption: the message's last byte so far (TBC's padding)
    bool any_input;                       // encryption: the message has a byte (mcrypt's empty zero block)
};

void block_restart(const mode_common& s, block_part& p) noexcept;
// Whole blocks, less the last block in decryption with padding, which
// final checks.
std::size_t block_update_length(const mode_common& s, const block_part& p, std::size_t n) noexcept;
void block_update(mode_common& s, block_part& p, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;
// What block_update(s, p, in, n) leaves, without its work: for ECB and CBC
// decryption, with n at least 32 and p.pending + n whole blocks.
void block_skip(const mode_common& s, block_part& p, const unsigned char* in, std::size_t n) noexcept;
refusal block_finish(mode_common& s, block_part& p, unsigned char* out, std::size_t* written) noexcept;

}  // namespace quillon

#endif
