#include <ruby.h>

#include "arguments.h"
#include "block_operation.h"
#include "key_schedule.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

constexpr long key_length = 32;

// Everything derived from the key lives and dies in this frame, which
// cannot raise: an allocation failure is handed to the caller, which
// re-raises it once the records are wiped and destroyed.
QUILLON_NOINLINE VALUE make_subkey_string(const unsigned char* key) noexcept {
    key_state kappa[2];
    kappa[0] = load_key(key);
    kappa[1] = kappa[0];

    subkey_schedule records[2];
    build_schedule(kappa[0], records[0], encryption_order);
    build_schedule(kappa[1], records[1], decryption_order);
    secure_wipe(kappa, sizeof kappa);

    store_in_place(records[0]);
    store_in_place(records[1]);

    const VALUE result = new_string_protected(reinterpret_cast<const unsigned char*>(records), sizeof records);
    secure_wipe(records, sizeof records);
    return result;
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
    const VALUE result = make_subkey_string(string_bytes(key));
    // Spill slots of the key schedule, which no wipe of a named variable
    // reaches, are in the stack just below this frame.
    scrub_stack_short();
    return unless_raised(result);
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
