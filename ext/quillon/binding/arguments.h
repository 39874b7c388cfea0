// Argument checks and result strings shared by the module functions.
//
// The interpreter raises with a longjmp, which AddressSanitizer cannot see:
// a frame that it passes through keeps the poison of its locals' redzones,
// and that stale poison fails later, unrelated calls. So a frame that may
// raise holds no addressable locals (Ruby's inline string accessors make
// some, hence the out-of-line ones here), and a frame that holds buffers
// makes its one interpreter call, the result's allocation, under
// rb_protect, which catches a raise before it leaves that frame.
#ifndef QUILLON_ARGUMENTS_H
#define QUILLON_ARGUMENTS_H

#include <ruby.h>

namespace quillon {

// Neither can raise; s must be a String.
long string_length(VALUE s) noexcept;
const unsigned char* string_bytes(VALUE s) noexcept;
unsigned char* string_buffer(VALUE s) noexcept;  // of a String of one's own

inline void check_string(VALUE s, long length, const char* message) {
    Check_Type(s, T_STRING);
    if (string_length(s) != length) {
        rb_raise(rb_eRuntimeError, "%s", message);
    }
}

// A new String of the bytes, or Qundef if its allocation raised; the raise
// is then pending for raise_pending, which the caller calls once its own
// buffers are wiped and gone.
VALUE new_string_protected(const unsigned char* bytes, long length) noexcept;
[[noreturn]] void raise_pending();

inline VALUE unless_raised(VALUE result) {
    if (result == Qundef) {
        raise_pending();
    }
    return result;
}

}  // namespace quillon

#endif
