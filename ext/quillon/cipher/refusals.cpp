// The one table that turns each refusal of the engine into QUILLON::Cipher's
// exception and message.
#include "cipher_object.h"

#include "message_rules.h"
#include "paddings.h"

namespace quillon {

namespace {

using message = VALUE (*)(const cipher_object* c, long long a, long long b);

// The row repeats its own refusal in said only so that check_refusal_table can compare it with the
// row's position; the lookup itself goes by index.
struct refusal_row {
    refusal said;
    // A pointer to the variable that holds the class, not the class: it is read when a refusal is
    // raised, so a class assigned after this table was built is still found.
    VALUE* error;
    // Called only when the refusal is raised. What a and b mean is agreed between each row and the
    // code that raises it: cipher_sectors passes the sector size as a and the data length as b.
    message text;
};

const char* name_of(const cipher_object* c) {
    return info_of(c->state->mode).name;
}

// Gives the first half of a message, to which the wrap_length row adds the length it was given.
// The unwrapping minimums follow from wrapping's: the 16 bytes of KW gain an 8-byte check value
// and become 24, and the 1 byte of KWP is padded to 8 and becomes 16.
const char* wrap_sizes(const cipher_object* c) {
    const bool padded = variant_of(*c->state) == mode_variant::kwp;
    if (!c->state->decrypt) {
        return padded ? "KWP wraps 1 byte or more" : "KW wraps a multiple of 8 bytes, 16 or more";
    }
    return padded ? "KWP unwraps a multiple of 8 bytes, 16 or more" : "KW unwraps a multiple of 8 bytes, 24 or more";
}

// For a message with no values in it. The lambda captures nothing, as it must to convert to a
// plain function pointer, so text has to be a literal; it is copied as it stands and a percent
// sign in it needs no doubling.
#define FIXED(text) [](const cipher_object*, long long, long long) { return rb_str_new_cstr(text); }

// In the order of refusal, which indexes it (checked at Init).
const refusal_row rows[] = {
    {refusal::none, nullptr, nullptr},
    {refusal::not_authenticated, &eCipherError,
     [](const cipher_object* c, long long, long long) { return rb_sprintf("%s does not authenticate", name_of(c)); }},
    {refusal::key_length_fixed, &rb_eArgError,
     [](const cipher_object*, long long a, long long b) {
         // Here a is the length fixed earlier through key_len= and b the length of the key just
         // given.
         return rb_sprintf("key must be %lld bytes, as key_len= set, not %lld", a, b);
     }},
    {refusal::key_length_invalid, &rb_eArgError,
     [](const cipher_object* c, long long a, long long) {
         return rb_sprintf("key must be %s bytes, not %lld", info_of(c->state->mode).key_lengths, a);
     }},
    {refusal::key_halves_equal, &rb_eArgError, FIXED("the two halves of an XTS key must differ")},
    {refusal::subkeys_two_keys, &rb_eArgError,
     [](const cipher_object* c, long long, long long) {
         return rb_sprintf("%s takes two keys: set them with key=", name_of(c));
     }},
    {refusal::subkeys_length, &rb_eArgError,
     [](const cipher_object*, long long a, long long) {
         // The constant goes to %ld without a cast, so it has to stay a long.
         return rb_sprintf("subkey string must be %ld bytes, not %lld", subkey_string_length, a);
     }},
    {refusal::message_taken, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         // SIV and key wrap share this refusal, and the tag tells them apart: SIV has one, so its
         // tag_max is not 0, while key wrap keeps its check inside the wrapped data.
         return rb_str_new_cstr(info_of(c->state->mode).tag_max != 0 ? "SIV takes the whole message in one update"
                                                                      : "key wrap takes the whole input in one update");
     }},
    {refusal::wrap_length, &eCipherError,
     [](const cipher_object* c, long long a, long long) { return rb_sprintf("%s, not %lld", wrap_sizes(c), a); }},
    {refusal::gcm_too_long, &eCipherError,
     FIXED("a GCM message is at most 2^36 - 32 bytes under one nonce: this update would pass it")},
    {refusal::xts_too_long, &eCipherError,
     FIXED("an XTS data unit is at most 2^20 blocks (16 MiB): this update would pass it")},
    {refusal::ccm_no_length, &eCipherError,
     FIXED("set ccm_data_len= before update: CCM's MAC begins with the message length")},
    {refusal::ccm_complete, &eCipherError, FIXED("the message of ccm_data_len is complete: call final")},
    {refusal::ccm_past_length, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         // The length comes from the state, not from a or b, and is cast because a variadic call
         // does not convert it to what %llu expects.
         return rb_sprintf("this update would pass the ccm_data_len of %llu bytes",
                           static_cast<unsigned long long>(declared_length(*c->state)));
     }},
    {refusal::tag_needed, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         // A mode that takes its message whole checks the tag in its single update. Otherwise this
         // is CCM, whose check comes with the update that reaches the declared length.
         const char* where = info_of(c->state->mode).whole_message ? "update" : "the update that completes ccm_data_len";
         return rb_sprintf("set auth_tag= before %s: %s checks the tag there", where, name_of(c));
     }},
    {refusal::aad_ccm_no_length, &eCipherError,
     FIXED("set ccm_data_len= before auth_data=: CCM's MAC begins with the message length")},
    {refusal::aad_ccm_once, &eCipherError, FIXED("CCM takes auth_data= once, before update")},
    {refusal::aad_siv_components, &eCipherError,
     FIXED("SIV takes at most 126 components of associated data, the nonce one of them")},
    {refusal::aad_after_update, &eCipherError, FIXED("auth_data= must come before update")},
    {refusal::tag_length_after_key, &eCipherError,
     FIXED("auth_tag_len= comes before key=: the tag's length enters the computation")},
    {refusal::tag_length_invalid, &rb_eArgError,
     [](const cipher_object* c, long long a, long long) {
         const mode_info& m = info_of(c->state->mode);
         // With equal limits there is one length to name; otherwise tag_lengths spells out the
         // accepted ones, since they need not be every number between the two limits.
         if (m.tag_min == m.tag_max) {
             return rb_sprintf("%s's tag is %ld bytes, not %lld", m.name, static_cast<long>(m.tag_max), a);
         }
         return rb_sprintf("%s's tag length must be %s bytes, not %lld", m.name, m.tag_lengths, a);
     }},
    {refusal::tag_length_not_set, &rb_eArgError,
     [](const cipher_object* c, long long a, long long) {
         // The expected length is the one already stored in the state by auth_tag_len=, and only
         // the length of the offered tag arrives as a.
         return rb_sprintf("%s's tag is %ld bytes, as auth_tag_len= set, not %lld", name_of(c),
                           static_cast<long>(aead_of(*c->state).tag_length), a);
     }},
    {refusal::tag_length_out_of_range, &rb_eArgError,
     [](const cipher_object* c, long long a, long long) {
         // Unlike tag_length_invalid, this row states a plain range from tag_min to tag_max, and
         // falls back to the same single-length wording when the two are equal.
         const mode_info& m = info_of(c->state->mode);
         if (m.tag_min == m.tag_max) {
             return rb_sprintf("%s's tag is %ld bytes, not %lld", m.name, static_cast<long>(m.tag_max), a);
         }
         return rb_sprintf("tag length must be %ld to %ld bytes, not %lld", static_cast<long>(m.tag_min),
                           static_cast<long>(m.tag_max), a);
     }},
    {refusal::siv_tag_late, &eCipherError, FIXED("SIV checks the tag in update: set auth_tag= before it")},
    {refusal::length_not_ccm, &eCipherError, FIXED("only CCM takes ccm_data_len=")},
    {refusal::length_after_start, &eCipherError, FIXED("ccm_data_len= must come before auth_data= and update")},
    {refusal::length_too_long, &rb_eArgError,
     [](const cipher_object* c, long long a, long long) {
         const auto nonce = static_cast<long>(aead_of(*c->state).nonce_length);
         // CCM gives the message length the 15 - nonce bytes that the nonce leaves free: a 13-byte
         // nonce leaves 2, so the limit is 2^16, and a 7-byte one leaves 8, so it is 2^64. A
         // length above the signed range arrives in a as a negative number, and the cast back to
         // unsigned restores it.
         return rb_sprintf("a CCM message under a %ld-byte nonce is under 2^%ld bytes, not %llu", nonce,
                           8 * (15 - nonce), static_cast<unsigned long long>(a));
     }},
    {refusal::sectors_not_xts, &eCipherError, FIXED("crypt_sectors is for XTS")},
    {refusal::sector_size_invalid, &rb_eArgError,
     [](const cipher_object*, long long a, long long) {
         return rb_sprintf("sector_size must be a power of two from 512 to 4096, not %lld", a);
     }},
    {refusal::sectors_not_whole, &rb_eArgError,
     [](const cipher_object*, long long a, long long b) {
         // With 512-byte sectors and 1000 bytes of data, a is 512 and b is 1000.
         return rb_sprintf("data must be whole sectors of %lld bytes, not %lld bytes", a, b);
     }},
    {refusal::final_ccm_no_length, &eCipherError,
     FIXED("set ccm_data_len= before final: CCM's MAC begins with the message length")},
    {refusal::final_ccm_short, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         // Both counts are read from the state, so the code that raises this has no numbers to
         // pass; the state must still hold them when the message is built.
         return rb_sprintf("CCM's updates gave %llu bytes, not the %llu of ccm_data_len=",
                           static_cast<unsigned long long>(given_length(*c->state)),
                           static_cast<unsigned long long>(declared_length(*c->state)));
     }},
    {refusal::tag_needed_final, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         return rb_sprintf("set auth_tag= before final: %s checks the tag there", name_of(c));
     }},
    {refusal::partial_block, &eCipherError, FIXED("data not a multiple of the block length")},
    {refusal::bad_padding, &eCipherError, FIXED("bad decrypt: wrong padding (wrong key, iv or data?)")},
    {refusal::no_random, &eCipherError, FIXED("ISO 10126's padding: the system's random source failed")},
    {refusal::padding_not_taken, &rb_eArgError,
     [](const cipher_object* c, long long a, long long) {
         // The scheme travels through a as its enum value, so whoever raises this must pass a
         // padding_scheme and nothing else.
         const char* scheme = padding_name(static_cast<padding_scheme>(a));
         // Modes that pad by segments do accept two schemes, so their message lists them; the
         // others refuse padding altogether.
         return info_of(c->state->mode).pads == padding_kind::segments
                    ? rb_sprintf("%s pads with :pkcs7 or :none only, not :%s", name_of(c), scheme)
                    : rb_sprintf("%s takes no padding, not :%s", name_of(c), scheme);
     }},
    {refusal::counter_bits_not_ctr, &rb_eArgError,
     [](const cipher_object* c, long long, long long) {
         return rb_sprintf("counter_bits: is CTR's, not %s's", name_of(c));
     }},
    {refusal::counter_bits_invalid, &rb_eArgError,
     [](const cipher_object*, long long a, long long) {
         return rb_sprintf("counter_bits must be 32 to 128, a multiple of 8, not %lld", a);
     }},
    {refusal::ctr_too_long, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         // The counter wraps after 2^bits blocks and would give the same keystream again, which
         // reveals the XOR of the two texts under it. A 32-bit counter allows 2^32 blocks of 16
         // bytes, which is 64 GiB.
         const long bits = counter_bits(*c->state);
         return rb_sprintf("past 2^%ld blocks of CTR's %ld-bit counter, a keystream block would repeat", bits, bits);
     }},
    {refusal::seek_not_ctr, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         return rb_sprintf("%s cannot seek: only CTR can", name_of(c));
     }},
    {refusal::short_message, &eCipherError,
     [](const cipher_object* c, long long, long long) {
         return rb_sprintf("%s needs a message of 16 bytes or more", name_of(c));
     }},
    {refusal::bad_tag, &eAuthTagError,
     FIXED("bad decrypt: the authentication tag does not match (wrong key, iv, data or tag)")},
    {refusal::bad_unwrap, &eAuthTagError, FIXED("bad unwrap: the integrity check failed (wrong key or data)")},
};

