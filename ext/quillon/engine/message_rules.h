// The rules of a message, which the engine checks before any work and
// answers with a refusal (mode_core.h), and the calls of the families that
// take a message otherwise than update does: key wrap's and SIV's whole
// message, XTS's sectors, CCM's length, the nonce. The binding asks these
// and reads no family's state.
#ifndef QUILLON_MESSAGE_RULES_H
#define QUILLON_MESSAGE_RULES_H

#include <cstddef>
#include <cstdint>

#include "mode_state.h"

namespace quillon {

// key= with n bytes, where key_len= set required (0: any length).
refusal check_key(const mode_state& s, const unsigned char* key, long n, long required) noexcept;
// A key length the mode takes.
bool valid_key_length(mode_of_operation m, long n) noexcept;
// subkeys= with n bytes.
refusal check_subkeys(const mode_state& s, long n) noexcept;
// The schedules of a key that check_key took (two-key modes: both halves),
// or of a 768-byte subkey string. The caller scrubs the stack after.
void expand_key(mode_state& s, const unsigned char* key, std::size_t length) noexcept;
void load_subkeys(mode_state& s, const unsigned char* bytes) noexcept;

// padding= with OpenSSL's 0 or 1: in the block modes none or PKCS#7, in
// the others nothing (OpenSSL pads no stream). With a scheme: the block
// modes take any, the stream modes PKCS#7 or none, the others none.
void set_padding_flag(mode_state& s, bool on) noexcept;
refusal set_padding(mode_state& s, padding_scheme scheme) noexcept;

// CTR's counter: the last bits / 8 bytes of the block (Cipher.new's
// counter_bits:, 32 to 128 in steps of 8), the width in bits (0 outside
// CTR), and seek: the message from offset bytes on.
refusal set_counter_bits(mode_state& s, long bits) noexcept;
long counter_bits(const mode_state& s) noexcept;
refusal seek_to(mode_state& s, std::uint64_t offset) noexcept;

// An update of n more bytes; tag_given: a decryption has its tag (SIV and
// CCM check it in update).
refusal check_update(const mode_state& s, std::size_t n, bool tag_given) noexcept;
// Whether an update of n bytes completes CCM's declared length (there,
// in decryption, it checks the tag).
bool completes_message(const mode_state& s, std::size_t n) noexcept;
// Key wrap and SIV: the one update has taken the message.
bool message_taken(const mode_state& s) noexcept;

// Before more additional data, and why add_aad said no.
refusal check_aad(const mode_state& s) noexcept;
refusal aad_refused(const mode_state& s) noexcept;
// Additional data given to the message now running, before any text,
// which a new key (or, but in SIV, a new nonce) would drop. SIV's
// components stay for the nonce that iv= gives.
bool aad_waiting(const mode_state& s) noexcept;
bool keeps_components(const mode_state& s) noexcept;

// auth_tag_len=, once keyed tells that key= has come.
refusal set_tag_length(mode_state& s, long n, bool keyed) noexcept;
// A tag of n bytes: from auth_tag(n) (insist false: in GCM and EAX any
// prefix), or for auth_tag= (insist true: the length that auth_tag_len=
// set, where it did). And the length auth_tag gives by default.
refusal check_tag_length(const mode_state& s, long n, bool insist) noexcept;
std::size_t default_tag_length(const mode_state& s) noexcept;
// auth_tag=: whether a tag may come now.
refusal check_tag_now(const mode_state& s) noexcept;
// ccm_data_len=: whether the mode takes it, and the length.
refusal takes_message_length(const mode_state& s) noexcept;
refusal set_message_length(mode_state& s, std::uint64_t n) noexcept;
// The lengths CCM's messages name: declared by ccm_data_len=, given so far.
std::uint64_t declared_length(const mode_state& s) noexcept;
std::uint64_t given_length(const mode_state& s) noexcept;
// Before final in the authenticated modes.
refusal check_finish(const mode_state& s) noexcept;

// The nonce, of nonce_length bytes, and its length (iv_len=).
void set_nonce(mode_state& s, const unsigned char* nonce, std::size_t n) noexcept;
void set_nonce_length(mode_state& s, std::size_t n) noexcept;

// XTS's sectors: whether they may go, and n bytes of them into out.
refusal check_sectors(const mode_state& s, long sector_size, long n) noexcept;
void crypt_sectors(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out, std::uint64_t first,
                   std::size_t sector_size) noexcept;

// Key wrap: the output's length for n bytes, and the whole input into out
// (bad_unwrap, out wiped and *written 0, for an unwrap that does not check).
std::size_t wrap_length(const mode_state& s, std::size_t n) noexcept;
refusal wrap_whole(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out,
                   std::size_t* written) noexcept;

// SIV's whole message at once: in decryption under the tag given, bad_tag
// and out wiped for a forgery.
refusal siv_whole(mode_state& s, const unsigned char* tag, const unsigned char* in, std::size_t n,
                  unsigned char* out) noexcept;
// SIV's message in slices, for a caller that runs a long one in parts:
// siv_start_text (the tag given, in decryption), then siv_text_step over
// the passes (encryption: S2V over the text, then CTR; decryption: both
// over each slice), at most n bytes from done of length (twice the text
// in encryption), returning the bytes taken and in *produced the output;
// siv_end_text checks and wipes as siv_whole does.
void siv_start_text(mode_state& s, const unsigned char* tag) noexcept;
std::size_t siv_pass_length(const mode_state& s, std::size_t text) noexcept;
std::size_t siv_text_step(mode_state& s, const unsigned char* in, unsigned char* out, std::size_t length,
                          std::size_t done, std::size_t n, std::size_t* produced) noexcept;
refusal siv_end_text(mode_state& s, const unsigned char* tag, unsigned char* out, std::size_t n) noexcept;
// The synthetic IV of the message taken: SIV's tag.
const unsigned char* siv_tag(const mode_state& s) noexcept;

// One whole message of an authenticated mode in one call, on a copy of a
// keyed state that stays as it is: under the nonce (a length the mode
// takes), with the additional data (none when empty: in SIV no
// component), length bytes from in to out. Encryption writes the tag's
// tag_length bytes (SIV: 16) to tag; decryption checks tag's tag_length
// bytes and answers bad_tag, out wiped, for a forgery. The refusals of
// update, of CCM's length and of the additional data, before any output.
struct sealed_message {
    const unsigned char* nonce;
    std::size_t nonce_length;
    const unsigned char* aad;
    std::size_t aad_length;
    const unsigned char* in;
    std::size_t length;
    unsigned char* out;
    unsigned char* tag;
    std::size_t tag_length;
    bool decrypt;
};
refusal seal_message(const mode_state& keyed, const sealed_message& m) noexcept;

}  // namespace quillon

#endif
