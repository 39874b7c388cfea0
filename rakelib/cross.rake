# frozen_string_literal: true

require_relative "support/build"

# quillon on other processors under qemu-user: s390x (big-endian) and arm64.
# The engine tests are cross-compiled (GoogleTest from its Debian sources);
# both libraries are cross-compiled against Debian's Ruby for that
# architecture, unpacked into tmp/cross/ARCH/root by debootstrap's first
# stage (as root) and kept there; that Ruby then runs the Ruby tests of the
# module functions and of the modes.
module Cross
  GTEST_SRC = "/usr/src/googletest/googletest"
  EXT = "ext/quillon"
  PACKAGES = %w[ruby3.1 libruby3.1 ruby3.1-dev ruby-minitest].freeze
  # The tests that run no subprocess: one would be the host's Ruby.
  TESTS = %w[test_set_key test_crypt_block test_blocks test_random_arguments test_cipher test_cipher_object
             test_mcrypt test_gcm test_xts test_cts_and_key_wrap test_aead_modes test_cmac].freeze
  # Debian's name => [the GNU triplet, qemu-user's name, big-endian]
  ARCHES = {
    "s390x" => ["s390x-linux-gnu", "s390x", true],
    "arm64" => ["aarch64-linux-gnu", "aarch64", false]
  }.freeze

  Target = Struct.new(:arch, :triplet, :qemu, :big_endian) do
    def dir = "tmp/cross/#{arch}"
    def root = File.expand_path("#{dir}/root", Build::ROOT)
    def ready = File.join(root, ".quillon-root-ready")
    def cxx = "#{triplet}-g++"

    def ruby_flags
      "-I#{root}/usr/include/ruby-3.1.0 -I#{root}/usr/include/#{triplet}/ruby-3.1.0 " \
        "-L#{root}/usr/lib/#{triplet} -lruby-3.1"
    end
  end

  def self.target(arch)
    triplet, qemu, big = ARCHES.fetch(arch) do
      abort "cross: ARCH is one of #{ARCHES.keys.join(", ")}, not #{arch.inspect}"
    end
    Target.new(arch, triplet, qemu, big)
  end
end

Cross::ARCHES.each_key do |arch|
  t = Cross.target(arch)
  engine_test = Build.engine_program(
    "tmp/engine/#{arch}/engine_test",
    ["test/engine/engine_test.cpp", "#{Cross::GTEST_SRC}/src/gtest-all.cc", "#{Cross::GTEST_SRC}/src/gtest_main.cc"],
    cxx: t.cxx, libs: "-pthread",
    flags: "-O2 -static -isystem #{Cross::GTEST_SRC}/include -I#{Cross::GTEST_SRC}"
  )

  file t.ready do
    abort "cross[#{arch}] needs root for debootstrap" unless Process.uid.zero?
    start = Time.now
    Build.debootstrap(t.root, "bookworm", "--foreign --arch=#{arch} --variant=minbase --include=#{Cross::PACKAGES.join(",")}")
    # The first stage only unpacks the base system: unpack every package.
    debs = Dir["#{t.root}/var/cache/apt/archives/*.deb"]
    puts "unpacking #{debs.size} packages into #{t.root}"
    debs.each { |deb| sh "dpkg-deb", "-x", deb, t.root, verbose: false }
    touch t.ready
    puts "cross[#{arch}]: made #{t.root} in #{(Time.now - start).round} s"
  end

  # Each library from the sources its extconf.rb names.
  libraries = {
    "#{t.dir}/lib/quillon.so" => "#{Cross::EXT}/extconf.rb",
    "#{t.dir}/lib/quillon/quillon_modes.so" => "#{Cross::EXT}/cipher/extconf.rb"
  }.map do |so, extconf|
    sources = File.read(extconf)[/%w\[(.*?)\]/m, 1].split.map { |s| "#{Cross::EXT}/#{s}" }
    file so => [t.ready, *sources, *FileList["#{Cross::EXT}/**/*.h"]] do
      mkdir_p File.dirname(so)
      sh "#{t.cxx} -std=c++17 -O2 -fPIC -shared -fvisibility=hidden -Wall -Wextra -Wno-unused-parameter " \
         "-I#{Cross::EXT}/engine -I#{Cross::EXT}/binding #{sources.join(" ")} -o #{so} #{t.ruby_flags}"
    end
    so
  end

  task "cross:#{arch}" => [engine_test, *libraries] do
    sh "qemu-#{t.qemu} #{engine_test}"
    # Only the root's gems, and no Bundler: the host's gems were built for
    # another machine.
    env = ENV.keys.grep(/\A(BUNDLE|BUNDLER|RUBY|GEM)/).to_h { |k| [k, nil] }.merge(
      "GEM_HOME" => "/nonexistent", "GEM_PATH" => "/usr/share/rubygems-integration/all:/usr/lib/ruby/gems/3.1.0",
      "QUILLON_QEMU" => "1"
    )
    tests = Cross::TESTS.map { |name| "require './test/#{name}.rb'" }.join("; ")
    order = t.big_endian ? "big" : "little"
    check = "abort 'not #{order}-endian' unless ([1].pack('L') == [1].pack('N')) == #{t.big_endian}"
    puts "qemu-#{t.qemu}: #{Cross::TESTS.join(", ")} on #{t.root}/usr/bin/ruby3.1 (#{order}-endian)"
    sh env, "qemu-#{t.qemu}", "-L", t.root, "#{t.root}/usr/bin/ruby3.1", "-I#{t.dir}/lib", "-Ilib", "-Itest", "-e",
       "#{check}; #{tests}", verbose: false
  end
end

desc "Run the engine tests and the Ruby tests under qemu-user: ARCH s390x (big-endian) or arm64, as root"
task :cross, [:arch] do |_, args|
  arch = args[:arch] or abort "rake cross[ARCH], ARCH one of #{Cross::ARCHES.keys.join(", ")}"
  Cross.target(arch)
  Rake::Task["cross:#{arch}"].invoke
end
