#include <ruby.h>

#include "arguments.h"

namespace {

using quillon::check_string;

VALUE floor_set_key(VALUE self, VALUE key) {
    check_string(key, 32, "string must have length of 32");
    char bytes[768] = {};
    bytes[0] = RSTRING_PTR(key)[0];
    return rb_str_new(bytes, sizeof bytes);
}

VALUE floor_crypt_block(VALUE self, VALUE block, VALUE subkeys, VALUE mode) {
    check_string(block, 16, "string must have length of 16");
    check_string(subkeys, 768, "string must contain the subkey-data");
    char bytes[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = RSTRING_PTR(block)[i];
    }
    const long m = NUM2LONG(mode);
    check_string(subkeys, 768, "string must contain the subkey-data");
    if (m != 0 && m != 1) {
        rb_raise(rb_eRuntimeError, "mode must be either ENCRYPT or DECRYPT");
    }
    bytes[0] ^= RSTRING_PTR(subkeys)[m * 384];
    return rb_str_new(bytes, sizeof bytes);
}

}  // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_floor(void);
}

void Init_quillon_floor(void) {
    VALUE m = rb_define_module("QUILLON_FLOOR");
    rb_define_module_function(m, "set_key", floor_set_key, 1);
    rb_define_module_function(m, "crypt_block", floor_crypt_block, 3);
}
