# frozen_string_literal: true

require "test_helper"
require "open3"
require "rbconfig"
require "tmpdir"

# The gem builds from its own file list and installs offline into an empty
# GEM_HOME, and `require "quillon"` then works from any folder.
class TestPackaging < Minitest::Test
  ROOT = File.expand_path("..", __dir__)

  def run_clean(*command, chdir:, env: {})
    clean = ENV.to_h.reject { |k, _| k.start_with?("BUNDLE", "GEM_", "RUBY") }.merge(env)
    output, status = Open3.capture2e(clean, *command, chdir: chdir, unsetenv_others: true)
    assert status.success?, "#{command.join(" ")} failed:\n#{output}"
    output
  end

  def test_only_the_entry_function_is_exported
    library = $LOADED_FEATURES.find { |f| f.end_with?("/quillon.#{RbConfig::CONFIG["DLEXT"]}") }
    output, status = Open3.capture2e("nm", "-D", "--defined-only", library)
    skip "nm is not available" unless status.success?
    assert_equal(["Init_quillon"], output.lines.map { |l| l.split.last })
  rescue Errno::ENOENT
    skip "nm is not available"
  end

  def test_gem_builds_installs_and_loads
    skip "packaging is checked in the plain run" if ENV["QUILLON_SANITIZE"]
    Dir.mktmpdir do |dir|
      gem = RbConfig.ruby, "-S", "gem"
      run_clean(*gem, "build", File.join(ROOT, "quillon.gemspec"), "--output", File.join(dir, "q.gem"), chdir: ROOT)
      home = { "GEM_HOME" => File.join(dir, "home"), "GEM_PATH" => File.join(dir, "home") }
      run_clean(*gem, "install", "--local", "--no-document", File.join(dir, "q.gem"), chdir: dir, env: home)
      vector = Fixtures.vectors.first
      script = "require 'quillon'; k = ['#{vector[:key].unpack1("H*")}'].pack('H*'); " \
               "print QUILLON.crypt_block(\"\\0\" * 16, QUILLON.set_key(k), QUILLON::ENCRYPT).unpack1('H*')"
      assert_equal vector[:ciphertext].unpack1("H*"), run_clean(RbConfig.ruby, "-e", script, chdir: dir, env: home)
    end
  end
end
