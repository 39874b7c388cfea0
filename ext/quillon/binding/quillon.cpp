#include <ruby.h>

#include <new>

#include "arguments.h"
#include "block_operation.h"
#include "key_schedule.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

constexpr long key_length = 32;

// Writes the subkey string for key into out, its 768 bytes: each schedule
// is built where it is stored, so no copy of it is left to wipe. Cannot
// raise: the caller made out before any key material existed.
QUILLON_NOINLINE void fill_subkey_string(const unsigned char* key, unsigned char* out) noexcept {
    key_state kappa[2];
    kappa[0] = load_key(key);
    kappa[1] = kappa[0];
    // Not destroyed: their destructors would wipe the result.
    auto* enc = new (stored_schedule(out, encryption_order)) subkey_schedule;
    auto* dec = new (stored_schedule(out, decryption_order)) subkey_schedule;
    build_schedule(kappa[0], *enc, encryption_order);
    build_schedule(kappa[1], *dec, decryption_order);
    secure_wipe(kappa, sizeof kappa);
    store_in_place(*enc);
    store_in_place(*dec);
}

}  // namespace

/*
 * call-seq:
 *   QUILLON.set_key(key) -> String
 *
 * Expands a 256-bit key into the subkey string that QUILLON.crypt_block
 * takes.
 *
 * +key+ is a String of exactly 32 bytes (any byte values, whatever its
 * encoding). Returns a new 768-byte binary String: the encryption-order
 * schedule followed by the decryption-order one, the same bytes on every
 * host. It is key material: store it as you would the key. Shorter keys of
 * 128 to 224 bits are used padded with zero bytes to 32: pad the bytes, not
 * the characters, as in <tt>short_key.b.ljust(32, "\0")</tt>.
 *
 * Raises TypeError if +key+ is not a String, and RuntimeError
 * "string must have length of 32" if it is not 32 bytes long. Only the main
 * Ractor may call it: the key schedule's scratch tables are process-wide.
 *
 * Example:
 *
 *   subkeys = QUILLON.set_key(["2342bb9efa38542c0af75647f29f615d"].pack("H*").b.ljust(32, "\0"))
 *   subkeys.bytesize # => 768
 */
VALUE set_key(VALUE self, VALUE key) {
    static_cast<void>(self);
    check_string(key, key_length, "string must have length of 32");
    const VALUE result = (rb_str_new)(nullptr, subkey_string_length);  // ruby.h's macro would make a static String
    fill_subkey_string(string_bytes(key), string_buffer(result));
    // Spill slots of the key schedule, which no wipe of a named variable
    // reaches, are in the stack just below this frame.
    scrub_stack_short();
    return result;
}

}  // namespace quillon

using quillon::crypt_block;
using quillon::set_key;

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon(void);
}

/*
 * Document-module: QUILLON
 *
 * The CAST-256 block cipher (RFC 2612) as two primitives: QUILLON.set_key
 * expands a 32-byte key into a 768-byte subkey string, and
 * QUILLON.crypt_block encrypts or decrypts one 16-byte block with it. For
 * the standard modes of operation, require "quillon/cipher" and use
 * QUILLON::Cipher.
 */
void Init_quillon(void) {
    VALUE mQUILLON = rb_define_module("QUILLON");
    /* 0: The mode of QUILLON.crypt_block that encrypts. */
    rb_define_const(mQUILLON, "ENCRYPT", INT2FIX(0));
    /* 1: The mode of QUILLON.crypt_block that decrypts. */
    rb_define_const(mQUILLON, "DECRYPT", INT2FIX(1));
    rb_define_module_function(mQUILLON, "set_key", set_key, 1);
    // crypt_block touches no shared storage, so other Ractors may call it;
    // set_key, defined before, fills the key schedule's process-wide scratch
    // tables, and the interpreter keeps it to the main Ractor.
    rb_ext_ractor_safe(true);
    rb_define_module_function(mQUILLON, "crypt_block", crypt_block, 3); /* in block_operation.cpp */
}
