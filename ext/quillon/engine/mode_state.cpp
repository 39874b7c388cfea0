/*
 * Carries one message state through its life by handing each call to the functions in the row of
 * its mode's family, so what a mode computes stays out of here. The mode held in the state picks
 * the row, and with it how many bytes of the union count as live, so it has to be right before any
 * other call. A state takes a mode, then a key, then runs restart, updates and finish. Over the
 * stream modes that pad with PKCS#7 lies one extra layer, which tracks the segment fill and, in
 * decryption, holds the last segment back until finish.
 */
#include "mode_state.h"

#include <cstring>

#include "constant_time.h"
#include "family_table.h"
#include "paddings.h"

namespace quillon {

mode_common::mode_common() noexcept
    : enc(),
      iv(),
      mode(mode_of_operation::ecb),
      order(word_order::big),
      decrypt(false),
      padding(padding_scheme::pkcs7),
      held(),
      held_length(0),
      segment_fill(0) {}

mode_common::~mode_common() {
    secure_wipe(iv, sizeof iv);
    secure_wipe(held, sizeof held);
}

key_state load_key(const mode_common& s, const unsigned char* key) noexcept {
    return s.order == word_order::little ? load_key_le(key) : load_key(key);
}

namespace {

// The bytes of the union that a family uses: set_mode zeroes the whole
// union, so the rest stays zero, and neither a copy nor a wipe need touch
// it (in the smaller families most of it).
std::size_t part_size(mode_family f) noexcept {
    return family_row(f).state_size;
}

// Zeroes the family's bytes and sets its defaults.
void start_family(mode_state& s, mode_of_operation m, word_order order) noexcept {
    // The mode goes in first, because the family looked up below follows from it. The tag and
    // nonce lengths go in last, since they lie in the bytes that the wipe zeroes.
    s.mode = m;
    s.order = order;
    s.padding = info_of(m).pads == padding_kind::blocks ? padding_scheme::pkcs7 : padding_scheme::none;
    secure_wipe(&s.part, part_size(family_of(s)));
    if (is_authenticated(s)) {
        aead_of(s).nonce_length = info_of(m).iv_length;
        aead_of(s).tag_length = info_of(m).tag_max;
    }
}

}  // namespace

mode_state::mode_state() noexcept {
    secure_wipe(&part, sizeof part);
}

mode_state::mode_state(mode_of_operation m, word_order order) noexcept {
    start_family(*this, m, order);
}

std::size_t state_bytes(mode_family f) noexcept {
    // mode_state is not standard-layout, so the offset of the union comes
    // from a record, not offsetof.
    static const mode_state layout;
    // Counts from the start of the object to the end of the family's part: with the union at byte
    // 600 and a family of 100 bytes, 700.
    const auto at = reinterpret_cast<const unsigned char*>(&layout.part) - reinterpret_cast<const unsigned char*>(&layout);
    return static_cast<std::size_t>(at) + part_size(f);
}

mode_state::~mode_state() {
    // The mode can still be read here, as the common part is destroyed after this body and wipes
    // its own fields.
    secure_wipe(&part, part_size(family_of(*this)));
}

void set_mode(mode_state& s, mode_of_operation m, word_order order) noexcept {
    // The whole union, not just the new family's bytes: a larger family before it may have left
    // key material past them. The schedule, IV, direction and held bytes are not touched.
    secure_wipe(&s.part, sizeof s.part);
    start_family(s, m, order);
}

subkey_schedule* decryption_schedule(mode_state& s) noexcept {
    const auto schedule = family_row(family_of(s)).decryption_schedule;
    return schedule != nullptr ? schedule(s) : nullptr;
}

bool restart_is_keyed(const mode_state& s) noexcept {
    return family_row(family_of(s)).keyed_restart;
}

bool block_per_byte(const mode_state& s) noexcept {
    return family_row(family_of(s)).block_per_byte;
}

subkey_schedule* second_key(mode_state& s) noexcept {
    const auto key = family_row(family_of(s)).second_key;
    return key != nullptr ? key(s) : nullptr;
}

void schedule_key(mode_state& s, key_state& kappa) noexcept {
    // The schedules come before the key products, so that a family's take_key finds them built. A
    // family with no decryption schedule passes null.
    build_cipher_schedules(kappa, s.enc, decryption_schedule(s));
    take_key_products(s);
}

void take_key_products(mode_state& s) noexcept {
    const auto take = family_row(family_of(s)).take_key;
    if (take != nullptr) {
        take(s);
    }
}

namespace {

// A stream mode that pads with PKCS#7 to its segment, as Bouncy Castle's
// JCE does: the layer below wraps the family's calls.
bool pads_segments(const mode_state& s) noexcept {
    // The scheme alone would not do, since the block modes have PKCS#7 as their default.
    return s.padding == padding_scheme::pkcs7 && info_of(s.mode).pads == padding_kind::segments;
}

void forget_segment(mode_state& s) noexcept {
    secure_wipe(s.held, sizeof s.held);
    s.held_length = 0;
    s.segment_fill = 0;
}

}  // namespace

bool holds_segments(const mode_state& s) noexcept {
    return pads_segments(s);
}

void restart(mode_state& s) noexcept {
    forget_segment(s);
    family_row(family_of(s)).restart(s);
    if (is_authenticated(s)) {
        aead_of(s).aad_waiting = false;
    }
}

// The two states must be distinct objects, since memcpy allows no overlap.
void copy_state(mode_state& to, const mode_state& from) noexcept {
    std::memcpy(to.enc.Km, from.enc.Km, sizeof to.enc.Km);
    std::memcpy(to.enc.Kr, from.enc.Kr, sizeof to.enc.Kr);
    std::memcpy(to.iv, from.iv, sizeof to.iv);
    // Every family's state is plain bytes and numbers. What to held beyond
    // from's family, if more, is wiped.
    const std::size_t used = part_size(family_of(from));
    // Read before the mode is overwritten, while it still names the old family. Copying a 200-byte
    // family over a 500-byte one copies 200 bytes and wipes 300.
    const std::size_t held = part_size(family_of(to));
    std::memcpy(static_cast<void*>(&to.part), &from.part, used);
    if (held > used) {
        secure_wipe(reinterpret_cast<unsigned char*>(&to.part) + used, held - used);
    }
    to.mode = from.mode;
    to.order = from.order;
    to.decrypt = from.decrypt;
    to.padding = from.padding;
    std::memcpy(to.held, from.held, sizeof to.held);
    to.held_length = from.held_length;
    to.segment_fill = from.segment_fill;
}

std::size_t update_length(const mode_state& s, std::size_t n) noexcept {
    if (pads_segments(s) && s.decrypt) {
        // With a segment of 8, 5 bytes held and 10 more, 7 go out and 8 stay. At a total of
        // exactly 8 nothing goes out, as that segment may be the padding.
        const std::size_t total = s.held_length + n;
        const std::size_t segment = info_of(s.mode).segment;
        return total > segment ? total - segment : 0;
    }
    return family_row(family_of(s)).update_length(s, n);
}

void update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // An empty update leaves the additional data waiting, as no text has come.
    if (n > 0 && is_authenticated(s)) {
        aead_of(s).aad_waiting = false;
    }
    const family_info& row = family_row(family_of(s));
    if (!pads_segments(s)) {
        row.update(s, in, n, out);
        return;
    }
    const std::size_t segment = info_of(s.mode).segment;
    // Reducing n first keeps the sum from overflowing. The fill stays below the segment, which
    // finish relies on.
    s.segment_fill = (s.segment_fill + n % segment) % segment;
    if (!s.decrypt) {
        row.update(s, in, n, out);
        return;
    }
    // The last segment's worth of ciphertext waits: it holds the padding.
    std::size_t process = update_length(s, n);
    // Older bytes go first. With a segment of 8, 5 held and 20 more, 17 go out: the 5 held, then
    // 12 of the input, and the last 8 are held. Output from the held bytes is written before the
    // input is read, so in and out must not overlap here.
    const std::size_t from_held = process < s.held_length ? process : s.held_length;
    row.update(s, s.held, from_held, out);
    std::memmove(s.held, s.held + from_held, s.held_length - from_held);
    s.held_length -= from_held;
    process -= from_held;
    row.update(s, in, process, out + from_held);
    std::memcpy(s.held + s.held_length, in + process, n - process);
    s.held_length += n - process;
}

