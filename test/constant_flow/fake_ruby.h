// The harness's side of the stand-in interpreter.
#ifndef QUILLON_FAKE_RUBY_H
#define QUILLON_FAKE_RUBY_H

#include <ruby.h>

namespace fake_ruby {

struct method {
    void* function;
    int arity;
};

// A String of the bytes (undefined ones stay undefined).
VALUE string(const void* bytes, long length);

// A method or module function the binding registered, by name.
method find(const char* name);

// An object of the class the binding gave an allocator.
VALUE allocate();

// The keywords of the next call: given or not, and the value of its one
// key, byte_order: (Cipher.new's).
extern bool keywords_given;
extern VALUE keyword_value;
// A Symbol, one for each name.
VALUE symbol(const char* name);

template <class... Args>
VALUE call(const char* name, VALUE self, Args... args) {
    const method m = find(name);
    if (m.arity == -1) {
        VALUE argv[] = {args..., Qnil};
        using function = VALUE (*)(int, VALUE*, VALUE);
        return reinterpret_cast<function>(m.function)(static_cast<int>(sizeof...(args)), argv, self);
    }
    using function = VALUE (*)(VALUE, decltype(args)...);
    return reinterpret_cast<function>(m.function)(self, args...);
}

}  // namespace fake_ruby

#endif
