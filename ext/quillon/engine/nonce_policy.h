// What an encrypting cipher in GCM, EAX, CCM or OCB may do with its nonce:
// only a nonce that iv= gave it in encryption seals, and only one message;
// the nonce is spent when the first byte of output or the tag leaves. SIV,
// deterministic, has no such rule. Plain values and transitions, which the
// object's calls apply.
#ifndef QUILLON_NONCE_POLICY_H
#define QUILLON_NONCE_POLICY_H

namespace quillon {

enum class nonce_use {
    none,     // no iv= since the object was made or iv_len= changed
    fresh,    // iv= in encryption, nothing released under it yet
    sealing,  // the message now running has released output under it
    spent,    // a message has released output under it
    copied,   // the object is a copy: its original may seal under it
    opening,  // iv= in decryption: not for sealing
};

// Why an encryption may not release output under the nonce; none if it may.
enum class nonce_refusal { none, not_set, spent, copied, opening };

// iv= in the direction set.
constexpr nonce_use nonce_given(bool decrypt) noexcept {
    return decrypt ? nonce_use::opening : nonce_use::fresh;
}

constexpr nonce_refusal may_seal(nonce_use u) noexcept {
    switch (u) {
        case nonce_use::fresh:
        case nonce_use::sealing:
            return nonce_refusal::none;
        case nonce_use::none:
            return nonce_refusal::not_set;
        case nonce_use::spent:
            return nonce_refusal::spent;
        case nonce_use::copied:
            return nonce_refusal::copied;
        case nonce_use::opening:
            return nonce_refusal::opening;
    }
    return nonce_refusal::not_set;
}

// Output under the nonce leaves the object: true when this is the first,
// whose key and nonce the object then remembers.
constexpr bool starts_sealing(nonce_use u) noexcept {
    return u == nonce_use::fresh;
}

// A new start of the message (reset, encrypt, decrypt, key=, iv=): a
// message that released output has spent its nonce, and so has a fresh
// nonce that, with the key, repeats the last one spent.
constexpr nonce_use after_restart(nonce_use u, bool repeats_spent) noexcept {
    return u == nonce_use::sealing || (u == nonce_use::fresh && repeats_spent) ? nonce_use::spent : u;
}

// A copy of an object whose nonce may seal must not seal under it too.
constexpr nonce_use of_copy(nonce_use u) noexcept {
    return u == nonce_use::fresh || u == nonce_use::sealing ? nonce_use::copied : u;
}

}  // namespace quillon

#endif
