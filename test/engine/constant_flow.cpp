// Runs key setup and both block directions on key and block bytes that
// valgrind treats as undefined: any branch on them is then reported as a
// "Conditional jump or move depends on uninitialised value". With --control
// it also branches on a key byte on purpose, to show the report appears.
#include <valgrind/memcheck.h>

#include <cstring>
#include <initializer_list>

#include "block_transform.h"
#include "byte_order.h"
#include "key_schedule.h"

using namespace quillon;

int main(int argc, char** argv) {
    unsigned char key[32];
    unsigned char block[16];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<unsigned char>(37 * i + 11);
    }
    std::memcpy(block, key, sizeof block);
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    VALGRIND_MAKE_MEM_UNDEFINED(block, sizeof block);

    subkey_schedule k[2];
    for (int direction : {encryption_order, decryption_order}) {
        key_state kappa{load_be32(key),      load_be32(key + 4),  load_be32(key + 8),
                        load_be32(key + 12), load_be32(key + 16), load_be32(key + 20),
                        load_be32(key + 24), load_be32(key + 28)};
        build_schedule(kappa, k[direction], direction);
    }
    block_state beta{load_be32(block), load_be32(block + 4), load_be32(block + 8), load_be32(block + 12)};
    transform_block(beta, k[0]);
    transform_block(beta, k[1]);

    store_in_place(k[0]);
    store_in_place(k[1]);
    transform_block(beta, subkey_bytes{reinterpret_cast<const unsigned char*>(&k[0])});
    transform_block(beta, subkey_bytes{reinterpret_cast<const unsigned char*>(&k[1])});

    volatile int sink = 0;
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0 && (key[0] & 1U) != 0) {
        sink = 1;
    }
    return sink;
}
