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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mode_state.h"
#include "block_operation.h"
#include "block_transform.h"
#include "constant_time.h"
#include "fake_ruby.h"
#include "ghash.h"
#include "key_schedule.h"
#include "paddings.h"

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
// Large enough for update's path without the interpreter lock.
unsigned char long_message[66 * 1024];
unsigned char iv[16];

void make_secret(void* p, std::size_t n, unsigned seed) {
    auto* bytes = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(37 * i + seed);
    }
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

// Runs f and checks that it declassified exactly `expected` values: the
// verdict and the message length of a padding check that the caller
// learns, and nothing else anywhere.
template <class F>
void declassifies(unsigned long expected, const char* what, F f) {
    const unsigned long before = declassified;
    f();
    if (declassified - before != expected) {
        std::fprintf(stderr, "constant_flow: %s declassified %lu values, not %lu\n", what, declassified - before,
                     expected);
        std::exit(1);
    }
}

const mode_info& info(int m) {
    return info_of(static_cast<mode_of_operation>(m));
}

bool padded_block_mode(int m, bool decrypt) {
    return decrypt && info(m).family == mode_family::block && info(m).mode != mode_of_operation::cbc_cts;
}

bool is_key_wrap(int m) {
    return info(m).family == mode_family::key_wrap;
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
    transform_blocks(many, 3, k[0]);

    subkey_schedule both[2];
    key_state kappa = load_key(key);
    build_schedules(kappa, both[0], both[1]);
    transform_block(beta, both[1]);

    // GHASH's multiplication both ways, on a secret hash key and data.
    gf128 x{load_be64(key), load_be64(key + 8)};
    const gf128 h{load_be64(key + 16), load_be64(key + 24)};
    x = gf128_multiply_portable(x, h);
    gf128_multiply_clmul(x, h);

    store_in_place(k[0]);
    store_in_place(k[1]);
    transform_block(beta, subkey_bytes{reinterpret_cast<const unsigned char*>(&k[0])});
    transform_block(beta, subkey_bytes{reinterpret_cast<const unsigned char*>(&k[1])});
}

// Every padding's check and fill on secret bytes: the check declassifies
// nothing itself (block_finish lets out its verdict and the length).
void paddings() {
    for (int p = 0; p <= static_cast<int>(padding_scheme::esp); ++p) {
        const auto scheme = static_cast<padding_scheme>(p);
        for (std::size_t b : {std::size_t{16}, std::size_t{5}}) {
            unsigned char unit[16];
            make_secret(unit, sizeof unit, static_cast<unsigned>(p));
            std::size_t length = 0;
            declassifies(0, padding_name(scheme), [&] { padding_check(scheme, unit, b, &length); });
            if (scheme != padding_scheme::iso10126) {  // its fill is the system's, not secret
                write_padding(scheme, unit, 3, b, unit[2]);
            }
        }
    }
}

const int last_mode = static_cast<int>(mode_count) - 1;

bool is_aead(int m) {
    return info(m).tag_max != 0;
}

bool is_siv(int m) {
    return info(m).family == mode_family::siv;
}

bool is_ccm(int m) {
    return info(m).family == mode_family::ccm;
}

// The key is two CAST-256 keys: no subkey string stands for it.
bool two_keys(int m) {
    return info(m).family == mode_family::xts || is_siv(m);
}

