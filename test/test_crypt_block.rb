# frozen_string_literal: true

require "test_helper"

class TestCryptBlock < Minitest::Test
  E = QUILLON::ENCRYPT
  D = QUILLON::DECRYPT
  BLOCK_ERROR = "string must have length of 16"
  SUBKEY_ERROR = "string must contain the subkey-data"
  MODE_ERROR = "mode must be either ENCRYPT or DECRYPT"
  LONG_MAX = (2**(([0].pack("l!").bytesize * 8) - 1)) - 1

  def subkeys
    @subkeys ||= QUILLON.set_key("k" * 32)
  end

  def test_published_vectors_both_ways
    vectors = Fixtures.vectors
    assert_equal 3, vectors.size
    vectors.each do |v|
      s = QUILLON.set_key(v[:key])
      assert_equal v[:ct].unpack1("H*"), QUILLON.crypt_block(v[:pt], s, E).unpack1("H*")
      assert_equal v[:pt].unpack1("H*"), QUILLON.crypt_block(v[:ct], s, D).unpack1("H*")
    end
  end

  def test_round_trip_and_no_carry_over
    rng = Random.new(16)
    20.times do
      s = QUILLON.set_key(rng.bytes(32))
      block = rng.bytes(16)
      out = QUILLON.crypt_block(block, s, E)
      assert_equal 16, out.bytesize
      assert_equal Encoding::BINARY, out.encoding
      assert_equal out, QUILLON.crypt_block(block, s, E)
      assert_equal block, QUILLON.crypt_block(out, s, D)
      assert_equal block, QUILLON.crypt_block(QUILLON.crypt_block(block, s, D), s, E)
    end
  end

  def test_bad_arguments_in_the_order_checked
    good = "\0" * 16
    [
      [[nil, subkeys, E], TypeError],
      [[good.bytes, subkeys, E], TypeError],
      [["\0" * 15, subkeys, E], RuntimeError, BLOCK_ERROR],
      [["\0" * 17, subkeys, E], RuntimeError, BLOCK_ERROR],
      [["\0" * 15, "short", 7], RuntimeError, BLOCK_ERROR],
      [["é" * 16, subkeys, E], RuntimeError, BLOCK_ERROR],
      [[good, nil, E], TypeError],
      [[good, subkeys[0, 767], E], RuntimeError, SUBKEY_ERROR],
      [[good, "#{subkeys}\0", E], RuntimeError, SUBKEY_ERROR],
      [[good, subkeys[0, 767], 7], RuntimeError, SUBKEY_ERROR],
      [[good, subkeys, nil], TypeError],
      [[good, subkeys, "0"], TypeError],
      [[good, subkeys, 2**64], RangeError],
      [[good, subkeys, 2], RuntimeError, MODE_ERROR],
      [[good, subkeys, -1], RuntimeError, MODE_ERROR],
      # The mode converts as a C long: 64 bits on most machines, 32 on
      # i386 and 64-bit Windows.
      [[good, subkeys, LONG_MAX], RuntimeError, MODE_ERROR],
      [[good, subkeys, LONG_MAX + 1], RangeError],
      [[good, subkeys, -LONG_MAX - 1], RuntimeError, MODE_ERROR],
      [[good, subkeys, -LONG_MAX - 2], RangeError]
    ].each do |args, error_class, message|
      error = assert_raises(error_class, args.inspect[0, 80]) { QUILLON.crypt_block(*args) }
      assert_equal message, error.message if message
    end
    assert_raises(ArgumentError) { QUILLON.crypt_block(good, subkeys) }
  end

  def test_mode_converts_like_an_integer
    block = Random.bytes(16)
    encrypted = QUILLON.crypt_block(block, subkeys, E)
    one = Object.new
    def one.to_int = 1
    assert_equal block, QUILLON.crypt_block(encrypted, subkeys, one)
    assert_equal encrypted, QUILLON.crypt_block(block, subkeys, 0.9) # truncates, as Integer conversion does
  end

  def test_arguments_are_only_read
    block = Random.bytes(16).freeze
    keys = subkeys.dup.freeze
    copies = [block.dup, keys.dup]
    QUILLON.crypt_block(block, keys, E)
    assert_equal copies, [block, keys]
  end

  # A mode's to_int runs Ruby code in the middle of the call.
  def mode_that(value, &action)
    mode = Object.new
    mode.define_singleton_method(:to_int) { action.call || value }
    mode
  end

  def test_subkeys_changed_by_to_int_are_used_as_they_now_are_or_refused
    block = Random.bytes(16)
    other = QUILLON.set_key("o" * 32)
    [->(s) { s.replace("x") }, lambda(&:clear), ->(s) { s << "tail" }].each do |change|
      s = subkeys.dup
      error = assert_raises(RuntimeError) { QUILLON.crypt_block(block, s, mode_that(E) { change.call(s) && nil }) }
      assert_equal SUBKEY_ERROR, error.message
    end
    s = subkeys.dup
    result = QUILLON.crypt_block(block, s, mode_that(E) { s.replace(other) && nil })
    assert_equal QUILLON.crypt_block(block, other, E), result
    # Changes to the block come too late: it was read before the mode.
    b = block.dup
    result = QUILLON.crypt_block(b, subkeys, mode_that(E) { b.replace("y" * 16) && nil })
    assert_equal QUILLON.crypt_block(block, subkeys, E), result
  end

  def test_foreign_subkey_strings_rotate_modulo_32
    rng = Random.new(32)
    reduced = Fixtures.subkeys.values.first.dup
    random = rng.bytes(768)
    random_reduced = random.unpack("V*").each_slice(48).with_index.flat_map do |words, i|
      i.odd? ? words.map { |w| w % 32 } : words
    end.pack("V*")
    wide = reduced.unpack("V*").each_slice(48).with_index.flat_map do |words, i|
      i.odd? ? words.map { |w| w + (32 * rng.rand(2**27)) } : words
    end.pack("V*")
    refute_equal reduced, wide
    10.times do
      block = rng.bytes(16)
      [E, D].each do |mode|
        assert_equal QUILLON.crypt_block(block, reduced, mode), QUILLON.crypt_block(block, wide, mode)
        assert_equal QUILLON.crypt_block(block, random_reduced, mode), QUILLON.crypt_block(block, random, mode)
      end
    end
  end
end
