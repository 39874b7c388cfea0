/*
 * Holds one constant row for each mode of operation and turns a mode's name into its row. Two ways
 * lead to a row: info_of indexes the table by the enum's value, so the rows must stand in the
 * enum's order, while find_mode compares names one after another and then tries the aliases, which
 * point to a mode and not to a row. Callers act on a row's family, variant, sizes and flags, so an
 * edit to one row changes how that mode behaves wherever the row is read. Everything here is
 * const, so threads can share the rows without a lock.
 */
#include "mode_table.h"

#include "ccm_mode.h"
#include "gcm_mode.h"
#include "ocb_mode.h"

namespace quillon {

namespace {

using m = mode_of_operation;
using f = mode_family;
using v = mode_variant;
using p = padding_kind;

// These words restate key_min, key_max and key_step of the rows that use them: 16 to 32 in steps
// of 4 gives 16, 20, 24, 28 and 32. Nothing ties the string to the numbers, so a change to a row's
// sizes needs the same change here, or messages will name lengths that the numbers do not allow.
const char* const rfc_keys = "16, 20, 24, 28 or 32";
// The lengths above doubled, for the rows whose key is two keys of equal length. The step is 8
// because both halves grow by 4 together: 40 bytes are two keys of 20, while 36 would split into
// two of 18, which is no key length.
const char* const two_rfc_keys = "32, 40, 48, 56 or 64";
// Any length from tag_min to tag_max, 4 to 16 in the rows that use it. GCM, EAX and OCB share this
// string, so narrowing the range of one of them needs a string of its own.
const char* const prefixes = "4 to 16";
// Only even lengths, a rule that the row's bounds of 4 and 16 cannot express: 7 lies between them
// and is still no CCM tag length. A check against the bounds alone would let it through.
const char* const ccm_tags = "4, 6, 8, 10, 12, 14 or 16";

}  // namespace

// In the order of mode_of_operation, which indexes it. Each row: name,
// mode, family, variant, paddings, segment, key sizes, IV sizes, tag sizes, streams, lanes, little
// endian; then two keys, needs an IV, fixed tag, seals once, splits
// encrypting, splits decrypting, whole message, shallow stack, takes
// sectors, declares its length.
const mode_info mode_table[] = {
    {"cast256-ecb", m::ecb, f::block, v::ecb, p::blocks, 16, 16, 32, 4, rfc_keys, 0, 0, 0, 0, 0, nullptr, false, true, true,
     false, false, false, false, true, true, false, false, false, false},
    {"cast256-cbc", m::cbc, f::block, v::cbc, p::blocks, 16, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, false, true, true,
     false, true, false, false, false, true, false, false, false, false},
    {"cast256-cfb", m::cfb, f::stream, v::cfb, p::segments, 16, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, true, true,
     false, true, false, false, false, true, false, false, false, false},
    {"cast256-ofb", m::ofb, f::stream, v::ofb, p::segments, 16, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, false, true,
     false, true, false, false, false, false, false, false, false, false},
    {"cast256-ctr", m::ctr, f::stream, v::ctr, p::segments, 16, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, true, true,
     false, true, false, false, true, true, false, false, false, false},
    {"cast256-cfb8", m::cfb8, f::byte_feedback, v::cfb, p::segments, 1, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, true, true,
     false, true, false, false, false, true, false, false, false, false},
    {"cast256-ofb8", m::ofb8, f::byte_feedback, v::ofb, p::segments, 1, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, false, true,
     false, true, false, false, false, false, false, true, false, false},
    {"cast256-gcm", m::gcm, f::gcm, v::only, p::none, 16, 16, 32, 4, rfc_keys, 12, 1, gcm_nonce_max, 4, 16, prefixes, true, true, false,
     false, true, false, true, true, true, false, false, false, false},
    // Key1 || Key2, two RFC 2612 keys of one length.
    {"cast256-xts", m::xts, f::xts, v::only, p::none, 16, 32, 64, 8, two_rfc_keys, 16, 16, 16, 0, 0, nullptr, false, true, false,
     true, true, false, false, true, true, false, false, true, false},
    {"cast256-cbc-cts", m::cbc_cts, f::block, v::cts, p::none, 16, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, false, true, false,
     false, true, false, false, false, false, false, false, false, false},
    {"cast256-wrap", m::wrap, f::key_wrap, v::kw, p::none, 16, 16, 32, 4, rfc_keys, 0, 0, 0, 0, 0, nullptr, false, false, false,
     false, false, false, false, false, false, true, false, false, false},
    {"cast256-wrap-pad", m::wrap_pad, f::key_wrap, v::kwp, p::none, 16, 16, 32, 4, rfc_keys, 0, 0, 0, 0, 0, nullptr, false, false, false,
     false, false, false, false, false, false, true, false, false, false},
    {"cast256-eax", m::eax, f::eax, v::only, p::none, 16, 16, 32, 4, rfc_keys, 16, 0, aead_nonce_max, 4, 16, prefixes, true, false, false,
     false, true, false, true, false, false, false, true, false, false},
    {"cast256-ccm", m::ccm, f::ccm, v::only, p::none, 16, 16, 32, 4, rfc_keys, 12, ccm_nonce_min, ccm_nonce_max, 4, 16, ccm_tags, true,
     false, false, false, true, true, true, false, false, false, true, false, true},
    {"cast256-ocb", m::ocb, f::ocb, v::only, p::none, 16, 16, 32, 4, rfc_keys, 12, 1, ocb_nonce_max, 4, 16, prefixes, false, true, false,
     false, true, true, true, true, true, false, false, false, false},
    // CFB-s and OFB-s of 16 to 120 bits: s / 8 bytes a segment.
    {"cast256-cfb16", m::cfb16, f::byte_feedback, v::cfb, p::segments, 2, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb24", m::cfb24, f::byte_feedback, v::cfb, p::segments, 3, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb32", m::cfb32, f::byte_feedback, v::cfb, p::segments, 4, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb40", m::cfb40, f::byte_feedback, v::cfb, p::segments, 5, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb48", m::cfb48, f::byte_feedback, v::cfb, p::segments, 6, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb56", m::cfb56, f::byte_feedback, v::cfb, p::segments, 7, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb64", m::cfb64, f::byte_feedback, v::cfb, p::segments, 8, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb72", m::cfb72, f::byte_feedback, v::cfb, p::segments, 9, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb80", m::cfb80, f::byte_feedback, v::cfb, p::segments, 10, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb88", m::cfb88, f::byte_feedback, v::cfb, p::segments, 11, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb96", m::cfb96, f::byte_feedback, v::cfb, p::segments, 12, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb104", m::cfb104, f::byte_feedback, v::cfb, p::segments, 13, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb112", m::cfb112, f::byte_feedback, v::cfb, p::segments, 14, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-cfb120", m::cfb120, f::byte_feedback, v::cfb, p::segments, 15, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, true, false, false, true, false, false, false, false, false, false, false, false},
    {"cast256-ofb16", m::ofb16, f::byte_feedback, v::ofb, p::segments, 2, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb24", m::ofb24, f::byte_feedback, v::ofb, p::segments, 3, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb32", m::ofb32, f::byte_feedback, v::ofb, p::segments, 4, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb40", m::ofb40, f::byte_feedback, v::ofb, p::segments, 5, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb48", m::ofb48, f::byte_feedback, v::ofb, p::segments, 6, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb56", m::ofb56, f::byte_feedback, v::ofb, p::segments, 7, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb64", m::ofb64, f::byte_feedback, v::ofb, p::segments, 8, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb72", m::ofb72, f::byte_feedback, v::ofb, p::segments, 9, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb80", m::ofb80, f::byte_feedback, v::ofb, p::segments, 10, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb88", m::ofb88, f::byte_feedback, v::ofb, p::segments, 11, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb96", m::ofb96, f::byte_feedback, v::ofb, p::segments, 12, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb104", m::ofb104, f::byte_feedback, v::ofb, p::segments, 13, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb112", m::ofb112, f::byte_feedback, v::ofb, p::segments, 14, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    {"cast256-ofb120", m::ofb120, f::byte_feedback, v::ofb, p::segments, 15, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0,
     nullptr, true, false, false, false, true, false, false, false, false, false, true, false, false},
    // K1 || K2, as XTS's; the nonce is optional.
    {"cast256-siv", m::siv, f::siv, v::only, p::none, 16, 32, 64, 8, two_rfc_keys, 16, 1, aead_nonce_max, 16, 16, "16", false, true, false,
     true, false, false, false, false, false, true, false, false, false},
};

// Derived from the array, so a new row is counted without a second edit. A const object at
// namespace scope is private to its source file by default; the extern declarations in the header,
// seen before these definitions, are what let other files link to the table and its count.
const std::size_t mode_count = sizeof mode_table / sizeof mode_table[0];
// This compares the number of rows with the number of modes and stops the build when a mode is
// added without a row. It cannot see the order: two rows swapped would still pass, and info_of
// would then hand out the wrong sizes and family for both modes.
static_assert(sizeof mode_table / sizeof mode_table[0] == modes_defined, "a row for every mode");

// The bare cipher name means CBC. The other two spell out the full-block segment of 16 bytes, 128
// bits, and so complete the series of cfb8 to cfb120 and ofb8 to ofb120. An alias stores the mode
// and not a copy of its row, so it cannot drift from the row it stands for.
const mode_alias mode_aliases[] = {{"cast256", m::cbc}, {"cast256-cfb128", m::cfb}, {"cast256-ofb128", m::ofb}};
// The aliases are searched by name and not indexed by mode, so their order is free. An alias must
// not repeat a row's name, though: find_mode meets the row first and the alias would never be
// reached.
const std::size_t alias_count = sizeof mode_aliases / sizeof mode_aliases[0];

namespace {

// Compares the n bytes at name, which need no terminator, with the terminated string lower. Only
// name is folded to lower case, so a capital letter in a table name would make that name
// impossible to find.
bool same_name(const char* lower, const char* name, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        // The folding is plain ASCII arithmetic and takes no notice of the locale: 'G' is 71, less
        // 65 plus 97 gives 103, which is 'g'. Bytes outside A to Z, digits and the hyphen among
        // them, are compared as they are.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        // The test for the terminator must come before the comparison counts as a match. A name
        // may contain a zero byte, which would equal the terminator of lower, and the loop would
        // then read on past the end of the table's string.
        if (lower[i] == '\0' || lower[i] != c) {
            return false;
        }
    }
    // All n bytes matched, but lower may be longer. With the 7 bytes of "cast256" against
    // "cast256-ecb", lower[7] is the hyphen, so a mere prefix is refused. An empty name skips the
    // loop and fails here too, as no table name is empty.
    return lower[n] == '\0';
}

}  // namespace

// The pointer returned goes into the static table: it stays valid for the life of the program and
// the caller must not free it. The search is linear and compares strings, so code that already
// holds a mode should use info_of instead.
const mode_info* find_mode(const char* name, std::size_t n) noexcept {
    for (std::size_t i = 0; i < mode_count; ++i) {
        if (same_name(mode_table[i].name, name, n)) {
            return &mode_table[i];
        }
    }
    // Reached only when no row has the name. "CAST256" fails against every row, because each of
    // them goes on after those seven letters, and then matches the first alias.
    for (std::size_t i = 0; i < alias_count; ++i) {
        if (same_name(mode_aliases[i].name, name, n)) {
            // The result is the row itself, so an alias and the full name give the same pointer,
            // and the name field reads "cast256-cbc" for a caller who asked for "cast256".
            return &info_of(mode_aliases[i].mode);
        }
    }
    // An unknown name is an ordinary result and not an error here: callers must test for null
    // before they read the row.
    return nullptr;
}

}  // namespace quillon
