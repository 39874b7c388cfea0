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

// Kept out of crypt_block, whose frame then holds no object in memory while
// the mode's conversion may raise from inside the interpreter: a longjmp
// through such a frame would leave the sanitizers' stack bookkeeping stale.
__attribute__((noinline)) VALUE transform_to_string(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                                    std::uint32_t d, const unsigned char* subkeys) {
    block_state beta{a, b, c, d};
    transform_block(beta, subkey_bytes{subkeys});
    unsigned char out[block_length];
    store_be32(out, beta.A);
    store_be32(out + 4, beta.B);
    store_be32(out + 8, beta.C);
    store_be32(out + 12, beta.D);
    return rb_str_new(reinterpret_cast<const char*>(out), block_length);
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
    const std::uint32_t a = load_be32(in);
    const std::uint32_t b = load_be32(in + 4);
    const std::uint32_t c = load_be32(in + 8);
    const std::uint32_t d = load_be32(in + 12);

    const long m = NUM2LONG(mode);
    // Converting a non-Integer mode runs its to_int, which may have resized
    // or replaced the subkey string: take its bytes only as they stand now.
    check_subkeys(subkeys);
    if (m != 0 && m != 1) {
        rb_raise(rb_eRuntimeError, "mode must be either ENCRYPT or DECRYPT");
    }

    return transform_to_string(a, b, c, d, string_bytes(subkeys) + m * half_length);
}

}  // namespace quillon
