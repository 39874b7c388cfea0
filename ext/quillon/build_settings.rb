# frozen_string_literal: true

# What both of the gem's libraries build with: sources from several folders
# of ext/quillon into one (their basenames are unique), C++17, and only the
# entry function exported.
module QuillonBuild # :nodoc:
  ROOT = __dir__

  # sources: paths relative to ext/quillon.
  def self.configure(sources)
    dirs = sources.map { |s| File.dirname(s) }.uniq
    $srcs = sources.map { |s| File.basename(s) }
    dirs.each do |d|
      $VPATH << File.join(ROOT, d)
      $INCFLAGS << " -I#{File.join(ROOT, d)}"
    end
    %w[cipher binding].each { |d| $INCFLAGS << " -I#{File.join(ROOT, d)}" unless dirs.include?(d) }

    cxx = MakeMakefile["C++"]
    unless cxx.try_compile("#if __cplusplus < 201703L\n#error C++17 needed\n#endif\nint main() { return 0; }\n",
                           "-std=c++17")
      abort "quillon needs a C++17 compiler (g++ 7 or clang 5 or newer)"
    end

    # Hidden visibility leaves the Init_ function the only export. Ruby's
    # inline headers leave parameters unused, hence the one exemption.
    $CXXFLAGS << " -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra -Wno-unused-parameter"
    $CXXFLAGS << " #{ENV["QUILLON_CXXFLAGS"]}" if ENV["QUILLON_CXXFLAGS"]
    $LDFLAGS << " #{ENV["QUILLON_LDFLAGS"]}" if ENV["QUILLON_LDFLAGS"]
  end
end
