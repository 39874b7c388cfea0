# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "quillon/cmac"
require "quillon/aead"
require "quillon/cipher_io"
require "quillon/stream"
require "quillon/version"
require "open3"
require "rbconfig"
require "tmpdir"
require "fileutils"

# The gem builds from its own file list and installs offline into an empty
# GEM_HOME; from an empty folder, the installed gem then serves both
# requires, and every ```ruby block of README.md runs, in order, in one fresh
# process, its "# => value" comments checked.
class TestPackaging < Minitest::Test
  ROOT = File.expand_path("..", __dir__)

  # [output, status] of command, without Bundler's, RubyGems' and Ruby's
  # settings of this process.
  def capture_clean(*command, chdir:, env: {})
    clean = ENV.to_h.reject { |k, _| k.start_with?("BUNDLE", "GEM_", "RUBY") }.merge(env)
    Open3.capture2e(clean, *command, chdir: chdir, unsetenv_others: true)
  end

  def run_clean(*command, chdir:, env: {})
    output, status = capture_clean(*command, chdir: chdir, env: env)
    assert status.success?, "#{command.join(" ")} failed:\n#{output}"
    output
  end

  def test_only_the_entry_functions_are_exported
    %w[quillon quillon/quillon_modes].each do |name|
      library = $LOADED_FEATURES.find { |f| f.end_with?("/#{name}.#{RbConfig::CONFIG["DLEXT"]}") }
      next skip("#{name} is not loaded") unless library

      output, status = Open3.capture2e("nm", "-D", "--defined-only", library)
      skip "nm is not available" unless status.success?
      assert_equal(["Init_#{File.basename(name)}"], output.lines.map { |l| l.split.last })
    end
  rescue Errno::ENOENT
    skip "nm is not available"
  end

  # The README's Ruby blocks, each "expression # => value" line made a check.
  def readme_blocks
    blocks = File.read(File.join(ROOT, "README.md")).scan(/^```ruby\n(.*?)^```$/m).flatten
    refute_empty blocks
    blocks.map do |block|
      block.lines.map do |line|
        next line unless (m = line.match(/\A(\s*)(\S.*?)\s+# => (.+)\n\z/))

        "#{m[1]}(#{m[2]}) == (#{m[3]}) or abort(#{"README: #{m[2]} is not #{m[3]}".inspect})\n"
      end.join
    end
  end

  # What ri should show: the public methods, the README and the other pages.
  def public_documentation
    cipher = QUILLON::Cipher
    [*QUILLON.singleton_methods.map { |m| "QUILLON.#{m}" }, "QUILLON", "QUILLON::CipherError", "QUILLON::Cipher",
     "QUILLON::Cipher::AuthTagError",
     *cipher.public_instance_methods(false).map { |m| "QUILLON::Cipher##{m}" },
     *(cipher.singleton_methods(false) + [:new]).map { |m| "QUILLON::Cipher.#{m}" },
     "QUILLON::CMAC", *QUILLON::CMAC.public_instance_methods(false).map { |m| "QUILLON::CMAC##{m}" },
     *(QUILLON::CMAC.singleton_methods(false) + [:new]).map { |m| "QUILLON::CMAC.#{m}" },
     "QUILLON::Mcrypt", "QUILLON::Mcrypt.read", "QUILLON::Mcrypt.write",
     "QUILLON::AEAD", "QUILLON::AEAD.new", *QUILLON::AEAD.public_instance_methods(false).map do |m|
                                             "QUILLON::AEAD##{m}"
                                           end,
     *[QUILLON::Cipher::Writer, QUILLON::Cipher::Reader].flat_map { |io| documented_class(io) },
     "QUILLON::Stream", "QUILLON::Stream.encrypt", "QUILLON::Stream.decrypt",
     *[QUILLON::Stream::Writer, QUILLON::Stream::Reader].flat_map { |io| documented_class(io) },
     "page CHANGELOG.md", "page LICENSE", "page README.md"].sort
  end

  # A class of the public interface, its new and its public methods.
  def documented_class(klass)
    [klass.name, "#{klass.name}.new", *klass.singleton_methods(false).map { |m| "#{klass.name}.#{m}" },
     *klass.public_instance_methods(false).map { |m| "#{klass.name}##{m}" }]
  end

  # What an ri folder holds, in the same form.
  def documented(folder)
    Dir.glob("**/*.ri", base: folder).filter_map do |path|
      parts = path.delete_suffix(".ri").split("/")
      name = parts.pop.gsub(/%([0-9a-f]{2})/i) { Regexp.last_match(1).hex.chr }
      owner = parts.join("::")
      case name
      when "cache" then nil
      when /\Acdesc-/ then owner
      when /\Apage-/ then "page #{File.join(*parts, name.delete_prefix("page-").sub(/_(\w+)\z/, '.\1'))}"
      when /-c\z/ then "#{owner}.#{name.delete_suffix("-c")}"
      else "#{owner}##{name.delete_suffix("-i")}"
      end
    end.sort
  end

  # extconf.rb runs as gem install runs it: in an empty folder, with the
  # environment given. [output, status, the Makefile or nil]
  def extconf(env)
    Dir.mktmpdir do |dir|
      output, status = capture_clean(RbConfig.ruby, File.join(ROOT, "ext/quillon/extconf.rb"), chdir: dir, env: env)
      makefile = File.join(dir, "Makefile")
      [output, status, File.exist?(makefile) ? File.read(makefile) : nil]
    end
  end

  def test_extconf_says_what_to_install_without_a_compiler
    output, status, makefile = extconf("CXX" => "quillon-no-such-c++")
    refute status.success?
    assert_nil makefile
    assert_includes output, "needs a C++17 compiler, but quillon-no-such-c++ is not installed"
    assert_includes output, "apt-get install g++"
    refute_match(/compiler failed|\.rb:\d+:in /, output, "no generic mkmf failure or backtrace")
  end

  # A CXX of the user's compiles and links both libraries, as it builds the
  # engine tests.
  def test_extconf_honours_cxx
    Dir.mktmpdir do |dir|
      wrapper = File.join(dir, "my-c++")
      File.write(wrapper, "#!/bin/sh\nexec #{RbConfig::CONFIG["CXX"]} \"$@\"\n")
      File.chmod(0o755, wrapper)
      output, status, makefile = extconf("CXX" => wrapper)
      assert status.success?, output
      assert_equal "CXX = #{wrapper}", makefile[/^CXX = .*$/]
      assert_equal "LDSHAREDXX = $(CXX) -shared", makefile[/^LDSHAREDXX = .*$/]
      assert_match(/^\t.*\$\(LDSHAREDXX\) -o \$@ \$\(OBJS\)/, makefile, "the libraries are linked by CXX")
    end
  end

  # Only what git tracks ships, and Manifest.txt, the list for builds
  # without git, is git's list.
  def test_the_gem_ships_what_git_tracks
    status = begin
      Open3.capture2e("git", "-C", ROOT, "rev-parse", "--is-inside-work-tree")[1]
    rescue Errno::ENOENT
      nil
    end
    skip "no git here: the gem's files come from Manifest.txt" unless status&.success?
    strays = ["ext/quillon/engine/stray_#{Process.pid}.cpp", "lib/quillon/stray_#{Process.pid}.rb"]
    strays.each { |f| File.write(File.join(ROOT, f), "# not tracked\n") }
    # In a process of its own: Gem::Specification.load caches what it read.
    files = run_clean(RbConfig.ruby, "-e", "puts Gem::Specification.load('quillon.gemspec').files",
                      chdir: ROOT).lines(chomp: true)
    assert_empty files & strays
    assert_includes files, "ext/quillon/engine/key_schedule.cpp"
    assert_equal File.readlines(File.join(ROOT, "Manifest.txt"), chomp: true), files.sort,
                 "Manifest.txt is stale: bundle exec rake manifest"
  ensure
    strays&.each { |f| FileUtils.rm_f(File.join(ROOT, f)) }
  end

  def test_installed_gem_serves_both_requires_and_the_readme
    skip "packaging is checked in the plain run" if ENV["QUILLON_SANITIZE"] || ENV["QUILLON_QEMU"]
    Dir.mktmpdir do |dir|
      gem = [RbConfig.ruby, "-S", "gem"]
      built = run_clean(*gem, "build", File.join(ROOT, "quillon.gemspec"), "--output", File.join(dir, "q.gem"),
                        chdir: ROOT)
      refute_match(/WARNING/, built)
      home = { "GEM_HOME" => File.join(dir, "home"), "GEM_PATH" => File.join(dir, "home") }
      run_clean(*gem, "install", "--local", "--document", "ri", File.join(dir, "q.gem"), chdir: dir, env: home)
      ri = File.join(dir, "home", "doc", "quillon-#{QUILLON::VERSION}", "ri")
      empty = File.join(dir, "empty")
      Dir.mkdir(empty)
      vector = Fixtures.vectors.first
      script = "require 'quillon'; k = ['#{vector[:key].unpack1("H*")}'].pack('H*'); " \
               "print QUILLON.crypt_block(\"\\0\" * 16, QUILLON.set_key(k), QUILLON::ENCRYPT).unpack1('H*')"
      assert_equal vector[:ct].unpack1("H*"), run_clean(RbConfig.ruby, "-e", script, chdir: empty, env: home)
      version_script = "require 'quillon/version'; print QUILLON::VERSION"
      version = run_clean(RbConfig.ruby, "-e", version_script, chdir: empty, env: home)
      assert_equal QUILLON::VERSION, version
      help = run_clean(RbConfig.ruby, File.join(dir, "home", "bin", "quillon"), "--help", chdir: empty, env: home)
      assert_includes help, "usage: quillon enc", "the installed command line"
      # All the blocks in order, and each alone in a fresh process, as a
      # reader who copies one of them runs it.
      blocks = readme_blocks
      [blocks.join("\n"), *blocks].each_with_index do |script, i|
        path = File.join(dir, "readme#{i}.rb")
        File.write(path, script)
        run_clean(RbConfig.ruby, path, chdir: empty, env: home)
      end
      assert_empty Dir.children(empty), "the README's code leaves no files behind"
      skip "gem install made no ri: this Ruby has no RDoc" unless Dir.exist?(ri)
      assert_equal public_documentation, documented(ri)
    end
  end
end
