// The benchmark's yardsticks, never part of the gem: the floor of the
// module functions (the same argument checks and result allocation, no
// cipher work), the bare engine, and the core clock.
#include <ruby.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <new>
#include <string>

#include "block_transform.h"
#include "key_schedule.h"
#include "mode_state.h"

namespace {

// Written the plain way, sharing nothing with the binding it measures: the
// same checks in the same order, and a result of the same size.
void check_length(VALUE s, long length, const char* message) {
    Check_Type(s, T_STRING);
    if (RSTRING_LEN(s) != length) {
        rb_raise(rb_eRuntimeError, "%s", message);
    }
}

VALUE floor_set_key(VALUE self, VALUE key) {
    check_length(key, 32, "string must have length of 32");
    char bytes[768] = {};
    bytes[0] = RSTRING_PTR(key)[0];
    return rb_str_new(bytes, sizeof bytes);
}

VALUE floor_crypt_block(VALUE self, VALUE block, VALUE subkeys, VALUE mode) {
    check_length(block, 16, "string must have length of 16");
    check_length(subkeys, 768, "string must contain the subkey-data");
    char bytes[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = RSTRING_PTR(block)[i];
    }
    const long m = NUM2LONG(mode);
    check_length(subkeys, 768, "string must contain the subkey-data");
    if (m != 0 && m != 1) {
        rb_raise(rb_eRuntimeError, "mode must be either ENCRYPT or DECRYPT");
    }
    bytes[0] ^= RSTRING_PTR(subkeys)[m * 384];
    return rb_str_new(bytes, sizeof bytes);
}

// Seconds for n chained blocks through the one-block engine (each output
// the next input), with the stored schedule that crypt_block reads.
VALUE engine_chain(VALUE self, VALUE subkeys, VALUE blocks) {
    check_length(subkeys, 768, "string must contain the subkey-data");
    const long n = NUM2LONG(blocks);
    quillon::block_state b{1, 2, 3, 4};
    const quillon::subkey_bytes k{reinterpret_cast<const unsigned char*>(RSTRING_PTR(subkeys))};
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        quillon::transform_block(b, k);
    }
    const auto t1 = std::chrono::steady_clock::now();
    volatile std::uint32_t sink = b.A;
    static_cast<void>(sink);
    return DBL2NUM(std::chrono::duration<double>(t1 - t0).count());
}

// Seconds for one key schedule's two builds, as set_key makes them.
VALUE engine_schedules(VALUE self, VALUE count) {
    const long n = NUM2LONG(count);
    quillon::subkey_schedule k[2];
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        quillon::key_state kappa{static_cast<std::uint32_t>(i), 2, 3, 4, 5, 6, 7, 8};
        quillon::key_state copy = kappa;
        quillon::build_schedule(kappa, k[0], quillon::encryption_order);
        quillon::build_schedule(copy, k[1], quillon::decryption_order);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return DBL2NUM(std::chrono::duration<double>(t1 - t0).count());
}

// Seconds for the engine's share of sealing a 64-byte message in CBC, as
// Cipher does it: key='s one schedule (rows reversed for the other
// direction), then five chained block encryptions (four of data, one of
// padding). Each key depends on the last result, so the calls do not
// overlap.
VALUE engine_seal(VALUE self, VALUE count) {
    const long n = NUM2LONG(count);
    quillon::subkey_schedule enc;
    quillon::subkey_schedule dec;
    std::uint32_t carry = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        quillon::key_state kappa{carry, 2, 3, 4, 5, 6, 7, 8};
        quillon::build_schedules(kappa, enc, dec);
        quillon::block_state b{carry, 1, 2, 3};
        for (std::uint32_t j = 0; j < 5; ++j) {
            b.A ^= j;
            quillon::transform_block(b, enc);
        }
        carry = b.A & 1U;
    }
    const auto t1 = std::chrono::steady_clock::now();
    return DBL2NUM(std::chrono::duration<double>(t1 - t0).count());
}

