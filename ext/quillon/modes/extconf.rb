# frozen_string_literal: true

require "mkmf"
require_relative "../build_settings"

# QUILLON::Cipher, loaded by require "quillon/cipher": the engine with its
# modes of operation, and their binding.
sources = %w[
  cipher/key_schedule.cpp cipher/block_transform.cpp cipher/secure_wipe.cpp
  cipher/block_modes.cpp cipher/ghash.cpp binding/arguments.cpp modes/cipher_object.cpp
]
QuillonBuild.configure(sources)
create_makefile("quillon/quillon_modes")
