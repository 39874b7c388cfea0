# frozen_string_literal: true

require "test_helper"

class TestSetKey < Minitest::Test
  LENGTH_ERROR = "string must have length of 32"

  def test_module_has_exactly_its_constants_and_functions
    assert_equal({ DECRYPT: 1, ENCRYPT: 0 }, QUILLON.constants.sort.to_h { |c| [c, QUILLON.const_get(c)] })
    assert_equal %i[crypt_block set_key], QUILLON.singleton_methods.sort
    assert_equal 1, QUILLON.method(:set_key).arity
    assert_equal 3, QUILLON.method(:crypt_block).arity
    includer = Class.new { include QUILLON }.new
    assert_equal %i[crypt_block set_key], includer.private_methods.sort & %i[crypt_block set_key]
    assert_equal 768, includer.send(:set_key, "\0" * 32).bytesize
  end

  def test_golden_subkey_strings
    golden = Fixtures.subkeys
    assert_equal 3, golden.size
    golden.each do |key, subkeys|
      result = QUILLON.set_key(key)
      assert_equal subkeys.unpack1("H*"), result.unpack1("H*")
      assert_equal Encoding::BINARY, result.encoding
    end
  end

  def test_layout_of_the_subkey_string
    rng = Random.new(3)
    ["\0" * 32, "\xFF".b * 32, rng.bytes(32), rng.bytes(32)].each do |key|
      s = QUILLON.set_key(key)
      assert_equal 768, s.bytesize
      quarters = s.unpack("a192" * 4)
      # Decryption order: the twelve 16-byte rows of each quarter reversed.
      assert_equal quarters[0].scan(/.{16}/mn).reverse.join, quarters[2]
      assert_equal quarters[1].scan(/.{16}/mn).reverse.join, quarters[3]
      rotations = (quarters[1] + quarters[3]).unpack("V*")
      assert rotations.all? { |r| r.between?(0, 31) }, "rotation words hold 0 to 31"
    end
  end

  def test_same_key_same_string_whatever_came_between
    key = Fixtures.subkeys.keys.first
    first = QUILLON.set_key(key)
    5.times { QUILLON.set_key(Random.bytes(32)) }
    assert_equal first, QUILLON.set_key(key)
  end

  def test_length_counts_bytes_not_characters
    assert_equal 768, QUILLON.set_key("é" * 16).bytesize # 32 bytes, 16 characters
    assert_equal QUILLON.set_key("é".b * 16), QUILLON.set_key("é" * 16)
    error = assert_raises(RuntimeError) { QUILLON.set_key("é" * 32) }
    assert_equal LENGTH_ERROR, error.message
  end

  def test_bad_keys
    { nil => TypeError, 32 => TypeError, :key => TypeError, ["\0" * 32] => TypeError,
      "" => RuntimeError, "\0" * 31 => RuntimeError, "\0" * 33 => RuntimeError }.each do |key, error_class|
      error = assert_raises(error_class, key.inspect) { QUILLON.set_key(key) }
      assert_equal LENGTH_ERROR, error.message if error_class == RuntimeError
    end
    assert_raises(ArgumentError) { QUILLON.set_key }
    assert_raises(ArgumentError) { QUILLON.set_key("\0" * 32, "\0" * 32) }
  end

  def test_key_is_only_read
    key = Random.bytes(32).freeze
    copy = key.dup
    QUILLON.set_key(key)
    assert_equal copy, key
  end
end
