# frozen_string_literal: true

require "mkmf"
require_relative "../build_settings"

# QUILLON::Cipher, loaded by require "quillon/cipher": the engine with its
# modes of operation, and their binding.
sources = %w[
  engine/key_schedule.cpp engine/block_transform.cpp engine/secure_wipe.cpp
  engine/mode_state.cpp engine/mode_table.cpp engine/block_family.cpp engine/stream_family.cpp
  engine/byte_feedback.cpp engine/gcm_mode.cpp engine/ghash.cpp engine/xts_mode.cpp engine/key_wrap.cpp
  engine/mac_chain.cpp engine/eax_mode.cpp engine/ccm_mode.cpp engine/ocb_mode.cpp engine/siv_mode.cpp
  engine/split_update.cpp engine/family_table.cpp engine/message_rules.cpp engine/paddings.cpp
  binding/arguments.cpp cipher/cipher_object.cpp cipher/cipher_setup.cpp cipher/cipher_setters.cpp
  cipher/unlocked_update.cpp cipher/aead_calls.cpp cipher/cmac_object.cpp
  cipher/worker_pool.cpp cipher/refusals.cpp
]
QuillonBuild.configure(sources)
create_makefile("quillon/quillon_modes")
