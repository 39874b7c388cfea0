/*
 * Routes each cipher operation to the functions of the state's mode family, which keep their data
 * in one union inside the state. The mode picks the union member for every call, so it has to be
 * set, and the key scheduled under it, before data goes through. A message then runs from restart
 * through add_aad, where the family takes associated data, and update, to finish or, for an
 * authenticated mode, aead_finish. Key wrap and SIV do their work in calls of their own, and
 * update and the finishing calls pass them by.
 */
#include "mode_state.h"

#include <cstring>

#include "constant_time.h"

namespace quillon {

mode_common::mode_common() noexcept
    : enc(), iv(), mode(mode_of_operation::ecb), order(word_order::big), decrypt(false), padding(true) {}

mode_common::~mode_common() {
    secure_wipe(iv, sizeof iv);
}

key_state load_key(const mode_common& s, const unsigned char* key) noexcept {
    return s.order == word_order::little ? load_key_le(key) : load_key(key);
}

namespace {

// The bytes of the union that a family uses: set_mode zeroes the whole
// union, so the rest stays zero, and neither a copy nor a wipe need touch
// it (in the smaller families most of it).
std::size_t part_size(mode_family f) noexcept {
    switch (f) {
        case mode_family::block:
            return sizeof(block_part);
        case mode_family::stream:
            return sizeof(stream_part);
        case mode_family::byte_feedback:
            return sizeof(byte_feedback_part);
        case mode_family::gcm:
            return sizeof(gcm_part);
        case mode_family::xts:
            return sizeof(xts_part);
        case mode_family::key_wrap:
            return sizeof(key_wrap_part);
        case mode_family::eax:
            return sizeof(eax_part);
        case mode_family::ccm:
            return sizeof(ccm_part);
        case mode_family::ocb:
            return sizeof(ocb_part);
        case mode_family::siv:
            return sizeof(siv_part);
    }
    // Reached only for a value outside the enumeration; the whole union is then the size that
    // leaves nothing out of a wipe.
    return sizeof(mode_state::family_state);
}

// Zeroes the family's bytes and sets its defaults.
void start_family(mode_state& s, mode_of_operation m, word_order order) noexcept {
    // The mode goes in first, because family_of and aead_of below go by it.
    s.mode = m;
    s.order = order;
    // Only the family's own bytes are zeroed here; set_mode, which may come from a larger family,
    // clears the whole union beforehand.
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

// Counts from the start of the object to the end of the family's part, so whatever lies in front
// of the union is included and the unused tail is not.
std::size_t state_bytes(mode_family f) noexcept {
    // mode_state is not standard-layout, so the offset of the union comes
    // from a record, not offsetof.
    static const mode_state layout;
    const auto at = reinterpret_cast<const unsigned char*>(&layout.part) - reinterpret_cast<const unsigned char*>(&layout);
    return static_cast<std::size_t>(at) + part_size(f);
}

mode_state::~mode_state() {
    // A union runs no member's destructor by itself, so a decryption schedule held in the part is
    // wiped here. The encryption schedule and the IV are wiped by their own destructors.
    secure_wipe(&part, part_size(family_of(*this)));
}

// Leaves enc, iv, decrypt and padding as they were. A decryption schedule lies in the union and is
// lost even when the mode stays the same, so schedule_key has to follow before such a family
// decrypts.
void set_mode(mode_state& s, mode_of_operation m, word_order order) noexcept {
    secure_wipe(&s.part, sizeof s.part);
    start_family(s, m, order);
}

// Null tells schedule_key that the family keeps no decryption schedule.
subkey_schedule* decryption_schedule(mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            return &s.part.block.dec;
        case mode_family::xts:
            return &s.part.xts.dec;
        case mode_family::key_wrap:
            return &s.part.wrap.dec;
        case mode_family::ocb:
            return &s.part.ocb.dec;
        default:
            return nullptr;
    }
}

// The mode must already be set, since it decides where the decryption schedule goes; a later
// set_mode would zero it.
void schedule_key(mode_state& s, key_state& kappa) noexcept {
    build_cipher_schedules(kappa, s.enc, decryption_schedule(s));
}

void restart(mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            block_restart(s, s.part.block);
            break;
        case mode_family::stream:
            stream_restart(s, s.part.stream);
            break;
        case mode_family::byte_feedback:
            byte_feedback_restart(s, s.part.bytes);
            break;
        case mode_family::gcm:
            gcm_restart(s, s.part.gcm);
            break;
        case mode_family::xts:
            xts_restart(s, s.part.xts);
            break;
        case mode_family::key_wrap:
            // Key wrap carries no running text here, so clearing the flag is enough to start again
            // under the same key.
            s.part.wrap.done = false;
            break;
        case mode_family::eax:
            eax_restart(s, s.part.eax);
            break;
        case mode_family::ccm:
            ccm_restart(s, s.part.ccm);
            break;
        case mode_family::ocb:
            ocb_restart(s, s.part.ocb);
            break;
        case mode_family::siv:
            siv_restart(s, s.part.siv);
            break;
    }
    if (is_authenticated(s)) {
        aead_of(s).aad_waiting = false;
    }
}

void copy_state(mode_state& to, const mode_state& from) noexcept {
    // The schedule's assignment is deleted, so its two arrays are copied one by one.
    std::memcpy(to.enc.Km, from.enc.Km, sizeof to.enc.Km);
    std::memcpy(to.enc.Kr, from.enc.Kr, sizeof to.enc.Kr);
    std::memcpy(to.iv, from.iv, sizeof to.iv);
    // Every family's state is plain bytes and numbers. What to held beyond
    // from's family, if more, is wiped.
    const std::size_t used = part_size(family_of(from));
    // Must be read before to.mode is replaced below, while family_of still gives the family that
    // to held.
    const std::size_t held = part_size(family_of(to));
    std::memcpy(static_cast<void*>(&to.part), &from.part, used);
    // Once the mode is replaced, the destructor covers only the new family's size, so a longer
    // remainder has to go now. If from used 100 bytes and to held 500, bytes 100 to 499 are wiped.
    if (held > used) {
        secure_wipe(reinterpret_cast<unsigned char*>(&to.part) + used, held - used);
    }
    to.mode = from.mode;
    to.order = from.order;
    to.decrypt = from.decrypt;
    to.padding = from.padding;
}

// Depends on what the state holds back at the moment, so ask before the update it is meant for,
// not after.
std::size_t update_length(const mode_state& s, std::size_t n) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            return block_update_length(s, s.part.block, n);
        case mode_family::xts:
            return xts_update_length(s.part.xts, n);
        case mode_family::ocb:
            return ocb_update_length(s.part.ocb, n);
        default:
            return n;
    }
}

