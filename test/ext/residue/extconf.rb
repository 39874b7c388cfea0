# frozen_string_literal: true

# A test-only extension, never part of the gem: it looks for key material
# that calls leave behind on the machine stack.
require "mkmf"
require_relative "../../../ext/quillon/build_settings"

# The compiler of the gem's own libraries.
QuillonBuild.use_compiler

%w[engine cipher].each { |dir| $INCFLAGS << " -I#{File.expand_path("../../../ext/quillon/#{dir}", __dir__)}" }
$CXXFLAGS << " -std=c++17 -O2 -Wall -Wno-unused-parameter #{ENV.fetch("QUILLON_CXXFLAGS", nil)}"
create_makefile("quillon_residue")
