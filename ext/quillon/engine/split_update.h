// One update cut into pieces that run apart, on any threads, for the modes
// whose blocks do not wait for each other: ECB, CTR, GCM, XTS, OCB, and
// the decryption of CBC, CFB and CFB-8. Each piece starts from the state that
// the bytes before it would leave, found without their work; the output is
// byte for byte what one update gives. What runs the pieces is the
// caller's business.
#ifndef QUILLON_SPLIT_UPDATE_H
#define QUILLON_SPLIT_UPDATE_H

#include <cstddef>
#include <cstdint>

#include "mode_state.h"
#include "split_plan.h"

namespace quillon {

// Whether update in this state's mode and direction may be cut.
bool splits(const mode_state& s) noexcept;


// The pieces of n bytes from s, each about piece_bytes long (a multiple of
// block_length, 32 or more). One piece where s does not split.
split_plan plan_split(const mode_state& s, std::size_t n, std::size_t piece_bytes) noexcept;

// Runs piece i of the plan of n bytes from start: its part of update's
// output, at out + update_length(start, offset). The last piece leaves in
// end the state after the whole update, but for what join_pieces adds;
// joins holds 16 bytes a piece for that.
void run_piece(const mode_state& start, const split_plan& plan, std::size_t i, const unsigned char* in,
               unsigned char* out, mode_state& end, unsigned char* joins) noexcept;

// Once pieces 0 to done - 1 have run (all of them, or the first ones of a
// run that stopped): end becomes what update(start, in, k) leaves, for the
// k bytes that they took, which it returns. joins is wiped.
std::size_t join_pieces(mode_state& end, const mode_state& start, const split_plan& plan, std::size_t done,
                        const unsigned char* in, unsigned char* joins) noexcept;

}  // namespace quillon

#endif
