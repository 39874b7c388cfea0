# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# "cast256-cbc-cts" against the records of Crypto++, Botan and Bouncy
# Castle, and "cast256-wrap" and "cast256-wrap-pad" against those of Botan
# and Bouncy Castle (every record computed by each and identical).
class TestCtsAndKeyWrap < Minitest::Test
  include SeededChunks

  # The files hold the edges that the driver of every record then covers.
  def test_the_records_cover_the_edges
    sizes = Fixtures.of("cast256-cbc-cts").map { |r| r[:pt].bytesize }
    assert_includes sizes, 17
    assert_includes sizes, 32
  end

  def test_cts_at_one_block_and_below
    key = Random.new(3).bytes(32)
    iv = Random.new(4).bytes(16)
    block = "sixteen byte msg"
    cbc = cipher("cast256-cbc", :encrypt, key: key, iv: iv).tap { |c| c.padding = 0 }.update(block)
    c = cipher("cast256-cbc-cts", :encrypt, key: key, iv: iv)
    c.padding = 1 # no effect
    assert_equal cbc, c.update(block) + c.final, "16 bytes: one CBC block"
    assert_equal(block, cipher("cast256-cbc-cts", :decrypt, key: key, iv: iv).then { |d| d.update(cbc) + d.final })
    short = cipher("cast256-cbc-cts", :encrypt, key: key, iv: iv).tap { |x| x.update("x" * 15) }
    assert_match(/16 bytes or more/, assert_raises(QUILLON::CipherError) { short.final }.message)
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-cbc-cts", byte_order: :little) }
  end

  # One changed byte anywhere, and unwrap raises and gives nothing; so does
  # a wrong key.
  def test_a_changed_byte_is_refused
    %w[wrap wrap-pad].each do |mode|
      Fixtures.of("cast256-#{mode}").each do |r|
        at = @rng.rand(r[:ct].bytesize)
        changed = r[:ct].dup.tap { |s| s.setbyte(at, s.getbyte(at) ^ (1 << @rng.rand(8))) }
        buffer = +"kept"
        error = assert_raises(QUILLON::Cipher::AuthTagError, "#{r[:line]}, byte #{at}") do
          cipher("cast256-#{mode}", :decrypt, key: r[:key]).update(changed, buffer)
        end
        assert_match(/integrity/, error.message)
        assert_equal "", buffer, "#{r[:line]}: nothing unwrapped"
        assert_raises(QUILLON::Cipher::AuthTagError) { cipher("cast256-#{mode}", :decrypt, key: r[:key].reverse).update(r[:ct]) }
      end
    end
  end

  # RFC 3394's W, written here on QUILLON.crypt_block, under any integrity
  # value a (RFC 5649's too: a lone semiblock is one block operation).
  def written_out_wrap(subkeys, a, plain)
    return QUILLON.crypt_block(a + plain, subkeys, QUILLON::ENCRYPT) if plain.bytesize == 8

    r = plain.scan(/.{8}/m)
    6.times do |j|
      r.each_index do |i|
        b = QUILLON.crypt_block(a + r[i], subkeys, QUILLON::ENCRYPT)
        a = [b.byteslice(0, 8).unpack1("Q>") ^ ((r.size * j) + i + 1)].pack("Q>")
        r[i] = b.byteslice(8, 8)
      end
    end
    a + r.join
  end

  # One integrity value that differs from the default in its last byte
  # alone must be refused, which random changes to a ciphertext cannot show.
  def test_an_integrity_value_wrong_in_one_byte_is_refused
    kek = Random.new(6).bytes(32)
    subkeys = QUILLON.set_key(kek)
    plain = Random.new(7).bytes(24)
    wrap = ->(icv) { written_out_wrap(subkeys, icv, plain) }
    default = ["a6" * 8].pack("H*")
    assert_equal plain, cipher("cast256-wrap", :decrypt, key: kek).update(wrap.call(default)),
                 "the written-out W is RFC 3394's"
    forged = wrap.call(default.byteslice(0, 7) + "\xa7".b)
    assert_raises(QUILLON::Cipher::AuthTagError) { cipher("cast256-wrap", :decrypt, key: kek).update(forged) }
  end

  # RFC 5649's wrap written out, with any message length indicator and
  # padding: the integrity value checks, so only the unwrap's own checks of
  # the length and the zeros can refuse them.
  def test_a_kwp_padding_or_length_out_of_its_rules_is_refused
    kek = Random.new(8).bytes(32)
    subkeys = QUILLON.set_key(kek)
    wrap = ->(mli, padded) { written_out_wrap(subkeys, ["a65959a6"].pack("H*") + [mli].pack("N"), padded) }
    key = Random.new(9).bytes(13)
    assert_equal key, cipher("cast256-wrap-pad", :decrypt, key: kek).update(wrap.call(13, "#{key}\0\0\0")),
                 "the written-out wrap"
    {
      "8 bytes of padding" => [8, key.byteslice(0, 8) + ("\0" * 8)],
      "a padding byte not zero" => [13, "#{key}\0\0\1"],
      "a length past the data" => [17, "#{key}\0\0\0"],
      "a length of zero" => [0, "\0" * 8]
    }.each do |what, (mli, padded)|
      buffer = +"kept"
      assert_raises(QUILLON::Cipher::AuthTagError, what) do
        cipher("cast256-wrap-pad", :decrypt, key: kek).update(wrap.call(mli, padded), buffer)
      end
      assert_empty buffer, what
      next unless Probe.available?

      # Its first byte is the terminator that the emptied String writes.
      refute_includes QUILLON_RESIDUE.string_capacity(buffer), key.byteslice(1, 7), "#{what}: wiped in the buffer"
    end
  end

  def test_key_wrap_takes_one_input_of_its_sizes
    key = Random.new(5).bytes(16)
    { ["wrap", :encrypt] => [0, 8, 17], ["wrap", :decrypt] => [16, 25], ["wrap-pad", :encrypt] => [0],
      ["wrap-pad", :decrypt] => [8, 17] }.each do |(mode, direction), sizes|
      sizes.each do |n|
        assert_raises(QUILLON::CipherError, "#{mode} #{direction} #{n}") { cipher("cast256-#{mode}", direction, key: key).update("k" * n) }
      end
    end
    c = cipher("cast256-wrap", :encrypt, key: key)
    assert_equal 24, c.update("k" * 16).bytesize
    assert_match(/one update/, assert_raises(QUILLON::CipherError) { c.update("k" * 16) }.message)
    assert_equal "", c.final
    assert_equal 0, c.iv_len
    assert_raises(ArgumentError) { c.iv = "i" * 16 }
    assert_equal 16, cipher("cast256-wrap-pad", :encrypt, key: key).update("k").bytesize
  end
end
