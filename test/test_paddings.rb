# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# The block paddings that peers write (Bouncy Castle, Botan, Crypto++, PHP's
# mcrypt), in ECB and CBC, against their records; the malformed ones
# refused.
class TestPaddings < Minitest::Test
  include SeededChunks

  def scheme(record) = record[:scheme].tr("-", "_").to_sym

  def padded(record, direction)
    attributes = { padding: scheme(record), key: record[:key] }
    attributes[:iv] = record[:iv] if record[:mode] == "cbc"
    cipher("cast256-#{record[:mode]}", direction, **attributes)
  end

  # ISO 10126's fill is random: its records decrypt only, and what this
  # library writes is checked by its length, its count and the way back.
  def test_every_record_both_ways_whole_and_in_chunks
    puts "\n#{self.class}: chunk sizes from seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    records = Fixtures.records("paddings.txt")
    assert_equal %i[esp iso10126 iso7816_4 tbc x923 zero zero_full], records.map { |r| scheme(r) }.uniq.sort # rubocop:disable Naming/VariableNumber
    records.each do |r|
      label = "#{r[:line]} #{r[:mode]} #{r[:scheme]} (QUILLON_SEED=#{@seed})"
      assert_equal r[:pt], padded(r, :decrypt).then { |c| c.update(r[:ct]) + c.final }, "#{label}: decrypt"
      assert_equal r[:pt], in_chunks(padded(r, :decrypt), r[:ct]), "#{label}: decrypt in chunks"
      sealed = in_chunks(padded(r, :encrypt), r[:pt])
      if scheme(r) == :iso10126
        assert_equal [r[:ct].bytesize, r[:ct].bytesize - r[:pt].bytesize], [sealed.bytesize, padded(r, :decrypt)
          .tap { |c| c.padding = 0 }.update(sealed).getbyte(-1)], label
        assert_equal r[:pt], padded(r, :decrypt).then { |c| c.update(sealed) + c.final }, label
      else
        assert_equal r[:ct].unpack1("H*"), sealed.unpack1("H*"), "#{label}: encrypt"
      end
    end
  end

  # PHP's mcrypt_encrypt makes one zero block of an empty message; with
  # mcrypt's word order, :zero does the same, and reads it back as empty.
  def test_zero_padding_in_mcrypt_s_word_order
    key = "k" * 16
    php = cipher("cast256-ecb", byte_order: :little, padding: :zero, key: key)
    block = php.update("") + php.final
    assert_equal cipher("cast256-ecb", byte_order: :little, padding: 0, key: key).update("\0" * 16), block
    assert_equal("", cipher("cast256-ecb", :decrypt, byte_order: :little, padding: :zero, key: key)
      .then { |c| c.update(block) + c.final })
    assert_equal "", cipher("cast256-ecb", padding: :zero, key: key).then { |c| c.update("") + c.final },
                 "RFC 2612's order: Crypto++'s empty message"
  end

  # A last block that no encryption under the scheme makes is refused; the
  # zero paddings strip the zeros and take any.
  def test_malformed_paddings_are_refused
    key = "k" * 16
    data = "d" * 10 # before zeros that zero padding strips
    {
      pkcs7: ["\x05\x05\x05\x04\x05", "\x00", "\x11"],
      x923: ["\x01\x00\x00\x00\x05", "\x00", "\x11"],
      esp: ["\x01\x02\x04\x04", "\x00", "\x11"],
      iso10126: ["\x00", "\x11"],
      iso7816_4: ["\x80\x00\x01", "\x00", "\x81"], # rubocop:disable Naming/VariableNumber
      tbc: ["\x01"],
      zero_full: [],
      zero: []
    }.each do |scheme, tails|
      tails.each do |tail|
        block = (("d" * 16) + tail.b).byteslice(-16, 16)
        raw = cipher("cast256-ecb", padding: 0, key: key).update(block)
        error = assert_raises(QUILLON::CipherError, "#{scheme} #{tail.inspect}") do
          cipher("cast256-ecb", :decrypt, padding: scheme, key: key).then { |c| c.update(raw) + c.final }
        end
        assert_match(/wrong padding/, error.message)
      end
      next unless scheme.to_s.start_with?("zero")

      raw = cipher("cast256-ecb", padding: 0, key: key).update("#{data}\0\0x\0\0\0")
      assert_equal("#{data}\0\0x",
                   cipher("cast256-ecb", :decrypt, padding: scheme, key: key).then { |c| c.update(raw) + c.final })
    end
  end

  def test_which_modes_take_which_paddings
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-cbc").padding = :pkcs5 }
    assert_match(/takes no padding/, assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-gcm").padding = :zero }
      .message)
    assert_match(/:pkcs7 or :none only/,
                 assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-ctr").padding = :x923 }.message)
    # OpenSSL's 0 and 1 keep their meaning: nothing outside ECB and CBC.
    ctr = cipher("cast256-ctr", padding: 1, key: "k" * 16, iv: "i" * 16)
    assert_equal 3, (ctr.update("abc") + ctr.final).bytesize
    [:none, 0].each do |off|
      c = cipher("cast256-cbc", padding: :tbc, key: "k" * 16, iv: "i" * 16)
      c.padding = off
      assert_equal 16, (c.update("b" * 16) + c.final).bytesize, off.inspect
    end
  end
end