// Every mode both ways in both word orders, through the engine's streaming
// interface, copied halfway; and a partial last block.
void modes() {
    unsigned char sealed[128];
    unsigned char opened[128];
    for (int m = 0; m <= last_mode; ++m) {
        for (word_order order : {word_order::big, word_order::little}) {
            if ((!info(m).little_endian && order == word_order::little) || is_key_wrap(m) || is_siv(m)) {
                continue;
            }
            std::size_t total = 0;
            for (bool decrypt : {false, true}) {
                auto* s = new mode_state;
                set_mode(*s, static_cast<mode_of_operation>(m), order);
                key_state kappa[2] = {load_key(*s, key), load_key(*s, key)};
                build_schedule(kappa[0], s->enc, encryption_order);
                if (subkey_schedule* dec = decryption_schedule(*s)) {
                    build_schedule(kappa[1], *dec, decryption_order);
                }
                s->decrypt = decrypt;
                std::copy_n(iv, sizeof iv, s->iv);
                restart(*s);
                const unsigned char* in = decrypt ? sealed : message;
                unsigned char* out = decrypt ? opened : sealed;
                const std::size_t n = decrypt ? total : sizeof message;
                const std::size_t first = update_length(*s, n / 3);
                declassifies(0, "update", [&] { update(*s, in, n / 3, out); });
                auto* copy = new mode_state;
                copy_state(*copy, *s);
                delete s;  // the copy goes on without the original
                const std::size_t second = update_length(*copy, n - n / 3);
                declassifies(0, "update", [&] { update(*copy, in + n / 3, n - n / 3, out + first); });
                std::size_t last = 0;
                unsigned char tag[block_length];
                declassifies(padded_block_mode(m, decrypt) ? 2 : 0, "finish", [&] {
                    if (is_aead(m)) {
                        add_aad(*copy, message, 7);  // refused: the text has begun
                        aead_finish(*copy, out + first + second, &last, tag);
                    } else {
                        finish(*copy, out + first + second, &last);
                    }
                });
                total = first + second + last;
                delete copy;
            }
        }
    }
    // The unwrapped integrity value comes out of the block cipher, whose
    // table lookups end the tracing of secrets: its comparison is checked
    // here on bytes marked secret.
    unsigned char icv[8];
    std::copy_n(message, sizeof icv, icv);
    declassifies(0, "the integrity value's comparison", [&] { (void)ct_equal(icv, icv + 4, 4); });
    // Key wrap, whole: the unwrap's verdict and length are let out.
    for (auto m : {mode_of_operation::wrap, mode_of_operation::wrap_pad}) {
        std::size_t wrapped = 0;
        std::size_t unwrapped = 0;
        for (bool decrypt : {false, true}) {
            mode_state s;
            set_mode(s, m, word_order::big);
            key_state kappa[2] = {load_key(s, key), load_key(s, key)};
            build_schedule(kappa[0], s.enc, encryption_order);
            build_schedule(kappa[1], s.part.wrap.dec, decryption_order);
            s.decrypt = decrypt;
            declassifies(decrypt ? 2 : 0, "key wrap", [&] {
                decrypt ? key_wrap(s, s.part.wrap, sealed, wrapped, opened, &unwrapped)
                        : key_wrap(s, s.part.wrap, message, 96, sealed, &wrapped);
            });
        }
    }
    // SIV, whole: the engine compares the tag with no branch; the binding
    // declassifies its verdict.
    unsigned char v[block_length];
    for (bool decrypt : {false, true}) {
        mode_state s;
        set_mode(s, mode_of_operation::siv, word_order::big);
        key_state kappa[2] = {load_key(s, key), load_key(s, key)};
        build_schedule(kappa[0], s.enc, encryption_order);
        build_schedule(kappa[1], s.part.siv.ctr_key, encryption_order);
        s.decrypt = decrypt;
        restart(s);
        declassifies(0, "SIV", [&] {
            add_aad(s, message, 30);
            if (decrypt) {
                (void)siv_open(s, s.part.siv, v, sealed, sizeof message, opened);
            } else {
                siv_seal(s, s.part.siv, message, sizeof message, sealed);
                std::copy_n(s.part.siv.v, sizeof v, v);
            }
        });
    }
    mode_state partial;
    set_mode(partial, mode_of_operation::cbc, word_order::big);
    partial.decrypt = true;
    std::size_t written = 0;
    update(partial, message, 17, sealed);
    declassifies(0, "finish on a partial block", [&] { finish(partial, opened, &written); });
}

VALUE joined(VALUE a, VALUE b) {
    const long n = RSTRING_LEN(a);
    const long m = RSTRING_LEN(b);
    auto* bytes = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(n + m)));
    std::copy_n(RSTRING_PTR(a), n, bytes);
    std::copy_n(RSTRING_PTR(b), m, bytes + n);
    const VALUE result = fake_ruby::string(bytes, n + m);
    std::free(bytes);
    return result;
}

