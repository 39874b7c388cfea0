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

template <class... Args>
VALUE call(const char* name, VALUE self, Args... args) {
    using function = VALUE (*)(VALUE, decltype(args)...);
    return reinterpret_cast<function>(find(name).function)(self, args...);
}

}  // namespace fake_ruby

#endif
