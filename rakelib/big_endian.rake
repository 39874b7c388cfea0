# frozen_string_literal: true

require_relative "support/build"

# quillon on a big-endian host: s390x under qemu-user. The engine tests are
# cross-compiled (GoogleTest built from its Debian sources); both libraries
# are cross-compiled against Debian's s390x Ruby, unpacked into
# tmp/s390x/root by debootstrap's first stage (as root), which then runs
# the Ruby tests of both functions and of the modes.
module BigEndian
  GTEST_SRC = "/usr/src/googletest/googletest"
  CXX = "s390x-linux-gnu-g++"
  ROOT = File.expand_path("tmp/s390x/root", Build::ROOT)
  READY = File.join(ROOT, ".quillon-root-ready")
  LIB = "tmp/s390x/lib"
  PACKAGES = %w[ruby3.1 libruby3.1 ruby3.1-dev ruby-minitest].freeze
  # The tests that run no subprocess: one would be the host's Ruby.
  TESTS = %w[test_set_key test_crypt_block test_blocks test_random_arguments test_cipher test_cipher_object
             test_mcrypt test_gcm].freeze
  EXT = "ext/quillon"

  def self.ruby_flags
    "-I#{ROOT}/usr/include/ruby-3.1.0 -I#{ROOT}/usr/include/s390x-linux-gnu/ruby-3.1.0 " \
      "-L#{ROOT}/usr/lib/s390x-linux-gnu -lruby-3.1"
  end
end

BIG_ENDIAN_TEST = Build.engine_program(
  "tmp/engine/s390x/engine_test",
  ["test/engine/engine_test.cpp", "#{BigEndian::GTEST_SRC}/src/gtest-all.cc",
   "#{BigEndian::GTEST_SRC}/src/gtest_main.cc"],
  cxx: BigEndian::CXX, libs: "-pthread",
  flags: "-O2 -static -isystem #{BigEndian::GTEST_SRC}/include -I#{BigEndian::GTEST_SRC}"
)

file BigEndian::READY do
  abort "big_endian needs root for debootstrap" unless Process.uid.zero?
  rm_rf BigEndian::ROOT
  mkdir_p BigEndian::ROOT
  sh "debootstrap --foreign --arch=s390x --variant=minbase --include=#{BigEndian::PACKAGES.join(",")} bookworm " \
     "#{BigEndian::ROOT} #{ENV.fetch("DEBIAN_MIRROR", "http://deb.debian.org/debian")} > #{BigEndian::ROOT}.log 2>&1"
  # The first stage only unpacks the base system: unpack every package.
  debs = Dir["#{BigEndian::ROOT}/var/cache/apt/archives/*.deb"]
  puts "unpacking #{debs.size} packages into #{BigEndian::ROOT}"
  debs.each { |deb| sh "dpkg-deb", "-x", deb, BigEndian::ROOT, verbose: false }
  touch BigEndian::READY
end

# Each library from the sources its extconf.rb names.
BIG_ENDIAN_LIBS = {
  "#{BigEndian::LIB}/quillon.so" => "#{BigEndian::EXT}/extconf.rb",
  "#{BigEndian::LIB}/quillon/quillon_modes.so" => "#{BigEndian::EXT}/modes/extconf.rb"
}.map do |so, extconf|
  sources = File.read(extconf)[/%w\[(.*?)\]/m, 1].split.map { |s| "#{BigEndian::EXT}/#{s}" }
  file so => [BigEndian::READY, *sources, *FileList["#{BigEndian::EXT}/**/*.h"]] do
    mkdir_p File.dirname(so)
    sh "#{BigEndian::CXX} -std=c++17 -O2 -fPIC -shared -fvisibility=hidden -Wall -Wextra -Wno-unused-parameter " \
       "-I#{BigEndian::EXT}/cipher -I#{BigEndian::EXT}/binding #{sources.join(" ")} -o #{so} #{BigEndian.ruby_flags}"
  end
  so
end

desc "Run the engine tests and the Ruby tests on big-endian s390x under qemu-user"
task big_endian: [BIG_ENDIAN_TEST, *BIG_ENDIAN_LIBS] do
  sh "qemu-s390x #{BIG_ENDIAN_TEST}"
  root = BigEndian::ROOT
  # Only the root's gems, and no Bundler: the host's gems were built for
  # another machine.
  env = ENV.keys.grep(/\A(BUNDLE|BUNDLER|RUBY|GEM)/).to_h { |k| [k, nil] }.merge(
    "GEM_HOME" => "/nonexistent", "GEM_PATH" => "/usr/share/rubygems-integration/all:/usr/lib/ruby/gems/3.1.0",
    "QUILLON_QEMU" => "1"
  )
  tests = BigEndian::TESTS.map { |t| "require './test/#{t}.rb'" }.join("; ")
  puts "qemu-s390x: #{BigEndian::TESTS.join(", ")} on #{root}/usr/bin/ruby3.1"
  sh env, "qemu-s390x", "-L", root, "#{root}/usr/bin/ruby3.1", "-I#{BigEndian::LIB}", "-Ilib", "-Itest", "-e",
     "abort 'not big-endian' unless [1].pack('L') == [1].pack('N'); #{tests}", verbose: false
end
