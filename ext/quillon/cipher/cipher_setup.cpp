// QUILLON::Cipher's setup: Cipher.new through the one table of modes (the
// name, its aliases, the byte order), the copy that dup and clone make,
// the table for Ruby, and Init, which registers every method.
#include "cipher_object.h"

#include <cstddef>
#include <cstring>

#include "arguments.h"
#include "mode_table.h"
#include "worker_pool.h"

namespace quillon {

VALUE eCipherError;
VALUE eAuthTagError;

VALUE define_cmac(VALUE);  // cmac_object.cpp

namespace {

// Each mode's name in upper case, a frozen String made once: what #name
// gives, shared by every cipher of the mode (and by any Ractor).
VALUE upper_names[modes_defined];

void make_upper_names() {
    for (std::size_t i = 0; i < mode_count; ++i) {
        upper_names[i] = rb_obj_freeze(rb_funcall(rb_str_new_cstr(mode_table[i].name), rb_intern("upcase"), 0));
        rb_gc_register_mark_object(upper_names[i]);
    }
}

// What the table says of a mode, for Cipher.facts and the command line.
// It may raise (an allocation), so it holds no addressable local.
VALUE facts_of(const mode_info& m) {
    const VALUE facts = rb_hash_new();
#define QUILLON_FACT(name, value) rb_hash_aset(facts, ID2SYM(rb_intern(name)), value)
#define QUILLON_FLAG(name, b) QUILLON_FACT(name, (b) ? Qtrue : Qfalse)
    QUILLON_FLAG("authenticated", m.tag_max != 0);
    QUILLON_FACT("tag_lengths", m.tag_max != 0 ? rb_range_new(SIZET2NUM(m.tag_min), SIZET2NUM(m.tag_max), 0) : Qnil);
    QUILLON_FLAG("fixed_tag", m.fixed_tag);
    QUILLON_FLAG("seals_once", m.seals_once);
    QUILLON_FLAG("two_keys", m.two_keys);
    QUILLON_FLAG("needs_iv", m.needs_iv);
    QUILLON_FLAG("whole_message", m.whole_message);
    QUILLON_FLAG("declares_length", m.declares_length);
    QUILLON_FLAG("takes_sectors", m.takes_sectors);
    QUILLON_FLAG("streams", m.streams);
    QUILLON_FLAG("splits", m.splits_encrypting || m.splits_decrypting);
    QUILLON_FLAG("little_endian", m.little_endian);
#undef QUILLON_FLAG
#undef QUILLON_FACT
    return rb_obj_freeze(facts);
}

/* :nodoc: the table of modes: [name, number, defined in libmcrypt's order,
 * name in upper case, facts], and a row of the same for each alias */
VALUE cipher_mode_table(VALUE) {
    const VALUE rows = rb_ary_new_capa(static_cast<long>(mode_count + alias_count));
    for (std::size_t i = 0; i < mode_count + alias_count; ++i) {
        const char* name = i < mode_count ? mode_table[i].name : mode_aliases[i - mode_count].name;
        const mode_info& m = i < mode_count ? mode_table[i] : info_of(mode_aliases[i - mode_count].mode);
        const std::size_t row = static_cast<std::size_t>(m.mode);
        rb_ary_push(rows, rb_ary_new_from_args(5, rb_str_new_cstr(name), INT2FIX(static_cast<int>(m.mode)),
                                               m.little_endian ? Qtrue : Qfalse, upper_names[row], facts_of(m)));
    }
    return rows;
}

ID id_byte_order;
ID id_counter_bits;
ID id_big;
ID id_little;
// Every name that new takes, for its refusal of another.
VALUE known_names;

void make_known_names() {
    known_names = rb_str_new_cstr("");
    for (std::size_t i = 0; i < mode_count + alias_count; ++i) {
        rb_str_cat_cstr(known_names, i == 0 ? "" : ", ");
        rb_str_cat_cstr(known_names, i < mode_count ? mode_table[i].name : mode_aliases[i - mode_count].name);
    }
    rb_gc_register_mark_object(rb_obj_freeze(known_names));
}

// new's keywords (a Hash, or nil for none): only byte_order and
// counter_bits, as a method of byte_order: :big, counter_bits: nil would
// take.
void check_keywords(VALUE keywords) {
    if (NIL_P(keywords)) {
        return;
    }
    const VALUE others = rb_funcall(keywords, rb_intern("keys"), 0);
    rb_ary_delete(others, ID2SYM(id_byte_order));
    rb_ary_delete(others, ID2SYM(id_counter_bits));
    if (RARRAY_LEN(others) == 0) {
        return;
    }
    const VALUE shown = rb_str_new_cstr("");
    for (long i = 0; i < RARRAY_LEN(others); ++i) {
        rb_str_cat_cstr(shown, i == 0 ? "" : ", ");
        rb_str_append(shown, rb_inspect(RARRAY_AREF(others, i)));
    }
    rb_raise(rb_eArgError, "unknown keyword%s: %" PRIsVALUE, RARRAY_LEN(others) > 1 ? "s" : "", shown);
}

VALUE keyword(VALUE keywords, ID name) {
    return NIL_P(keywords) ? Qundef : rb_hash_lookup2(keywords, ID2SYM(name), Qundef);
}

word_order order_given(VALUE keywords) {
    const VALUE order = keyword(keywords, id_byte_order);
    if (order == Qundef || order == ID2SYM(id_big)) {
        return word_order::big;
    }
    if (order != ID2SYM(id_little)) {
        rb_raise(rb_eArgError, "byte_order must be :big or :little, not %" PRIsVALUE, rb_inspect(order));
    }
    return word_order::little;
}

/*
 * call-seq: new(name, byte_order: :big, counter_bits: nil)
 *
 * +name+: one of Cipher.ciphers, e.g. "cast256-cbc", in any case (a String
 * or what converts to one: TypeError otherwise, ArgumentError for a name
 * that is not one of them). +byte_order+: +:big+ (RFC 2612) or +:little+
 * (PHP's mcrypt). +counter_bits+, in CTR only: the counter is the last
 * counter_bits / 8 bytes of the block (32 to 128 in steps of 8; 128 by
 * default), the bytes before them fixed, as Botan's CTR-BE(CAST-256, w).
 * Starts in encryption.
 */
VALUE cipher_initialize(int argc, VALUE* argv, VALUE self) {
    blank(self);  // before the arguments, as OpenSSL's
    const int keywords = rb_keyword_given_p() ? 1 : 0;
    if (argc - keywords != 1) {
        rb_error_arity(argc - keywords, 1, 1);
    }
    const VALUE options = keywords != 0 ? argv[argc - 1] : Qnil;
    check_keywords(options);
    const word_order order = order_given(options);
    const VALUE bits = keyword(options, id_counter_bits);
    const bool counter_given = bits != Qundef && !NIL_P(bits);
    const long counter = counter_given ? NUM2LONG(bits) : 0;
    const VALUE name = rb_str_to_str(argv[0]);
    // string_bytes and string_length: RSTRING_PTR would put a String on this frame.
    const mode_info* m =
        find_mode(reinterpret_cast<const char*>(string_bytes(name)), static_cast<std::size_t>(string_length(name)));
    if (m == nullptr) {
        rb_raise(rb_eArgError, "unsupported cipher: %" PRIsVALUE " (%" PRIsVALUE ")", rb_inspect(argv[0]),
                 known_names);
    }
    const VALUE upper = upper_names[static_cast<std::size_t>(m->mode)];
    if (order == word_order::little && !m->little_endian) {
        rb_raise(rb_eArgError, "%s is defined in RFC 2612's byte order only",
                 reinterpret_cast<const char*>(string_bytes(upper)) + std::strlen("CAST256-"));
    }
    // Again: a conversion may have run Ruby code that initialized self.
    cipher_object* c = give_mode(blank(self), m->mode, order, upper);
    if (counter_given) {
        refuse(c, set_counter_bits(*c->state, counter), counter);
    }
    return self;
}

/*
 * call-seq: name -> String
 *
 * The name in upper case, e.g. "CAST256-CBC".
 */
VALUE cipher_name(VALUE self) {
    const cipher_object* c = object_of(self);
    return c != nullptr ? c->name : Qnil;
}

/*
 * :nodoc:
 * What dup and clone call: the copy takes the whole state of other (mode,
 * direction, key, IV, padding, the position in the message and the bytes
 * held back) and goes on from there, with the same keystream; but an
 * encrypting GCM copy needs a nonce of its own before it seals.
 */
VALUE cipher_initialize_copy(VALUE self, VALUE other) {
    blank(self);
    const cipher_object* from = idle(other);
    cipher_object* to = give_mode(self, from->state->mode, from->state->order, from->name);
    copy_state(*to->state, *from->state);
    to->key_length = from->key_length;
    to->threads = from->threads;
    to->key_in_use = from->key_in_use;
    to->has_key = from->has_key;
    to->has_iv = from->has_iv;
    to->finished = from->finished;
    std::memcpy(to->tag, from->tag, sizeof to->tag);
    to->expected_tag_length = from->expected_tag_length;
    to->tag_ready = from->tag_ready;
    to->checked_in_update = from->checked_in_update;
    // Two objects that could seal under one nonce could seal two messages.
    to->nonce = seals_once(from) ? of_copy(from->nonce) : from->nonce;
    to->status = from->status;
    std::memcpy(to->spent_mask, from->spent_mask, sizeof to->spent_mask);
    to->has_spent_mask = from->has_spent_mask;
    return self;
}

}  // namespace

}  // namespace quillon

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_modes(void);
}

