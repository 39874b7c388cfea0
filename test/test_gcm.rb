# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# "cast256-gcm" in OpenSSL::Cipher's AEAD interface, and the rules of its
# nonce.
class TestGcm < Minitest::Test
  include SeededChunks

  def test_the_aead_interface
    r = Fixtures.of("cast256-gcm").find { |x| x[:iv].bytesize == 12 && !x[:pt].empty? }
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
    c.iv = r[:iv]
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
    c.iv = r[:iv].reverse
    c.update("x")

    d = record_cipher("cast256-gcm", r, :decrypt)
    d.update(r[:ct])
    assert_match(/auth_tag=/, assert_raises(QUILLON::CipherError) { d.final }.message)
    [3, 17].each { |n| assert_raises(ArgumentError) { record_cipher("cast256-gcm", r, :decrypt).auth_tag = "t" * n } }
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-gcm", byte_order: :little) }
    assert_raises(QUILLON::CipherError) { QUILLON::Cipher.new("cast256-ctr").tap { |x| x.key = r[:key] }.auth_tag }
  end

  # Each way a program might seal a second message under one nonce, and so
  # give away the hash key: each returns the cipher that tries, or raises
  # at the call that would make it possible.
  def test_a_nonce_seals_one_message_whatever_the_program_calls
    r = Fixtures.of("cast256-gcm").find { |x| x[:iv].bytesize == 12 }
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
      "the spent nonce again" => ->(c) { seal.call(c) && c.tap { c.iv = r[:iv] } },
      "the spent key and nonce again, through another key" => lambda do |c|
        seal.call(c)
        c.key = other_key
        c.iv = r[:iv]
        c.key = r[:key]
        c
      end,
      "a nonce given to decrypt" => lambda do |_|
        QUILLON::Cipher.new("cast256-gcm").decrypt.tap do |d|
          d.key = r[:key]
          d.iv = r[:iv]
          d.encrypt
        end
      end
    }.each do |name, attempt|
      begin
        second = attempt.call(record_cipher("cast256-gcm", r, :encrypt))
      rescue QUILLON::CipherError => e
        assert_match(/seals once/, e.message, name)
        next
      end
      error = assert_raises(QUILLON::CipherError, name) { seal.call(second) }
      assert_match(/iv/, error.message, name)
    end
  end

  def test_what_a_nonce_still_allows
    r = Fixtures.of("cast256-gcm").find { |x| x[:iv].bytesize == 12 && !x[:pt].empty? }
    # Nothing has left the object: additional data and empty updates spend
    # nothing, and the original seals after a copy was made.
    c = record_cipher("cast256-gcm", r, :encrypt)
    c.auth_data = "x"
    c.update("")
    c.reset
    copy = c.dup
    c.auth_data = r[:aad]
    assert_equal [r[:ct], r[:tag]], [c.update(r[:pt]) + c.final, c.auth_tag(r[:tag].bytesize)]
    assert_match(/of its own/, assert_raises(QUILLON::CipherError) { copy.update("x") }.message)
    copy.iv = r[:iv].reverse
    copy.update("x")
    # The spent nonce under another key is another nonce.
    c.key = r[:key].reverse
    c.iv = r[:iv]
    c.update("x")
    # Opening twice is safe: decrypting copies are free.
    d = record_cipher("cast256-gcm", r, :decrypt)
    d.auth_data = r[:aad]
    d.auth_tag = r[:tag]
    e = d.dup
    [d, e.clone, e].each { |x| assert_equal r[:pt], x.update(r[:ct]) + x.final }
  end

  # A Ractor takes a copy of its arguments, and the copy's rules.
  def test_a_ractor_s_copy_does_not_seal_under_the_nonce
    experimental = Warning[:experimental]
    Warning[:experimental] = false
    r = Fixtures.of("cast256-gcm").find { |x| x[:iv].bytesize == 12 }
    ractor = Ractor.new(record_cipher("cast256-gcm", r, :encrypt)) do |c|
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
    r = Fixtures.of("cast256-gcm").find { |x| x[:iv].bytesize == 12 }
    %i[encrypt decrypt].each do |direction|
      c = record_cipher("cast256-gcm", r, direction)
      c.update("x")
      QUILLON_RESIDUE.gcm_skip(c, (2**36) - 32 - 1 - 16)
      assert_equal 16, c.update("y" * 16).bytesize, "#{direction}: the last block the limit allows"
      [1, 100_000].each do |n|
        error = assert_raises(QUILLON::CipherError, "#{direction}: #{n} more") { c.update("z" * n) }
        assert_match(/2\^36 - 32/, error.message)
      end
    end
  end
end
