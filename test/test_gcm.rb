# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# "cast256-gcm" against the records of Bouncy Castle (each checked with
# Botan), in OpenSSL::Cipher's AEAD interface.
class TestGcm < Minitest::Test
  include SeededChunks

  def cipher(record, direction)
    c = QUILLON::Cipher.new("cast256-gcm").public_send(direction)
    c.key = record[:key]
    c.iv_len = record[:nonce].bytesize
    c.iv = record[:nonce]
    c
  end

  # The additional data whole, or in two pieces split at random.
  def give_aad(c, aad, split)
    return c.auth_data = aad unless split

    at = @rng.rand(0..aad.bytesize)
    c.auth_data = aad.byteslice(0, at)
    c.auth_data = aad.byteslice(at..)
  end

  def seal(record, chunks:, split:)
    c = cipher(record, :encrypt)
    give_aad(c, record[:aad], split)
    body = chunks ? in_chunks(c, record[:plaintext]) : c.update(record[:plaintext]) + c.final
    [body, c.auth_tag(record[:tag].bytesize)]
  end

  def open_sealed(record, ciphertext, tag, aad: record[:aad], chunks: false, split: false)
    c = cipher(record, :decrypt)
    give_aad(c, aad, split)
    c.auth_tag = tag
    chunks ? in_chunks(c, ciphertext) : c.update(ciphertext) + c.final
  end

  def test_every_record_both_ways_whole_and_in_chunks
    puts "\n#{self.class}: chunks and splits from seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    records = Fixtures.gcm
    assert_equal [1, 8, 12, 16, 60], records.map { |r| r[:nonce].bytesize }.uniq.sort
    records.each do |r|
      [[false, false], [true, true]].each do |chunks, split|
        label = "#{r[:line]}#{", in chunks, the data in two" if chunks} (QUILLON_SEED=#{@seed})"
        body, tag = seal(r, chunks: chunks, split: split)
        hex = ->(*strings) { strings.map { |s| s.unpack1("H*") } }
        assert_equal hex.call(r[:ciphertext], r[:tag]), hex.call(body, tag), label
        assert_equal r[:plaintext], open_sealed(r, r[:ciphertext], r[:tag], chunks: chunks, split: split), label
      end
    end
  end

  # One flipped bit anywhere in the tag, the ciphertext or the additional
  # data, and final refuses.
  def test_every_forgery_is_refused
    Fixtures.gcm.each do |r|
      flip = lambda do |s|
        next nil if s.empty?

        s.dup.tap { |t| t.setbyte(i = @rng.rand(s.bytesize), t.getbyte(i) ^ (1 << @rng.rand(8))) }
      end
      { tag: [r[:ciphertext], flip.call(r[:tag]), r[:aad]], ciphertext: [flip.call(r[:ciphertext]), r[:tag], r[:aad]],
        aad: [r[:ciphertext], r[:tag], flip.call(r[:aad])] }.each do |what, (ciphertext, tag, aad)|
        next if ciphertext.nil? || aad.nil?

        error = assert_raises(QUILLON::CipherError, "#{r[:line]}: #{what}") { open_sealed(r, ciphertext, tag, aad: aad) }
        assert_match(/tag does not match/, error.message)
      end
    end
  end

  def test_the_aead_interface
    r = Fixtures.gcm.find { |x| x[:nonce].bytesize == 12 && !x[:plaintext].empty? }
    c = QUILLON::Cipher.new("cast256-gcm")
    assert_predicate c, :authenticated?
    refute_predicate QUILLON::Cipher.new("cast256-ctr"), :authenticated?
    assert_equal 12, c.iv_len
    c.key = r[:key]
    assert_raises(ArgumentError) { c.iv = "n" * 16 }
    [0, 129].each { |n| assert_raises(ArgumentError) { c.iv_len = n } }
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-ctr").iv_len = 12 }
    assert_equal 12, c.random_iv.bytesize
    c.iv = r[:nonce]
    c.update("x")
    assert_match(/before update/, assert_raises(QUILLON::CipherError) { c.auth_data = "late" }.message)
    assert_raises(QUILLON::CipherError) { c.auth_tag }
    c.final
    [3, 17].each { |n| assert_raises(ArgumentError) { c.auth_tag(n) } }
    assert_equal 4, c.auth_tag(4).bytesize
    assert_raises(QUILLON::CipherError) { c.auth_tag = "t" * 16 }
    # A nonce seals one message: reset does not make it seal another.
    c.reset
    assert_match(/new iv/, assert_raises(QUILLON::CipherError) { c.update("x") }.message)
    c.iv = r[:nonce].reverse
    c.update("x")

    d = cipher(r, :decrypt)
    d.update(r[:ciphertext])
    assert_match(/auth_tag=/, assert_raises(QUILLON::CipherError) { d.final }.message)
    [3, 17].each { |n| assert_raises(ArgumentError) { cipher(r, :decrypt).auth_tag = "t" * n } }
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-gcm", byte_order: :little) }
    assert_raises(QUILLON::CipherError) { QUILLON::Cipher.new("cast256-ctr").tap { |x| x.key = r[:key] }.auth_tag }
  end

  def test_large_messages_without_the_lock_match_small_updates
    r = Fixtures.gcm.find { |x| x[:nonce].bytesize == 12 }
    data = @rng.bytes(300_000)
    whole = cipher(r, :encrypt).then { |c| [c.update(data) + c.final, c.auth_tag] }
    small = cipher(r, :encrypt).then do |c|
      [data.bytes.each_slice(7919).map { |s| c.update(s.pack("C*")) }.join + c.final, c.auth_tag]
    end
    assert_equal whole, small
    assert_equal data, open_sealed(r.merge(aad: ""), whole[0], whole[1], aad: "")
  end
end
