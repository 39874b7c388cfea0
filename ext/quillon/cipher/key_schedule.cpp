#include "key_schedule.h"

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
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 8; ++j) {
            Tr[i][j] = Cr;
            Cr = (Cr + Mr) & 31U;
            Tm[i][j] = Cm;
            Cm += Mm;
        }
    }
}

inline void octave(key_state& k, int i) noexcept {
    const std::uint32_t* tm = Tm[i];
    const std::uint32_t* tr = Tr[i];
    k.G ^= f1(k.H, tr[0], tm[0]);
    k.F ^= f2(k.G, tr[1], tm[1]);
    k.E ^= f3(k.F, tr[2], tm[2]);
    k.D ^= f1(k.E, tr[3], tm[3]);
    k.C ^= f2(k.D, tr[4], tm[4]);
    k.B ^= f3(k.C, tr[5], tm[5]);
    k.A ^= f1(k.B, tr[6], tm[6]);
    k.H ^= f2(k.A, tr[7], tm[7]);
}

}  // namespace

void build_schedule(key_state& kappa, subkey_schedule& out, int direction) noexcept {
    fill_scratch_tables();
    // A local copy keeps the words in registers: stores through kappa could
    // alias the scratch tables and would force a reload after every step.
    key_state k = kappa;
    for (int r = 0; r < 12; ++r) {
        octave(k, 2 * r);
        octave(k, 2 * r + 1);
        // Writing each row straight to its reversed place needs no
        // temporary copy of the schedule for decryption order.
        const int row = direction == decryption_order ? 11 - r : r;
        out.Kr[row][0] = k.A & 31U;
        out.Kr[row][1] = k.C & 31U;
        out.Kr[row][2] = k.E & 31U;
        out.Kr[row][3] = k.G & 31U;
        out.Km[row][0] = k.H;
        out.Km[row][1] = k.F;
        out.Km[row][2] = k.D;
        out.Km[row][3] = k.B;
    }
    kappa = k;
    secure_wipe(&k, sizeof k);
    secure_wipe(Tm, sizeof Tm);
    secure_wipe(Tr, sizeof Tr);
}

}  // namespace quillon
