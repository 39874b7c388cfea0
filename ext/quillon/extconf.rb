# frozen_string_literal: true

require "mkmf"

# Sources live in two folders but build into one; their basenames are unique.
dirs = %w[cipher binding]
$srcs = dirs.flat_map { |d| Dir.glob(File.join($srcdir, d, "*.cpp")).sort }.map { |f| File.basename(f) }
dirs.each do |d|
  $VPATH << "$(srcdir)/#{d}"
  $INCFLAGS << " -I$(srcdir)/#{d}"
end

cxx = MakeMakefile["C++"]
unless cxx.try_compile("#if __cplusplus < 201703L\n#error C++17 needed\n#endif\nint main() { return 0; }\n", "-std=c++17")
  abort "quillon needs a C++17 compiler (g++ 7 or clang 5 or newer)"
end

# -O3 after the -O2 that Ruby's own flags bring: at -O2 GCC keeps the round
# functions as calls. Hidden visibility leaves Init_quillon the only export.
# Ruby's inline headers leave parameters unused, hence the one exemption.
$CXXFLAGS << " -std=c++17 -O3 -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra -Wno-unused-parameter"
$CXXFLAGS << " #{ENV["QUILLON_CXXFLAGS"]}" if ENV["QUILLON_CXXFLAGS"]
$LDFLAGS << " #{ENV["QUILLON_LDFLAGS"]}" if ENV["QUILLON_LDFLAGS"]

create_makefile("quillon")

# mkmf tracks no headers: every object depends on all of them, so an edit to
# an inline round function rebuilds what uses it.
headers = dirs.flat_map { |d| Dir.glob(File.join($srcdir, d, "*.h")).sort }
File.open("Makefile", "a") { |f| f.puts "\n$(OBJS): #{headers.join(" ")}" }
