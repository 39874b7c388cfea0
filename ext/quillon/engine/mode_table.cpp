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

const char* const rfc_keys = "16, 20, 24, 28 or 32";
const char* const two_rfc_keys = "32, 40, 48, 56 or 64";
const char* const prefixes = "4 to 16";
const char* const ccm_tags = "4, 6, 8, 10, 12, 14 or 16";

}  // namespace

// In the order of mode_of_operation, which indexes it. Each row: name,
// mode, family, variant, paddings, key sizes, IV sizes, tag sizes, streams, lanes, little
// endian; then two keys, needs an IV, fixed tag, seals once, splits
// encrypting, splits decrypting, whole message, shallow stack, takes
// sectors, declares its length.
const mode_info mode_table[] = {
    {"cast256-ecb", m::ecb, f::block, v::ecb, p::blocks, 16, 32, 4, rfc_keys, 0, 0, 0, 0, 0, nullptr, false, true, true,
     false, false, false, false, true, true, false, false, false, false},
    {"cast256-cbc", m::cbc, f::block, v::cbc, p::blocks, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, false, true, true,
     false, true, false, false, false, true, false, false, false, false},
    {"cast256-cfb", m::cfb, f::stream, v::cfb, p::segments, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, true, true,
     false, true, false, false, false, true, false, false, false, false},
    {"cast256-ofb", m::ofb, f::stream, v::ofb, p::segments, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, false, true,
     false, true, false, false, false, false, false, false, false, false},
    {"cast256-ctr", m::ctr, f::stream, v::ctr, p::segments, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, true, true,
     false, true, false, false, true, true, false, false, false, false},
    {"cast256-cfb8", m::cfb8, f::byte_feedback, v::cfb, p::segments, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, false, true,
     false, true, false, false, false, true, false, true, false, false},
    {"cast256-ofb8", m::ofb8, f::byte_feedback, v::ofb, p::segments, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, true, false, true,
     false, true, false, false, false, false, false, true, false, false},
    {"cast256-gcm", m::gcm, f::gcm, v::only, p::none, 16, 32, 4, rfc_keys, 12, 1, gcm_nonce_max, 4, 16, prefixes, true, true, false,
     false, true, false, true, true, true, false, false, false, false},
    // Key1 || Key2, two RFC 2612 keys of one length.
    {"cast256-xts", m::xts, f::xts, v::only, p::none, 32, 64, 8, two_rfc_keys, 16, 16, 16, 0, 0, nullptr, false, true, false,
     true, true, false, false, true, true, false, false, true, false},
    {"cast256-cbc-cts", m::cbc_cts, f::block, v::cts, p::none, 16, 32, 4, rfc_keys, 16, 16, 16, 0, 0, nullptr, false, true, false,
     false, true, false, false, false, false, false, false, false, false},
    {"cast256-wrap", m::wrap, f::key_wrap, v::kw, p::none, 16, 32, 4, rfc_keys, 0, 0, 0, 0, 0, nullptr, false, false, false,
     false, false, false, false, false, false, true, false, false, false},
    {"cast256-wrap-pad", m::wrap_pad, f::key_wrap, v::kwp, p::none, 16, 32, 4, rfc_keys, 0, 0, 0, 0, 0, nullptr, false, false, false,
     false, false, false, false, false, false, true, false, false, false},
    {"cast256-eax", m::eax, f::eax, v::only, p::none, 16, 32, 4, rfc_keys, 16, 0, aead_nonce_max, 4, 16, prefixes, true, false, false,
     false, true, false, true, false, false, false, true, false, false},
    {"cast256-ccm", m::ccm, f::ccm, v::only, p::none, 16, 32, 4, rfc_keys, 12, ccm_nonce_min, ccm_nonce_max, 4, 16, ccm_tags, true,
     false, false, false, true, true, true, false, false, false, true, false, true},
    {"cast256-ocb", m::ocb, f::ocb, v::only, p::none, 16, 32, 4, rfc_keys, 12, 1, ocb_nonce_max, 4, 16, prefixes, false, true, false,
     false, true, true, true, true, true, false, false, false, false},
    // K1 || K2, as XTS's; the nonce is optional.
    {"cast256-siv", m::siv, f::siv, v::only, p::none, 32, 64, 8, two_rfc_keys, 16, 1, aead_nonce_max, 16, 16, "16", false, true, false,
     true, false, false, false, false, false, true, false, false, false},
};

const std::size_t mode_count = sizeof mode_table / sizeof mode_table[0];
static_assert(sizeof mode_table / sizeof mode_table[0] == modes_defined, "a row for every mode");

const mode_alias mode_aliases[] = {{"cast256", m::cbc}};
const std::size_t alias_count = sizeof mode_aliases / sizeof mode_aliases[0];

namespace {

bool same_name(const char* lower, const char* name, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (lower[i] == '\0' || lower[i] != c) {
            return false;
        }
    }
    return lower[n] == '\0';
}

}  // namespace

const mode_info* find_mode(const char* name, std::size_t n) noexcept {
    for (std::size_t i = 0; i < mode_count; ++i) {
        if (same_name(mode_table[i].name, name, n)) {
            return &mode_table[i];
        }
    }
    for (std::size_t i = 0; i < alias_count; ++i) {
        if (same_name(mode_aliases[i].name, name, n)) {
            return &info_of(mode_aliases[i].mode);
        }
    }
    return nullptr;
}

}  // namespace quillon