refusal finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept {
    const family_info& row = family_row(family_of(s));
    if (!pads_segments(s)) {
        return row.finish(s, out, written);
    }
    const std::size_t segment = info_of(s.mode).segment;
    if (!s.decrypt) {
        unsigned char pad[block_length];
        // From 1 to a whole segment: with a segment of 8, a fill of 5 adds three bytes of 3, and a
        // fill of 0 adds eight of 8.
        const std::size_t n = segment - s.segment_fill;
        std::memset(pad, static_cast<int>(n), n);
        row.update(s, pad, n, out);
        s.segment_fill = 0;
        *written = n;
        return refusal::none;
    }
    *written = 0;
    // Padded ciphertext is whole segments and at least one, so an empty message is refused too.
    if (s.held_length != segment || s.segment_fill != 0) {
        return refusal::bad_padding;
    }
    unsigned char last[block_length];
    // Decrypted into a local block, so that nothing reaches out before the padding is looked at.
    row.update(s, s.held, segment, last);
    forget_segment(s);
    return release_unpadded(padding_scheme::pkcs7, last, segment, out, written);
}

bool keeps_a_shallow_stack(const mode_state& s, std::size_t n) noexcept {
    return info_of(s.mode).shallow_stack ||
           (n <= shallow_call_bytes && family_row(family_of(s)).short_calls_shallow);
}

std::size_t finish_room(const mode_state& s) noexcept {
    return pads_segments(s) ? info_of(s.mode).segment : family_row(family_of(s)).finish_room(s);
}

aead_params& aead_of(mode_state& s) noexcept {
    return const_cast<aead_params&>(aead_of(static_cast<const mode_state&>(s)));
}

// For authenticated modes only: the row's pointer is followed without a test, so callers check
// first.
const aead_params& aead_of(const mode_state& s) noexcept {
    return *family_row(family_of(s)).aead(const_cast<mode_state&>(s));
}


bool add_aad(mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
    if (!family_row(family_of(s)).add_aad(s, aad, n)) {
        return false;
    }
    // Empty data does not count as waiting, and refused data leaves the flag as it was.
    if (n > 0) {
        aead_of(s).aad_waiting = true;
    }
    return true;
}

const unsigned char* nonce_mark(const mode_state& s) noexcept {
    return family_row(family_of(s)).nonce_mark(s);
}

void aead_finish(mode_state& s, unsigned char* out, std::size_t* written, unsigned char* tag) noexcept {
    family_row(family_of(s)).aead_finish(s, out, written, tag);
}

}  // namespace quillon
