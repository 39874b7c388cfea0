/*
 * Cuts one update into pieces that each copy the same start state and move it on with the family's
 * skip instead of processing the bytes before them. plan_split fixes the cuts, run_piece does one
 * piece, and join_pieces completes the end state or rebuilds it after a run that stopped. start is
 * only read, and end is written by the last piece alone.
 */
#include "split_update.h"

#include <cstring>

#include "family_table.h"

namespace quillon {

bool splits(const mode_state& s) noexcept {
    const mode_info& m = info_of(s.mode);
    return (s.decrypt ? m.splits_decrypting : m.splits_encrypting) && !holds_segments(s);
}

split_plan plan_split(const mode_state& s, std::size_t n, std::size_t piece_bytes) noexcept {
    split_plan plan{n, n, piece_bytes, 1};
    if (!splits(s)) {
        return plan;
    }
    // The first piece is longer by the alignment, which shifts all later cuts. With alignment 4,
    // pieces of 32 and n = 100, they begin at 0, 36 and 68.
    const std::size_t first = family_row(family_of(s)).alignment(s) + piece_bytes;
    if (n > first) {
        plan.first = first;
        plan.count = 1 + (n - first + piece_bytes - 1) / piece_bytes;
    }
    return plan;
}

void run_piece(const mode_state& start, const split_plan& plan, std::size_t i, const unsigned char* in,
               unsigned char* out, mode_state& end, unsigned char* joins) noexcept {
    const family_info& row = family_row(family_of(start));
    const std::size_t begin = piece_begin(plan, i);
    mode_state piece;
    copy_state(piece, start);
    // skip may read the input before begin, which belongs to an earlier piece, so in must still
    // hold it.
    if (i > 0) {
        row.skip(piece, in, begin);
    }
    update(piece, in + begin, piece_begin(plan, i + 1) - begin, out + update_length(start, begin));
    if (row.keep_join != nullptr) {
        row.keep_join(piece, joins + block_length * i);
    }
    if (i + 1 == plan.count) {
        copy_state(end, piece);
    }
}

std::size_t join_pieces(mode_state& end, const mode_state& start, const split_plan& plan, std::size_t done,
                        const unsigned char* in, unsigned char* joins) noexcept {
    const family_info& row = family_row(family_of(start));
    const std::size_t taken = piece_begin(plan, done);
    // When every piece has run, the last one has already filled end.
    if (done < plan.count) {
        // The state after the first pieces: found as each piece found its
        // start.
        copy_state(end, start);
        if (done > 0) {
            row.skip(end, in, taken);
        }
    }
    if (row.join != nullptr) {
        row.join(end, plan, done, joins);
        secure_wipe(joins, block_length * plan.count);
    }
    return taken;
}

}  // namespace quillon
