// The lanes' loop alone, for rake bench to count under callgrind: its
// instructions, ALU operations and loads a byte. transform_blocks on the
// modes' batch of 88 blocks, as many times as the argument says.
#include <cstdlib>

#include "block_transform.h"
#include "key_schedule.h"

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? std::atol(argv[1]) : 1;
    quillon::key_state kappa{1, 2, 3, 4, 5, 6, 7, 8};
    quillon::subkey_schedule k;
    quillon::build_schedule(kappa, k, quillon::encryption_order);
    static quillon::block_state b[88];
    for (long i = 0; i < rounds; ++i) {
        quillon::transform_blocks(b, 88, k);
    }
    return static_cast<int>(b[0].A & 1U);
}
