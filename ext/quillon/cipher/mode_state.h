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
#include "constant_time.h"
#include "gcm_mode.h"
#include "key_wrap.h"
#include "mode_core.h"
#include "mode_table.h"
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

        family_state() noexcept : block() {}
        // mode_state's destructor wipes every byte.
        ~family_state() {}
    } part;

    mode_state() noexcept;
    ~mode_state();
};

inline mode_family family_of(const mode_state& s) noexcept {
    return info_of(s.mode).family;
}

// A new mode for a blank state: its family's state zeroed, with its
// defaults.
void set_mode(mode_state& s, mode_of_operation m, word_order order) noexcept;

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
// *written. On an error nothing is written.
final_status finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept;


}  // namespace quillon

#endif