// The core clock in Hz, from a chain of dependent additions (one cycle
// each on x86-64), or nil elsewhere.
VALUE core_clock(VALUE self) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    constexpr long rounds = 20'000'000;
    std::uint64_t x = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        __asm__ volatile(
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            : "+r"(x));
    }
    const auto t1 = std::chrono::steady_clock::now();
    return DBL2NUM(8.0 * rounds / std::chrono::duration<double>(t1 - t0).count());
#else
    return Qnil;
#endif
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
constexpr long probe_rounds = 2'000'000;

template <class Body>
double seconds_of(Body body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds a cycle, from 16 dependent additions a round.
double cycle_seconds() {
    std::uint64_t x = 0;
    const double t = seconds_of([&] {
        for (long i = 0; i < probe_rounds; ++i) {
            __asm__ volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                : "+r"(x));
        }
    });
    return t / (16.0 * probe_rounds);
}

#endif

}  // namespace

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The probes: each whole loop is one asm statement, so that the compiler
// puts nothing in it (no spill, no store among the loads); rake bench reads
// each loop back from objdump, checks that it holds only its kind, and
// counts it there. Each returns after probe_rounds passes.
#define QUILLON_ADD8 \
    "add $1, %0\n\tadd $1, %1\n\tadd $1, %2\n\tadd $1, %3\n\tadd $1, %4\n\tadd $1, %5\n\tadd $1, %6\n\tadd $1, %7\n\t"
#define QUILLON_ADDNOP8                                                                                       \
    "add $1, %0\n\tnop\n\tadd $1, %1\n\tnop\n\tadd $1, %2\n\tnop\n\tadd $1, %3\n\tnop\n\tadd $1, %4\n\tnop\n\t" \
    "add $1, %5\n\tnop\n\tadd $1, %6\n\tnop\n\tadd $1, %7\n\tnop\n\t"
#define QUILLON_LOAD8                                                                                    \
    "mov (%9), %0\n\tmov 8(%9), %1\n\tmov 16(%9), %2\n\tmov 24(%9), %3\n\tmov 32(%9), %4\n\t"             \
    "mov 40(%9), %5\n\tmov 48(%9), %6\n\tmov 56(%9), %7\n\t"

extern "C" {
// 8 chains of additions, 12 deep a pass: enough in flight to fill every
// ALU of a wide core.
__attribute__((noinline, visibility("hidden"))) std::uint64_t quillon_probe_adds(long passes) {
    std::uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;
    __asm__ volatile("1:\n\t" QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8
                         QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8 QUILLON_ADD8
                     "dec %8\n\tjnz 1b\n\t"
                     : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(passes));
    return r0 + r1 + r2 + r3 + r4 + r5 + r6 + r7;
}

// The same additions, each beside a nop, which takes no ALU: the front
// end's width binds before the ALUs.
__attribute__((noinline, visibility("hidden"))) std::uint64_t quillon_probe_width(long passes) {
    std::uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, r6 = 0, r7 = 0;
    __asm__ volatile("1:\n\t" QUILLON_ADDNOP8 QUILLON_ADDNOP8 QUILLON_ADDNOP8 QUILLON_ADDNOP8 QUILLON_ADDNOP8
                         QUILLON_ADDNOP8
                     "dec %8\n\tjnz 1b\n\t"
                     : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(passes));
    return r0 + r1 + r2 + r3 + r4 + r5 + r6 + r7;
}

// Independent loads from the first-level cache, 64 a pass, and no store.
__attribute__((noinline, visibility("hidden"))) std::uint64_t quillon_probe_loads(long passes,
                                                                                   const std::uint64_t* cell) {
    std::uint64_t r0, r1, r2, r3, r4, r5, r6, r7;
    __asm__ volatile("1:\n\t" QUILLON_LOAD8 QUILLON_LOAD8 QUILLON_LOAD8 QUILLON_LOAD8 QUILLON_LOAD8 QUILLON_LOAD8
                         QUILLON_LOAD8 QUILLON_LOAD8
                     "dec %8\n\tjnz 1b\n\t"
                     : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3), "=&r"(r4), "=&r"(r5), "=&r"(r6), "=&r"(r7),
                       "+r"(passes)
                     : "r"(cell)
                     : "memory");
    return r0 + r7;
}
}
#endif