void Init_quillon_modes(void) {
    using namespace quillon;
    VALUE mQUILLON = rb_define_module("QUILLON");
    /* Raised by QUILLON::Cipher for a bad padding or partial last block, for
     * update or final out of order, and for any call while an update on the
     * same cipher runs. */
    eCipherError = rb_define_class_under(mQUILLON, "CipherError", rb_eStandardError);
    VALUE cCipher = rb_define_class_under(mQUILLON, "Cipher", rb_cObject);
    /* QUILLON::CipherError under the name that code written for
     * OpenSSL::Cipher rescues. */
    rb_define_const(cCipher, "CipherError", eCipherError);
    /* Raised when an authentication tag does not match: the data, the
     * additional data, the key, the nonce or the tag was changed. */
    eAuthTagError = rb_define_class_under(cCipher, "AuthTagError", eCipherError);
    rb_define_alloc_func(cCipher, cipher_alloc);
    rb_define_private_method(rb_singleton_class(cCipher), "mode_table", cipher_mode_table, 0);
    rb_define_private_method(rb_singleton_class(cCipher), "define_cmac", define_cmac, 0); /* in cmac_object.cpp */
    // Every method touches only its object (key= builds from constant
    // tables, not the scratch tables of QUILLON.set_key).
    rb_ext_ractor_safe(true);
    check_refusal_table();
    watch_forks();
    /* The most threads one update uses, whatever #threads= asks. */
    rb_define_const(cCipher, "THREADS_MAX", UINT2NUM(pool_threads_max));
    rb_define_method(cCipher, "key=", cipher_set_key, 1); /* in cipher_setters.cpp */
    make_upper_names();
    make_known_names();
    id_byte_order = rb_intern("byte_order");
    id_counter_bits = rb_intern("counter_bits");
    id_big = rb_intern("big");
    id_little = rb_intern("little");
    rb_define_private_method(cCipher, "initialize", cipher_initialize, -1);
    rb_define_method(cCipher, "name", cipher_name, 0);
    rb_define_method(cCipher, "key_len=", cipher_set_key_len, 1); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "key_len", cipher_key_len, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "block_size", cipher_block_size, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "byte_order", cipher_byte_order, 0); /* in cipher_setters.cpp */
    rb_define_private_method(cCipher, "initialize_copy", cipher_initialize_copy, 1);
    rb_define_method(cCipher, "encrypt", cipher_encrypt, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "decrypt", cipher_decrypt, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "reset", cipher_reset, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "subkeys=", cipher_set_subkeys, 1); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "iv=", cipher_set_iv, 1); /* in cipher_setters.cpp */
    rb_define_private_method(cCipher, "seek_to", cipher_seek_to, 1); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "counter_bits", cipher_counter_bits, 0); /* in cipher_setters.cpp */
    rb_define_private_method(cCipher, "decrypting?", cipher_decrypting, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "padding=", cipher_set_padding, 1); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "update", cipher_update, -1); /* in unlocked_update.cpp */
    rb_define_method(cCipher, "threads=", cipher_set_threads, 1); /* in unlocked_update.cpp */
    rb_define_method(cCipher, "threads", cipher_threads, 0);      /* in unlocked_update.cpp */
    rb_define_singleton_method(cCipher, "threads", cipher_s_threads, 0); /* in unlocked_update.cpp */
    rb_define_private_method(cCipher, "sectors", cipher_sectors, 3); /* in unlocked_update.cpp */
    rb_define_private_method(cCipher, "seal_message", cipher_seal_message, 5); /* in aead_calls.cpp */
    rb_define_method(cCipher, "final", cipher_final, -1); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "iv_len=", cipher_set_iv_len, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "auth_tag_len=", cipher_set_auth_tag_len, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "ccm_data_len=", cipher_set_ccm_data_len, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "iv_len", cipher_iv_len, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "authenticated?", cipher_authenticated, 0); /* in cipher_setters.cpp */
    rb_define_method(cCipher, "auth_data=", cipher_set_auth_data, 1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "auth_tag", cipher_auth_tag, -1); /* in aead_calls.cpp */
    rb_define_method(cCipher, "auth_tag=", cipher_set_auth_tag, 1); /* in aead_calls.cpp */
}
