// GCM's calls on QUILLON::Cipher, in OpenSSL::Cipher's AEAD interface:
// the nonce's length, the additional data, the tag made or checked.
#include "cipher_object.h"

#include <cstring>

#include "arguments.h"
#include "constant_time.h"
#include "secure_wipe.h"

namespace quillon {

/*
 * call-seq: iv_len = length
 *
 * GCM: the nonce length for the next #iv=, 1 to 128 bytes (12, the
 * default, is the one GCM is made for; others go through GHASH). Raises
 * ArgumentError for another length or another mode.
 */
VALUE cipher_set_iv_len(VALUE self, VALUE length) {
    const long n = NUM2LONG(length);
    cipher_object* c = writable(self);
    if (!is_gcm(c)) {
        rb_raise(rb_eArgError, "only GCM takes another iv length");
    }
    if (n < 1 || n > static_cast<long>(gcm_nonce_max)) {
        rb_raise(rb_eArgError, "iv length must be 1 to %ld bytes, not %ld", static_cast<long>(gcm_nonce_max), n);
    }
    c->state.part.gcm.nonce_length = static_cast<std::size_t>(n);
    c->has_iv = false;
    c->nonce = nonce_use::none;
    return length;
}

namespace {

cipher_object* gcm_only(cipher_object* c) {
    if (!is_gcm(c)) {
        rb_raise(eCipherError, "only GCM authenticates");
    }
    return c;
}

}  // namespace

/*
 * call-seq: auth_data = data
 *
 * GCM: additional data, authenticated but not encrypted, after the key and
 * the IV and before the first #update. May be given in several pieces.
 */
VALUE cipher_set_auth_data(VALUE self, VALUE data) {
    data = rb_str_to_str(data);
    cipher_object* c = gcm_only(ready(self));
    if (!gcm_add_aad(c->state.part.gcm, string_bytes(data), static_cast<std::size_t>(string_length(data)))) {
        rb_raise(eCipherError, "auth_data= must come before update");
    }
    return data;
}

namespace {

bool valid_tag_length(long n) {
    return n >= 4 && n <= static_cast<long>(block_length);
}

}  // namespace

/*
 * call-seq: auth_tag(tag_len = 16) -> String
 *
 * GCM, encryption: the first +tag_len+ (4 to 16) bytes of the tag, once
 * #final has returned.
 */
VALUE cipher_auth_tag(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 0, 1);
    const long n = argc == 1 ? NUM2LONG(argv[0]) : static_cast<long>(block_length);
    cipher_object* c = gcm_only(idle(self));
    if (!valid_tag_length(n)) {
        rb_raise(rb_eArgError, "tag length must be 4 to 16 bytes, not %ld", n);
    }
    if (c->state.decrypt || !c->tag_ready) {
        rb_raise(eCipherError, "the tag is made by final, in encryption");
    }
    return rb_str_new(reinterpret_cast<const char*>(c->tag), n);
}

/*
 * call-seq: auth_tag = tag
 *
 * GCM, decryption: the tag to check, 4 to 16 bytes, before #final, which
 * raises QUILLON::Cipher::AuthTagError if it does not match.
 */
VALUE cipher_set_auth_tag(VALUE self, VALUE tag) {
    tag = rb_str_to_str(tag);
    cipher_object* c = gcm_only(writable(self));
    const long n = string_length(tag);
    if (!valid_tag_length(n)) {
        rb_raise(rb_eArgError, "tag length must be 4 to 16 bytes, not %ld", n);
    }
    if (!c->state.decrypt) {
        rb_raise(eCipherError, "auth_tag= is for decryption; encryption makes the tag");
    }
    std::memcpy(c->tag, string_bytes(tag), static_cast<std::size_t>(n));
    c->expected_tag_length = static_cast<std::size_t>(n);
    return tag;
}

// The end of a GCM message: the tag into the object in encryption; in
// decryption the verdict of its comparison with the one given, the only
// fact let out.
QUILLON_NOINLINE bool finish_gcm(cipher_object* c) noexcept {
    std::size_t written = 0;
    finish(c->state, nullptr, &written);
    if (!c->state.decrypt) {
        gcm_tag(c->state.part.gcm, c->tag);
        c->tag_ready = true;
        return true;
    }
    unsigned char computed[block_length];
    gcm_tag(c->state.part.gcm, computed);
    const std::uint32_t same = ct_equal(computed, c->tag, c->expected_tag_length);
    secure_wipe(computed, sizeof computed);
    return declassify(same) != 0;
}


}  // namespace quillon
