#include "block_operation.h"

#include "arguments.h"
#include "block_transform.h"
#include "secure_wipe.h"  // QUILLON_NOINLINE

namespace quillon {

namespace {

void check_subkeys(VALUE subkeys) {
    check_string(subkeys, subkey_string_length, "string must contain the subkey-data");
}

// The frame that holds the block while it is transformed; nothing in it can
// raise. The block comes and goes as four words: a struct in memory would be
// an addressable local of the caller, which may raise.
QUILLON_NOINLINE block_state transformed(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                                         const unsigned char* stored) noexcept {
    block_state beta{a, b, c, d};
    transform_block(beta, subkey_bytes{stored});
    return beta;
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
 * Raises, checking in this order (the first failure decides):
 * - TypeError if +block+ is not a String;
 * - RuntimeError "string must have length of 16" if it is not 16 bytes;
 * - TypeError if +subkeys+ is not a String;
 * - RuntimeError "string must contain the subkey-data" if it is not 768 bytes;
 * - TypeError or RangeError if +mode+ does not convert to a C long through
 *   +to_int+: an Integer is taken as it is, a Float truncates (0.9 is 0),
 *   +nil+ and Strings ("0" too) are refused, and an Integer that does not
 *   fit in a C long (64 bits on most machines, 32 on i386 and 64-bit
 *   Windows) is a RangeError;
 * - RuntimeError "mode must be either ENCRYPT or DECRYPT" for any integer
 *   but 0 and 1.
 *
 * The block is read before +mode+ is converted, and the subkey string is
 * checked again after, since a +to_int+ may change it.
 *
 * Example:
 *
 *   subkeys = QUILLON.set_key("k" * 32)
 *   c = QUILLON.crypt_block("sixteen byte msg", subkeys, QUILLON::ENCRYPT)
 *   QUILLON.crypt_block(c, subkeys, QUILLON::DECRYPT) # => "sixteen byte msg"
 */
VALUE crypt_block(VALUE self, VALUE block, VALUE subkeys, VALUE mode) {
    static_cast<void>(self);
    check_string(block, static_cast<long>(block_length), "string must have length of 16");
    check_subkeys(subkeys);
    const block_state beta = load_block(string_bytes(block));

    const long m = NUM2LONG(mode);
    // Converting a non-Integer mode runs its to_int, which may have resized
    // or replaced the subkey string: take its bytes only as they stand now.
    check_subkeys(subkeys);
    if (m != encryption_order && m != decryption_order) {
        rb_raise(rb_eRuntimeError, "mode must be either ENCRYPT or DECRYPT");
    }
    const block_state out =
        transformed(beta.A, beta.B, beta.C, beta.D, stored_schedule(string_bytes(subkeys), static_cast<int>(m)));
    // The result's bytes, written once it exists: neither the block nor any
    // key material is in memory of this frame should its allocation raise.
    // (The parentheses keep ruby.h's macro, which would pick a static String
    // for constant arguments, out of it.)
    const VALUE result = (rb_str_new)(nullptr, static_cast<long>(block_length));
    store_block_words(string_buffer(result), out.A, out.B, out.C, out.D);
    return result;
}

}  // namespace quillon
