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
    %w[engine binding].each { |d| $INCFLAGS << " -I#{File.join(ROOT, d)}" unless dirs.include?(d) }

    use_compiler
    compiler = RbConfig::CONFIG["CXX"]
    abort missing_compiler("#{compiler} is not installed") unless on_path?(compiler)
    begin
      cxx17 = MakeMakefile["C++"].try_compile(
        "#if __cplusplus < 201703L\n#error C++17 needed\n#endif\nint main() { return 0; }\n", "-std=c++17"
      )
    rescue RuntimeError
      # mkmf's own "the compiler failed to generate an executable file".
      abort missing_compiler("#{compiler} cannot build a program")
    end
    abort "quillon needs a C++17 compiler (g++ 7 or clang 5 or newer); #{compiler} is older" unless cxx17

    # Hidden visibility leaves the Init_ function the only export. Ruby's
    # inline headers leave parameters unused, hence the one exemption.
    $CXXFLAGS << " -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra -Wno-unused-parameter"
    $CXXFLAGS << " #{ENV["QUILLON_CXXFLAGS"]}" if ENV["QUILLON_CXXFLAGS"]
    $LDFLAGS << " #{ENV["QUILLON_LDFLAGS"]}" if ENV["QUILLON_LDFLAGS"]
  end

  # CXX from the environment, where set, compiles, and so links (mkmf links
  # C++ with $(CXX)), both libraries; mkmf would take the compiler Ruby was
  # built with.
  def self.use_compiler(command = ENV.fetch("CXX", ""))
    RbConfig.fire_update!("CXX", command) unless command.strip.empty?
  end

  def self.on_path?(command)
    program = command.split.find { |word| !word.include?("=") }
    return false unless program
    return File.executable?(program) if program.include?(File::SEPARATOR)

    ENV.fetch("PATH", "").split(File::PATH_SEPARATOR).any? do |dir|
      File.executable?(File.join(dir, program)) || File.executable?(File.join(dir, "#{program}.exe"))
    end
  end

  def self.missing_compiler(problem)
    <<~TEXT
      quillon is a native extension and needs a C++17 compiler, but #{problem}.
      Install one, then install the gem again:
        Debian, Ubuntu:  apt-get install g++ make
        Fedora, RHEL:    dnf install gcc-c++ make
        Alpine:          apk add g++ make
        macOS:           xcode-select --install
      or set CXX to the compiler to use (e.g. CXX=clang++).
    TEXT
  end
end
