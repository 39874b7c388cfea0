# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# Key material must not outlive a call, on the machine stack or in static
# storage. A test-only extension derives every word that the key schedule
# produces on its way (the key words, each step's new word, each row of
# rotation subkeys) and counts them in the stack that calls used and in the
# libraries' writable data. Controls that keep copies on purpose show that
# the scans see them.
class TestResidue < Minitest::Test
  DEPTH = 32 * 1024

  def setup
    skip "the stack scan is meaningless under the sanitizers" if ENV["QUILLON_SANITIZE"]
    skip "rake test builds the scanning extension" unless Probe.available?
    @key = Random.new(11).bytes(32)
  end

  # In a fresh thread, whose stack is all mapped, so the scan reads no
  # unmapped page.
  def stack_hits(key = @key, &calls)
    Thread.new { QUILLON_RESIDUE.stack_after(-> { calls.call(key) }, key, DEPTH) }.value
  end

  # The fewer hits of the calls with two keys. A stack word of the
  # interpreter's matches one of the 200 words of a key's schedule by chance
  # in about 4 scans of 10,000; that does not repeat for a second key, while
  # a copy that the calls leave does.
  def fewest_hits(&calls)
    [@key, Random.new(12).bytes(32)].map { |key| stack_hits(key, &calls) }.min_by(&:sum)
  end

  def test_the_trace_holds_the_subkeys
    subkeys = QUILLON.set_key(@key).unpack("V*")
    words = QUILLON_RESIDUE.schedule_words(@key).unpack("L*")
    assert_equal 8 + 192, words.size
    assert_empty subkeys[0, 48] - words, "every masking subkey is a step's word"
  end

  def test_the_module_functions_leave_nothing_on_the_stack
    control_words, = stack_hits { QUILLON_RESIDUE.unwiped_control(@key) }
    assert_operator control_words, :>=, 8, "the scan must see the control's copy of the key words"

    hits = fewest_hits do |key|
      subkeys = QUILLON.set_key(key)
      block = QUILLON.crypt_block("\0" * 16, subkeys, QUILLON::ENCRYPT)
      QUILLON.crypt_block(block, subkeys, QUILLON::DECRYPT)
    end
    assert_equal [0, 0], hits, "key schedule words, rotation rows"
  end

  def test_the_modes_leave_nothing_on_the_stack
    hits = fewest_hits do |key|
      %w[cbc ctr].each do |mode|
        c = QUILLON::Cipher.new("cast256-#{mode}")
        c.key = key
        c.iv = "\1" * 16
        c.update("m" * 100)
        c.final
      end
    end
    assert_equal [0, 0], hits, "key schedule words, rotation rows"
  end

  def test_static_storage_holds_no_key_material
    QUILLON.set_key(@key)
    words, rows, segments = QUILLON_RESIDUE.static_data(@key)
    assert_operator segments, :>=, 3, "writable segments of quillon, quillon_modes and the scanner"
    assert_equal [0, 0], [words, rows], "key schedule words, rotation rows"
    QUILLON_RESIDUE.static_control(@key)
    assert_operator QUILLON_RESIDUE.static_data(@key)[0], :>=, 8, "the scan must see the static control"
  end
end
