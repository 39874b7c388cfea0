# frozen_string_literal: true

require "mkmf"
require_relative "../build_settings"

# QUILLON::Cipher, loaded by require "quillon/cipher": the engine with its
# modes of operation, and their binding.
sources = %w[
  cipher/key_schedule.cpp cipher/block_transform.cpp cipher/secure_wipe.cpp
  cipher/mode_state.cpp cipher/mode_table.cpp cipher/block_family.cpp cipher/stream_family.cpp
  cipher/byte_feedback.cpp cipher/gcm_mode.cpp cipher/ghash.cpp cipher/xts_mode.cpp cipher/key_wrap.cpp
  cipher/mac_chain.cpp cipher/eax_mode.cpp cipher/ccm_mode.cpp cipher/ocb_mode.cpp cipher/siv_mode.cpp
  cipher/split_update.cpp
  binding/arguments.cpp modes/cipher_object.cpp modes/unlocked_update.cpp modes/aead_calls.cpp modes/cmac_object.cpp
  modes/worker_pool.cpp
]
QuillonBuild.configure(sources)
create_makefile("quillon/quillon_modes")