namespace {

// Cycles a pass of each probe, the best of five, each beside a measure of
// the clock, so that a clock that changes between runs does not count:
// [adds, width, loads]; nil off x86-64.
VALUE probe_cycles(VALUE self) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const std::uint64_t cell[8] = {};
    std::uint64_t sink = 0;
    const auto best = [&](auto probe) {
        double least = 0;
        for (int k = 0; k < 5; ++k) {
            const double cycle = cycle_seconds();
            const double t = seconds_of([&] { sink += probe(); });
            const double per_pass = t / cycle / static_cast<double>(probe_rounds);
            least = least == 0 || per_pass < least ? per_pass : least;
        }
        return least;
    };
    const double adds = best([] { return quillon_probe_adds(probe_rounds); });
    const double width = best([] { return quillon_probe_width(probe_rounds); });
    const double loads = best([&] { return quillon_probe_loads(probe_rounds, cell); });
    volatile std::uint64_t kept = sink;
    static_cast<void>(kept);
    return rb_ary_new_from_args(3, DBL2NUM(adds), DBL2NUM(width), DBL2NUM(loads));
#else
    return Qnil;
#endif
}

// Cycles a byte of the lanes' loop over blocks that stay in the
// first-level cache (transform_blocks on the modes' batch of 88 blocks,
// repeated): the best of five, each beside a measure of the clock; nil
// off x86-64.
VALUE lanes_cycles_per_byte(VALUE self, VALUE subkeys) {
    check_length(subkeys, 768, "string must contain the subkey-data");
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    constexpr long rounds = 2000;
    quillon::subkey_schedule k;
    quillon::load_stored(reinterpret_cast<const unsigned char*>(RSTRING_PTR(subkeys)), k);
    quillon::block_state b[88] = {};
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const double cycle = cycle_seconds();
        const double t = seconds_of([&] {
            for (long j = 0; j < rounds; ++j) {
                quillon::transform_blocks(b, 88, k);
            }
        });
        const double cpb = t / cycle / (rounds * 88.0 * 16.0);
        best = best == 0 || cpb < best ? cpb : best;
    }
    volatile std::uint32_t sink = b[0].A;
    static_cast<void>(sink);
    return DBL2NUM(best);
#else
    return Qnil;
#endif
}

// The lanes' loop beside the probes of probe_cycles, back to back, count
// times: [[seconds a pass of adds, of width, of loads, seconds a byte of
// the loop]], each from one run, so that whatever else shares the core slows a
// round's three alike; nil off x86-64.
VALUE lanes_beside_probes(VALUE self, VALUE subkeys, VALUE count) {
    check_length(subkeys, 768, "string must contain the subkey-data");
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const long n = NUM2LONG(count);
    constexpr long rounds = 2000;
    quillon::subkey_schedule k;
    quillon::load_stored(reinterpret_cast<const unsigned char*>(RSTRING_PTR(subkeys)), k);
    quillon::block_state b[88] = {};
    const std::uint64_t cell[8] = {};
    std::uint64_t sink = 0;
    const VALUE out = rb_ary_new_capa(n);
    for (long i = 0; i < n; ++i) {
        const double add = seconds_of([&] { sink += quillon_probe_adds(probe_rounds); });
        const double width = seconds_of([&] { sink += quillon_probe_width(probe_rounds); });
        const double load = seconds_of([&] { sink += quillon_probe_loads(probe_rounds, cell); });
        const double loop = seconds_of([&] {
            for (long j = 0; j < rounds; ++j) {
                quillon::transform_blocks(b, 88, k);
            }
        });
        rb_ary_push(out, rb_ary_new_from_args(4, DBL2NUM(add / probe_rounds), DBL2NUM(width / probe_rounds),
                                              DBL2NUM(load / probe_rounds), DBL2NUM(loop / (rounds * 88.0 * 16.0))));
    }
    volatile std::uint64_t kept = sink + b[0].A;
    static_cast<void>(kept);
    return out;
#else
    return Qnil;
#endif
}

