# frozen_string_literal: true

require "test_helper"

# 300 random keys and blocks with their ciphertexts from an independent
# implementation, through both functions, both ways.
class TestBlocks < Minitest::Test
  def test_every_record_both_ways
    records = Fixtures.blocks
    assert_equal 300, records.size
    records.each_with_index do |r, i|
      s = QUILLON.set_key(r[:key])
      assert_equal r[:ct].unpack1("H*"), QUILLON.crypt_block(r[:pt], s, QUILLON::ENCRYPT).unpack1("H*"),
                   "record #{i + 1} encrypted"
      assert_equal r[:pt].unpack1("H*"), QUILLON.crypt_block(r[:ct], s, QUILLON::DECRYPT).unpack1("H*"),
                   "record #{i + 1} decrypted"
    end
  end
end
