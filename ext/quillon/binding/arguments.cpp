/*
 * Reads Ruby Strings through out-of-line accessors, and allocates result Strings so that a failure
 * comes back as Qundef, its error held by the interpreter until raise_pending raises it.
 */
#include "arguments.h"

namespace quillon {

namespace {

// rb_protect hands its callback a single VALUE, so pointer and length travel as this struct's
// address.
struct string_source {
    const unsigned char* bytes;
    long length;
};

VALUE new_string(VALUE source) {
    const auto* s = reinterpret_cast<const string_source*>(source);
    return rb_str_new(reinterpret_cast<const char*>(s->bytes), s->length);
}

}  // namespace

long string_length(VALUE s) noexcept {
    return RSTRING_LEN(s);
}

const unsigned char* string_bytes(VALUE s) noexcept {
    return reinterpret_cast<const unsigned char*>(RSTRING_PTR(s));
}

unsigned char* string_buffer(VALUE s) noexcept {
    return reinterpret_cast<unsigned char*>(RSTRING_PTR(s));
}

VALUE new_string_protected(const unsigned char* bytes, long length) noexcept {
    string_source source{bytes, length};
    int raised = 0;
    const VALUE result = rb_protect(new_string, reinterpret_cast<VALUE>(&source), &raised);
    return raised != 0 ? Qundef : result;
}

void raise_pending() {
    const VALUE error = rb_errinfo();
    // Cleared first, so the old error does not linger once it is raised anew.
    rb_set_errinfo(Qnil);
    rb_exc_raise(error);
}

}  // namespace quillon
