#include "secure_wipe.h"

#include <cstring>

namespace quillon {

void* (*volatile const library_memset)(void*, int, std::size_t) = std::memset;

namespace {

// Inlined into each scrub, so that the region is that function's own frame.
template <std::size_t Bytes>
inline void wipe_region() noexcept {
    unsigned char region[Bytes];
    secure_wipe(region, sizeof region);
}

}  // namespace

QUILLON_NOINLINE void scrub_stack() noexcept {
    wipe_region<scrub_stack_bytes>();
}

QUILLON_NOINLINE void scrub_stack_short() noexcept {
    wipe_region<scrub_short_bytes>();
}

}  // namespace quillon