// Every QUILLON::Cipher entry that takes a secret, in every mode both ways
// and in both word orders:
// key=, subkeys= (a subkey string made from the secret key), iv=, update on
// both paths, dup halfway, and final.
void binding() {
    Init_quillon();
    Init_quillon_modes();
    const VALUE k = fake_ruby::string(key, sizeof key);
    const VALUE subkeys = set_key(Qnil, k);
    const VALUE encrypted = crypt_block(Qnil, fake_ruby::string(block, sizeof block), subkeys, INT2FIX(0));
    crypt_block(Qnil, encrypted, subkeys, INT2FIX(1));

    for (int m = 0; m <= last_mode; ++m) {
        for (VALUE little : {Qfalse, Qtrue}) {
            if (!info(m).little_endian && little == Qtrue) {
                continue;
            }
            VALUE tag = Qnil;
            for (const unsigned char* plaintext : {+message, +long_message}) {
                // The path without the lock is the same for every mode; under
                // valgrind a block operation per byte of 80 KiB takes minutes.
                // Key wrap runs with the lock whatever its length.
                // EAX's and CCM's short message already runs their paired
                // loop, and SIV takes every message with the lock.
                if (plaintext == long_message && (info(m).family == mode_family::byte_feedback || is_key_wrap(m) ||
                                                  is_siv(m) || is_ccm(m) || info(m).family == mode_family::eax)) {
                    continue;
                }
                // Key wrap takes whole semiblocks.
                const long length = plaintext == long_message ? sizeof long_message
                                    : is_key_wrap(m)           ? 96
                                                               : sizeof message;
                VALUE sealed = Qnil;
                for (const char* direction : {"encrypt", "decrypt"}) {
                    const bool decrypt = sealed != Qnil;
                    const VALUE c = fake_ruby::allocate();
                    fake_ruby::keywords_given = true;
                    fake_ruby::keyword_value = fake_ruby::symbol(little == Qtrue ? "little" : "big");
                    fake_ruby::call("initialize", c, fake_ruby::string(info(m).name, std::strlen(info(m).name)),
                                    Qtrue);  // the keywords' Hash, which rb_hash_lookup2 answers
                    fake_ruby::keywords_given = false;
                    fake_ruby::call(direction, c);
                    // subkeys= holds the schedule of the key in RFC 2612's order.
                    const bool stored = decrypt && little == Qfalse && !two_keys(m);
                    if (is_aead(m) && (is_ccm(m) || info(m).family == mode_family::ocb)) {
                        fake_ruby::call("auth_tag_len=", c, INT2FIX(12));
                    }
                    fake_ruby::call(stored ? "subkeys=" : "key=", c, stored ? subkeys : k);
                    fake_ruby::call("padding=", c, INT2FIX(1));
                    if (is_aead(m)) {
                        fake_ruby::call("iv=", c, fake_ruby::string(iv, static_cast<long>(info(m).iv_length)));
                        if (is_ccm(m)) {
                            fake_ruby::call("ccm_data_len=", c, INT2FIX(length));
                        }
                        fake_ruby::call("auth_data=", c, fake_ruby::string(message, 20));
                        if (decrypt) {
                            // SIV and CCM check the tag in update, the others in final.
                            fake_ruby::call("auth_tag=", c, tag);
                        }
                    } else if (info(m).iv_length != 0) {
                        fake_ruby::call("iv=", c, fake_ruby::string(iv, sizeof iv));
                    }
                    if (info(m).family == mode_family::xts) {
                        declassifies(0, "crypt_sectors", [&] {
                            fake_ruby::call("sectors", c, fake_ruby::string(long_message, 4096), INT2FIX(3), INT2FIX(512));
                        });
                    }
                    const VALUE input = decrypt ? sealed : fake_ruby::string(plaintext, length);
                    VALUE body = Qnil;
                    VALUE tail = Qnil;
                    if (decrypt) {
                        // An unwrap lets out its verdict and the length; SIV and
                        // CCM (an update that completes the message) their verdict.
                        declassifies(is_key_wrap(m) ? 2 : is_siv(m) || is_ccm(m) ? 1 : 0, "update",
                                     [&] { body = fake_ruby::call("update", c, input); });
                    } else {
                        // Into a buffer of the caller's.
                        body = fake_ruby::string(nullptr, 0);
                        declassifies(0, "update into a buffer", [&] { fake_ruby::call("update", c, input, body); });
                    }
                    const VALUE copy = fake_ruby::allocate();
                    fake_ruby::call("initialize_copy", copy, c);
                    // An encrypting copy may not seal under its original's
                    // nonce: the original ends that message.
                    const VALUE ending = is_aead(m) && !is_siv(m) && !decrypt ? c : copy;
                    // The verdict of the padding check, or of the tag's comparison.
                    const unsigned long verdicts = padded_block_mode(m, decrypt)                        ? 2
                                                   : is_aead(m) && !is_siv(m) && !is_ccm(m) && decrypt ? 1
                                                                                                       : 0;
                    declassifies(verdicts, "final", [&] { tail = fake_ruby::call("final", ending); });
                    if (!decrypt) {
                        sealed = joined(body, tail);
                        if (is_aead(m)) {
                            tag = fake_ruby::call("auth_tag", ending);
                        }
                    }
                }
            }
        }
    }
    // QUILLON::CMAC, last: its methods take the names of the cipher's.
    fake_ruby::call("define_cmac", Qnil);
    const VALUE mac = fake_ruby::allocate();
    fake_ruby::call("initialize", mac, k);
    fake_ruby::call("update", mac, fake_ruby::string(message, 37));
    const VALUE digest = fake_ruby::call("digest", mac);
    const VALUE copy = fake_ruby::allocate();
    fake_ruby::call("initialize_copy", copy, mac);
    fake_ruby::call("update", copy, fake_ruby::string(long_message, 1000));
    // verify lets out its verdict.
    declassifies(1, "CMAC#verify", [&] { fake_ruby::call("verify", copy, digest); });
}

}  // namespace

int main(int argc, char** argv) {
    make_secret(key, sizeof key, 11);
    make_secret(block, sizeof block, 5);
    make_secret(message, sizeof message, 3);
    make_secret(long_message, sizeof long_message, 9);
    make_secret(iv, sizeof iv, 7);
    engine();
    paddings();
    modes();
    binding();
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0) {
        key_state kappa = load_key(key);
        subkey_schedule k;
        build_schedule(kappa, k, encryption_order, control_tag{});
    }
    return 0;
}
