# frozen_string_literal: true

require_relative "support/build"

# The engine, the modes and the binding under valgrind, on secrets that it
# treats as undefined (test/constant_flow): a branch on them, or a
# secret-indexed load outside the round functions, fails the run. The
# control, a branch on a subkey in a frame named like the engine's, must be
# reported, or the check fails.
module ConstantFlow
  SOURCES = FileList["test/constant_flow/*.cpp", "ext/quillon/binding/*.cpp", "ext/quillon/cipher/*.cpp"]
  VALGRIND = "valgrind -q --error-exitcode=1 --suppressions=test/constant_flow/sbox_lookups.supp"
end

CONSTANT_FLOW = Build.engine_program(
  "tmp/constant_flow/constant_flow", ConstantFlow::SOURCES,
  flags: "-O2 -g -DQUILLON_VALGRIND -Iext/quillon/binding -Itest/constant_flow #{Build::RUBY_INCLUDES}"
)

desc "Show with valgrind that no branch and no load outside the S-boxes depends on secret data"
task constant_flow: CONSTANT_FLOW do
  sh "#{ConstantFlow::VALGRIND} #{CONSTANT_FLOW}"
  control = `#{ConstantFlow::VALGRIND} #{CONSTANT_FLOW} --control 2>&1`
  unless control.include?("Conditional jump or move depends on uninitialised value")
    abort "constant_flow: the control's branch on a subkey went unreported:\n#{control}"
  end
  puts "constant_flow: no branch and no stray load on secret data; the control's branch was reported"
end
