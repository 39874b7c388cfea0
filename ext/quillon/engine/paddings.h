// The paddings of a message's last block (or, in the stream modes, of its
// last segment of b bytes, 1 to 16): what encryption appends and what
// decryption checks and removes, in constant time where the scheme can be
// checked at all.
#ifndef QUILLON_PADDINGS_H
#define QUILLON_PADDINGS_H

#include <cstddef>
#include <cstdint>

#include "mode_core.h"

namespace quillon {

// The pad bytes after `filled` bytes of data in a unit of b: 1 to b of
// them; 0 for none, where zero padding leaves an aligned message as it is.
std::size_t pad_length(padding_scheme scheme, std::size_t filled, std::size_t b) noexcept;
// Writes them at unit + filled. last_byte: the message's last byte, which
// TBC's padding complements (0 for an empty message, as Bouncy Castle
// reads). Only ISO 10126 can fail: its fill comes from the operating
// system's random source.
refusal write_padding(padding_scheme scheme, unsigned char* unit, std::size_t filled, std::size_t b,
                      unsigned char last_byte) noexcept;

// The data's length in a decrypted last unit of b bytes, in *data_length;
// all ones if the padding is well formed, zero if not, with no branch on
// the unit's bytes. The zero paddings strip every trailing zero byte and
// are always well formed.
std::uint32_t padding_check(padding_scheme scheme, const unsigned char* unit, std::size_t b,
                            std::size_t* data_length) noexcept;

// The scheme's name as padding= takes it ("pkcs7", "zero_full", ...), a
// scheme by its name (n bytes; -1 for none), and every name in words.
const char* padding_name(padding_scheme scheme) noexcept;
int padding_named(const char* name, std::size_t n) noexcept;
extern const char* const padding_names;

// A decrypted last unit of b bytes: its data into out (*written bytes)
// and the unit wiped, or bad_padding with nothing written. The verdict and,
// for a good padding, the data's length are what the caller learns
// anyway: the only facts about the padding let out.
refusal release_unpadded(padding_scheme scheme, unsigned char* unit, std::size_t b, unsigned char* out,
                         std::size_t* written) noexcept;

// n bytes from the operating system's random source.
bool os_random(unsigned char* out, std::size_t n) noexcept;

}  // namespace quillon

#endif
