// Argument checks shared by the module functions. Each raises before the
// caller has touched any key material.
#ifndef QUILLON_ARGUMENTS_H
#define QUILLON_ARGUMENTS_H

#include <ruby.h>

// The interpreter raises with a longjmp, which passes over the frames in
// between without AddressSanitizer unpoisoning them; the stale poison then
// trips the next calls. A function that the interpreter may raise through
// from inside (not by a call that the compiler sees as noreturn) keeps its
// own frame uninstrumented. No effect on other builds.
#if defined(__GNUC__) || defined(__clang__)
#define QUILLON_INTERPRETER_MAY_RAISE __attribute__((no_sanitize_address))
#else
#define QUILLON_INTERPRETER_MAY_RAISE
#endif

namespace quillon {

inline void check_string(VALUE s, long length, const char* message) {
    Check_Type(s, T_STRING);
    if (RSTRING_LEN(s) != length) {
        rb_raise(rb_eRuntimeError, "%s", message);
    }
}

inline const unsigned char* string_bytes(VALUE s) {
    return reinterpret_cast<const unsigned char*>(RSTRING_PTR(s));
}

}  // namespace quillon

#endif
