/*
 * Declares the one-block cipher primitive that the module registers as QUILLON.crypt_block.
 */
#ifndef QUILLON_BLOCK_OPERATION_H
#define QUILLON_BLOCK_OPERATION_H

#include <ruby.h>

namespace quillon {

VALUE crypt_block(VALUE self, VALUE block, VALUE subkeys, VALUE mode);

}  // namespace quillon

#endif
