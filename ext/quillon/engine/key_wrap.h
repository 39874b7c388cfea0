// Key wrap, NIST SP 800-38F: KW (RFC 3394, with its default ICV) and KWP
// (RFC 5649), over CAST-256 as the 128-bit block cipher. The whole input in
// one call, RFC 2612's byte order.
#ifndef QUILLON_KEY_WRAP_H
#define QUILLON_KEY_WRAP_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"

namespace quillon {

struct key_wrap_part {
    subkey_schedule dec;  // decryption order
    bool done;            // the one input has been taken
};

// Whether n bytes are an input that the mode and direction take.
bool key_wrap_takes(const mode_common& s, std::size_t n) noexcept;
// The longest output for an input of n bytes that key_wrap_takes: exact but
// for KWP's unwrap, whose length the unwrapped block tells.
std::size_t key_wrap_length(const mode_common& s, std::size_t n) noexcept;
// Wraps or unwraps n bytes into out. Unwrapping checks the integrity value
// (and KWP's length and padding) in constant time: false, and out wiped,
// on a mismatch; *written is then 0.
bool key_wrap(const mode_common& s, const key_wrap_part& p, const unsigned char* in, std::size_t n,
              unsigned char* out, std::size_t* written) noexcept;


}  // namespace quillon

#endif
