// The calls of the authenticated modes (GCM, EAX, CCM, OCB, SIV) on
// QUILLON::Cipher, in OpenSSL::Cipher's AEAD interface: the nonce's length,
// the tag's length, CCM's message length, the additional data, the tag made
// or checked; and SIV's update, which takes the whole message.
#include "cipher_object.h"

#include <cstring>

#include "arguments.h"
#include "constant_time.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

cipher_object* authenticating(cipher_object* c) {
    if (!is_aead(c)) {
        raise_refusal(c, refusal::not_authenticated);
    }
    return c;
}

// A nonce length that the mode takes: iv_len='s and the one call's.
void check_nonce_length(const cipher_object* c, long n) {
    const mode_info& m = info_of(c->state->mode);
    if (n < static_cast<long>(m.iv_min) || n > static_cast<long>(m.iv_max)) {
        rb_raise(rb_eArgError, "%s's iv length must be %ld to %ld bytes, not %ld", m.name, static_cast<long>(m.iv_min),
                 static_cast<long>(m.iv_max), n);
    }
}

}  // namespace

/*
 * call-seq: iv_len = length
 *
 * The authenticated modes: the nonce length for the next #iv=. GCM 1 to
 * 128 bytes (12, the default, is the one GCM is made for; others go
 * through GHASH), EAX 0 to 128 (16 by default), CCM 7 to 13 (12; the
 * message length then has 15 - length bytes), OCB 1 to 15 (12), SIV 1 to
 * 128 (16). Raises ArgumentError for another length or another mode.
 */
VALUE cipher_set_iv_len(VALUE self, VALUE length) {
    const long n = NUM2LONG(length);
    cipher_object* c = writable(self);
    if (!is_aead(c)) {
        rb_raise(rb_eArgError, "only the authenticated modes take another iv length");
    }
    check_nonce_length(c, n);
    set_nonce_length(*c->state, static_cast<std::size_t>(n));
    c->has_iv = false;
    c->nonce = nonce_use::none;
    return length;
}

/*
 * call-seq: auth_tag_len = length
 *
 * The tag's length. CCM and OCB: it enters their computation, so it is set
 * before #key=: CCM 4, 6, 8, 10, 12, 14 or 16 bytes, OCB 4 to 16 (16 by
 * default). GCM and EAX: 4 to 16, at any time: the length that #auth_tag
 * gives by default. SIV: 16 only. In every one of them a decryption then
 * takes, through #auth_tag=, a tag of this length only, so that a
 * program can insist on the full 16 bytes (without it GCM and EAX take 4
 * to 16, as OpenSSL's). Raises ArgumentError for another length, and
 * QUILLON::CipherError in another mode or, in CCM and OCB, after the key.
 */
VALUE cipher_set_auth_tag_len(VALUE self, VALUE length) {
    const long n = NUM2LONG(length);
    cipher_object* c = writable(self);
    refuse(c, set_tag_length(*c->state, n, c->has_key), n);
    return length;
}

/*
 * call-seq: ccm_data_len = length
 *
 * CCM: the whole message's length in bytes, after #key= and #iv= and
 * before #auth_data= and #update, whose lengths must add up to it by
 * #final. Raises ArgumentError for a length that the nonce's length leaves
 * no room for (under a 13-byte nonce, 2^16 bytes or more).
 */
VALUE cipher_set_ccm_data_len(VALUE self, VALUE length) {
    // NUM2ULL would take -1 for 2^64 - 1.
    const long long signed_n = NUM2LL(length);
    cipher_object* c = ready(self);
    refuse(c, takes_message_length(*c->state));
    if (signed_n < 0) {
        rb_raise(rb_eArgError, "ccm_data_len must not be negative, not %lld", signed_n);
    }
    refuse(c, set_message_length(*c->state, static_cast<std::uint64_t>(signed_n)), signed_n);
    return length;
}

/*
 * call-seq: auth_data = data
 *
 * Additional data, authenticated but not encrypted, after the key and the
 * IV and before the first #update. GCM, EAX and OCB take it in any number
 * of pieces; CCM once, after #ccm_data_len=; SIV takes each call as one
 * component of the associated data, in order (at most 126 with the nonce).
 */
VALUE cipher_set_auth_data(VALUE self, VALUE data) {
    data = rb_str_to_str(data);
    authenticating(writable(self));
    cipher_object* c = ready(self);
    refuse(c, check_aad(*c->state));
    if (!add_aad(*c->state, string_bytes(data), static_cast<std::size_t>(string_length(data)))) {
        raise_refusal(c, aad_refused(*c->state));
    }
    scrub_stack();
    return data;
}

/*
 * call-seq: auth_tag(tag_len = nil) -> String
 *
 * Encryption: the tag, once #final has returned. GCM and EAX give the
 * first +tag_len+ (4 to 16, by default auth_tag_len or 16) bytes; CCM and
 * OCB a tag of auth_tag_len bytes; SIV the 16-byte synthetic IV.
 */
