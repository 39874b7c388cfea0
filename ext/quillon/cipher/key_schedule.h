// CAST-256 key schedule: a 256-bit key to 48 masking and 48 rotation subkeys.
#ifndef QUILLON_KEY_SCHEDULE_H
#define QUILLON_KEY_SCHEDULE_H

#include <cstdint>

#include "secure_wipe.h"

namespace quillon {

// The eight key words A to H; build_schedule consumes them in place.
struct key_state {
    std::uint32_t A, B, C, D, E, F, G, H;
};

// Row r of Km and Kr serves quad-round r. Each Kr word is 0 to 31 when
// built here; one that comes from outside acts modulo 32.
struct subkey_schedule {
    std::uint32_t Km[12][4];
    std::uint32_t Kr[12][4];

    // No initialiser: build_schedule writes every word.
    subkey_schedule() = default;
    subkey_schedule(const subkey_schedule&) = delete;
    subkey_schedule& operator=(const subkey_schedule&) = delete;
    ~subkey_schedule() { secure_wipe(this, sizeof *this); }
};

static_assert(sizeof(subkey_schedule) == 384, "a schedule is 96 words with no padding");

enum : int { encryption_order = 0, decryption_order = 1 };

// Fills out in encryption order (direction 0) or with its rows reversed for
// decryption (direction 1). Leaves kappa transformed, not wiped: it still
// determines the key, so the caller wipes it.
void build_schedule(key_state& kappa, subkey_schedule& out, int direction) noexcept;

// Rewrites every word in place as its stored form, four bytes least
// significant first, so that the record's bytes are the stored layout on any
// host (a no-op on little-endian ones). The record is no schedule after it.
void store_in_place(subkey_schedule& k) noexcept;

// The process-wide scratch tables: all zero except inside build_schedule.
extern std::uint32_t Tm[24][8];
extern std::uint32_t Tr[24][8];

}  // namespace quillon

#endif
