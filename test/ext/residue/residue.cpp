// Counts the words of the stack, below the caller's frame, that equal any of
// a set of needles: what calls made in between left behind.
#include <ruby.h>

#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "key_schedule.h"  // key_state

namespace {

// Leaves the scanner's own frame, and so the region just below the marker,
// out of the count.
constexpr std::size_t skipped = 1024;

__attribute__((noinline)) long count_matches(const volatile unsigned char* top, std::size_t depth,
                                              const std::uint32_t* needles, long n) {
    long found = 0;
    for (std::size_t offset = skipped; offset < depth; offset += 4) {
        unsigned char bytes[4];
        for (int b = 0; b < 4; ++b) {
            bytes[b] = top[b - static_cast<std::ptrdiff_t>(offset)];
        }
        std::uint32_t word;
        std::memcpy(&word, bytes, 4);
        for (long i = 0; i < n; ++i) {
            found += word == needles[i];
        }
    }
    return found;
}

// needles: a String of words in host order. Calls the callable, then scans
// depth bytes below this frame.
VALUE residue_after(VALUE self, VALUE callable, VALUE needles, VALUE depth) {
    Check_Type(needles, T_STRING);
    const std::size_t bytes = NUM2SIZET(depth);
    alignas(16) volatile unsigned char marker[16] = {};
    rb_funcall(callable, rb_intern("call"), 0);
    const auto* words = reinterpret_cast<const std::uint32_t*>(RSTRING_PTR(needles));
    const long found = count_matches(marker, bytes, words, RSTRING_LEN(needles) / 4);
    return LONG2NUM(found);
}

// The control: key setup as the module does it, but ending with a plain
// memset, which the optimiser drops because nothing reads the memory again.
__attribute__((noinline)) VALUE unwiped(const unsigned char* key) {
    quillon::key_state kappa{quillon::load_be32(key),      quillon::load_be32(key + 4),
                             quillon::load_be32(key + 8),  quillon::load_be32(key + 12),
                             quillon::load_be32(key + 16), quillon::load_be32(key + 20),
                             quillon::load_be32(key + 24), quillon::load_be32(key + 28)};
    std::uint32_t copy[8];
    std::memcpy(copy, &kappa, sizeof copy);
    const VALUE result = rb_str_new(reinterpret_cast<const char*>(copy), sizeof copy);
    std::memset(copy, 0, sizeof copy);
    std::memset(&kappa, 0, sizeof kappa);
    return result;
}

VALUE unwiped_control(VALUE self, VALUE key) {
    Check_Type(key, T_STRING);
    if (RSTRING_LEN(key) != 32) {
        rb_raise(rb_eArgError, "32 bytes");
    }
    return unwiped(reinterpret_cast<const unsigned char*>(RSTRING_PTR(key)));
}

}  // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_residue(void);
}

void Init_quillon_residue(void) {
    VALUE m = rb_define_module("QUILLON_RESIDUE");
    rb_define_module_function(m, "residue_after", residue_after, 3);
    rb_define_module_function(m, "unwiped_control", unwiped_control, 1);
}
