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

  desc "Run the Ruby tests with every call of QUILLON checked against the signatures in sig/"
  task types: %i[compile test_extensions] do
    env = { "RBS_TEST_TARGET" => "QUILLON::*", "RBS_TEST_OPT" => "-I sig", "RBS_TEST_LOGLEVEL" => "error",
            "RBS_TEST_RAISE" => "true" }
    tests = FileList["test/test_*.rb"].map { |f| "require './#{f}'" }.join("; ")
    sh env, RbConfig.ruby, "-rbundler/setup", "-rrbs/test/setup", "-Ilib", "-Itest", "-e", tests, "--",
       "--exclude", Build::UNTYPED_TESTS
  end

  desc "Validate the RBS signatures in sig/"
  task :signatures do
    output = IO.popen([RbConfig.ruby, "-S", "rbs", "-I", "sig", "validate", "--silent"], err: %i[child out], &:read)
    abort "rbs validate failed:\n#{output}" unless $?.success?
    puts "sig/: RBS signatures valid"
  end
end
