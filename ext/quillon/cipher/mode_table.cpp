/*
 * Holds the constant facts of the cipher modes, one row to a mode, which info_of gives to the code
 * that picks a family or words an error message.
 */
#include "mode_table.h"

#include "gcm_mode.h"

namespace quillon {

namespace {

using m = mode_of_operation;
using f = mode_family;

}  // namespace

// In the order of mode_of_operation, which indexes it.
const mode_info mode_table[] = {
    {"cast256-ecb", m::ecb, f::block, 16, 32, 4, 0, 0, 0, 0, 0, false, true, true},
    {"cast256-cbc", m::cbc, f::block, 16, 32, 4, 16, 16, 16, 0, 0, false, true, true},
    {"cast256-cfb", m::cfb, f::stream, 16, 32, 4, 16, 16, 16, 0, 0, true, true, true},
    {"cast256-ofb", m::ofb, f::stream, 16, 32, 4, 16, 16, 16, 0, 0, true, false, true},
    {"cast256-ctr", m::ctr, f::stream, 16, 32, 4, 16, 16, 16, 0, 0, true, true, true},
    {"cast256-cfb8", m::cfb8, f::byte_feedback, 16, 32, 4, 16, 16, 16, 0, 0, true, false, true},
    {"cast256-ofb8", m::ofb8, f::byte_feedback, 16, 32, 4, 16, 16, 16, 0, 0, true, false, true},
    {"cast256-gcm", m::gcm, f::gcm, 16, 32, 4, 12, 1, gcm_nonce_max, 4, 16, true, true, false},
};

// Worked out from the array itself, so a row added or removed changes the count with no second
// edit: the eight rows above give 8.
const std::size_t mode_count = sizeof mode_table / sizeof mode_table[0];

}  // namespace quillon
