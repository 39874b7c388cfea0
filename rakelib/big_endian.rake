# frozen_string_literal: true

require_relative "support/build"

# The engine tests on a big-endian host: cross-compiled for s390x, run
# under qemu-user, with GoogleTest built from its Debian sources.
GTEST_SRC = "/usr/src/googletest/googletest"
BIG_ENDIAN_TEST = Build.engine_program(
  "tmp/engine/s390x/engine_test",
  ["test/engine/engine_test.cpp", "#{GTEST_SRC}/src/gtest-all.cc", "#{GTEST_SRC}/src/gtest_main.cc"],
  cxx: "s390x-linux-gnu-g++", flags: "-O2 -static -isystem #{GTEST_SRC}/include -I#{GTEST_SRC}", libs: "-pthread"
)

desc "Run the engine tests on big-endian s390x under qemu-user"
task big_endian: BIG_ENDIAN_TEST do
  sh "qemu-s390x #{BIG_ENDIAN_TEST}"
end