// Seconds for the engine's own update of a mode over input into output,
// Strings of the same length, as Cipher's update runs it without Ruby:
// mode "ecb", "ctr", "gcm" (encryption) or "cbc" (decryption).
VALUE engine_update(VALUE self, VALUE mode, VALUE input, VALUE output) {
    StringValue(input);
    StringValue(output);
    const std::string name = StringValueCStr(mode);
    if (RSTRING_LEN(output) != RSTRING_LEN(input)) {
        rb_raise(rb_eArgError, "output must be as long as input");
    }
    quillon::mode_state s;
    const quillon::mode_of_operation m = name == "ecb"   ? quillon::mode_of_operation::ecb
                                         : name == "cbc" ? quillon::mode_of_operation::cbc
                                         : name == "gcm" ? quillon::mode_of_operation::gcm
                                                         : quillon::mode_of_operation::ctr;
    quillon::set_mode(s, m, quillon::word_order::big);
    s.decrypt = m == quillon::mode_of_operation::cbc;
    s.padding = quillon::padding_scheme::none;
    quillon::key_state kappa{1, 2, 3, 4, 5, 6, 7, 8};
    quillon::schedule_key(s, kappa);
    quillon::restart(s);
    const auto* in = reinterpret_cast<const unsigned char*>(RSTRING_PTR(input));
    auto* out = reinterpret_cast<unsigned char*>(RSTRING_PTR(output));
    const auto n = static_cast<std::size_t>(RSTRING_LEN(input));
    const auto t0 = std::chrono::steady_clock::now();
    quillon::update(s, in, n, out);
    const auto t1 = std::chrono::steady_clock::now();
    return DBL2NUM(std::chrono::duration<double>(t1 - t0).count());
}

// The floor of a seal from Ruby: QUILLON_FLOOR::Seal takes the five calls
// of one (new, key=, iv=, update, final, and auth_tag in GCM) with
// Cipher's argument checks and results of the same sizes, in CBC (the
// name's default), CTR or GCM. Seal.new(name) does no cipher work;
// Seal.new(name, true) does the engine's share of a CBC seal in them (key=
// one schedule, update the message's chained blocks, final the padding's),
// on a schedule in the object: the least that a binding of this engine
// could cost from Ruby.
struct floor_seal {
    quillon::subkey_schedule enc;
    quillon::subkey_schedule dec;
    quillon::block_state chain;
    bool engine;
    bool keyed;
    bool stream;  // CTR and GCM: as many bytes out as in, nothing at final
    bool gcm;
};

void seal_free(void* p) {
    auto* s = static_cast<floor_seal*>(p);
    s->~floor_seal();
    ruby_xfree(s);
}

