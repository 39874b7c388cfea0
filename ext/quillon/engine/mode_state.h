// One message in progress, in any mode: the shared part and the state of
// its family, and the calls that pick the family from the table of modes.
// Every field is key material or derived from the message, so the whole
// record is wiped when it is destroyed.
#ifndef QUILLON_MODE_STATE_H
#define QUILLON_MODE_STATE_H

#include <cstddef>
#include <cstdint>

#include "block_family.h"
#include "byte_feedback.h"
#include "ccm_mode.h"
#include "constant_time.h"
#include "eax_mode.h"
#include "gcm_mode.h"
#include "key_wrap.h"
#include "mode_core.h"
#include "mode_table.h"
#include "ocb_mode.h"
#include "siv_mode.h"
#include "stream_family.h"
#include "xts_mode.h"

namespace quillon {

struct mode_state : mode_common {
    // The family's own state; which one, the mode says.
    union family_state {
        block_part block;
        stream_part stream;
        byte_feedback_part bytes;
        gcm_part gcm;
        xts_part xts;
        key_wrap_part wrap;
        eax_part eax;
        ccm_part ccm;
        ocb_part ocb;
        siv_part siv;

        // Which member, the constructor or set_mode says, and zeroes it.
        family_state() noexcept {}
        // mode_state's destructor wipes the family's bytes.
        ~family_state() {}
    } part;

    // A whole record, in ECB, with every byte of the union zeroed.
    mode_state() noexcept;
    // A state in mode m with its family's bytes zeroed and its defaults, as
    // set_mode gives them; it touches no byte of the union past its
    // family's.
    mode_state(mode_of_operation m, word_order order) noexcept;
    ~mode_state();
};

// The bytes that a state of family f uses: what every mode has, and its
// family's part of the union. A state is still allocated whole: a
// compiler may load any field of a mode_state it is given.
std::size_t state_bytes(mode_family f) noexcept;

inline mode_family family_of(const mode_state& s) noexcept {
    return info_of(s.mode).family;
}

// A stream mode padding to its segment (PKCS#7), which the layer of
// update and finish handles above the family: it splits on no threads.
bool holds_segments(const mode_state& s) noexcept;

// A new mode for a blank whole record: its family's state zeroed, with
// its defaults.
void set_mode(mode_state& s, mode_of_operation m, word_order order) noexcept;

// The decryption schedule of the families that hold one (ECB, CBC, CTS,
// XTS's Key1, OCB, key wrap); null in the rest, which run the cipher only
// forwards.
subkey_schedule* decryption_schedule(mode_state& s) noexcept;

// Whether a restart computes key material in the frames below it, which
// the caller scrubs: GCM's hash key, the MACs' subkeys, OCB's offsets,
// XTS's first tweak.
bool restart_is_keyed(const mode_state& s) noexcept;
// Whether update runs a block operation for each byte (CFB-8, OFB-8).
bool block_per_byte(const mode_state& s) noexcept;

// The schedule of the second key of the families whose key is two
// (XTS's Key2, SIV's K2): encryption order only. Null in the rest.
subkey_schedule* second_key(mode_state& s) noexcept;

// The key's schedules into s: the encryption order, and the decryption
// order where the family holds one; then take_key_products.
void schedule_key(mode_state& s, key_state& kappa) noexcept;

// What the family makes from the key alone, after every change of its
// schedules (GCM's H).
void take_key_products(mode_state& s) noexcept;

// Back to the start of a message with the IV as given.
void restart(mode_state& s) noexcept;

// The whole state, key and position included, as a copy of its own.
void copy_state(mode_state& to, const mode_state& from) noexcept;

// The bytes that update gives for n more bytes of input: all of them in the
// stream modes; whole blocks in ECB and CBC, less the last block in
// decryption with padding, which final checks; in CTS and XTS less the
// last 17 to 32 bytes. Key wrap goes through key_wrap alone.
std::size_t update_length(const mode_state& s, std::size_t n) noexcept;

// Writes update_length(s, n) bytes to out; in and out must not overlap.
void update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

// Ends the message: up to block_length bytes to out, their count in
// *written. On an error nothing is written. Not for the authenticated
// modes.
refusal finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept;

// Whether an update of n bytes, or a finish that writes up to n, keeps
// under 512 bytes of stack, measured at -O2, -O3 and -Os with g++ and
// clang++: every call of OFB-8, EAX and CCM, and the calls of up to
// shallow_call_bytes of the families whose row says so, whose blocks go
// through batched's short path (not the byte-feedback family's: 64 bytes
// are up to 64 blocks there). A longer call keeps a batch of blocks in
// its frame (clang++: 1.6 KiB for CBC encryption), and the caller's scrub
// of the stack must reach it.
constexpr std::size_t shallow_call_bytes = 4 * block_length;
bool keeps_a_shallow_stack(const mode_state& s, std::size_t n) noexcept;

// The most that finish (or aead_finish) may write now, so that a caller
// can make room for it before any plaintext exists.
std::size_t finish_room(const mode_state& s) noexcept;

// The authenticated modes: those with a tag in the table of modes.
inline bool is_authenticated(const mode_state& s) noexcept {
    return info_of(s.mode).tag_max != 0;
}

// Their nonce and tag length.
aead_params& aead_of(mode_state& s) noexcept;
const aead_params& aead_of(const mode_state& s) noexcept;

// More additional data (in SIV one component). False, and nothing done,
// where the mode takes no more now.
bool add_aad(mode_state& s, const unsigned char* aad, std::size_t n) noexcept;

// 16 bytes that the key and the nonce determine together, and that two
// nonces share only by chance: what the object keeps of the last nonce
// that sealed. Not for SIV, which has none.
const unsigned char* nonce_mark(const mode_state& s) noexcept;

// Ends the message of GCM, EAX, CCM or OCB: the bytes held back (OCB's
// partial block, under block_length) to out, their count in *written, and
// the 16-byte value whose first bytes are the tag.
void aead_finish(mode_state& s, unsigned char* out, std::size_t* written, unsigned char* tag) noexcept;


}  // namespace quillon

#endif
