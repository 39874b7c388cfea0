// Runs key setup, both block directions, every mode of operation and the
// binding's functions on key, block and message bytes that valgrind treats
// as undefined: a branch on them is then reported as a "Conditional jump or
// move depends on uninitialised value", and a secret-indexed load outside
// the round functions as a "Use of uninitialised value". The binding runs
// on a stand-in interpreter (fake_ruby.cpp).
//
// With --control it also runs a test-only overload of build_schedule, a
// frame of the same name as the engine's, which branches on a subkey: that
// report must appear, so a suppression widened to branches fails the check.
#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "block_modes.h"
#include "block_operation.h"
#include "block_transform.h"
#include "fake_ruby.h"
#include "key_schedule.h"

extern "C" void Init_quillon(void);
extern "C" void Init_quillon_modes(void);

namespace quillon {

VALUE set_key(VALUE self, VALUE key);

struct control_tag {};

__attribute__((noinline)) void build_schedule(key_state& kappa, subkey_schedule& out, int direction, control_tag) {
    build_schedule(kappa, out, direction);
    volatile int sink = 0;
    if ((out.Km[0][0] & 1U) != 0) {
        sink = 1;
    }
    static_cast<void>(sink);
}

}  // namespace quillon

using namespace quillon;

namespace {

unsigned char key[32];
unsigned char block[16];
unsigned char message[100];
unsigned char iv[16];

void make_secret(void* p, std::size_t n, unsigned seed) {
    auto* bytes = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(37 * i + seed);
    }
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

void engine() {
    subkey_schedule k[2];
    for (int direction : {encryption_order, decryption_order}) {
        key_state kappa = load_key(key);
        build_schedule(kappa, k[direction], direction);
    }
    block_state beta = load_block(block);
    transform_block(beta, k[0]);
    transform_block(beta, k[1]);
    block_state many[7];
    for (auto& b : many) {
        b = load_block(block);
    }
    transform_blocks(many, 7, k[0]);

    store_in_place(k[0]);
    store_in_place(k[1]);
    transform_block(beta, subkey_bytes{reinterpret_cast<const unsigned char*>(&k[0])});
    transform_block(beta, subkey_bytes{reinterpret_cast<const unsigned char*>(&k[1])});
}

// Every mode both ways, through the engine's streaming interface.
void modes() {
    unsigned char sealed[128];
    unsigned char opened[128];
    for (int m = 0; m <= static_cast<int>(mode_of_operation::ctr); ++m) {
        std::size_t total = 0;
        for (bool decrypt : {false, true}) {
            auto* s = new mode_state;
            key_state kappa[2] = {load_key(key), load_key(key)};
            build_schedule(kappa[0], s->enc, encryption_order);
            build_schedule(kappa[1], s->dec, decryption_order);
            s->mode = static_cast<mode_of_operation>(m);
            s->decrypt = decrypt;
            std::copy_n(iv, sizeof iv, s->iv);
            restart(*s);
            const unsigned char* in = decrypt ? sealed : message;
            unsigned char* out = decrypt ? opened : sealed;
            const std::size_t n = decrypt ? total : sizeof message;
            const std::size_t first = update_length(*s, n / 3);
            update(*s, in, n / 3, out);
            const std::size_t second = update_length(*s, n - n / 3);
            update(*s, in + n / 3, n - n / 3, out + first);
            std::size_t last = 0;
            finish(*s, out + first + second, &last);
            total = first + second + last;
            delete s;
        }
    }
}

void binding() {
    Init_quillon();
    Init_quillon_modes();
    const VALUE k = fake_ruby::string(key, sizeof key);
    const VALUE subkeys = set_key(Qnil, k);
    const VALUE encrypted = crypt_block(Qnil, fake_ruby::string(block, sizeof block), subkeys, INT2FIX(0));
    crypt_block(Qnil, encrypted, subkeys, INT2FIX(1));

    for (int m = 0; m <= static_cast<int>(mode_of_operation::ctr); ++m) {
        VALUE sealed = Qnil;
        for (const char* direction : {"encrypt", "decrypt"}) {
            const VALUE c = fake_ruby::allocate();
            fake_ruby::call("setup_mode", c, INT2FIX(m));
            fake_ruby::call(direction, c);
            fake_ruby::call("key=", c, k);
            if (m != static_cast<int>(mode_of_operation::ecb)) {
                fake_ruby::call("iv=", c, fake_ruby::string(iv, sizeof iv));
            }
            const bool decrypt = sealed != Qnil;
            const VALUE input = decrypt ? sealed : fake_ruby::string(message, sizeof message);
            const VALUE body = fake_ruby::call("update", c, input);
            const VALUE tail = fake_ruby::call("final", c);
            if (!decrypt) {
                // The lengths are public; the bytes stay secret.
                const long a = RSTRING_LEN(body);
                const long b = RSTRING_LEN(tail);
                unsigned char joined[128];
                std::copy_n(RSTRING_PTR(body), a, joined);
                std::copy_n(RSTRING_PTR(tail), b, joined + a);
                sealed = fake_ruby::string(joined, a + b);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    make_secret(key, sizeof key, 11);
    make_secret(block, sizeof block, 5);
    make_secret(message, sizeof message, 3);
    make_secret(iv, sizeof iv, 7);
    engine();
    modes();
    binding();
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0) {
        key_state kappa = load_key(key);
        subkey_schedule k;
        build_schedule(kappa, k, encryption_order, control_tag{});
    }
    return 0;
}
