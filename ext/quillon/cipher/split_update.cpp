#include "split_update.h"

#include <cstring>

namespace quillon {

namespace {

// The bytes from s to the message's next block boundary: each piece after
// the first begins on one.
std::size_t alignment(const mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            return (block_length - s.part.block.pending % block_length) % block_length;
        case mode_family::stream:
            return (block_length - s.part.stream.pending) % block_length;
        case mode_family::gcm:
            return (block_length - s.part.gcm.pending) % block_length;
        default:
            return 0;
    }
}

// s, which started as a copy of from, moved on by the first n bytes of in:
// n at least 32 and on a block boundary.
void skip(mode_state& s, const unsigned char* in, std::size_t n) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            block_skip(s, s.part.block, in, n);
            break;
        case mode_family::stream:
            stream_skip(s, s.part.stream, in, n);
            break;
        case mode_family::byte_feedback:
            byte_feedback_skip(s.part.bytes, in, n);
            break;
        case mode_family::gcm:
            gcm_skip(s.part.gcm, n);
            break;
        case mode_family::xts:
            xts_skip(s.part.xts, in, n);
            break;
        default:
            break;
    }
}

std::size_t piece_begin(const split_plan& plan, std::size_t i) noexcept {
    if (i == 0) {
        return 0;
    }
    return i >= plan.count ? plan.length : plan.first + (i - 1) * plan.piece;
}

// GCM: the blocks that the pieces after piece i hash. Each of those begins
// on a block boundary, and all but the last are whole blocks.
std::uint64_t blocks_hashed_after(const split_plan& plan, std::size_t i) noexcept {
    if (i + 1 >= plan.count) {
        return 0;
    }
    const std::size_t last = plan.length - piece_begin(plan, plan.count - 1);
    return (plan.count - 2 - i) * (plan.piece / block_length) + last / block_length;
}

}  // namespace

bool splits(const mode_state& s) noexcept {
    switch (s.mode) {
        case mode_of_operation::ecb:
        case mode_of_operation::ctr:
        case mode_of_operation::gcm:
        case mode_of_operation::xts:
            return true;
        case mode_of_operation::cbc:
        case mode_of_operation::cfb:
        case mode_of_operation::cfb8:
            return s.decrypt;
        default:
            return false;
    }
}

split_plan plan_split(const mode_state& s, std::size_t n, std::size_t piece_bytes) noexcept {
    split_plan plan{n, n, piece_bytes, 1};
    const std::size_t first = alignment(s) + piece_bytes;
    if (splits(s) && n > first) {
        plan.first = first;
        plan.count = 1 + (n - first + piece_bytes - 1) / piece_bytes;
    }
    return plan;
}

void run_piece(const mode_state& start, const split_plan& plan, std::size_t i, const unsigned char* in,
               unsigned char* out, mode_state& end, unsigned char* joins) noexcept {
    const std::size_t begin = piece_begin(plan, i);
    mode_state piece;
    copy_state(piece, start);
    if (i > 0) {
        skip(piece, in, begin);
    }
    update(piece, in + begin, piece_begin(plan, i + 1) - begin, out + update_length(start, begin));
    if (family_of(piece) == mode_family::gcm) {
        const gcm_part& p = piece.part.gcm;
        const std::uint64_t after = blocks_hashed_after(plan, i);
        const gf128 share = after == 0 ? p.hash : gf128_times_power(p.hash, p.hash_key.powers[0], after);
        store_be64(joins + block_length * i, share.hi);
        store_be64(joins + block_length * i + 8, share.lo);
    }
    if (i + 1 == plan.count) {
        copy_state(end, piece);
    }
}

void join_pieces(mode_state& end, const split_plan& plan, unsigned char* joins) noexcept {
    if (family_of(end) == mode_family::gcm) {
        // GHASH is linear: the whole is the sum of each piece's hash carried
        // past the blocks after it.
        gf128 sum{0, 0};
        for (std::size_t i = 0; i < plan.count; ++i) {
            sum.hi ^= load_be64(joins + block_length * i);
            sum.lo ^= load_be64(joins + block_length * i + 8);
        }
        end.part.gcm.hash = sum;
        secure_wipe(joins, block_length * plan.count);
    }
}

}  // namespace quillon
