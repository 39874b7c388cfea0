# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# "cast256-cbc-cts" against the records of Crypto++, Botan and Bouncy
# Castle, and "cast256-wrap" and "cast256-wrap-pad" against those of Botan
# and Bouncy Castle (every record computed by each and identical).
class TestCtsAndKeyWrap < Minitest::Test
  include SeededChunks

  def cipher(mode, key, direction, iv = nil)
    c = QUILLON::Cipher.new("cast256-#{mode}").public_send(direction)
    c.key = key
    c.iv = iv if iv
    c
  end

  def test_every_cts_record_both_ways_whole_and_in_chunks
    records = Fixtures.named("cts.txt")
    assert_includes records.map { |r| r[:pt].bytesize }, 17
    assert_includes records.map { |r| r[:pt].bytesize }, 32
    records.each do |r|
      %i[encrypt decrypt].each do |direction|
        input, expected = direction == :encrypt ? [r[:pt], r[:ct]] : [r[:ct], r[:pt]]
        whole = cipher("cbc-cts", r[:key], direction, r[:iv]).then { |c| c.update(input) + c.final }
        assert_equal expected.unpack1("H*"), whole.unpack1("H*"), "#{r[:line]} #{direction}"
        chunked = in_chunks(cipher("cbc-cts", r[:key], direction, r[:iv]), input)
        assert_equal expected, chunked, "#{r[:line]} #{direction} in chunks (QUILLON_SEED=#{@seed})"
      end
    end
  end

  def test_cts_at_one_block_and_below
    key = Random.new(3).bytes(32)
    iv = Random.new(4).bytes(16)
    block = "sixteen byte msg"
    cbc = cipher("cbc", key, :encrypt, iv).tap { |c| c.padding = 0 }.update(block)
    c = cipher("cbc-cts", key, :encrypt, iv)
    c.padding = 1 # no effect
    assert_equal cbc, c.update(block) + c.final, "16 bytes: one CBC block"
    assert_equal(block, cipher("cbc-cts", key, :decrypt, iv).then { |d| d.update(cbc) + d.final })
    short = cipher("cbc-cts", key, :encrypt, iv).tap { |x| x.update("x" * 15) }
    assert_match(/16 bytes or more/, assert_raises(QUILLON::CipherError) { short.final }.message)
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-cbc-cts", byte_order: :little) }
  end

  def test_every_key_wrap_record_both_ways
    { "wrap" => "kw.txt", "wrap-pad" => "kwp.txt" }.each do |mode, file|
      Fixtures.named(file).each do |r|
        assert_equal r[:ct].unpack1("H*"), cipher(mode, r[:key], :encrypt).then { |c|
          c.update(r[:pt]) + c.final
        }.unpack1("H*"),
                     "#{r[:line]} wrapped"
        assert_equal r[:pt], cipher(mode, r[:key], :decrypt).then { |c|
          c.update(r[:ct]) + c.final
        }, "#{r[:line]} unwrapped"
      end
    end
  end

  # One changed byte anywhere, and unwrap raises and gives nothing; so does
  # a wrong key.
  def test_a_changed_byte_is_refused
    { "wrap" => "kw.txt", "wrap-pad" => "kwp.txt" }.each do |mode, file|
      Fixtures.named(file).each do |r|
        at = @rng.rand(r[:ct].bytesize)
        changed = r[:ct].dup.tap { |s| s.setbyte(at, s.getbyte(at) ^ (1 << @rng.rand(8))) }
        buffer = +"kept"
        error = assert_raises(QUILLON::Cipher::AuthTagError, "#{r[:line]}, byte #{at}") do
          cipher(mode, r[:key], :decrypt).update(changed, buffer)
        end
        assert_match(/integrity/, error.message)
        assert_equal "", buffer, "#{r[:line]}: nothing unwrapped"
        assert_raises(QUILLON::Cipher::AuthTagError) { cipher(mode, r[:key].reverse, :decrypt).update(r[:ct]) }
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
    assert_equal plain, cipher("wrap", kek, :decrypt).update(wrap.call(default)), "the written-out W is RFC 3394's"
    forged = wrap.call(default.byteslice(0, 7) + "\xa7".b)
    assert_raises(QUILLON::Cipher::AuthTagError) { cipher("wrap", kek, :decrypt).update(forged) }
  end

  # RFC 5649's wrap written out, with any message length indicator and
  # padding: the integrity value checks, so only the unwrap's own checks of
  # the length and the zeros can refuse them.
  def test_a_kwp_padding_or_length_out_of_its_rules_is_refused
    kek = Random.new(8).bytes(32)
    subkeys = QUILLON.set_key(kek)
    wrap = ->(mli, padded) { written_out_wrap(subkeys, ["a65959a6"].pack("H*") + [mli].pack("N"), padded) }
    key = Random.new(9).bytes(13)
    assert_equal key, cipher("wrap-pad", kek, :decrypt).update(wrap.call(13, "#{key}\0\0\0")), "the written-out wrap"
    {
      "8 bytes of padding" => [8, key.byteslice(0, 8) + ("\0" * 8)],
      "a padding byte not zero" => [13, "#{key}\0\0\1"],
      "a length past the data" => [17, "#{key}\0\0\0"],
      "a length of zero" => [0, "\0" * 8]
    }.each do |what, (mli, padded)|
      buffer = +"kept"
      assert_raises(QUILLON::Cipher::AuthTagError, what) do
        cipher("wrap-pad", kek, :decrypt).update(wrap.call(mli, padded), buffer)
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
        assert_raises(QUILLON::CipherError, "#{mode} #{direction} #{n}") { cipher(mode, key, direction).update("k" * n) }
      end
    end
    c = cipher("wrap", key, :encrypt)
    assert_equal 24, c.update("k" * 16).bytesize
    assert_match(/one update/, assert_raises(QUILLON::CipherError) { c.update("k" * 16) }.message)
    assert_equal "", c.final
    assert_equal 0, c.iv_len
    assert_raises(ArgumentError) { c.iv = "i" * 16 }
    assert_equal 16, cipher("wrap-pad", key, :encrypt).update("k").bytesize
  end
end
