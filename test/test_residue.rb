# frozen_string_literal: true

require "test_helper"

RESIDUE_DIR = File.expand_path("../tmp/test_ext/residue", __dir__)

# Key material must not outlive a call on the machine stack. A test-only
# extension scans the stack that the calls used for key words and subkey
# words; a control that ends with a plain memset shows the scan sees residue.
class TestResidue < Minitest::Test
  DEPTH = 32 * 1024

  def setup
    skip "the stack scan is meaningless under the sanitizers" if ENV["QUILLON_SANITIZE"]
    skip "rake test builds the scanning extension" unless Dir.exist?(RESIDUE_DIR)
    $LOAD_PATH.unshift(RESIDUE_DIR) unless $LOAD_PATH.include?(RESIDUE_DIR)
    require "quillon_residue"
  end

  # Host-order words of the key and of every masking subkey (rotation words
  # are too small to tell from other data).
  def needles(key)
    subkeys = QUILLON.set_key(key).unpack("V*")
    masking = subkeys[0, 48] + subkeys[96, 48]
    (key.unpack("N8") + masking).pack("L*")
  end

  # In a fresh thread, whose stack is all mapped, so the scan reads no
  # unmapped page.
  def residue(needles, &calls)
    Thread.new { QUILLON_RESIDUE.residue_after(calls, needles, DEPTH) }.value
  end

  def test_calls_leave_no_key_material_and_the_control_does
    key = Random.new(11).bytes(32)
    words = needles(key)
    control = residue(words) { QUILLON_RESIDUE.unwiped_control(key) }
    puts "\nstack words left by the unwiped control: #{control}"
    assert_operator control, :>=, 8, "the scan must see the control's copies"

    left = residue(words) do
      subkeys = QUILLON.set_key(key)
      block = QUILLON.crypt_block("\0" * 16, subkeys, QUILLON::ENCRYPT)
      QUILLON.crypt_block(block, subkeys, QUILLON::DECRYPT)
    end
    assert_equal 0, left, "key or subkey words left on the stack"
  end
end
