# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# CTR with a short counter (Botan's CTR-BE(CAST-256, w)) and seeking in
# it, and the stream modes padded as Bouncy Castle's JCE pads them, against
# the peers' records.
class TestLegacyStreams < Minitest::Test
  include SeededChunks

  def ctr(record, direction = :encrypt)
    c = QUILLON::Cipher.new("cast256-ctr", counter_bits: 8 * record[:width]).public_send(direction)
    c.key = record[:key]
    c.iv = record[:iv]
    c
  end

  def test_every_short_counter_record_both_ways_whole_and_in_chunks
    puts "\n#{self.class}: chunk sizes from seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    records = Fixtures.records("ctr-counters.txt")
    assert_equal (4..16).to_a, records.map { |r| r[:width] }.uniq.sort
    records.each do |r|
      label = "#{r[:line]}, #{r[:width]}-byte counter (QUILLON_SEED=#{@seed})"
      assert_equal r[:ct].unpack1("H*"), ctr(r).then { |c| c.update(r[:pt]) + c.final }.unpack1("H*"), label
      assert_equal r[:pt], in_chunks(ctr(r, :decrypt), r[:ct]), "#{label}, decrypted in chunks"
      assert_equal 8 * r[:width], ctr(r).counter_bits
    end
  end

  # A split update carries within the counter only.
  def test_a_split_update_keeps_the_fixed_bytes
    r = Fixtures.records("ctr-counters.txt").find { |x| x[:width] == 4 && x[:pt].bytesize >= 300 }
    data = r[:pt] * 400 # about 2^17 bytes: past the counter's wrap, on threads
    one = ctr(r).update(data)
    split = ctr(r).tap { |c| c.threads = 4 }.update(data)
    assert_equal one, split
    assert_equal r[:ct], one.byteslice(0, r[:ct].bytesize)
  end

  # seek(offset) gives the bytes of the whole stream from offset on, at
  # any offset, in any counter width.
  def test_seek_reads_any_range
    records = Fixtures.records("ctr-counters.txt").select { |x| x[:pt].bytesize >= 100 }.uniq { |x| x[:width] }
    records.each do |r|
      [0, 1, 15, 16, 17, 33, r[:pt].bytesize - 1, r[:pt].bytesize].each do |offset|
        c = ctr(r, :decrypt)
        c.update("x" * 7) # seek restarts wherever the message was
        c.seek(offset)
        assert_equal r[:pt].byteslice(offset..), c.update(r[:ct].byteslice(offset..)), "#{r[:line]} from #{offset}"
      end
    end
    plain = QUILLON::Cipher.new("cast256-ctr")
    plain.key = "k" * 32
    plain.iv = "\xff".b * 16
    whole = plain.update("\0" * 4096)
    plain.seek(4000)
    assert_equal whole.byteslice(4000..), plain.update("\0" * 96), "the full counter, past its wrap"
  end

  def test_what_seek_and_counter_bits_refuse
    assert_match(/only CTR/, assert_raises(QUILLON::CipherError) do
      cipher("cast256-cfb", key: "k" * 16, iv: "i" * 16).seek(0)
    end.message)
    assert_raises(QUILLON::CipherError) { cipher("cast256-gcm", key: "k" * 16, iv: "i" * 12).seek(16) }
    [24, 36, 136, 0].each do |bits|
      assert_raises(ArgumentError, bits.to_s) { QUILLON::Cipher.new("cast256-ctr", counter_bits: bits) }
    end
    assert_match(/CTR's/, assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-ofb", counter_bits: 32) }.message)
    assert_nil QUILLON::Cipher.new("cast256-ofb").counter_bits
    assert_equal 128, QUILLON::Cipher.new("cast256-ctr").counter_bits
    c = QUILLON::Cipher.new("cast256-ctr", counter_bits: 32)
    assert_raises(QUILLON::CipherError) { c.seek(0) } # no key yet
    c.key = "k" * 16
    c.iv = "i" * 16
    [-1, 2**64].each { |bad| assert_raises(RangeError) { c.seek(bad) } }
    # 2^32 blocks of a 32-bit counter, and not a byte more.
    c.seek(((2**32) * 16) - 5)
    assert_equal 5, c.update("12345").bytesize
    assert_match(/2\^32 blocks/, assert_raises(QUILLON::CipherError) { c.update("6") }.message)
    assert_raises(QUILLON::CipherError) { c.seek(((2**32) * 16) + 1) }
    assert_equal 32, c.dup.counter_bits, "a copy keeps the width"
  end

  # "CAST6/CFB/PKCS5Padding" and the like: PKCS#7 to the mode's segment
  # (16 bytes, or s / 8), then the stream.
  def test_every_padded_stream_record_both_ways_whole_and_in_chunks
    records = Fixtures.records("padded-streams.txt")
    assert_equal %w[cfb cfb64 cfb8 ctr ofb ofb64 ofb8], records.map { |r| r[:mode] }.uniq.sort
    records.each do |r|
      name = "cast256-#{r[:mode]}"
      padded = ->(direction) { cipher(name, direction, padding: :pkcs7, key: r[:key], iv: r[:iv]) }
      label = "#{r[:line]} #{name} (QUILLON_SEED=#{@seed})"
      assert_equal r[:ct].unpack1("H*"), in_chunks(padded.call(:encrypt), r[:pt]).unpack1("H*"), label
      assert_equal r[:pt], padded.call(:decrypt).then { |c| c.update(r[:ct]) + c.final }, label
      assert_equal r[:pt], in_chunks(padded.call(:decrypt), r[:ct]), "#{label}, in chunks"
    end
  end

  def test_a_padded_stream_refuses_what_its_padding_cannot_be
    r = Fixtures.records("padded-streams.txt").find { |x| x[:mode] == "cfb64" && x[:pt].bytesize == 9 }
    open = lambda { |sealed|
      cipher("cast256-cfb64", :decrypt, padding: :pkcs7, key: r[:key], iv: r[:iv]).then do |c|
        c.update(sealed) + c.final
      end
    }
    assert_equal r[:pt], open.call(r[:ct])
    [r[:ct].byteslice(0, r[:ct].bytesize - 1), r[:ct].byteslice(0, 8), "",
     r[:ct].dup.tap { |s| s.setbyte(-1, s.getbyte(-1) ^ 0x20) }].each do |bad|
      assert_raises(QUILLON::CipherError, bad.bytesize.to_s) { open.call(bad) }
    end
    # Cut by a byte, a message whose last byte looks like a padding of one:
    # refused for its length, not taken for a shorter message.
    sealed = cipher("cast256-cfb64", padding: :pkcs7, key: r[:key], iv: r[:iv]).then do |c|
      c.update("#{"a" * 14}\x01") + c.final
    end
    assert_equal 16, sealed.bytesize
    assert_raises(QUILLON::CipherError) { open.call(sealed.byteslice(0, 15)) }
    # The default stays OpenSSL's: no padding, as many bytes out as in.
    assert_equal 9, cipher("cast256-cfb64", key: r[:key], iv: r[:iv]).then { |c| c.update(r[:pt]) + c.final }.bytesize
  end
end