void update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    // An empty update leaves the flag alone. It is thus true exactly when non-empty associated
    // data was added and neither text nor a restart has followed.
    if (n > 0 && is_authenticated(s)) {
        aead_of(s).aad_waiting = false;
    }
    switch (family_of(s)) {
        case mode_family::block:
            block_update(s, s.part.block, in, n, out);
            break;
        case mode_family::stream:
            stream_update(s, s.part.stream, in, n, out);
            break;
        case mode_family::byte_feedback:
            byte_feedback_update(s, s.part.bytes, in, n, out);
            break;
        case mode_family::gcm:
            gcm_update(s, s.part.gcm, in, n, out);
            break;
        case mode_family::xts:
            xts_update(s, s.part.xts, in, n, out);
            break;
        case mode_family::eax:
            eax_update(s, s.part.eax, in, n, out);
            break;
        case mode_family::ccm:
            ccm_update(s, s.part.ccm, in, n, out);
            break;
        case mode_family::ocb:
            ocb_update(s, s.part.ocb, in, n, out);
            break;
        case mode_family::key_wrap:  // key_wrap, in one call
        case mode_family::siv:       // siv_seal and siv_open, in one call
            break;
    }
}

final_status finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept {
    *written = 0;
    switch (family_of(s)) {
        case mode_family::block:
            return block_finish(s, s.part.block, out, written);
        case mode_family::xts:
            return xts_finish(s, s.part.xts, out, written);
        // OCB also holds text back, but hands it out in aead_finish together with the tag.
        default:
            break;
    }
    return final_status::ok;
}

