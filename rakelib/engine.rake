# frozen_string_literal: true

require_relative "support/build"

ENGINE_TEST = Build.engine_program("tmp/engine/default/engine_test", ["test/engine/engine_test.cpp"],
                                   flags: "-O2 -Werror", libs: "-lgtest -lgtest_main -pthread")
RESIDUE_EXT = Build.side_extension("quillon_residue", "test/ext/residue", "tmp/test_ext/residue")

desc "Build the test-only extensions"
task test_extensions: RESIDUE_EXT

namespace :test do
  desc "Run the engine's C++ tests"
  task engine: ENGINE_TEST do
    sh ENGINE_TEST
  end

  desc "Validate the RBS signatures in sig/"
  task :signatures do
    output = IO.popen([RbConfig.ruby, "-S", "rbs", "-I", "sig", "validate", "--silent"], err: %i[child out], &:read)
    abort "rbs validate failed:\n#{output}" unless $?.success?
    puts "sig/: RBS signatures valid"
  end
end
