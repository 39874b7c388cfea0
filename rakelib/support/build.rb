# frozen_string_literal: true

require "rbconfig"

# What the rakelib tasks share: the engine's files and the rules that build
# programs and side extensions from them.
module Build
  extend Rake::DSL

  ROOT = File.expand_path("../..", __dir__)
  ENGINE_DIR = "ext/quillon/engine"
  ENGINE_SOURCES = FileList["#{ENGINE_DIR}/*.cpp"]
  EXT_FILES = FileList["ext/quillon/**/*.{cpp,h,rb}", "ext/quillon/**/depend"]
  CXX = ENV.fetch("CXX", "g++")
  # Where debootstrap gets the Debian roots of the cross and chroot tasks.
  DEBIAN_MIRROR = ENV.fetch("DEBIAN_MIRROR", "http://deb.debian.org/debian")
  FIXTURES = File.join(ROOT, "test/fixtures")
  # Tests left out of test:types: they pass wrong types on purpose, to see
  # them refused, or count allocations, methods or cross Ractors, which the
  # type checker's hooks disturb; or they call the library from other
  # processes (the command line, the examples), or under GC.stress, where the
  # hooks made a third of the run and checked no call the others do not; or
  # they wait on interrupts, signals, forks and idle threads, through calls
  # that the others make too.
  UNTYPED_TESTS = "/name_of_another_type|key_len_fixes|bad_keys|bad_arguments|sizes_are_checked|" \
                  "byte_order_is_checked|every_call_as_the_model_says|one_object_per_call|cannot_call_set_key|" \
                  "ractor_s_copy|installed_gem_serves|under_gc_stress|TestCommandLine|TestExamples|" \
                  "interrupted_split|handled_signal|forked_child|pool_threads_are_named|threads_is_a_count|" \
                  "threads_takes_an_integer/"
  # The interpreter's headers, as system headers: for programs that include
  # ruby.h outside mkmf, and for the compiler's -MM, which then lists only ours.
  RUBY_INCLUDES = %w[rubyhdrdir rubyarchhdrdir].map { |d| "-isystem #{RbConfig::CONFIG[d]}" }.join(" ").freeze

  # A program made of the engine's sources and main_sources, without Ruby:
  # the engine tests and their variants, the benchmark, the valgrind check.
  def self.engine_program(out, main_sources, cxx: CXX, flags: "-O2", libs: "")
    sources = main_sources + ENGINE_SOURCES
    file(out => sources + FileList["test/**/*.h", "ext/quillon/**/*.h"]) do
      mkdir_p File.dirname(out)
      sh "#{cxx} -std=c++17 -Wall -Wextra #{flags} -I#{ENGINE_DIR} " \
         "-DQUILLON_FIXTURES='\"#{FIXTURES}\"' #{sources.join(" ")} -o #{out} #{libs}"
    end
    out
  end

  # A Debian root at root, made afresh by debootstrap with options (arch,
  # variant, packages) from the suite, its output in root.log. The mirror
  # now and then fails a download: up to three tries.
  def self.debootstrap(root, suite, options)
    log = "#{root}.log"
    made = (1..3).any? do |attempt|
      rm_rf root
      mkdir_p root
      next true if system("debootstrap #{options} #{suite} #{root} #{DEBIAN_MIRROR} > #{log} 2>&1")

      puts "debootstrap of #{root} failed (try #{attempt} of 3): #{File.readlines(log).last&.strip}"
      false
    end
    abort "debootstrap failed three times; its log: #{log}" unless made
  end

  # A test-only or benchmark-only extension, never packaged: its extconf.rb
  # in source_dir, the library in build_dir, rebuilt when its own files or
  # any of the gem's sources change (its depend file tells make which).
  def self.side_extension(name, source_dir, build_dir, env: {})
    so = "#{build_dir}/#{name}.#{RbConfig::CONFIG["DLEXT"]}"
    file(so => FileList["#{source_dir}/*"] + EXT_FILES) do
      mkdir_p build_dir
      Dir.chdir(build_dir) do
        sh env, RbConfig.ruby, File.join(ROOT, source_dir, "extconf.rb")
        sh "make -s"
      end
    end
    so
  end
end
