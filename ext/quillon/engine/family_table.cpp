/*
 * Gives each mode family one row of functions, so that code holding a mode_state can run any
 * family through the same calls. The lambdas capture nothing, which lets them convert to plain
 * function pointers, and each hands on the member of s.part that belongs to its family. A nullptr
 * stands where a family offers no such operation, so those entries need a test before a call.
 * Entries left off the end of a row take the defaults of family_info.
 */
#include "family_table.h"

#include "mode_state.h"
#include "mode_table.h"

namespace quillon {

namespace {

using f = mode_family;

// The output length of an update that holds nothing back: 20 bytes in, 20 bytes out.
std::size_t all_of(const mode_state&, std::size_t n) noexcept {
    return n;
}

// For rows whose plain finish has no bytes to give. It still sets the count, so a caller can add
// it without asking which family it has.
refusal nothing_to_finish(mode_state&, unsigned char*, std::size_t* written) noexcept {
    *written = 0;
    return refusal::none;
}

// The output room to keep for the finish, where no input is held.
std::size_t no_room(const mode_state&) noexcept {
    return 0;
}

// Key wrap and SIV take the whole message in calls of their own.
void whole_message(mode_state&, const unsigned char*, std::size_t, unsigned char*) noexcept {}

}  // namespace

// In the order of mode_family, which indexes it.
constexpr family_info family_table[families_defined] = {
    {f::block, sizeof(block_part), false, false, true, [](mode_state& s) noexcept { block_restart(s, s.part.block); },
     [](const mode_state& s, std::size_t n) noexcept { return block_update_length(s, s.part.block, n); },
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         block_update(s, s.part.block, in, n, out);
     },
     [](mode_state& s, unsigned char* out, std::size_t* written) noexcept {
         return block_finish(s, s.part.block, out, written);
     },
     [](const mode_state& s) noexcept {
         // Stealing needs room for exactly the bytes held; the other variants reserve one whole
         // block, however much is pending.
         return variant_of(s) == mode_variant::cts ? s.part.block.pending : block_length;
     },
     [](mode_state& s) noexcept { return &s.part.block.dec; }, nullptr,
     [](const mode_state& s) noexcept {
         // The bytes that bring the held input to a block boundary: 5 pending give 11, 20 give 12,
         // and both 0 and 16 give 0.
         return (block_length - s.part.block.pending % block_length) % block_length;
     },
     [](mode_state& s, const unsigned char* in, std::size_t n) noexcept { block_skip(s, s.part.block, in, n); },
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {f::stream, sizeof(stream_part), false, false, true,
     [](mode_state& s) noexcept { stream_restart(s, s.part.stream); }, all_of,
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // The row tells callers that each byte comes out in the update that took it, hence all_of
         // before this entry and nothing_to_finish and no_room after it.
         stream_update(s, s.part.stream, in, n, out);
     },
     nothing_to_finish, no_room, nullptr, nullptr,
     [](const mode_state& s) noexcept { return (block_length - s.part.stream.pending) % block_length; },
     [](mode_state& s, const unsigned char* in, std::size_t n) noexcept { stream_skip(s, s.part.stream, in, n); },
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {f::byte_feedback, sizeof(byte_feedback_part), false, true, false,
     [](mode_state& s) noexcept { byte_feedback_restart(s, s.part.bytes); }, all_of,
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // The skip further down replaces the whole register with the last 16 input bytes and
         // reads nothing of the old one, so this row reports a gap of zero at any point. That
         // suits CFB-8 decryption, and n must be at least 16.
         byte_feedback_update(s, s.part.bytes, in, n, out);
     },
     nothing_to_finish, no_room, nullptr, nullptr, [](const mode_state&) noexcept { return std::size_t{0}; },
     [](mode_state& s, const unsigned char* in, std::size_t n) noexcept { byte_feedback_skip(s.part.bytes, in, n); },
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {f::gcm, sizeof(gcm_part), true, false, true, [](mode_state& s) noexcept { gcm_restart(s.part.gcm); }, all_of,
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // The skip in this row ignores the input and takes its length alone: the position in a
         // CTR keystream depends on how many bytes went by, not on their values. What the hash
         // needs from each piece travels through the joins instead.
         gcm_update(s, s.part.gcm, in, n, out);
     },
     nothing_to_finish, no_room, nullptr, nullptr,
     [](const mode_state& s) noexcept { return (block_length - s.part.gcm.pending) % block_length; },
     [](mode_state& s, const unsigned char*, std::size_t n) noexcept { gcm_skip(s.part.gcm, n); },
     [](const mode_state& piece, unsigned char* join) noexcept { gcm_keep_join(piece.part.gcm, join); },
     [](mode_state& end, const split_plan& plan, std::size_t done, const unsigned char* joins) noexcept {
         // GHASH multiplies a block by a power of the hash key that depends on how many blocks
         // follow it, so joining the pieces also takes the plan.
         gcm_join(end.part.gcm, plan, done, joins);
     },
     [](mode_state& s) noexcept { return &s.part.gcm.aead; },
     [](mode_state& s, const unsigned char* aad, std::size_t n) noexcept { return gcm_add_aad(s.part.gcm, aad, n); },
     [](const mode_state& s) noexcept { return static_cast<const unsigned char*>(s.part.gcm.mark); },
     [](mode_state& s, unsigned char*, std::size_t* written, unsigned char* tag) noexcept {
         *written = 0;
         // This call gets the whole state and so can reach the key schedule. gcm_tag gets the part
         // alone, and has to come second. No text is written, hence the zero count.
         gcm_finish(s, s.part.gcm);
         gcm_tag(s.part.gcm, tag);
     },
     [](mode_state& s) noexcept { gcm_take_key(s, s.part.gcm); }},
    {f::xts, sizeof(xts_part), true, false, false, [](mode_state& s) noexcept { xts_restart(s, s.part.xts); },
     [](const mode_state& s, std::size_t n) noexcept { return xts_update_length(s.part.xts, n); },
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // An update may write less than it takes, as its length function depends on the part and
         // the room for the finish equals the bytes pending. XTS runs on two keys, so the row
         // gives out a tweak key beside the decryption schedule.
         xts_update(s, s.part.xts, in, n, out);
     },
     [](mode_state& s, unsigned char* out, std::size_t* written) noexcept {
         // Passes on the verdict of xts_finish, where rows with nothing_to_finish always report
         // none.
         return xts_finish(s, s.part.xts, out, written);
     },
     [](const mode_state& s) noexcept { return s.part.xts.pending; },
     [](mode_state& s) noexcept { return &s.part.xts.dec; },
     [](mode_state& s) noexcept { return &s.part.xts.tweak_key; },
     [](const mode_state&) noexcept { return std::size_t{0}; },
     [](mode_state& s, const unsigned char* in, std::size_t n) noexcept { xts_skip(s.part.xts, in, n); }, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {f::key_wrap, sizeof(key_wrap_part), false, false, false, [](mode_state& s) noexcept { s.part.wrap.done = false; }, all_of,
     whole_message, nothing_to_finish, no_room, [](mode_state& s) noexcept { return &s.part.wrap.dec; }, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {f::eax, sizeof(eax_part), true, false, false, [](mode_state& s) noexcept { eax_restart(s, s.part.eax); }, all_of,
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // The row has no skip and no joins: the CMAC chain over the ciphertext is serial, each
         // block needing the result of the one before, so a message cannot be cut into pieces that
         // run apart.
         eax_update(s, s.part.eax, in, n, out);
     },
     nothing_to_finish, no_room, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     [](mode_state& s) noexcept { return &s.part.eax.aead; },
     [](mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
         // Successive calls continue one string: "ab" and then "c" authenticate as "abc" does.
         return eax_add_aad(s, s.part.eax, aad, n);
     },
     [](const mode_state& s) noexcept { return static_cast<const unsigned char*>(s.part.eax.nonce_mac); },
     [](mode_state& s, unsigned char*, std::size_t* written, unsigned char* tag) noexcept {
         *written = 0;
         // Fills 16 bytes even where a shorter tag is wanted, so the buffer must hold a whole
         // block. The mark above is ready from the restart on, since the key and the nonce alone
         // decide it.
         eax_tag(s, s.part.eax, tag);
     }},
    {f::ccm, sizeof(ccm_part), true, false, false, [](mode_state& s) noexcept { ccm_restart(s, s.part.ccm); }, all_of,
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // The first nonempty update writes B0 unless additional data did so before, so the
         // message length has to be in the part by then.
         ccm_update(s, s.part.ccm, in, n, out);
     },
     nothing_to_finish, no_room, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     [](mode_state& s) noexcept { return &s.part.ccm.aead; },
     [](mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
         // Can refuse a second call even before any text, unlike the EAX row.
         return ccm_add_aad(s, s.part.ccm, aad, n);
     },
     [](const mode_state& s) noexcept { return static_cast<const unsigned char*>(s.part.ccm.tag_mask); },
     [](mode_state& s, unsigned char*, std::size_t* written, unsigned char* tag) noexcept {
         *written = 0;
         ccm_tag(s, s.part.ccm, tag);
     }},
    {f::ocb, sizeof(ocb_part), true, false, false, [](mode_state& s) noexcept { ocb_restart(s, s.part.ocb); },
     [](const mode_state& s, std::size_t n) noexcept { return ocb_update_length(s.part.ocb, n); },
     [](mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
         // Bytes short of a block stay in the part, and so the output length depends on what is
         // already held.
         ocb_update(s, s.part.ocb, in, n, out);
     },
     nothing_to_finish, [](const mode_state& s) noexcept { return s.part.ocb.text.held_length; },
     [](mode_state& s) noexcept { return &s.part.ocb.dec; }, nullptr,
     [](const mode_state& s) noexcept { return (block_length - s.part.ocb.text.held_length) % block_length; },
     [](mode_state& s, const unsigned char*, std::size_t n) noexcept { ocb_skip(s, s.part.ocb, n); },
     [](const mode_state& piece, unsigned char* join) noexcept { ocb_keep_join(piece.part.ocb, join); },
     [](mode_state& end, const split_plan&, std::size_t done, const unsigned char* joins) noexcept {
         // OCB's checksum is a plain xor of plaintext blocks, in which a block's position does not
         // matter, so the plan goes unused.
         ocb_join(end.part.ocb, done, joins);
     },
     [](mode_state& s) noexcept { return &s.part.ocb.aead; },
     [](mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
         return ocb_add_aad(s, s.part.ocb, aad, n);
     },
     [](const mode_state& s) noexcept { return static_cast<const unsigned char*>(s.part.ocb.offset0); },
     [](mode_state& s, unsigned char* out, std::size_t* written, unsigned char* tag) noexcept {
         // Unlike the other tag entries, this one can also write text: the bytes still held come
         // out together with the tag, and ocb_finish sets the count. A caller must therefore leave
         // the room that held_length states, although the plain finish of this row gives nothing.
         ocb_finish(s, s.part.ocb, out, written, tag);
     }},
    // SIV seals no nonce once: it has no mark of one, and its tag comes
    // from the calls that take its whole message.
    {f::siv, sizeof(siv_part), true, false, false, [](mode_state& s) noexcept { siv_restart(s, s.part.siv); }, all_of,
     whole_message,
     nothing_to_finish, no_room, nullptr, [](mode_state& s) noexcept { return &s.part.siv.ctr_key; }, nullptr,
     nullptr, nullptr, nullptr, [](mode_state& s) noexcept { return &s.part.siv.aead; },
     [](mode_state& s, const unsigned char* aad, std::size_t n) noexcept {
         // Here the borders between calls count, as SIV authenticates a list of strings: "ab" and
         // then "c" differ from "abc".
         return siv_add_component(s, s.part.siv, aad, n);
     },
     nullptr, nullptr},
};

namespace {

// Two rows swapped, say EAX and CCM, would put family 7 at index 6 and fail the first test. Too
// few rows would still compile and leave zeroed ones at the end. The size test catches such a row
// even at index 0, where a zeroed family matches, since sizeof is never zero.
constexpr bool every_row_in_place() noexcept {
    for (std::size_t i = 0; i < families_defined; ++i) {
        if (static_cast<std::size_t>(family_table[i].family) != i || family_table[i].state_size == 0) {
            return false;
        }
    }
    return true;
}

// Stops the build, where a misplaced row would otherwise run one family's functions on another
// family's state.
static_assert(every_row_in_place(), "each family's row in its place");

}  // namespace

}  // namespace quillon
