# frozen_string_literal: true

require "mkmf"
require_relative "build_settings"

# The module QUILLON: the engine's key schedule and block transform, and the
# binding. The modes of operation are another library (modes/extconf.rb).
sources = %w[
  engine/key_schedule.cpp engine/block_transform.cpp engine/secure_wipe.cpp
  binding/quillon.cpp binding/block_operation.cpp binding/arguments.cpp
]
QuillonBuild.configure(sources)
create_makefile("quillon")
