# frozen_string_literal: true

# The floor for the Ruby benchmark, never part of the gem: the same argument
# checks and result allocation as the real module functions, no cipher work.
require "mkmf"
$CXXFLAGS << " -std=c++17 -O3 -fvisibility=hidden -Wall -Wno-unused-parameter"
create_makefile("quillon_floor")
