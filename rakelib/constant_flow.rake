# frozen_string_literal: true

require_relative "support/build"

# Key setup and both block directions under valgrind, with the key and block
# bytes marked undefined: a branch on them fails the run. A control that
# branches on a key byte on purpose must be caught.
CONSTANT_FLOW = Build.engine_program("tmp/engine/constant_flow", ["test/engine/constant_flow.cpp"],
                                     flags: "-O2 -g -Werror -DQUILLON_VALGRIND")

desc "Show with valgrind that no branch depends on key or block bytes"
task constant_flow: CONSTANT_FLOW do
  valgrind = "valgrind -q --error-exitcode=1 --suppressions=test/engine/secret_indexed_loads.supp"
  sh "#{valgrind} #{CONSTANT_FLOW}"
  control = `#{valgrind} #{CONSTANT_FLOW} --control 2>&1`
  unless control.include?("Conditional jump or move depends on uninitialised value")
    abort "constant_flow: the control's branch on a key byte went unreported:\n#{control}"
  end
  puts "constant_flow: no branch on secret data; the control's branch was reported"
end
