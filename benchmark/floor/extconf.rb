# frozen_string_literal: true

# The floor for the Ruby benchmark, never part of the gem: the same argument
# checks and result allocation as the real module functions, no cipher work.
require "mkmf"

# The gem's own argument checks, so the floor checks exactly as it does.
binding = File.expand_path("../../ext/quillon/binding", __dir__)
$INCFLAGS << " -I#{binding} -I#{File.expand_path("../../ext/quillon/cipher", __dir__)}"
$VPATH << binding
$srcs = %w[quillon_floor.cpp arguments.cpp]
$CXXFLAGS << " -std=c++17 -O3 -fvisibility=hidden -Wall -Wno-unused-parameter"
create_makefile("quillon_floor")
