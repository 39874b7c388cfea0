# frozen_string_literal: true

require_relative "support/build"

# The Ruby tests and the engine tests against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer: the first report ends the run.
module Sanitize
  FLAGS = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
  DIR = "tmp/sanitize"
  # use_sigaltstack=0: Ruby gives each thread its own signal stack, and
  # AddressSanitizer's would be unmapped under it when Ruby reaps a thread
  # it kept for reuse, which aborted runs at random.
  ENV_VARS = {
    "ASAN_OPTIONS" => "detect_leaks=0:halt_on_error=1:abort_on_error=1:use_sigaltstack=0",
    "UBSAN_OPTIONS" => "halt_on_error=1:print_stacktrace=1"
  }.freeze
  BUILD_ENV = { "QUILLON_CXXFLAGS" => FLAGS, "QUILLON_LDFLAGS" => FLAGS }.freeze
  # The binding's frames that hold addressable locals (a stack frame that
  # AddressSanitizer poisons): each must be one that never raises, since a
  # raise through it leaves its poison on the thread's stack, which a later
  # Ruby thread on the same native thread trips over.
  RAISE_FREE = %w[try_lock run_key_wrap finish_into finish_to_tag construct_object
                  run_siv ccm_tag_matches siv_verdict string_bytes string_buffer string_length new_string_protected
                  transformed fill_subkey_string cmac_key cmac_absorb cmac_to_string cmac_matches run_slices
                  run_sealed].freeze

  # Functions of the binding's objects with an instrumented stack frame.
  def self.poisoning_frames(objects)
    objects.flat_map do |object|
      function = nil
      IO.popen(["objdump", "-d", "--no-show-raw-insn", "-C", object], &:readlines).filter_map do |line|
        function = line[/^\h+ <(.*)>:$/, 1] || function
        function if line.include?("$0x41b58ab3") # the frame magic of a poisoned frame
      end.uniq
    end
  end
end

SANITIZED_ENGINE_TEST = Build.engine_program("tmp/engine/sanitize/engine_test", ["test/engine/engine_test.cpp"],
                                             flags: "-O1 -Werror #{Sanitize::FLAGS}",
                                             libs: "-lgtest -lgtest_main -pthread")
SANITIZED_LIBS = [
  Build.side_extension("quillon", "ext/quillon", "#{Sanitize::DIR}/quillon", env: Sanitize::BUILD_ENV),
  Build.side_extension("quillon_modes", "ext/quillon/cipher", "#{Sanitize::DIR}/modes", env: Sanitize::BUILD_ENV)
].freeze

desc "Run the Ruby and engine tests under AddressSanitizer and UndefinedBehaviorSanitizer"
task sanitize: [SANITIZED_ENGINE_TEST, *SANITIZED_LIBS] do
  binding = FileList["#{Sanitize::DIR}/modes/{cipher_object,cipher_setup,cipher_setters,unlocked_update,aead_calls,cmac_object,arguments}.o",
                     "#{Sanitize::DIR}/quillon/{quillon,block_operation,arguments}.o"]
  frames = Sanitize.poisoning_frames(binding)
  abort "sanitize: no binding objects in #{Sanitize::DIR}" if binding.empty?
  unknown = frames.reject { |f| Sanitize::RAISE_FREE.any? { |name| f.match?(/\b#{name}\(/) } }
  abort "sanitize: frames with addressable locals that may raise: #{unknown.uniq.join("; ")}" unless unknown.empty?
  puts "sanitize: #{frames.uniq.size} frames with addressable locals, none that raises"
  sh Sanitize::ENV_VARS, SANITIZED_ENGINE_TEST
  lib = "#{Sanitize::DIR}/lib"
  mkdir_p "#{lib}/quillon"
  cp SANITIZED_LIBS[0], lib
  cp SANITIZED_LIBS[1], "#{lib}/quillon"
  # Ruby itself is not instrumented, so the runtime must be loaded first.
  asan = `#{Build::CXX} -print-file-name=libasan.so`.strip
  env = Sanitize::ENV_VARS.merge("LD_PRELOAD" => asan, "QUILLON_SANITIZE" => "1")
  tests = FileList["test/test_*.rb"].map { |f| "require './#{f}'" }.join("; ")
  sh env, RbConfig.ruby, "-I#{lib}", "-Ilib", "-Itest", "-e", tests
end
