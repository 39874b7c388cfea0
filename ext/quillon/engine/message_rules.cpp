/*
 * Decides what a cipher state may do next and carries out the steps that depend on its mode. A
 * check reads the state and returns a refusal, where refusal::none means go ahead; the work
 * functions mostly rely on the matching check having been made. Keys are checked before expand_key
 * or load_subkeys fills the schedules, and check_update comes before text. seal_message shows the
 * whole order on a private copy of a keyed state: nonce, restart, declared length, additional
 * data, text, tag.
 */
#include "message_rules.h"

#include <cstring>

#include "constant_time.h"
#include "key_schedule.h"
#include "secure_wipe.h"

namespace quillon {

namespace {

bool is(const mode_state& s, mode_family f) noexcept {
    return family_of(s) == f;
}

}  // namespace

// The limits are cast to long so that a negative n fails the first comparison instead of turning
// into a huge unsigned number. With a minimum of 16 and a step of 4, 20 passes and 18 does not.
bool valid_key_length(mode_of_operation m, long n) noexcept {
    const mode_info& i = info_of(m);
    const auto min = static_cast<long>(i.key_min);
    return n >= min && n <= static_cast<long>(i.key_max) && (n - min) % static_cast<long>(i.key_step) == 0;
}

namespace {

// XTS: Key1 == Key2 makes the tweak the data's own encryption.
QUILLON_NOINLINE bool equal_halves(const unsigned char* key, long length) noexcept {
    const auto half = static_cast<std::size_t>(length) / 2;
    return declassify(ct_equal(key, key + half, half)) != 0;
}

}  // namespace

// A required length of 0 means that none is fixed. The halves are compared last, because that
// reads n bytes of the key and needs a length already found valid.
refusal check_key(const mode_state& s, const unsigned char* key, long n, long required) noexcept {
    if (required != 0 && n != required) {
        return refusal::key_length_fixed;
    }
    if (!valid_key_length(s.mode, n)) {
        return refusal::key_length_invalid;
    }
    return is(s, mode_family::xts) && equal_halves(key, n) ? refusal::key_halves_equal : refusal::none;
}

// The string is 2 * 384 = 768 bytes, both orders of one key, and has no room for a second key's
// schedule.
refusal check_subkeys(const mode_state& s, long n) noexcept {
    if (info_of(s.mode).two_keys) {
        return refusal::subkeys_two_keys;
    }
    return n != static_cast<long>(subkey_string_length) ? refusal::subkeys_length : refusal::none;
}

namespace {

// RFC 2612 keys of 128 to 256 bits, zero-padded to 256: one schedule,
// and its rows reversed into dec where the mode decrypts blocks (dec not
// null). Key material on the stack stays in this frame and the key
// schedule's, which the caller scrubs.
QUILLON_NOINLINE void expand_one(const mode_common& s, const unsigned char* key, std::size_t length,
                                 subkey_schedule& enc, subkey_schedule* dec) noexcept {
    // length must not exceed 32, or the copy would overrun the buffer. A 16-byte key fills words A
    // to D and leaves E to H zero.
    unsigned char padded[32] = {};
    std::memcpy(padded, key, length);
    key_state kappa = load_key(s, padded);
    build_cipher_schedules(kappa, enc, dec);
    secure_wipe(&kappa, sizeof kappa);
    secure_wipe(padded, sizeof padded);
}

}  // namespace

QUILLON_NOINLINE void expand_key(mode_state& s, const unsigned char* key, std::size_t length) noexcept {
    subkey_schedule* second = second_key(s);
    if (second == nullptr) {
        expand_one(s, key, length, s.enc, decryption_schedule(s));
    } else {
        // Two keys of one length: the first for the data, the second the mode's own.
        const std::size_t half = length / 2;
        expand_one(s, key, half, s.enc, decryption_schedule(s));
        // The second key gets no decryption order, whatever the direction. A 64-byte key splits
        // into 32 and 32.
        expand_one(s, key + half, half, *second, nullptr);
    }
    take_key_products(s);
}

// Reads up to 768 bytes and fills no second key, so check_subkeys must have accepted the mode and
// the length. A mode without a decryption schedule leaves the string's second half unread.
QUILLON_NOINLINE void load_subkeys(mode_state& s, const unsigned char* bytes) noexcept {
    load_stored(stored_schedule(bytes, encryption_order), s.enc);
    subkey_schedule* dec = decryption_schedule(s);
    if (dec != nullptr) {
        load_stored(stored_schedule(bytes, decryption_order), *dec);
    }
    take_key_products(s);
}

// A mode that does not pad whole blocks ignores the flag silently, where set_padding would return
// a refusal.
void set_padding_flag(mode_state& s, bool on) noexcept {
    if (info_of(s.mode).pads == padding_kind::blocks) {
        s.padding = on ? padding_scheme::pkcs7 : padding_scheme::none;
    }
}

refusal set_padding(mode_state& s, padding_scheme scheme) noexcept {
    const padding_kind kind = info_of(s.mode).pads;
    // Turning padding off is accepted in any mode. Modes that pad blocks take every scheme, and
    // those that pad segments take PKCS #7 alone.
    const bool taken = scheme == padding_scheme::none || kind == padding_kind::blocks ||
                       (kind == padding_kind::segments && scheme == padding_scheme::pkcs7);
    if (!taken) {
        return refusal::padding_not_taken;
    }
    s.padding = scheme;
    return refusal::none;
}

namespace {

bool is_ctr(const mode_state& s) noexcept {
    return is(s, mode_family::stream) && variant_of(s) == mode_variant::ctr;
}

}  // namespace

// The width is stored in bytes, so 64 bits become 8; a refused width leaves the old one in place.
refusal set_counter_bits(mode_state& s, long bits) noexcept {
    if (!is_ctr(s)) {
        return refusal::counter_bits_not_ctr;
    }
    if (bits < 32 || bits > 128 || bits % 8 != 0) {
        return refusal::counter_bits_invalid;
    }
    s.part.stream.counter_bytes = static_cast<std::size_t>(bits / 8);
    return refusal::none;
}

long counter_bits(const mode_state& s) noexcept {
    if (!is_ctr(s)) {
        return 0;
    }
    const std::size_t w = s.part.stream.counter_bytes;
    // A stored width of 0 stands for the full block, reported as 8 * 16 = 128 bits. The 0 returned
    // above means that the mode is not CTR.
    return static_cast<long>(8 * (w == 0 ? block_length : w));
}

refusal seek_to(mode_state& s, std::uint64_t offset) noexcept {
    if (!is_ctr(s)) {
        return refusal::seek_not_ctr;
    }
    return ctr_seek(s, s.part.stream, offset) ? refusal::none : refusal::ctr_too_long;
}

refusal check_update(const mode_state& s, std::size_t n, bool tag_given) noexcept {
    const mode_info& m = info_of(s.mode);
    // Modes that take the message in one piece are settled entirely in this branch; the running
    // limits below concern only modes fed piece by piece.
    if (m.whole_message) {
        if (message_taken(s)) {
            return refusal::message_taken;
        }
        if (is(s, mode_family::key_wrap)) {
            return key_wrap_takes(s, n) ? refusal::none : refusal::wrap_length;
        }
        return s.decrypt && !tag_given ? refusal::tag_needed : refusal::none;
    }
    if (is(s, mode_family::gcm) && !gcm_fits(s.part.gcm, n)) {
        return refusal::gcm_too_long;
    }
    if (is_ctr(s) && !ctr_fits(s.part.stream, n)) {
        return refusal::ctr_too_long;
    }
    if (is(s, mode_family::xts) && !xts_fits(s.part.xts, n)) {
        return refusal::xts_too_long;
    }
    if (is(s, mode_family::ccm)) {
        const ccm_part& p = s.part.ccm;
        if (!p.has_data_length) {
            return refusal::ccm_no_length;
        }
        // Comparing with what is left avoids a sum that could wrap. The subtraction cannot wrap
        // either while every update passes this check, as text_length then stays within
        // data_length. With 100 declared and 60 given, 40 bytes pass and 41 are refused.
        if (static_cast<std::uint64_t>(n) > p.data_length - p.text_length) {
            return refusal::ccm_past_length;
        }
        // Earlier pieces of a decryption may come without the tag; the piece that reaches the
        // declared length may not.
        if (completes_message(s, n) && s.decrypt && !tag_given) {
            return refusal::tag_needed;
        }
    }
    return refusal::none;
}

bool completes_message(const mode_state& s, std::size_t n) noexcept {
    if (!is(s, mode_family::ccm)) {
        return false;
    }
    const ccm_part& p = s.part.ccm;
    // An empty piece counts as completing once the declared length is reached, and so does one for
    // a message declared as 0 bytes.
    return p.has_data_length && p.data_length - p.text_length == n;
}

bool message_taken(const mode_state& s) noexcept {
    if (is(s, mode_family::key_wrap)) {
        return s.part.wrap.done;
    }
    return is(s, mode_family::siv) && s.part.siv.done;
}

// CCM's first MAC block encodes the message length, so the length has to be declared before
// additional data can enter the chain.
refusal check_aad(const mode_state& s) noexcept {
    if (!is_authenticated(s)) {
        return refusal::not_authenticated;
    }
    return is(s, mode_family::ccm) && !s.part.ccm.has_data_length ? refusal::aad_ccm_no_length : refusal::none;
}

// Only names the reason, for a caller whose additional data has already been turned down; it does
// not decide whether to refuse.
refusal aad_refused(const mode_state& s) noexcept {
    if (is(s, mode_family::ccm)) {
        return refusal::aad_ccm_once;
    }
    if (is(s, mode_family::siv) && !s.part.siv.done) {
        return refusal::aad_siv_components;
    }
    return refusal::aad_after_update;
}

// SIV counts its components and stops reporting them once the message is done; the other
// authenticated modes keep a flag.
bool aad_waiting(const mode_state& s) noexcept {
    if (!is_authenticated(s)) {
        return false;
    }
    if (is(s, mode_family::siv)) {
        return s.part.siv.components > 0 && !s.part.siv.done;
    }
    return aead_of(s).aad_waiting;
}

bool keeps_components(const mode_state& s) noexcept {
    return is(s, mode_family::siv) && aad_waiting(s);
}

refusal set_tag_length(mode_state& s, long n, bool keyed) noexcept {
    const mode_info& m = info_of(s.mode);
    if (!is_authenticated(s)) {
        return refusal::not_authenticated;
    }
    // Where the tag length is part of the computation, it can no longer change once a key is in
    // place.
    if (m.fixed_tag && keyed) {
        return refusal::tag_length_after_key;
    }
    // CCM has a test of its own because its valid lengths, the even numbers from 4 to 16, are not
    // a plain range. The sign is checked before the cast to an unsigned type.
    const bool valid = is(s, mode_family::ccm) ? n >= 0 && ccm_tag_length_valid(static_cast<std::size_t>(n))
                                               : n >= static_cast<long>(m.tag_min) && n <= static_cast<long>(m.tag_max);
    if (!valid) {
        return refusal::tag_length_invalid;
    }
    aead_of(s).tag_length = static_cast<std::size_t>(n);
    // Records that the length was chosen, which tag_length_is_set needs to tell it from a default.
    aead_of(s).tag_length_set = true;
    return refusal::none;
}

namespace {

// CCM's and OCB's length enters the computation: always as set.
bool tag_length_is_set(const mode_state& s) noexcept {
    return info_of(s.mode).fixed_tag || aead_of(s).tag_length_set;
}

}  // namespace

// With a tag length of 12 set and insist true, a 16-byte tag is refused; with insist false, any
// length in the mode's range passes, unless the mode fixes its tag length.
refusal check_tag_length(const mode_state& s, long n, bool insist) noexcept {
    const mode_info& m = info_of(s.mode);
    const bool exact = m.fixed_tag || (insist && tag_length_is_set(s));
    const bool fits = exact ? n == static_cast<long>(aead_of(s).tag_length)
                            : n >= static_cast<long>(m.tag_min) && n <= static_cast<long>(m.tag_max);
    if (fits) {
        return refusal::none;
    }
    return tag_length_is_set(s) ? refusal::tag_length_not_set : refusal::tag_length_out_of_range;
}

std::size_t default_tag_length(const mode_state& s) noexcept {
    return tag_length_is_set(s) ? aead_of(s).tag_length : block_length;
}

// Decrypting with SIV needs the tag before the text, since the counter starts from it; after the
// message a tag comes too late.
refusal check_tag_now(const mode_state& s) noexcept {
    return is(s, mode_family::siv) && s.part.siv.done ? refusal::siv_tag_late : refusal::none;
}

refusal takes_message_length(const mode_state& s) noexcept {
    return is(s, mode_family::ccm) ? refusal::none : refusal::length_not_ccm;
}

refusal set_message_length(mode_state& s, std::uint64_t n) noexcept {
    if (!is(s, mode_family::ccm)) {
        return refusal::length_not_ccm;
    }
    ccm_part& p = s.part.ccm;
    if (p.started) {
        return refusal::length_after_start;
    }
    // The limit depends on the nonce length, so that has to be settled first: a 13-byte nonce
    // leaves CCM 2 bytes for the length, at most 65535.
    if (!ccm_length_fits(p, n)) {
        return refusal::length_too_long;
    }
    p.data_length = n;
    p.has_data_length = true;
    return refusal::none;
}

std::uint64_t declared_length(const mode_state& s) noexcept {
    return is(s, mode_family::ccm) ? s.part.ccm.data_length : 0;
}

std::uint64_t given_length(const mode_state& s) noexcept {
    return is(s, mode_family::ccm) ? s.part.ccm.text_length : 0;
}

// CCM's MAC has already committed to the declared length, so 40 bytes given out of 100 declared
// cannot be finished.
refusal check_finish(const mode_state& s) noexcept {
    if (!is(s, mode_family::ccm)) {
        return refusal::none;
    }
    if (!s.part.ccm.has_data_length) {
        return refusal::final_ccm_no_length;
    }
    return s.part.ccm.text_length != s.part.ccm.data_length ? refusal::final_ccm_short : refusal::none;
}

// Copies n bytes without recording n, so the length must be set beforehand and n must fit the
// state's nonce buffer. For SIV, setting the length afterwards would clear nonce_given again.
void set_nonce(mode_state& s, const unsigned char* nonce, std::size_t n) noexcept {
    std::memcpy(aead_of(s).nonce, nonce, n);
    if (is(s, mode_family::siv)) {
        s.part.siv.nonce_given = true;
    }
}

void set_nonce_length(mode_state& s, std::size_t n) noexcept {
    aead_of(s).nonce_length = n;
    if (is(s, mode_family::siv)) {
        s.part.siv.nonce_given = false;
    }
}

refusal check_sectors(const mode_state& s, long sector_size, long n) noexcept {
    if (!info_of(s.mode).takes_sectors) {
        return refusal::sectors_not_xts;
    }
    // A power of two shares no bit with the number below it, so 512, 1024, 2048 and 4096 pass,
    // while 1536 & 1535 leaves 1024. The range test comes first and keeps zero away from the
    // remainder below.
    if (sector_size < 512 || sector_size > 4096 || (sector_size & (sector_size - 1)) != 0) {
        return refusal::sector_size_invalid;
    }
    return n % sector_size != 0 ? refusal::sectors_not_whole : refusal::none;
}

void crypt_sectors(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out, std::uint64_t first,
                   std::size_t sector_size) noexcept {
    xts_sectors(s, s.part.xts, in, n, out, first, sector_size);
}

std::size_t wrap_length(const mode_state& s, std::size_t n) noexcept {
    return key_wrap_length(s, n);
}

refusal wrap_whole(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out,
                   std::size_t* written) noexcept {
    // Set before the work, so that a failed unwrap uses up the one input as well.
    s.part.wrap.done = true;
    return key_wrap(s, s.part.wrap, in, n, out, written) ? refusal::none : refusal::bad_unwrap;
}

refusal siv_whole(mode_state& s, const unsigned char* tag, const unsigned char* in, std::size_t n,
                  unsigned char* out) noexcept {
    if (!s.decrypt) {
        siv_seal(s, s.part.siv, in, n, out);
        return refusal::none;
    }
    // The text is already in out when the verdict comes, which is why a mismatch has to wipe it.
    const std::uint32_t same = siv_open(s, s.part.siv, tag, in, n, out);
    if (declassify(same) == 0) {
        secure_wipe(out, n);
        return refusal::bad_tag;
    }
    return refusal::none;
}

void siv_start_text(mode_state& s, const unsigned char* tag) noexcept {
    siv_begin(s, s.part.siv, s.decrypt ? tag : nullptr);
}

// Encryption goes over the text twice, as the counter starts from a MAC of all of it: 100 bytes
// make a pass of 200. Decryption has the tag already and needs one pass.
std::size_t siv_pass_length(const mode_state& s, std::size_t text) noexcept {
    return s.decrypt ? text : 2 * text;
}

// Does one slice of the pass that siv_pass_length measures and returns how far it got, which may
// be less than n. The caller adds that to done, calls again, and keeps done + n within length.
std::size_t siv_text_step(mode_state& s, const unsigned char* in, unsigned char* out, std::size_t length,
                          std::size_t done, std::size_t n, std::size_t* produced) noexcept {
    siv_part& p = s.part.siv;
    if (s.decrypt) {
        siv_ctr_text(p, in + done, n, out + done);
        siv_mac_text(s, p, out, done, done + n, length);
        *produced = n;
        return n;
    }
    const std::size_t text = length / 2;
    if (done < text) {
        // A slice stops at the end of the MAC pass. With 100 bytes of text, done = 90 and n = 20,
        // it takes 10 and produces nothing; the next call, at done = 100, encrypts from offset 0.
        const std::size_t take = text - done < n ? text - done : n;
        siv_mac_text(s, p, in, done, done + take, text);
        // p.v can start the counter only after the last byte of text has entered the MAC.
        if (done + take == text) {
            siv_ctr_start(p, p.v);
        }
        *produced = 0;
        return take;
    }
    siv_ctr_text(p, in + (done - text), n, out + (done - text));
    *produced = n;
    return n;
}

// tag is read only when decrypting. n must cover all the text written to out, since that is what a
// mismatch wipes.
refusal siv_end_text(mode_state& s, const unsigned char* tag, unsigned char* out, std::size_t n) noexcept {
    secure_wipe(&s.part.siv.text_ctr, sizeof s.part.siv.text_ctr);
    if (s.decrypt && declassify(ct_equal(s.part.siv.v, tag, block_length)) == 0) {
        secure_wipe(out, n);
        return refusal::bad_tag;
    }
    return refusal::none;
}

// Points into the state, so the bytes must be copied before s is reused or destroyed.
const unsigned char* siv_tag(const mode_state& s) noexcept {
    return s.part.siv.v;
}

namespace {

// The message's text and tag on the started state s.
refusal seal_text(mode_state& s, const sealed_message& m) noexcept {
    if (info_of(s.mode).whole_message) {
        // An empty message gets this buffer in place of its own pointers, so those are not passed
        // on.
        unsigned char empty[1] = {};
        const refusal r = siv_whole(s, m.tag, m.length == 0 ? empty : m.in, m.length, m.length == 0 ? empty : m.out);
        if (!m.decrypt) {
            // Writes a full 16 bytes whatever m.tag_length says, so the caller's tag buffer must
            // hold that many.
            std::memcpy(m.tag, siv_tag(s), block_length);
        }
        return r;
    }
    // Asked before update, which moves the state on. aead_finish then writes any bytes still held
    // back right after these.
    const std::size_t first = update_length(s, m.length);
    update(s, m.in, m.length, m.out);
    unsigned char computed[block_length];
    std::size_t held = 0;
    aead_finish(s, m.out + first, &held, computed);
    refusal r = refusal::none;
    if (!m.decrypt) {
        std::memcpy(m.tag, computed, m.tag_length);
    } else if (declassify(ct_equal(computed, m.tag, m.tag_length)) == 0) {
        secure_wipe(m.out, m.length);
        r = refusal::bad_tag;
    }
    secure_wipe(computed, sizeof computed);
    return r;
}

}  // namespace

refusal seal_message(const mode_state& keyed, const sealed_message& m) noexcept {
    // Wiped by its destructor, as every state is.
    mode_state s;
    copy_state(s, keyed);
    s.decrypt = m.decrypt;
    // The length goes in before the nonce, as set_nonce_length clears SIV's nonce_given, and both
    // go in before the restart.
    set_nonce_length(s, m.nonce_length);
    set_nonce(s, m.nonce, m.nonce_length);
    restart(s);
    refusal r = refusal::none;
    // The length is declared before the additional data because CCM's chain opens with it.
    if (info_of(s.mode).declares_length) {
        r = set_message_length(s, m.length);
    }
    // Empty additional data is not added at all. A refusal skips the later steps instead of
    // returning, so that the stack is scrubbed on that path too.
    if (r == refusal::none && m.aad_length > 0 && !add_aad(s, m.aad, m.aad_length)) {
        r = aad_refused(s);
    }
    if (r == refusal::none) {
        // The tag counts as given because m carries it, or room for it, from the start.
        r = check_update(s, m.length, true);
    }
    if (r == refusal::none) {
        r = seal_text(s, m);
    }
    // The restart and the blocks ran in frames below this one, past the
    // state it holds: the caller's scrub would not reach them.
    scrub_stack();
    return r;
}

}  // namespace quillon