#undef FIXED

// Counts from the last enumerator, so bad_unwrap has to stay last: a refusal added to the enum
// belongs before it, or this line must name the new last one.
constexpr std::size_t refusal_count = static_cast<std::size_t>(refusal::bad_unwrap) + 1;
// Stops the build when a row is missing or extra. Two rows that changed places still pass, which
// is why the order is checked separately at run time.
static_assert(sizeof rows / sizeof rows[0] == refusal_count, "a row for every refusal");

}  // namespace

// Compares each row's said with its index and raises at the first that differs, since a misplaced
// row would give a refusal another one's class and message.
void check_refusal_table() {
    for (std::size_t i = 0; i < refusal_count; ++i) {
        if (static_cast<std::size_t>(rows[i].said) != i) {
            rb_raise(rb_eRuntimeError, "the table of refusals is out of order at %ld", static_cast<long>(i));
        }
    }
}

// Does not return: the raise leaves through the Ruby caller. The refusal must not be none, whose
// row holds null for both the class and the text; cipher_sectors, for one, calls this only after
// comparing for a particular refusal.
void raise_refusal(const cipher_object* c, refusal r, long long a, long long b) {
    const refusal_row& row = rows[static_cast<int>(r)];
    // The text is already a finished String, so it goes into the exception as an object and is not
    // read as a format a second time.
    rb_exc_raise(rb_exc_new_str(*row.error, row.text(c, a, b)));
}

}  // namespace quillon
