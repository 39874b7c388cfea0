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

        error = assert_raises(QUILLON::Cipher::AuthTagError, "#{r[:line]}: #{what}") do
          open_sealed(r, ciphertext, tag, aad: aad)
        end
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
    c.iv_len = 12
    assert_match(/iv not set/, assert_raises(QUILLON::CipherError) { c.update("x") }.message, "iv_len= drops the iv")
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

  # Each way a program might seal a second message under one nonce, and so
  # give away the hash key: each returns the cipher that tries, or raises
  # at the call that would make it possible.
  def test_a_nonce_seals_one_message_whatever_the_program_calls
    r = Fixtures.gcm.find { |x| x[:nonce].bytesize == 12 }
    other_key = r[:key].reverse
    seal = ->(c) { c.update("first") + c.final }
    {
      "dup before the first" => ->(c) { c.dup.tap { seal.call(c) } },
      "clone before the first" => ->(c) { c.clone.tap { seal.call(c) } },
      "a copy made mid-message" => ->(c) { c.update("a") && c.dup },
      "dup after final" => ->(c) { seal.call(c) && c.dup },
      "dup of a spent cipher" => ->(c) { seal.call(c) && c.reset.dup },
      "reset mid-message" => ->(c) { c.update("a") && c.reset },
      "reset after a large update" => ->(c) { c.update("a" * 100_000) && c.reset },
      "encrypt mid-message" => ->(c) { c.update("a") && c.encrypt },
      "key= mid-message" => ->(c) { c.update("a") && c.tap { c.key = r[:key] } },
      "reset after final" => ->(c) { seal.call(c) && c.reset },
      "reset after the tag of an empty message" => ->(c) { c.final && c.auth_tag && c.reset },
      "the spent nonce again" => ->(c) { seal.call(c) && c.tap { c.iv = r[:nonce] } },
      "the spent key and nonce again, through another key" => lambda do |c|
        seal.call(c)
        c.key = other_key
        c.iv = r[:nonce]
        c.key = r[:key]
        c
      end,
      "a nonce given to decrypt" => lambda do |_|
        QUILLON::Cipher.new("cast256-gcm").decrypt.tap do |d|
          d.key = r[:key]
          d.iv = r[:nonce]
          d.encrypt
        end
      end
    }.each do |name, attempt|
      begin
        second = attempt.call(cipher(r, :encrypt))
      rescue QUILLON::CipherError => e
        assert_match(/seals once/, e.message, name)
        next
      end
      error = assert_raises(QUILLON::CipherError, name) { seal.call(second) }
      assert_match(/iv/, error.message, name)
    end
  end

  def test_what_a_nonce_still_allows
    r = Fixtures.gcm.find { |x| x[:nonce].bytesize == 12 && !x[:plaintext].empty? }
    # Nothing has left the object: additional data and empty updates spend
    # nothing, and the original seals after a copy was made.
    c = cipher(r, :encrypt)
    c.auth_data = "x"
    c.update("")
    c.reset
    copy = c.dup
    c.auth_data = r[:aad]
    assert_equal [r[:ciphertext], r[:tag]], [c.update(r[:plaintext]) + c.final, c.auth_tag(r[:tag].bytesize)]
    assert_match(/of its own/, assert_raises(QUILLON::CipherError) { copy.update("x") }.message)
    copy.iv = r[:nonce].reverse
    copy.update("x")
    # The spent nonce under another key is another nonce.
    c.key = r[:key].reverse
    c.iv = r[:nonce]
    c.update("x")
    # Opening twice is safe: decrypting copies are free.
    d = cipher(r, :decrypt)
    d.auth_data = r[:aad]
    d.auth_tag = r[:tag]
    e = d.dup
    [d, e.clone, e].each { |x| assert_equal r[:plaintext], x.update(r[:ciphertext]) + x.final }
  end

  # A Ractor takes a copy of its arguments, and the copy's rules.
  def test_a_ractor_s_copy_does_not_seal_under_the_nonce
    experimental = Warning[:experimental]
    Warning[:experimental] = false
    r = Fixtures.gcm.find { |x| x[:nonce].bytesize == 12 }
    ractor = Ractor.new(cipher(r, :encrypt)) do |c|
      c.update("x")
      :sealed
    rescue QUILLON::CipherError => e
      e.message
    end
    assert_match(/of its own/, ractor.respond_to?(:value) ? ractor.value : ractor.take)
  ensure
    Warning[:experimental] = experimental
  end

  # 2^36 - 32 bytes under one nonce, and not one more: the probe counts a
  # message on to just before the limit without the work.
  def test_a_message_ends_at_the_length_limit
    skip "rake test builds the probe extension" unless Probe.available?
    r = Fixtures.gcm.find { |x| x[:nonce].bytesize == 12 }
    %i[encrypt decrypt].each do |direction|
      c = cipher(r, direction)
      c.update("x")
      QUILLON_RESIDUE.gcm_skip(c, (2**36) - 32 - 1 - 16)
      assert_equal 16, c.update("y" * 16).bytesize, "#{direction}: the last block the limit allows"
      [1, 100_000].each do |n|
        error = assert_raises(QUILLON::CipherError, "#{direction}: #{n} more") { c.update("z" * n) }
        assert_match(/2\^36 - 32/, error.message)
      end
    end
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
