#include "block_operation.h"

#include "arguments.h"
#include "block_transform.h"
#include "byte_order.h"

namespace quillon {

namespace {

constexpr long block_length = 16;
constexpr long subkey_string_length = 768;
constexpr long half_length = subkey_string_length / 2;

void check_subkeys(VALUE subkeys) {
    check_string(subkeys, subkey_string_length, "string must contain the subkey-data");
}

}  // namespace

/*
 * call-seq:
 *   QUILLON.crypt_block(block, subkeys, mode) -> String
 *
 * Encrypts or decrypts one block with a subkey string from QUILLON.set_key.
 *
 * +block+ is a String of exactly 16 bytes, +subkeys+ a String of exactly
 * 768 bytes, +mode+ QUILLON::ENCRYPT (0) or QUILLON::DECRYPT (1). Returns a
 * new 16-byte binary String; the arguments are never modified.
 *
 * Raises, checking in this order:
 * - TypeError if +block+ or +subkeys+ is not a String;
 * - RuntimeError "string must have length of 16" for a block of another length;
 * - RuntimeError "string must contain the subkey-data" for subkeys of another length;
 * - TypeError or RangeError if +mode+ does not convert to an integer
 *   (as Integer(mode) would, through +to_int+);
 * - RuntimeError "mode must be either ENCRYPT or DECRYPT" for any other integer.
 *
 * Example:
 *
 *   subkeys = QUILLON.set_key("k" * 32)
 *   c = QUILLON.crypt_block("sixteen byte msg", subkeys, QUILLON::ENCRYPT)
 *   QUILLON.crypt_block(c, subkeys, QUILLON::DECRYPT) # => "sixteen byte msg"
 */
QUILLON_INTERPRETER_MAY_RAISE VALUE crypt_block(VALUE self, VALUE block, VALUE subkeys, VALUE mode) {
    static_cast<void>(self);
    check_string(block, block_length, "string must have length of 16");
    check_subkeys(subkeys);

    const unsigned char* in = string_bytes(block);
    block_state beta{load_be32(in), load_be32(in + 4), load_be32(in + 8), load_be32(in + 12)};

    const long m = NUM2LONG(mode);
    // Converting a non-Integer mode runs its to_int, which may have resized
    // or replaced the subkey string: take its bytes only as they stand now.
    check_subkeys(subkeys);
    if (m != 0 && m != 1) {
        rb_raise(rb_eRuntimeError, "mode must be either ENCRYPT or DECRYPT");
    }

    transform_block(beta, subkey_bytes{string_bytes(subkeys) + m * half_length});

    unsigned char out[block_length];
    store_be32(out, beta.A);
    store_be32(out + 4, beta.B);
    store_be32(out + 8, beta.C);
    store_be32(out + 12, beta.D);
    return rb_str_new(reinterpret_cast<const char*>(out), block_length);
}

}  // namespace quillon
