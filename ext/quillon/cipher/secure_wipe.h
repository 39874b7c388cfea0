// Zeroing of key material that the optimiser may not remove.
#ifndef QUILLON_SECURE_WIPE_H
#define QUILLON_SECURE_WIPE_H

#include <cstddef>
#include <cstring>

namespace quillon {

// A store to memory that is never read again is dead to the optimiser, so a
// plain memset before a return disappears. The empty asm claims to read the
// memory behind p, which keeps the zeroing; it emits no instruction.
inline void secure_wipe(void* p, std::size_t n) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) {
        *v++ = 0;
    }
#endif
}

}  // namespace quillon

#endif
