#include "key_schedule.h"

#include <cstring>
#include <utility>

#include "byte_order.h"
#include "round_functions.h"

namespace quillon {

alignas(64) std::uint32_t Tm[24][8];
alignas(64) std::uint32_t Tr[24][8];

namespace {

void fill_scratch_tables() noexcept {
    std::uint32_t Cm = 0x5A827999U;
    std::uint32_t Cr = 19U;
    constexpr std::uint32_t Mm = 0x6ED9EBA1U;
    constexpr std::uint32_t Mr = 17U;
    // Cr is reduced modulo 32 where it is stored rather than at every step:
    // the same entries, and a plain sum that the loop can vectorise.
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 8; ++j) {
            Tr[i][j] = Cr & 31U;
            Cr += Mr;
            Tm[i][j] = Cm;
            Cm += Mm;
        }
    }
}

inline void octave(key_state& k, const std::uint32_t* tm, const std::uint32_t* tr) noexcept {
    k.G ^= f1(k.H, tr[0], tm[0], one_chain{});
    k.F ^= f2(k.G, tr[1], tm[1], one_chain{});
    k.E ^= f3(k.F, tr[2], tm[2], one_chain{});
    k.D ^= f1(k.E, tr[3], tm[3], one_chain{});
    k.C ^= f2(k.D, tr[4], tm[4], one_chain{});
    k.B ^= f3(k.C, tr[5], tm[5], one_chain{});
    k.A ^= f1(k.B, tr[6], tm[6], one_chain{});
    k.H ^= f2(k.A, tr[7], tm[7], one_chain{});
}

// The 12 rows in encryption order from tables Tm and Tr as given.
inline void schedule_rows(key_state& kappa, subkey_schedule& out, const std::uint32_t (&tm)[24][8],
                          const std::uint32_t (&tr)[24][8]) noexcept {
    // A local copy keeps the words in registers: stores through kappa could
    // alias the tables and would force a reload after every step. Unrolled,
    // every table read has a fixed address, which leaves enough registers
    // for the eight words.
    key_state k = kappa;
#pragma GCC unroll 12
    for (int r = 0; r < 12; ++r) {
        octave(k, tm[2 * r], tr[2 * r]);
        octave(k, tm[2 * r + 1], tr[2 * r + 1]);
        out.Kr[r][0] = k.A & 31U;
        out.Kr[r][1] = k.C & 31U;
        out.Kr[r][2] = k.E & 31U;
        out.Kr[r][3] = k.G & 31U;
        out.Km[r][0] = k.H;
        out.Km[r][1] = k.F;
        out.Km[r][2] = k.D;
        out.Km[r][3] = k.B;
    }
    kappa = k;
    secure_wipe(&k, sizeof k);
}

// The same entries as the scratch tables, fixed when the library is built.
struct constant_tables {
    std::uint32_t Tm[24][8];
    std::uint32_t Tr[24][8];
};

constexpr constant_tables make_constant_tables() noexcept {
    constant_tables t{};
    std::uint32_t Cm = 0x5A827999U;
    std::uint32_t Cr = 19U;
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 8; ++j) {
            t.Tr[i][j] = Cr & 31U;
            Cr += 17U;
            t.Tm[i][j] = Cm;
            Cm += 0x6ED9EBA1U;
        }
    }
    return t;
}

alignas(64) constexpr constant_tables constants = make_constant_tables();

// Swapping rows in place reverses them without a temporary copy of the
// schedule, so there is no second record to wipe.
void reverse_rows(subkey_schedule& k) noexcept {
    for (int r = 0; r < 6; ++r) {
        std::swap(k.Km[r], k.Km[11 - r]);
        std::swap(k.Kr[r], k.Kr[11 - r]);
    }
}

inline void store_word_in_place(std::uint32_t& w) noexcept {
    unsigned char stored[4];
    store_le32(stored, w);
    std::memcpy(&w, stored, 4);
}

}  // namespace

void build_schedule(key_state& kappa, subkey_schedule& out, int direction) noexcept {
    fill_scratch_tables();
    schedule_rows(kappa, out, Tm, Tr);
    if (direction == decryption_order) {
        reverse_rows(out);
    }
    secure_wipe(Tm, sizeof Tm);
    secure_wipe(Tr, sizeof Tr);
}

void build_schedules(key_state& kappa, subkey_schedule& enc, subkey_schedule& dec) noexcept {
    schedule_rows(kappa, enc, constants.Tm, constants.Tr);
    for (int r = 0; r < 12; ++r) {
        std::memcpy(dec.Km[r], enc.Km[11 - r], sizeof dec.Km[r]);
        std::memcpy(dec.Kr[r], enc.Kr[11 - r], sizeof dec.Kr[r]);
    }
}

void build_cipher_schedules(key_state& kappa, subkey_schedule& enc, subkey_schedule* dec) noexcept {
    if (dec != nullptr) {
        build_schedules(kappa, enc, *dec);
    } else {
        schedule_rows(kappa, enc, constants.Tm, constants.Tr);
    }
}

void store_in_place(subkey_schedule& k) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The stored form is the host's: nothing to do, which the optimiser
    // could not see through the loop below.
    static_cast<void>(k);
    return;
#endif
    for (int r = 0; r < 12; ++r) {
        for (int j = 0; j < 4; ++j) {
            store_word_in_place(k.Km[r][j]);
            store_word_in_place(k.Kr[r][j]);
        }
    }
}

void load_stored(const unsigned char* stored, subkey_schedule& k) noexcept {
    for (int r = 0; r < 12; ++r) {
        for (int j = 0; j < 4; ++j) {
            k.Km[r][j] = load_le32(stored + 16 * r + 4 * j);
            k.Kr[r][j] = load_le32(stored + 192 + 16 * r + 4 * j);
        }
    }
}

}  // namespace quillon
