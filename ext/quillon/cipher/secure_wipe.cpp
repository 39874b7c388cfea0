/*
 * Zeroes stack space that finished calls may have left key material in, from a frame of its own.
 */
#include "secure_wipe.h"

namespace quillon {

QUILLON_NOINLINE void scrub_stack() noexcept {
    unsigned char region[scrub_stack_bytes];
    secure_wipe(region, sizeof region);
}

QUILLON_NOINLINE void scrub_stack_short() noexcept {
    unsigned char region[scrub_short_bytes];
    secure_wipe(region, sizeof region);
}

}  // namespace quillon
