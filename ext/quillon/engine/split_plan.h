// Where the pieces of one update cut for threads begin: shared by the
// split update and the families whose pieces are joined (GCM's hash,
// OCB's checksum).
#ifndef QUILLON_SPLIT_PLAN_H
#define QUILLON_SPLIT_PLAN_H

#include <cstddef>

namespace quillon {

// Piece 0 at 0, piece i from 1 on at first + (i - 1) * piece; the last ends
// at length.
struct split_plan {
    std::size_t length;
    std::size_t first;
    std::size_t piece;
    std::size_t count;
};

inline std::size_t piece_begin(const split_plan& plan, std::size_t i) noexcept {
    if (i == 0) {
        return 0;
    }
    return i >= plan.count ? plan.length : plan.first + (i - 1) * plan.piece;
}

}  // namespace quillon

#endif