VALUE cipher_auth_tag(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 0, 1);
    const bool given = argc == 1 && argv[0] != Qnil;
    const long n = given ? NUM2LONG(argv[0]) : 0;
    cipher_object* c = authenticating(idle(self));
    const long length = given ? n : static_cast<long>(default_tag_length(*c->state));
    refuse(c, check_tag_length(*c->state, length, false), length);
    if (c->state->decrypt || !c->tag_ready) {
        rb_raise(eCipherError, "the tag is made by final, in encryption");
    }
    return rb_str_new(reinterpret_cast<const char*>(c->tag), length);
}

/*
 * call-seq: auth_tag = tag
 *
 * Decryption: the tag to check, before #final, which raises
 * QUILLON::Cipher::AuthTagError if it does not match: in GCM and EAX 4 to
 * 16 bytes (only auth_tag_len bytes once that is set), in CCM and OCB
 * auth_tag_len bytes. SIV takes its 16 bytes before #update, which checks
 * them; so does CCM before the update that completes #ccm_data_len.
 */
VALUE cipher_set_auth_tag(VALUE self, VALUE tag) {
    tag = rb_str_to_str(tag);
    cipher_object* c = authenticating(writable(self));
    const long n = string_length(tag);
    refuse(c, check_tag_length(*c->state, n, true), n);
    if (!c->state->decrypt) {
        rb_raise(eCipherError, "auth_tag= is for decryption; encryption makes the tag");
    }
    refuse(c, check_tag_now(*c->state));
    std::memcpy(c->tag, string_bytes(tag), static_cast<std::size_t>(n));
    c->expected_tag_length = static_cast<std::size_t>(n);
    return tag;
}

namespace {

// SIV's message, sealed or opened; in decryption a forgery leaves out
// wiped and the status bad_tag. Its one interpreter call cannot raise.
QUILLON_NOINLINE void run_siv(cipher_object* c, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    unsigned char empty[1] = {};
    if (n == 0) {
        in = empty;
        out = empty;
    }
    c->status = siv_whole(*c->state, c->tag, in, n, out);
}

bool tag_given(const cipher_object* c) {
    return !c->state->decrypt || c->expected_tag_length != 0;
}

// The end of a message of GCM, EAX, CCM or OCB: the tag into the object in
// encryption, and in decryption the verdict of its comparison with the
// one given, the only fact let out; the bytes held back (OCB's) into out,
// which has room for them, and their count (none if the tag did not match).
QUILLON_NOINLINE std::size_t finish_to_tag(cipher_object* c, VALUE out) noexcept {
    unsigned char computed[block_length];
    std::size_t written = 0;
    aead_finish(*c->state, string_buffer(out), &written, computed);
    c->status = refusal::none;
    if (!c->state->decrypt) {
        std::memcpy(c->tag, computed, block_length);
        c->tag_ready = true;
    } else if (declassify(ct_equal(computed, c->tag, c->expected_tag_length)) == 0) {
        c->status = refusal::bad_tag;
        secure_wipe(string_buffer(out), written);
        written = 0;
    }
    secure_wipe(computed, sizeof computed);
    return written;
}

}  // namespace

namespace {

// After SIV's message ran without the lock: in decryption the verdict, a
// forgery's output wiped. Cannot raise.
QUILLON_NOINLINE void siv_verdict(cipher_object* c, VALUE out) noexcept {
    c->status = siv_end_text(*c->state, c->tag, string_buffer(out), static_cast<std::size_t>(string_length(out)));
}

}  // namespace

// SIV's update: the whole message, whose two passes (S2V and CTR) run
// without the lock from 64 KiB up, each in slices as update's. It may
// raise, so it holds no addressable local, and stays out of update's
// frame, through which interrupts raise.
QUILLON_NOINLINE VALUE siv_update(cipher_object* c, VALUE data, VALUE buffer) {
    const auto n = static_cast<std::size_t>(string_length(data));
    refuse(c, check_update(*c->state, n, tag_given(c)));
    const VALUE out = buffer == Qnil ? rb_str_new(nullptr, static_cast<long>(n)) : update_buffer(buffer, data, n);
    if (static_cast<long>(n) >= unlocked_from) {
        siv_unlocked(c, data, out, buffer == Qnil);
        siv_verdict(c, out);
    } else {
        run_siv(c, string_bytes(data), n, string_buffer(out));
    }
    scrub_stack();
    if (c->status == refusal::bad_tag) {
        rb_str_set_len(out, 0);
        raise_refusal(c, refusal::bad_tag);
    }
    return out;
}

namespace {

// The tag of the message that ccm_data_len completes, compared with the one
// given; a forgery leaves out (written bytes) wiped. Cannot raise.
QUILLON_NOINLINE bool ccm_tag_matches(cipher_object* c, unsigned char* out, std::size_t written) noexcept {
    unsigned char computed[block_length];
    std::size_t none = 0;
    aead_finish(*c->state, nullptr, &none, computed);
    const bool same = declassify(ct_equal(computed, c->tag, c->expected_tag_length)) != 0;
    secure_wipe(computed, sizeof computed);
    if (!same) {
        secure_wipe(out, written);
    }
    return same;
}

}  // namespace

