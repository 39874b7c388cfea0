# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "quillon/version"
require "open3"
require "rbconfig"
require "tmpdir"

# The gem builds from its own file list and installs offline into an empty
# GEM_HOME; from an empty folder, the installed gem then serves both
# requires, and every ```ruby block of README.md runs, in order, in one fresh
# process, its "# => value" comments checked.
class TestPackaging < Minitest::Test
  ROOT = File.expand_path("..", __dir__)

  def run_clean(*command, chdir:, env: {})
    clean = ENV.to_h.reject { |k, _| k.start_with?("BUNDLE", "GEM_", "RUBY") }.merge(env)
    output, status = Open3.capture2e(clean, *command, chdir: chdir, unsetenv_others: true)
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

  def test_installed_gem_serves_both_requires_and_the_readme
    skip "packaging is checked in the plain run" if ENV["QUILLON_SANITIZE"] || ENV["QUILLON_QEMU"]
    Dir.mktmpdir do |dir|
      gem = [RbConfig.ruby, "-S", "gem"]
      run_clean(*gem, "build", File.join(ROOT, "quillon.gemspec"), "--output", File.join(dir, "q.gem"), chdir: ROOT)
      home = { "GEM_HOME" => File.join(dir, "home"), "GEM_PATH" => File.join(dir, "home") }
      run_clean(*gem, "install", "--local", "--no-document", File.join(dir, "q.gem"), chdir: dir, env: home)
      empty = File.join(dir, "empty")
      Dir.mkdir(empty)
      vector = Fixtures.vectors.first
      script = "require 'quillon'; k = ['#{vector[:key].unpack1("H*")}'].pack('H*'); " \
               "print QUILLON.crypt_block(\"\\0\" * 16, QUILLON.set_key(k), QUILLON::ENCRYPT).unpack1('H*')"
      assert_equal vector[:ciphertext].unpack1("H*"), run_clean(RbConfig.ruby, "-e", script, chdir: empty, env: home)
      version_script = "require 'quillon/version'; print QUILLON::VERSION"
      version = run_clean(RbConfig.ruby, "-e", version_script, chdir: empty, env: home)
      assert_equal QUILLON::VERSION, version
      # All the blocks in order, and each alone in a fresh process, as a
      # reader who copies one of them runs it.
      blocks = readme_blocks
      [blocks.join("\n"), *blocks].each_with_index do |script, i|
        path = File.join(dir, "readme#{i}.rb")
        File.write(path, script)
        run_clean(RbConfig.ruby, path, chdir: empty, env: home)
      end
      assert_empty Dir.children(empty), "the README's code leaves no files behind"
    end
  end
end
