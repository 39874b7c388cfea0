// Argument checks shared by the module functions. Each raises before the
// caller has touched any key material.
#ifndef QUILLON_ARGUMENTS_H
#define QUILLON_ARGUMENTS_H

#include <ruby.h>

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
