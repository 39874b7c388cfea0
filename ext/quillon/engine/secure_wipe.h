// Zeroing of key material that the optimiser may not remove.
#ifndef QUILLON_SECURE_WIPE_H
#define QUILLON_SECURE_WIPE_H

#include <cstddef>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#define QUILLON_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define QUILLON_NOINLINE __declspec(noinline)
#else
#define QUILLON_NOINLINE
#endif

namespace quillon {

// The C library's memset, through a pointer that the optimiser cannot see
// through, so that it neither inlines its own nor drops the stores.
extern void* (*volatile const library_memset)(void*, int, std::size_t);

// A store to memory that is never read again is dead to the optimiser, so a
// plain memset before a return disappears. The empty asm claims to read the
// memory behind p, which keeps the zeroing; it emits no instruction.
//
// A few known bytes take the compiler's own stores. Beyond them the
// compiler inlines rep stos, which starts slowly, where glibc's memset picks
// the machine's widest stores at run time: 1 KiB in 4.9 ns against 12.9.
inline void secure_wipe(void* p, std::size_t n) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    if (__builtin_constant_p(n) && n <= 64) {
        std::memset(p, 0, n);
    } else {
        library_memset(p, 0, n);
    }
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) {
        *v++ = 0;
    }
#endif
}

// Zeroes scrub_stack_bytes of the stack below the caller's frame: where the
// functions it has just called kept their frames, spill slots included.
// Out of line, so that its frame lies below the caller's.
constexpr std::size_t scrub_stack_bytes = 4096;
void scrub_stack() noexcept;

// The same over 1 KiB, for a caller whose callees' frames are known to be
// shallow: the key schedule's, whose spills the residue test finds within
// 512 bytes at -O2, -O3 and -Os, and the modes that keep a shallow stack
// (mode_state.h). Where the wider wipe was a twentieth of the call.
constexpr std::size_t scrub_short_bytes = 1024;
void scrub_stack_short() noexcept;

}  // namespace quillon

#endif
