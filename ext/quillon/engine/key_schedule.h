// CAST-256 key schedule: a 256-bit key to 48 masking and 48 rotation subkeys.
#ifndef QUILLON_KEY_SCHEDULE_H
#define QUILLON_KEY_SCHEDULE_H

#include <cstdint>

#include "byte_order.h"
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

// The byte order of keys: word i from key bytes 4i to 4i + 3, most
// significant first.
inline key_state load_key(const unsigned char* key) noexcept {
    return key_state{load_be32(key),      load_be32(key + 4),  load_be32(key + 8),  load_be32(key + 12),
                     load_be32(key + 16), load_be32(key + 20), load_be32(key + 24), load_be32(key + 28)};
}

// libmcrypt's byte order of keys: each word least significant byte first.
inline key_state load_key_le(const unsigned char* key) noexcept {
    return key_state{load_le32(key),      load_le32(key + 4),  load_le32(key + 8),  load_le32(key + 12),
                     load_le32(key + 16), load_le32(key + 20), load_le32(key + 24), load_le32(key + 28)};
}

enum : int { encryption_order = 0, decryption_order = 1 };

// The subkey string: the stored encryption-order schedule, then the stored
// decryption-order one.
constexpr long stored_schedule_length = 384;
constexpr long subkey_string_length = 2 * stored_schedule_length;

inline const unsigned char* stored_schedule(const unsigned char* subkey_string, int direction) noexcept {
    return subkey_string + direction * stored_schedule_length;
}

inline unsigned char* stored_schedule(unsigned char* subkey_string, int direction) noexcept {
    return subkey_string + direction * stored_schedule_length;
}

// Fills out in encryption order (direction 0) or with its rows reversed for
// decryption (direction 1). Leaves kappa transformed, not wiped: it still
// determines the key, so the caller wipes it.
void build_schedule(key_state& kappa, subkey_schedule& out, int direction) noexcept;

// Both orders at once, for a caller that keeps them side by side: the rows
// of one schedule, from tables fixed at build time (no scratch tables, so
// any thread may call it), and the same rows reversed. Leaves kappa
// transformed, as build_schedule does.
void build_schedules(key_state& kappa, subkey_schedule& enc, subkey_schedule& dec) noexcept;
// The same into enc, and into dec unless it is null: the modes that never
// decrypt a block neither build nor hold the decryption order.
void build_cipher_schedules(key_state& kappa, subkey_schedule& enc, subkey_schedule* dec) noexcept;

// Rewrites every word in place as its stored form, four bytes least
// significant first, so that the record's bytes are the stored layout on any
// host (a no-op on little-endian ones). The record is no schedule after it.
void store_in_place(subkey_schedule& k) noexcept;

// Reads a schedule back from its 384 stored bytes: the inverse of
// store_in_place, on any host.
void load_stored(const unsigned char* stored, subkey_schedule& k) noexcept;

// The process-wide scratch tables: all zero except inside build_schedule.
extern std::uint32_t Tm[24][8];
extern std::uint32_t Tr[24][8];

}  // namespace quillon

#endif