const rb_data_type_t floor_seal_type = {
    "QUILLON_FLOOR::Seal",
    {nullptr, seal_free, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE seal_alloc(VALUE klass) {
    const VALUE self = rb_data_typed_object_wrap(klass, nullptr, &floor_seal_type);
    RTYPEDDATA_DATA(self) = new (ruby_xmalloc(sizeof(floor_seal))) floor_seal{};
    return self;
}

floor_seal* seal_of(VALUE self) {
    rb_check_frozen(self);
    return static_cast<floor_seal*>(rb_check_typeddata(self, &floor_seal_type));
}

VALUE seal_initialize(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 1, 2);
    Check_Type(argv[0], T_STRING);
    floor_seal* s = seal_of(self);
    s->engine = argc == 2 && RTEST(argv[1]);
    s->keyed = false;
    const std::string name(RSTRING_PTR(argv[0]), static_cast<std::size_t>(RSTRING_LEN(argv[0])));
    s->gcm = name == "cast256-gcm";
    s->stream = s->gcm || name == "cast256-ctr";
    return self;
}

VALUE seal_set_key(VALUE self, VALUE key) {
    check_length(key, 32, "key must be 32 bytes");
    floor_seal* s = seal_of(self);
    if (s->engine) {
        quillon::key_state kappa = quillon::load_key(reinterpret_cast<const unsigned char*>(RSTRING_PTR(key)));
        quillon::build_schedules(kappa, s->enc, s->dec);
    } else {
        s->enc.Km[0][0] = static_cast<unsigned char>(RSTRING_PTR(key)[0]);
    }
    s->keyed = true;
    return key;
}

VALUE seal_set_iv(VALUE self, VALUE iv) {
    floor_seal* s = seal_of(self);
    check_length(iv, s->gcm ? 12 : 16, "iv of the wrong length");
    unsigned char block[16] = {};
    std::memcpy(block, RSTRING_PTR(iv), static_cast<std::size_t>(RSTRING_LEN(iv)));
    s->chain = quillon::load_block(block);
    return iv;
}

VALUE seal_update(VALUE self, VALUE data) {
    Check_Type(data, T_STRING);
    floor_seal* s = seal_of(self);
    if (!s->keyed) {
        rb_raise(rb_eRuntimeError, "key not set");
    }
    if (s->stream) {
        VALUE out = rb_str_new(RSTRING_PTR(data), RSTRING_LEN(data));
        RSTRING_PTR(out)[0] ^= static_cast<char>(s->chain.A);
        return out;
    }
    const long n = RSTRING_LEN(data) / 16 * 16;
    VALUE out = rb_str_new(nullptr, n);
    const auto* in = reinterpret_cast<const unsigned char*>(RSTRING_PTR(data));
    auto* o = reinterpret_cast<unsigned char*>(RSTRING_PTR(out));
    for (long i = 0; i < n; i += 16) {
        const quillon::block_state b = quillon::load_block(in + i);
        s->chain.A ^= b.A;
        s->chain.B ^= b.B;
        s->chain.C ^= b.C;
        s->chain.D ^= b.D;
        if (s->engine) {
            quillon::transform_block(s->chain, s->enc);
        }
        quillon::store_block(o + i, s->chain);
    }
    return out;
}

VALUE seal_final(VALUE self) {
    floor_seal* s = seal_of(self);
    if (s->stream) {
        return rb_str_new(nullptr, 0);
    }
    // A whole-block message's padding: 16 bytes of 16.
    s->chain.A ^= 0x10101010U;
    s->chain.B ^= 0x10101010U;
    s->chain.C ^= 0x10101010U;
    s->chain.D ^= 0x10101010U;
    if (s->engine) {
        quillon::transform_block(s->chain, s->enc);
    }
    unsigned char block[16];
    quillon::store_block(block, s->chain);
    return rb_str_new(reinterpret_cast<const char*>(block), sizeof block);
}

VALUE seal_auth_tag(VALUE self) {
    floor_seal* s = seal_of(self);
    if (!s->gcm) {
        rb_raise(rb_eRuntimeError, "authentication tag not supported by this cipher");
    }
    unsigned char block[16];
    quillon::store_block(block, s->chain);
    return rb_str_new(reinterpret_cast<const char*>(block), sizeof block);
}

}  // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_floor(void);
}

void Init_quillon_floor(void) {
    VALUE m = rb_define_module("QUILLON_FLOOR");
    rb_define_module_function(m, "set_key", floor_set_key, 1);
    rb_define_module_function(m, "crypt_block", floor_crypt_block, 3);
    rb_define_module_function(m, "engine_chain", engine_chain, 2);
    rb_define_module_function(m, "engine_schedules", engine_schedules, 1);
    rb_define_module_function(m, "engine_seal", engine_seal, 1);
    rb_define_module_function(m, "core_clock", core_clock, 0);
    rb_define_module_function(m, "probe_cycles", probe_cycles, 0);
    rb_define_module_function(m, "engine_update", engine_update, 3);
    rb_define_module_function(m, "lanes_cycles_per_byte", lanes_cycles_per_byte, 1);
    rb_define_module_function(m, "lanes_beside_probes", lanes_beside_probes, 2);
    VALUE seal = rb_define_class_under(m, "Seal", rb_cObject);
    rb_define_alloc_func(seal, seal_alloc);
    rb_define_method(seal, "initialize", seal_initialize, -1);
    rb_define_method(seal, "key=", seal_set_key, 1);
    rb_define_method(seal, "iv=", seal_set_iv, 1);
    rb_define_method(seal, "update", seal_update, 1);
    rb_define_method(seal, "final", seal_final, 0);
    rb_define_method(seal, "auth_tag", seal_auth_tag, 0);
}
