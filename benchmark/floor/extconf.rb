# frozen_string_literal: true

# The benchmark's yardsticks, never part of the gem: a floor with argument
# checks of its own, written the plain way, and the engine.
require "mkmf"

ext = File.expand_path("../../ext/quillon", __dir__)
# The whole engine: the modes' own loop is a yardstick too.
sources = Dir[File.join(ext, "engine/*.cpp")]
$srcs = ["quillon_floor.cpp"] + sources.map { |s| File.basename(s) }
%w[engine cipher].each do |d|
  $VPATH << File.join(ext, d)
  $INCFLAGS << " -I#{File.join(ext, d)}"
end
$CXXFLAGS << " -std=c++17 -fvisibility=hidden -Wall -Wno-unused-parameter"
create_makefile("quillon_floor")