bool keeps_a_shallow_stack(const mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::byte_feedback:
        case mode_family::eax:
        case mode_family::ccm:
            return true;
        default:
            return false;
    }
}

// Room for the text that finish or aead_finish may still write, asked before that call. The tag is
// not counted, as it has its own buffer: with 5 bytes held, OCB needs 5, while a block mode other
// than cbc_cts is given a whole block.
std::size_t finish_room(const mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            return s.mode == mode_of_operation::cbc_cts ? s.part.block.pending : block_length;
        case mode_family::xts:
            return s.part.xts.pending;
        case mode_family::ocb:
            return s.part.ocb.text.held_length;
        default:
            return 0;
    }
}

aead_params& aead_of(mode_state& s) noexcept {
    return const_cast<aead_params&>(aead_of(static_cast<const mode_state&>(s)));
}

const aead_params& aead_of(const mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::eax:
            return s.part.eax.aead;
        case mode_family::ccm:
            return s.part.ccm.aead;
        case mode_family::ocb:
            return s.part.ocb.aead;
        case mode_family::siv:
            return s.part.siv.aead;
        // Families without authentication would land here too and have their bytes read as GCM's,
        // so callers check is_authenticated first or, as add_aad does, go on only after a family
        // has accepted the data.
        default:
            return s.part.gcm.aead;
    }
}

namespace {

bool family_add_aad(mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
    switch (family_of(s)) {
        case mode_family::gcm:
            return gcm_add_aad(s.part.gcm, aad, n);
        case mode_family::eax:
            return eax_add_aad(s, s.part.eax, aad, n);
        case mode_family::ccm:
            return ccm_add_aad(s, s.part.ccm, aad, n);
        case mode_family::ocb:
            return ocb_add_aad(s, s.part.ocb, aad, n);
        case mode_family::siv:
            return siv_add_component(s, s.part.siv, aad, n);
        // A family that takes no associated data refuses it, even when it is empty.
        default:
            return false;
    }
}

}  // namespace

bool add_aad(mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
    // A refusal returns before the flag is touched.
    if (!family_add_aad(s, aad, n)) {
        return false;
    }
    if (n > 0) {
        aead_of(s).aad_waiting = true;
    }
    return true;
}

// The pointer leads into s itself, not to a copy, so it must not outlive s, and set_mode zeroes
// what it refers to.
const unsigned char* nonce_mark(const mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::eax:
            return s.part.eax.nonce_mac;
        case mode_family::ccm:
            return s.part.ccm.tag_mask;
        case mode_family::ocb:
            return s.part.ocb.offset0;
        default:
            return s.part.gcm.tag_mask;
    }
}

void aead_finish(mode_state& s, unsigned char* out, std::size_t* written, unsigned char* tag) noexcept {
    *written = 0;
    switch (family_of(s)) {
        case mode_family::gcm:
            // The order matters: the hash is completed before the tag is taken from it.
            gcm_finish(s.part.gcm);
            gcm_tag(s.part.gcm, tag);
            break;
        case mode_family::eax:
            eax_tag(s, s.part.eax, tag);
            break;
        case mode_family::ccm:
            ccm_tag(s, s.part.ccm, tag);
            break;
        case mode_family::ocb:
            // The one case that can write text and set written; the others leave it 0.
            ocb_finish(s, s.part.ocb, out, written, tag);
            break;
        // Here tag is left unwritten, so a caller must not read it for these families.
        default:
            break;
    }
}

}  // namespace quillon
