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
        case mode_family::ocb:
            return (block_length - s.part.ocb.text.held_length) % block_length;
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
        case mode_family::ocb:
            ocb_skip(s, s.part.ocb, n);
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

// GCM: the hash of pieces 0 to done - 1, each piece's own from zero. Every
// piece after the first begins on a block boundary, and all but the last
// are whole blocks: the hash so far is carried past each in turn.
gf128 joined_hash(const gcm_part& p, const split_plan& plan, std::size_t done, const unsigned char* joins) noexcept {
    const gf128& h = p.hash_key.powers[0];
    const gf128 past_piece = gf128_power(h, plan.piece / block_length);
    gf128 sum{load_be64(joins), load_be64(joins + 8)};
    for (std::size_t i = 1; i < done; ++i) {
        const std::size_t blocks = (piece_begin(plan, i + 1) - piece_begin(plan, i)) / block_length;
        if (blocks > 0) {
            sum = gf128_multiply(sum, blocks == plan.piece / block_length ? past_piece : gf128_power(h, blocks));
        }
        sum.hi ^= load_be64(joins + block_length * i);
        sum.lo ^= load_be64(joins + block_length * i + 8);
    }
    return sum;
}

}  // namespace

bool splits(const mode_state& s) noexcept {
    switch (s.mode) {
        case mode_of_operation::ecb:
        case mode_of_operation::ctr:
        case mode_of_operation::gcm:
        case mode_of_operation::xts:
        case mode_of_operation::ocb:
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
        store_be64(joins + block_length * i, piece.part.gcm.hash.hi);
        store_be64(joins + block_length * i + 8, piece.part.gcm.hash.lo);
    } else if (family_of(piece) == mode_family::ocb) {
        std::memcpy(joins + block_length * i, piece.part.ocb.text.sum, block_length);
    }
    if (i + 1 == plan.count) {
        copy_state(end, piece);
    }
}

std::size_t join_pieces(mode_state& end, const mode_state& start, const split_plan& plan, std::size_t done,
                        const unsigned char* in, unsigned char* joins) noexcept {
    const std::size_t taken = piece_begin(plan, done);
    if (done < plan.count) {
        // The state after the first pieces: found as each piece found its
        // start.
        copy_state(end, start);
        if (done > 0) {
            skip(end, in, taken);
        }
    }
    if (family_of(end) == mode_family::gcm) {
        if (done > 0) {
            // GHASH is linear: the pieces' hashes add up.
            end.part.gcm.hash = joined_hash(end.part.gcm, plan, done, joins);
        }
        secure_wipe(joins, block_length * plan.count);
    } else if (family_of(end) == mode_family::ocb) {
        // The checksum is the sum of the blocks: so are the pieces' sums.
        unsigned char* const sum = end.part.ocb.text.sum;
        std::memset(sum, 0, block_length);
        for (std::size_t i = 0; i < done; ++i) {
            for (std::size_t j = 0; j < block_length; ++j) {
                sum[j] = static_cast<unsigned char>(sum[j] ^ joins[block_length * i + j]);
            }
        }
        secure_wipe(joins, block_length * plan.count);
    }
    return taken;
}

}  // namespace quillon