// As OpenSSL's CCM: the decrypting update that completes the message
// checks the tag, and releases nothing of a forgery; final then returns "".
VALUE ccm_check_in_update(cipher_object* c, VALUE out) {
    c->checked_in_update = true;
    const bool same = ccm_tag_matches(c, string_buffer(out), static_cast<std::size_t>(string_length(out)));
    scrub_stack_short();
    if (!same) {
        c->status = refusal::bad_tag;
        rb_str_set_len(out, 0);
        raise_refusal(c, refusal::bad_tag);
    }
    return out;
}

namespace {

// The one call's work on the object's keyed state, which stays as it is;
// a forgery leaves out wiped. Cannot raise.
QUILLON_NOINLINE refusal run_sealed(const cipher_object* c, bool decrypt, VALUE nonce, VALUE aad, VALUE text,
                                    VALUE tag, std::size_t tag_length, VALUE out) noexcept {
    unsigned char given[block_length] = {};
    const bool tag_first = info_of(c->state->mode).whole_message;
    const auto n = static_cast<std::size_t>(string_length(text));
    unsigned char* o = string_buffer(out);
    sealed_message m{string_bytes(nonce), static_cast<std::size_t>(string_length(nonce)), string_bytes(aad),
                     static_cast<std::size_t>(string_length(aad)), string_bytes(text), n, o, nullptr, tag_length,
                     decrypt};
    if (decrypt) {
        std::memcpy(given, string_bytes(tag), tag_length);
        m.tag = given;
    } else {
        m.tag = tag_first ? o : o + n;
        m.out = tag_first ? o + block_length : o;
    }
    const refusal r = seal_message(*c->state, m);
    secure_wipe(given, sizeof given);
    return r;
}

}  // namespace

/*
 * :nodoc: QUILLON::AEAD's one call for a message under 64 KiB, on a keyed
 * cipher that it leaves as it is: seal_message(false, nonce, aad, text,
 * tag_len) gives ciphertext || tag (SIV: tag || ciphertext),
 * seal_message(true, nonce, aad, ciphertext, tag) the plaintext, or
 * AuthTagError.
 */
VALUE cipher_seal_message(VALUE self, VALUE direction, VALUE nonce, VALUE aad, VALUE text, VALUE tag) {
    const bool decrypt = RTEST(direction);
    nonce = rb_str_to_str(nonce);
    aad = rb_str_to_str(aad);
    text = rb_str_to_str(text);
    if (decrypt) {
        tag = rb_str_to_str(tag);
    }
    const long tag_length = decrypt ? string_length(tag) : NUM2LONG(tag);
    cipher_object* c = authenticating(idle(self));
    if (!c->has_key) {
        rb_raise(eCipherError, "key not set");
    }
    check_nonce_length(c, string_length(nonce));
    refuse(c, check_tag_length(*c->state, tag_length, true), tag_length);
    const long n = string_length(text);
    if (n >= unlocked_from) {
        rb_raise(rb_eArgError, "the one call takes a message under %ld bytes, not %ld", unlocked_from, n);
    }
    const bool tag_first = info_of(c->state->mode).whole_message;
    const long produced = decrypt ? n : n + (tag_first ? static_cast<long>(block_length) : tag_length);
    const VALUE out = rb_str_new(nullptr, produced);
    const refusal r = run_sealed(c, decrypt, nonce, aad, text, tag, static_cast<std::size_t>(tag_length), out);
    scrub_stack();
    if (r != refusal::none) {
        rb_str_set_len(out, 0);
        raise_refusal(c, r);
    }
    return out;
}

// final in the authenticated modes.
VALUE final_aead(cipher_object* c, VALUE buffer) {
    if (c->checked_in_update) {
        c->finished = true;
        refuse(c, c->status);
        return final_output(buffer, 0);
    }
    refuse(c, check_finish(*c->state));
    if (info_of(c->state->mode).whole_message) {
        if (!message_taken(*c->state)) {
            refuse(c, tag_given(c) ? refusal::none : refusal::tag_needed_final);
            // An empty message: final does what update would.
            run_siv(c, nullptr, 0, nullptr);
            scrub_stack();
        }
        c->finished = true;
        refuse(c, c->status);
        if (!c->state->decrypt) {
            std::memcpy(c->tag, siv_tag(*c->state), block_length);
            c->tag_ready = true;
        }
        return final_output(buffer, 0);
    }
    refuse(c, tag_given(c) ? refusal::none : refusal::tag_needed_final);
    // Made before the held bytes are decrypted: a failed allocation raises
    // with nothing to wipe, and the message not yet ended.
    const std::size_t room = finish_room(*c->state);
    const VALUE result = final_output(buffer, room);
    c->finished = true;
    if (!c->state->decrypt) {
        spend_nonce(c);
    }
    rb_str_set_len(result, static_cast<long>(finish_to_tag(c, result)));
    scrub_after_blocks(c, room);
    refuse(c, c->status);
    return result;
}

}  // namespace quillon
