# frozen_string_literal: true

require "test_helper"
require "open3"
require "rbconfig"
require "tmpdir"

# The examples run as a user would run them, against this build.
class TestExamples < Minitest::Test
  EXAMPLES = File.expand_path("../examples", __dir__)

  def run_example(name, *args)
    Open3.capture2e(RbConfig.ruby, *Library.load_path, File.join(EXAMPLES, name), *args)
  end

  def test_demo_reproduces_the_vectors
    output, status = run_example("demo.rb")
    assert status.success?, output
    assert_equal 3, output.scan("matches").size, output
  end

  def test_subkeys_prints_the_stored_string
    output, status = run_example("subkeys.rb")
    assert status.success?, output
    key, *rows = output.lines.grep_v(/stored subkey/).map(&:chomp)
    golden = Fixtures.subkeys.first
    assert_equal "key #{golden[0].unpack1("H*")}", key
    assert_equal golden[1].unpack1("H*"), rows.join
  end

  def test_mcrypt_reads_a_php_record_and_writes_one_it_reads_back
    output, status = run_example("mcrypt.rb")
    assert status.success?, output
    record = Fixtures.records("mcrypt.txt").find { |r| r[:mode] == "cbc" && r[:pt].bytesize == 47 }
    assert_includes output, "read:    #{record[:pt].unpack1("H*")} (47 bytes)"
    written = output[/^written: (\S+)/, 1]
    again, status = run_example("mcrypt.rb", written, record[:key].unpack1("H*"))
    assert status.success?, again
    assert_includes again, "read:    #{"a reply for the PHP side".unpack1("H*")} "
  end

  def test_ctr_files_round_trip_with_the_counter_block_in_front
    Dir.mktmpdir do |dir|
      paths = %w[key plain sealed opened].to_h { |n| [n, File.join(dir, n)] }
      File.binwrite(paths["key"], Random.bytes(20))
      File.binwrite(paths["plain"], Random.bytes(200_000))
      [%w[encrypt plain sealed], %w[decrypt sealed opened]].each do |direction, from, to|
        output, status = run_example("ctr.rb", direction, paths["key"], paths[from], paths[to])
        assert status.success?, output
      end
      assert_equal 200_016, File.size(paths["sealed"])
      assert_equal File.binread(paths["plain"]), File.binread(paths["opened"])
    end
  end

  # A changed byte anywhere, or the sealed file under another name, and
  # nothing is written.
  def test_seal_round_trips_and_a_changed_file_opens_to_nothing
    Dir.mktmpdir do |dir|
      paths = %w[key plain sealed opened moved].to_h { |n| [n, File.join(dir, n)] }
      File.binwrite(paths["key"], Random.bytes(32))
      File.binwrite(paths["plain"], Random.bytes(150_007))
      [%w[seal plain sealed], %w[open sealed opened]].each do |command, from, to|
        output, status = run_example("seal.rb", command, paths["key"], paths[from], paths[to])
        assert status.success?, output
      end
      assert_equal 150_007 + 28, File.size(paths["sealed"])
      assert_equal File.binread(paths["plain"]), File.binread(paths["opened"])
      File.delete(paths["opened"])
      sealed = File.binread(paths["sealed"])
      [5, 70_000, sealed.bytesize - 1].each do |at|
        changed = sealed.dup.tap { |s| s.setbyte(at, s.getbyte(at) ^ 1) }
        File.binwrite(paths["moved"], changed)
        File.rename(paths["moved"], paths["sealed"])
        output, status = run_example("seal.rb", "open", paths["key"], paths["sealed"], paths["opened"])
        refute status.success?, "byte #{at} changed"
        assert_match(/nothing written/, output)
      end
      File.binwrite(paths["moved"], sealed)
      output, status = run_example("seal.rb", "open", paths["key"], paths["moved"], paths["opened"])
      refute status.success?, "opened under another name: #{output}"
      assert_equal %w[key moved plain sealed], Dir.children(dir).sort
    end
  end
end
