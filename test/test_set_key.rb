# frozen_string_literal: true

require "test_helper"

class TestSetKey < Minitest::Test
  LENGTH_ERROR = "string must have length of 32"

  # In a process of its own: the other tests load quillon/cipher too.
  def test_require_defines_exactly_the_module
    skip "a subprocess would run the host's Ruby" if ENV["QUILLON_QEMU"]
    script = <<~RUBY
      require "quillon"
      includer = Class.new { include QUILLON }.new
      p [QUILLON.constants.sort.to_h { |c| [c, QUILLON.const_get(c)] }, QUILLON.singleton_methods.sort,
         QUILLON.method(:set_key).arity, QUILLON.method(:crypt_block).arity,
         (includer.private_methods & %i[crypt_block set_key]).sort, includer.send(:set_key, "\\0" * 32).bytesize]
      require "quillon/version"
      p QUILLON::VERSION
    RUBY
    output = IO.popen([RbConfig.ruby, *Library.load_path, "-e", script], &:read)
    module_line, version = output.lines
    assert_equal [{ DECRYPT: 1, ENCRYPT: 0 }, %i[crypt_block set_key], 1, 3, %i[crypt_block set_key], 768].inspect,
                 module_line.chomp
    assert_match(/\A"\d+\.\d+\.\d+"\Z/, version)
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
