// The input String of work without the interpreter lock, as Cipher#update
// and CMAC#update hold it: locked, so that other threads cannot change or
// free it meanwhile; or, frozen, left as it is, so that several threads may
// work on one frozen String at once; or, locked by another thread already,
// copied whole while this thread holds the lock, so that one version of it
// is worked on whatever that thread does next.
#ifndef QUILLON_HELD_INPUT_H
#define QUILLON_HELD_INPUT_H

#include <ruby.h>

#include <cstddef>

namespace quillon {

enum class input_use { locked, frozen, copied };

struct held_input {
    VALUE string;
    input_use use;
    unsigned char* copy;  // where copied
    std::size_t length;
    const unsigned char* bytes;  // the copy's, or the String's
};

// Holds data, n bytes, in *h, which must not be on the stack of a frame
// that the interpreter may raise through. Raises error if another thread
// changed the input meanwhile, having locked nothing.
void hold_input(held_input* h, VALUE data, long n, VALUE error);
// Gives it back: the copy wiped and freed, the lock taken off.
void let_go(held_input* h);

}  // namespace quillon

#endif
