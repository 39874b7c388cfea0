// QUILLON::Cipher's setters and readers (direction, key, subkey string, IV,
// padding, sizes) and final: each converts its arguments, checks the
// object, and makes one call into the engine.
#include "cipher_object.h"

#include <cstddef>
#include <cstring>

#include "arguments.h"
#include "constant_time.h"
#include "key_schedule.h"
#include "paddings.h"

namespace quillon {

namespace {

VALUE set_direction(VALUE self, bool decrypt) {
    cipher_object* c = writable(self);
    c->state->decrypt = decrypt;
    start_over(c);
    return self;
}

}  // namespace

/*
 * call-seq: encrypt -> self
 *
 * Sets the cipher to encrypt and starts a new message.
 */
VALUE cipher_encrypt(VALUE self) {
    return set_direction(self, false);
}

/*
 * call-seq: decrypt -> self
 *
 * Sets the cipher to decrypt and starts a new message.
 */
VALUE cipher_decrypt(VALUE self) {
    return set_direction(self, true);
}

/*
 * call-seq: reset -> self
 *
 * Starts a new message with the same key and IV. In CFB, OFB and CTR that
 * repeats the keystream: do not encrypt two messages so.
 */
VALUE cipher_reset(VALUE self) {
    start_over(writable(self));
    return self;
}

/*
 * call-seq: key_len = length
 *
 * From now on key= takes only keys of +length+ bytes (16, 20, 24, 28 or
 * 32; ArgumentError otherwise), and random_key makes them: a key of
 * another size, such as a hex string given for raw bytes, is then refused
 * instead of being taken for a longer key.
 */
VALUE cipher_set_key_len(VALUE self, VALUE length) {
    const long n = NUM2LONG(length);
    cipher_object* c = writable(self);
    if (!valid_key_length(c->state->mode, n)) {
        rb_raise(rb_eArgError, "key_len must be %s, not %ld", info_of(c->state->mode).key_lengths, n);
    }
    c->key_length = n;
    return length;
}

/*
 * call-seq: key_len -> Integer
 *
 * The length that key_len= set; without it the length of the key in use,
 * once key= or subkeys= (32) has set one; before, the longest the mode
 * takes (32, the length of QUILLON.set_key's keys; 64 in XTS and SIV).
 * random_key makes keys of this length.
 */
VALUE cipher_key_len(VALUE self) {
    const cipher_object* c = initialized(self);
    if (c->key_length != 0) {
        return LONG2NUM(c->key_length);
    }
    return LONG2NUM(c->key_in_use != 0 ? c->key_in_use : static_cast<long>(info_of(c->state->mode).key_max));
}

/*
 * call-seq: block_size -> Integer
 *
 * 1 in the stream modes (CFB, OFB, CTR, CFB-8, OFB-8) and the authenticated
 * ones, which take and give any number of bytes, as OpenSSL reports them;
 * 16 in ECB, CBC, CBC-CTS, XTS and key wrap.
 */
VALUE cipher_block_size(VALUE self) {
    const mode_info& m = info_of(initialized(self)->state->mode);
    return INT2FIX(m.streams || m.tag_max != 0 ? 1 : static_cast<int>(block_length));
}

/*
 * call-seq: byte_order -> :big or :little
 *
 * The word order that Cipher.new was given: +:big+ (RFC 2612) or +:little+
 * (PHP's mcrypt).
 */
VALUE cipher_byte_order(VALUE self) {
    const bool little = idle(self)->state->order == word_order::little;
    return ID2SYM(rb_intern(little ? "little" : "big"));
}

/*
 * call-seq: iv_len -> Integer
 *
 * The IV's length: 16, 0 for ECB and key wrap, which take none, and in the
 * authenticated modes the nonce length (the default, 12 in GCM, CCM and
 * OCB, 16 in EAX and SIV, unless iv_len= set another).
 */
VALUE cipher_iv_len(VALUE self) {
    const cipher_object* c = idle(self);
    return LONG2NUM(iv_length(c));
}

/*
 * call-seq: authenticated? -> true or false
 *
 * True for GCM, EAX, CCM, OCB and SIV, which authenticate: auth_data=,
 * auth_tag, auth_tag=.
 */
VALUE cipher_authenticated(VALUE self) {
    return info_of(idle(self)->state->mode).tag_max != 0 ? Qtrue : Qfalse;
}

/*
 * call-seq: key = key
 *
 * Sets the key: 16, 20, 24, 28 or 32 bytes (RFC 2612 keys of 128 to 256
 * bits, used zero-padded to 32), counted in bytes. Raises ArgumentError for
 * another size.
 */
VALUE cipher_set_key(VALUE self, VALUE key) {
    key = rb_str_to_str(key);
    cipher_object* c = writable(self);
    const long n = string_length(key);
    const refusal said = check_key(*c->state, string_bytes(key), n, c->key_length);
    refuse(c, said, said == refusal::key_length_fixed ? c->key_length : n, n);
    refuse_dropping_aad(c, "key=");
    expand_key(*c->state, string_bytes(key), static_cast<std::size_t>(n));
    // One schedule's frames keep under 512 bytes, and a second key's
    // build runs at the same depth as the first.
    scrub_stack_short();
    c->has_key = true;
    c->key_in_use = n;
    start_over(c);
    return key;
}

/*
 * call-seq: subkeys = subkey_string
 *
 * Sets the key as a 768-byte subkey string from QUILLON.set_key. Raises
 * ArgumentError for another size.
 */
VALUE cipher_set_subkeys(VALUE self, VALUE subkeys) {
    subkeys = rb_str_to_str(subkeys);
    cipher_object* c = writable(self);
    const long n = string_length(subkeys);
    refuse(c, check_subkeys(*c->state, n), n);
    refuse_dropping_aad(c, "subkeys=");
    load_subkeys(*c->state, string_bytes(subkeys));
    scrub_stack();
    c->has_key = true;
    c->key_in_use = 32;  // the schedule of a 32-byte key
    start_over(c);
    return subkeys;
}

/*
 * call-seq: iv = iv
 *
 * Sets the 16-byte IV (in CTR, the first counter block) and starts a new
 * message. Raises ArgumentError for another size, and for ECB, which takes
 * none. In the authenticated modes, the nonce (iv_len bytes). In GCM, EAX,
 * CCM and OCB, set while encrypting, it seals one message, and is spent
 * once output or the tag has left the cipher; a copy of the cipher needs
 * one of its own. Raises QUILLON::CipherError for the nonce just spent
 * under the same key. In SIV it is optional: the last component of the
 * associated data.
 */
VALUE cipher_set_iv(VALUE self, VALUE iv) {
    iv = rb_str_to_str(iv);
    cipher_object* c = writable(self);
    if (!takes_iv(c)) {
        rb_raise(rb_eArgError, "%s takes no iv", info_of(c->state->mode).name);
    }
    const long n = string_length(iv);
    const long wanted = iv_length(c);
    if (n != wanted) {
        rb_raise(rb_eArgError, "iv must be %ld bytes, not %ld", wanted, n);
    }
    // SIV keeps the components given before it: the nonce is the last.
    const bool keep_components = holds_siv_components(c);
    if (!keep_components) {
        refuse_dropping_aad(c, "iv=");
    }
    if (is_aead(c)) {
        set_nonce(*c->state, string_bytes(iv), static_cast<std::size_t>(n));
        c->nonce = nonce_given(c->state->decrypt);
    } else {
        std::memcpy(c->state->iv, string_bytes(iv), block_length);
    }
    c->has_iv = true;
    start_over(c, keep_components);
    if (c->nonce == nonce_use::spent) {
        rb_raise(eCipherError, "this nonce has sealed a message under this key: a nonce seals once");
    }
    return iv;
}

/* :nodoc: Cipher#seek's work, on an offset it has checked. */
VALUE cipher_seek_to(VALUE self, VALUE offset) {
    const unsigned long long at = NUM2ULL(offset);
    cipher_object* c = ready(self);
    refuse(c, seek_to(*c->state, at));
    return self;
}

/* :nodoc: whether the cipher decrypts, for Writer and Reader. */
VALUE cipher_decrypting(VALUE self) {
    return initialized(self)->state->decrypt ? Qtrue : Qfalse;
}

/*
 * call-seq: counter_bits -> Integer or nil
 *
 * CTR: the width of its counter in bits (new's counter_bits:, 128 by
 * default); nil in the other modes.
 */
VALUE cipher_counter_bits(VALUE self) {
    const long bits = counter_bits(*initialized(self)->state);
    return bits == 0 ? Qnil : LONG2NUM(bits);
}

/*
 * call-seq: padding = 0, 1 or a Symbol
 *
 * ECB and CBC: 1 for PKCS#7 padding (the default), 0 for none, when every
 * message is a whole number of blocks; 0 and 1 have no effect in the other
 * modes, as in OpenSSL. A Symbol names a scheme: +:pkcs7+, +:none+, and in
 * ECB and CBC also +:zero+ (none on an aligned message), +:zero_full+
 * (always 1 to 16 zero bytes), +:iso7816_4+, +:x923+, +:iso10126+, +:tbc+
 * and +:esp+. In the stream modes +:pkcs7+ pads to the mode's segment
 * first, as Bouncy Castle's JCE does. ArgumentError for a scheme the mode
 * does not take.
 */
VALUE cipher_set_padding(VALUE self, VALUE padding) {
    if (SYMBOL_P(padding)) {
        const VALUE name = rb_sym2str(padding);
        const int scheme =
            padding_named(reinterpret_cast<const char*>(string_bytes(name)), static_cast<std::size_t>(string_length(name)));
        if (scheme < 0) {
            rb_raise(rb_eArgError, "padding must be 0, 1, %s, not %" PRIsVALUE, padding_names, rb_inspect(padding));
        }
        cipher_object* c = writable(self);
        refuse(c, set_padding(*c->state, static_cast<padding_scheme>(scheme)), scheme);
        return padding;
    }
    const bool on = NUM2INT(padding) != 0;
    set_padding_flag(*writable(self)->state, on);
    return padding;
}

// The last block into out, which has room for it, in a frame of its own
// that cannot raise; a failed final leaves nothing of it there.
namespace {

QUILLON_NOINLINE std::size_t finish_into(cipher_object* c, VALUE out) noexcept {
    std::size_t written = 0;
    c->status = finish(*c->state, string_buffer(out), &written);
    if (c->status != refusal::none) {
        secure_wipe(string_buffer(out), static_cast<std::size_t>(string_length(out)));
        written = 0;
    }
    return written;
}

}  // namespace

/*
 * call-seq: final(buffer = nil) -> String
 *
 * Ends the message and returns the rest (in +buffer+, a String it
 * replaces the contents of and returns, as update(data, buffer) does): in
 * encryption with padding the
 * last, padded block; in decryption with padding the last block without its
 * padding; in OCB the partial last block; otherwise "". In the
 * authenticated modes it makes the tag (encryption) or checks it
 * (decryption: QUILLON::Cipher::AuthTagError). Raises
 * QUILLON::CipherError on a partial last block
 * (ECB and CBC) and on a bad padding, returning no plaintext then.
 */
VALUE cipher_final(int argc, VALUE* argv, VALUE self) {
    if (argc > 1) {
        rb_error_arity(argc, 0, 1);
    }
    const VALUE buffer = argc == 1 ? argv[0] : Qnil;
    if (!NIL_P(buffer)) {
        Check_Type(buffer, T_STRING);
    }
    cipher_object* c = ready(self);
    if (is_aead(c)) {
        return final_aead(c, buffer);
    }
    // Made before the last block exists: a failed allocation raises with
    // nothing to wipe, and the message not yet ended.
    const std::size_t room = finish_room(*c->state);
    const VALUE result = final_output(buffer, room);
    c->finished = true;
    rb_str_set_len(result, static_cast<long>(finish_into(c, result)));
    // A finish that may write nothing runs no block (these modes' tags
    // are final_aead's).
    if (room > 0) {
        scrub_after_blocks(c, room);
    }
    refuse(c, c->status);
    return result;
}



}  // namespace quillon
