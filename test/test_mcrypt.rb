# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# What PHP's mcrypt wrote (libmcrypt: each 32-bit word of the key and of
# every block little-endian), and CFB-8 and OFB-8 in RFC 2612's order against
# a byte-by-byte model.
class TestMcrypt < Minitest::Test
  include SeededChunks

  # mcrypt's mode names: its "cfb" and "ofb" have 8-bit feedback.
  MODES = { "ecb" => "ecb", "cbc" => "cbc", "cfb" => "cfb8", "ofb" => "ofb8", "ncfb" => "cfb", "nofb" => "ofb",
            "ctr" => "ctr" }.freeze

  def mcrypt(mode, key, iv, direction, byte_order: :little)
    attributes = { key: key }
    attributes[:iv] = iv unless mode == "ecb"
    attributes[:padding] = 0 if %w[ecb cbc].include?(mode)
    cipher("cast256-#{mode}", direction, byte_order: byte_order, **attributes)
  end

  # mcrypt_encrypt pads ECB and CBC input with zero bytes to a whole block,
  # and mcrypt_decrypt leaves them.
  def zero_padded(data)
    data + ("\0" * (-data.bytesize % 16))
  end

  def test_every_mcrypt_record_both_ways_whole_and_in_chunks
    puts "\n#{self.class}: chunk sizes from seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    records = Fixtures.records("mcrypt.txt")
    assert_equal MODES.keys.sort, records.map { |r| r[:mode] }.uniq.sort
    assert_equal [16, 24, 32], records.map { |r| r[:key].bytesize }.uniq.sort
    records.each do |r|
      mode = MODES.fetch(r[:mode])
      plaintext = %w[ecb cbc].include?(mode) ? zero_padded(r[:pt]) : r[:pt]
      [[:encrypt, plaintext, r[:ct]], [:decrypt, r[:ct], plaintext]].each do |direction, from, to|
        label = "#{r[:line]} #{direction} (QUILLON_SEED=#{@seed})"
        c = mcrypt(mode, r[:key], r[:iv], direction)
        assert_equal to.unpack1("H*"), (c.update(from) + c.final).unpack1("H*"), label
        c.reset
        assert_equal to.unpack1("H*"), in_chunks(c, from).unpack1("H*"), "#{label}, in chunks"
      end
    end
  end

  def test_the_published_vector_in_mcrypt_order
    # RFC 2612's 128-bit test key and zero block, as mcrypt encrypts them.
    key = ["2342bb9efa38542c0af75647f29f615d"].pack("H*")
    c = mcrypt("ecb", key, nil, :encrypt)
    assert_equal "8be69de7", c.update("\0" * 16).unpack1("H*")[0, 8]
    assert_equal "c842a08972b43d20836c91d1b7530f6b",
                 mcrypt("ecb", key, nil, :encrypt, byte_order: :big).update("\0" * 16).unpack1("H*")
  end

  def test_byte_order_is_checked
    [:middle, "little", nil, 1].each do |order|
      assert_raises(ArgumentError, order.inspect) { QUILLON::Cipher.new("cast256-cbc", byte_order: order) }
    end
    { { order: :little } => "unknown keyword: :order", { byte_order: :little, a: 1, "b" => 2 } => 'keywords: :a, "b"' }
      .each do |keywords, message|
        assert_includes assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-cbc", **keywords) }.message, message
      end
  end

  # CFB-8 and OFB-8 byte by byte, on the block function alone.
  def model(mode, key, iv, data, decrypt)
    subkeys = QUILLON.set_key(key.b.ljust(32, "\0"))
    register = iv.b
    data.bytes.map do |x|
      k = QUILLON.crypt_block(register, subkeys, QUILLON::ENCRYPT).getbyte(0)
      y = x ^ k
      feedback = if mode == "ofb8"
                   k
                 else
                   (decrypt ? x : y)
                 end
      register = register.byteslice(1, 15) + feedback.chr
      y
    end.pack("C*")
  end

  def test_cfb8_and_ofb8_in_the_standard_order_match_the_model
    %w[cfb8 ofb8].product([16, 32], [0, 1, 15, 16, 17, 100]).each do |mode, key_size, length|
      key = @rng.bytes(key_size)
      iv = @rng.bytes(16)
      data = @rng.bytes(length)
      sealed = model(mode, key, iv, data, false)
      label = "#{mode}, #{key_size}-byte key, #{length} bytes (QUILLON_SEED=#{@seed})"
      assert_equal sealed, in_chunks(mcrypt(mode, key, iv, :encrypt, byte_order: :big), data), label
      assert_equal data, model(mode, key, iv, sealed, true), label
      assert_equal data, in_chunks(mcrypt(mode, key, iv, :decrypt, byte_order: :big), sealed), label
    end
  end

  def test_large_inputs_without_the_lock_match_small_updates
    data = @rng.bytes(150_000)
    key = @rng.bytes(32)
    iv = @rng.bytes(16)
    %w[cfb8 ofb8 cbc ctr].product(%i[big little]).each do |mode, order|
      whole = mcrypt(mode, key, iv, :encrypt, byte_order: order).update(data)
      small = mcrypt(mode, key, iv, :encrypt, byte_order: order)
      assert_equal whole, data.bytes.each_slice(997).map { |s| small.update(s.pack("C*")) }.join, "#{mode} #{order}"
      assert_equal data, mcrypt(mode, key, iv, :decrypt, byte_order: order).update(whole), "#{mode} #{order}"
    end
  end
end
