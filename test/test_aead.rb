# frozen_string_literal: true

require "test_helper"
require "quillon/aead"

# QUILLON::AEAD, the one-call seal and open, against the peers' records of
# every authenticated mode and against forgeries.
class TestAead < Minitest::Test
  include SeededChunks

  MODES = Modes.names.select { |name| Modes.facts(name)[:authenticated] }.freeze

  # The records that one call can give: SIV's with a nonce and at most one
  # component (an empty associated_data is none).
  def one_call?(name, record)
    return true unless Modes.facts(name)[:whole_message]

    !record[:iv].empty? && (record[:aad].empty? || (record[:aad].size == 1 && !record[:aad][0].empty?))
  end

  def test_every_record_sealed_and_opened_in_one_call
    MODES.each do |name|
      records = Fixtures.of(name).select { |r| one_call?(name, r) }
      refute_empty records, name
      records.each do |r|
        aead = QUILLON::AEAD.new(name, r[:key], tag_len: r[:tag].bytesize)
        aad = r[:aad].is_a?(Array) ? r[:aad].join : r[:aad]
        expected = Modes.facts(name)[:whole_message] ? r[:tag] + r[:ct] : r[:ct] + r[:tag]
        assert_equal expected.unpack1("H*"), aead.seal(r[:pt], aad, nonce: r[:iv]).unpack1("H*"), r[:line]
        assert_equal r[:pt], aead.open(expected, aad, nonce: r[:iv]), r[:line]
      end
    end
  end

  # A random nonce in front; every changed byte, a cut and a wrong
  # associated data refused, with nothing returned.
  def test_random_nonces_and_forgeries
    MODES.each do |name|
      aead = QUILLON::AEAD.new(name, @rng.bytes(QUILLON::Cipher.new(name).key_len))
      data = @rng.bytes(@rng.rand(0..100))
      sealed = aead.seal(data, "header")
      refute_equal sealed, aead.seal(data, "header"), "#{name}: a fresh nonce each time"
      assert_equal aead.nonce_len + data.bytesize + aead.tag_len, sealed.bytesize, name
      assert_equal data, aead.open(sealed, "header"), name
      at = @rng.rand(sealed.bytesize)
      changed = sealed.dup.tap { |s| s.setbyte(at, s.getbyte(at) ^ 1) }
      [[changed, "header"], [sealed, "other"], [sealed.byteslice(0, sealed.bytesize - 1), "header"],
       [sealed.byteslice(0, 3), "header"]].each do |forged, aad|
        assert_raises(QUILLON::Cipher::AuthTagError, "#{name} (QUILLON_SEED=#{@seed})") { aead.open(forged, aad) }
      end
    end
  end

  # Either side of 64 KiB (one native call below, a copy of the cipher
  # above), with a shorter tag where the mode takes one: what Cipher's
  # calls give, and back.
  def test_short_and_long_messages_as_cipher_seals_them
    MODES.each do |name|
      siv = Modes.facts(name)[:whole_message]
      key = @rng.bytes(QUILLON::Cipher.new(name).key_len)
      [siv ? 16 : 12, 16].uniq.each do |tag_len|
        aead = QUILLON::AEAD.new(name, key, tag_len: tag_len)
        nonce = @rng.bytes(aead.nonce_len)
        [0, 33, (64 << 10) - 1, 64 << 10].each do |length|
          data = @rng.bytes(length)
          label = "#{name}, #{length} bytes, #{tag_len}-byte tag (QUILLON_SEED=#{@seed})"
          c = cipher(name, auth_tag_len: tag_len, key: key, iv_len: nonce.bytesize, iv: nonce)
          c.ccm_data_len = length if Modes.facts(name)[:declares_length]
          c.auth_data = "header"
          body = c.update(data) + c.final
          expected = siv ? c.auth_tag + body : body + c.auth_tag(tag_len)
          sealed = aead.seal(data, "header", nonce: nonce)
          assert_equal expected.unpack1("H*"), sealed.unpack1("H*"), label
          assert_equal data, aead.open(sealed, "header", nonce: nonce), label
          forged = sealed.dup.tap { |f| f.setbyte(0, f.getbyte(0) ^ 1) }
          assert_raises(QUILLON::Cipher::AuthTagError, label) { aead.open(forged, "header", nonce: nonce) }
        end
      end
    end
  end

  def test_what_it_refuses
    assert_raises(ArgumentError) { QUILLON::AEAD.new("cast256-ctr", "k" * 32) }
    assert_raises(ArgumentError) { QUILLON::AEAD.new("cast256-gcm", "k" * 15) }
    assert_raises(ArgumentError) { QUILLON::AEAD.new("cast256-siv", "k" * 64, tag_len: 8) }
    aead = QUILLON::AEAD.new("cast256-gcm", "k" * 32, tag_len: 12)
    assert_equal [12, 12], [aead.nonce_len, aead.tag_len]
    sealed = aead.seal("x")
    aead.wipe
    assert_raises(QUILLON::CipherError) { aead.open(sealed) }
    assert_raises(QUILLON::CipherError) { aead.seal("x") }
  end
end
