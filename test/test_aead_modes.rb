# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# The authenticated modes against forgeries of the peers' records
# (Crypto++, Botan and Bouncy Castle), in OpenSSL::Cipher's
# AEAD calls, and the rules that each mode adds to them.
class TestAeadModes < Minitest::Test
  include SeededChunks

  # The authenticated modes that take a message in pieces.
  STREAMING = Modes.names.select { |n| Modes.facts(n)[:authenticated] && !Modes.facts(n)[:whole_message] }.freeze

  def flip(string)
    return nil if string.empty?

    string.dup.tap { |t| t.setbyte(i = @rng.rand(t.bytesize), t.getbyte(i) ^ (1 << @rng.rand(8))) }
  end

  def hex(*strings)
    strings.map { |s| s.unpack1("H*") }
  end

  def open_sealed(name, record, sealed: record[:ct], tag: record[:tag], aad: record[:aad])
    c = record_cipher(name, record, :decrypt, length: sealed.bytesize)
    give_aad(name, c, aad)
    c.auth_tag = tag
    c.update(sealed) + c.final
  end

  # The edges that the files were made to hold are there, so that the
  # driver of every record covers them.
  def test_the_records_cover_the_edges
    sizes = ->(mode, field) { Fixtures.of("cast256-#{mode}").map { |r| r[field].bytesize }.uniq.sort }
    assert_equal [1, 8, 12, 16, 60], sizes.call("gcm", :iv)
    assert_equal 0, sizes.call("eax", :iv).min
    assert_operator sizes.call("eax", :iv).max, :>=, 64
    assert_equal (4..16).to_a, sizes.call("eax", :tag)
    assert_equal (7..13).to_a, sizes.call("ccm", :iv)
    assert_equal [4, 6, 8, 10, 12, 14, 16], sizes.call("ccm", :tag)
    assert_operator sizes.call("ccm", :aad).max, :>=, 0xff00, "the six-byte length form"
    assert_equal (1..15).to_a, sizes.call("ocb", :iv)
    siv = Fixtures.of("cast256-siv")
    assert_equal [0, 1, 2, 3], siv.map { |r| r[:aad].size }.uniq.sort
    assert_equal [false, true], siv.map { |r| r[:iv].empty? }.uniq.sort_by { |e| e ? 1 : 0 }, "nonces, and none"
  end

  # One flipped bit in the tag, the ciphertext or the additional data, and
  # final refuses.
  def test_every_forgery_is_refused
    STREAMING.each do |name|
      Fixtures.of(name).each do |r|
        changes = { tag: { tag: flip(r[:tag]) }, ciphertext: { sealed: flip(r[:ct]) }, aad: { aad: flip(r[:aad]) } }
        changes.each do |what, change|
          next if change.values.first.nil?

          error = assert_raises(QUILLON::Cipher::AuthTagError, "#{r[:line]}: #{what}") { open_sealed(name, r, **change) }
          assert_match(/tag does not match/, error.message)
        end
      end
    end
  end

  def siv(record, direction)
    record_cipher("cast256-siv", record, direction).tap { |c| record[:aad].each { |a| c.auth_data = a } }
  end

  # Every change of a SIV message is refused before any plaintext leaves.
  def test_siv_forgeries_release_nothing
    Fixtures.of("cast256-siv").each do |r|
      flipped = r[:aad].map { |a| flip(a) || a }
      changes = { tag: r.merge(tag: flip(r[:tag])), ciphertext: r[:ct].empty? ? nil : r.merge(ct: flip(r[:ct])),
                  component: flipped == r[:aad] ? nil : r.merge(aad: flipped),
                  nonce: r[:iv].empty? ? nil : r.merge(iv: flip(r[:iv])) }
      changes.compact.each do |what, forged|
        d = siv(forged, :decrypt)
        d.auth_tag = forged[:tag]
        buffer = +"kept"
        assert_raises(QUILLON::Cipher::AuthTagError, "#{r[:line]}: #{what}") { d.update(forged[:ct], buffer) }
        assert_empty buffer, "#{r[:line]}: #{what}: no plaintext of a forgery"
        assert_raises(QUILLON::Cipher::AuthTagError, "#{r[:line]}: #{what}, then final") { d.final }
      end
    end
  end

  # A forged component leaves the genuine tag and ciphertext, so the
  # decryption that SIV computes before its check is the record's own
  # plaintext: none of it stays in the buffer's room.
  def test_siv_wipes_the_plaintext_of_a_forgery
    skip "rake test builds the probe extension" unless Probe.available?
    r = Fixtures.of("cast256-siv").find { |x| !x[:aad].empty? && x[:pt].bytesize >= 48 }
    forged = siv(r.merge(aad: r[:aad].map { |a| "#{a}!" }), :decrypt)
    forged.auth_tag = r[:tag]
    buffer = +""
    assert_raises(QUILLON::Cipher::AuthTagError) { forged.update(r[:ct], buffer) }
    room = QUILLON_RESIDUE.string_capacity(buffer)
    assert_operator room.bytesize, :>=, r[:pt].bytesize
    refute_includes room, r[:pt].byteslice(16, 32), "the forgery's plaintext left in the buffer's room"
  end

  # What each mode asks for first, and what it refuses.
  def test_what_each_mode_needs_and_refuses
    eax, ccm, ocb = %w[eax ccm ocb].map do |m|
      Fixtures.of("cast256-#{m}").find { |r| r[:iv].bytesize == 12 && !r[:pt].empty? }
    end
    error = ->(klass, pattern, &block) { assert_match(pattern, assert_raises(klass, pattern.source, &block).message) }

    c = record_cipher("cast256-ccm", ccm, :encrypt)
    error.call(QUILLON::CipherError, /before key=/) { c.auth_tag_len = 8 }
    fresh = QUILLON::Cipher.new("cast256-ccm")
    [3, 5, 17, 0].each { |n| assert_raises(ArgumentError) { fresh.auth_tag_len = n } }
    [6, 14].each { |n| assert_raises(ArgumentError) { fresh.iv_len = n } }
    fresh.iv_len = 13
    fresh.key = ccm[:key]
    fresh.iv = "n" * 13
    error.call(ArgumentError, /2\^16/) { fresh.ccm_data_len = 65_536 }
    long_nonce = QUILLON::Cipher.new("cast256-ccm").tap { |x| x.iv_len = 7 }.tap { |x| x.key = ccm[:key] }
    long_nonce.iv = "n" * 7
    error.call(ArgumentError, /negative/) { long_nonce.ccm_data_len = -1 } # not 2^64 - 1
    fresh.ccm_data_len = 65_535
    error.call(QUILLON::CipherError, /ccm_data_len=/) { record_cipher("cast256-ccm", ccm, :encrypt).tap(&:reset).update("x") }
    c.auth_data = ccm[:aad]
    error.call(QUILLON::CipherError, /once/) { c.auth_data = "a" }
    error.call(QUILLON::CipherError, /pass the ccm_data_len/) { c.update("p" * (ccm[:pt].bytesize + 1)) }
    c.update(ccm[:pt].byteslice(0, 1))
    error.call(QUILLON::CipherError, /not the #{ccm[:pt].bytesize}/) { c.final }
    other = ccm[:tag].bytesize == 16 ? 8 : 16
    error.call(ArgumentError, /as auth_tag_len= set/) do
      record_cipher("cast256-ccm", ccm, :decrypt).auth_tag = "t" * other
    end

    o = record_cipher("cast256-ocb", ocb, :encrypt)
    [0, 16].each { |n| assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-ocb").iv_len = n } }
    assert_equal "".b, o.update("p" * 15), "OCB holds a partial block for final"
    assert_equal 15, o.final.bytesize
    error.call(ArgumentError, /as auth_tag_len= set/) { o.auth_tag(4) } if ocb[:tag].bytesize != 4

    e = record_cipher("cast256-eax", eax, :encrypt)
    error.call(QUILLON::CipherError, /does not authenticate/) { QUILLON::Cipher.new("cast256-ctr").auth_tag_len = 8 }
    { "eax" => eax, "ccm" => ccm, "ocb" => ocb }.each do |m, r|
      early = record_cipher("cast256-#{m}", r, :encrypt)
      early.update("")
      early.auth_data = r[:aad] # an empty update closes nothing, as in GCM
      assert_equal hex(r[:ct], r[:tag]), hex(early.update(r[:pt]) + early.final, early.auth_tag), m
    end
    e.update("p")
    error.call(QUILLON::CipherError, /before update/) { e.auth_data = "late" }
    e.final
    assert_equal e.auth_tag(16).byteslice(0, 5), e.auth_tag(5), "a shorter EAX tag is a prefix"
    error.call(QUILLON::CipherError, /auth_tag=/) { record_cipher("cast256-eax", eax, :decrypt).final }

    s = QUILLON::Cipher.new("cast256-siv")
    [16, 36, 72].each { |n| assert_raises(ArgumentError) { s.key = "k" * n } }
    assert_raises(ArgumentError) { s.subkeys = "s" * 768 }
    s.key = "k" * 32
    s.update("once")
    error.call(QUILLON::CipherError, /one update/) { s.update("twice") }
    error.call(QUILLON::CipherError, /before update/) { s.auth_data = "late" }
    d = QUILLON::Cipher.new("cast256-siv").decrypt.tap { |x| x.key = "k" * 32 }
    error.call(QUILLON::CipherError, /auth_tag=/) { d.update("c") }
    error.call(ArgumentError, /16 bytes/) { d.auth_tag = "t" * 8 }
    many = QUILLON::Cipher.new("cast256-siv").tap { |x| x.key = "k" * 32 }
    126.times { many.auth_data = "a" }
    error.call(QUILLON::CipherError, /126/) { many.auth_data = "a" }

    %w[eax ccm ocb siv].each do |m|
      assert QUILLON::Cipher.new("cast256-#{m}").authenticated?
      assert_raises(ArgumentError, m) { QUILLON::Cipher.new("cast256-#{m}", byte_order: :little) }
    end
    error.call(QUILLON::CipherError, /does not authenticate/) { QUILLON::Cipher.new("cast256-cbc").auth_data = "a" }
  end

  # A nonce seals one message in every mode that takes one, a copy
  # needs one of its own; SIV, deterministic, seals the same message again
  # to the same output.
  def test_a_nonce_seals_one_message_in_each_mode
    STREAMING.each do |mode|
      r = Fixtures.of(mode).find { |x| !x[:pt].empty? }
      c = record_cipher(mode, r, :encrypt)
      c.auth_data = r[:aad]
      c.update(r[:pt])
      copy = c.dup
      c.final
      assert_match(/new iv/, assert_raises(QUILLON::CipherError, mode) { c.reset.update(r[:pt]) }.message)
      assert_match(/seals once/, assert_raises(QUILLON::CipherError, mode) { c.iv = r[:iv] }.message)
      assert_match(/of its own/, assert_raises(QUILLON::CipherError, mode) { copy.final }.message)
      reopened = record_cipher(mode, r, :decrypt)
      reopened.encrypt
      assert_match(/new iv/, assert_raises(QUILLON::CipherError, mode) { reopened.update(r[:pt]) }.message)
      c.iv = r[:iv].succ
      c.ccm_data_len = r[:pt].bytesize if Modes.facts(mode)[:declares_length]
      refute_equal r[:ct], c.update(r[:pt]) + c.final, "#{mode}: a new nonce seals"
    end
    r = Fixtures.of("cast256-siv").find { |x| !x[:iv].empty? && !x[:aad].empty? }
    c = siv(r.merge(aad: []), :encrypt)
    2.times do
      r[:aad].each { |a| c.auth_data = a }
      assert_equal r[:ct], c.update(r[:pt]) + c.final
      assert_equal r[:tag], c.auth_tag
      c.reset
    end
  end

  # RFC 7253's OCB written out on QUILLON.crypt_block, over a message that
  # reaches block 2^16, whose offset takes L_16, one past the table of L_i.
  def test_ocb_past_block_two_to_the_sixteen
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    key = Random.new(41).bytes(32)
    nonce = Random.new(42).bytes(12)
    text = Random.new(43).bytes(((1 << 16) + 3) * 16)
    subkeys = QUILLON.set_key(key)
    mask = (1 << 128) - 1
    e = lambda { |n|
      QUILLON.crypt_block([n >> 64, n & ((1 << 64) - 1)].pack("Q>Q>"), subkeys,
                          0).unpack("Q>Q>").then do |h, l|
        (h << 64) | l
      end
    }
    dbl = ->(n) { ((n << 1) & mask) ^ (n >> 127 == 1 ? 0x87 : 0) }
    l_star = e.call(0)
    l_dollar = dbl.call(l_star)
    l = [dbl.call(l_dollar)]
    l << dbl.call(l.last) while l.size < 18
    n = (1 << 96) | nonce.unpack1("H*").to_i(16) # tag 128 bits: the first 7 bits zero
    bottom = n & 63
    ktop = e.call(n & ~63)
    stretch = (ktop << 64) | ((ktop >> 64) ^ ((ktop >> 56) & ((1 << 64) - 1)))
    offset = (stretch >> (64 - bottom)) & mask
    checksum = 0
    out = []
    blocks = text.unpack("Q>*").each_slice(2).map { |h, lo| (h << 64) | lo }
    blocks.each_with_index do |p, i|
      offset ^= l[(i + 1).to_s(2).reverse.index("1")]
      out << (offset ^ e.call(p ^ offset))
      checksum ^= p
    end
    tag = e.call(checksum ^ offset ^ l_dollar)
    to_bytes = ->(x) { [x >> 64, x & ((1 << 64) - 1)].pack("Q>Q>") }

    c = QUILLON::Cipher.new("cast256-ocb").tap { |x| x.key = key }.tap { |x| x.iv = nonce }
    sealed = c.update(text) + c.final
    assert_equal to_bytes.call(tag).unpack1("H*"), c.auth_tag.unpack1("H*")
    assert_equal out.map(&to_bytes).join.unpack1("H*"), sealed.unpack1("H*")
  end

  # Large updates run without the lock in slices; the output is the same.
  def test_large_messages_match_the_stream_of_small_updates
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    data = Random.new(@seed).bytes((1 << 20) + 21)
    STREAMING.each do |mode|
      r = Fixtures.of(mode).find { |x| x[:iv].bytesize == 12 }
      whole = record_cipher(mode, r, :encrypt, length: data.bytesize)
      whole.auth_data = r[:aad]
      sealed = whole.update(data) + whole.final
      pieces = record_cipher(mode, r, :encrypt, length: data.bytesize)
      pieces.auth_data = r[:aad]
      assert_equal sealed, data.scan(/.{1,4099}/mn).map { |p| pieces.update(p) }.join + pieces.final, mode
      assert_equal whole.auth_tag(r[:tag].bytesize), pieces.auth_tag(r[:tag].bytesize), mode
      d = record_cipher(mode, r, :decrypt, length: data.bytesize)
      d.auth_data = r[:aad]
      d.auth_tag = whole.auth_tag(r[:tag].bytesize)
      assert_equal data, d.update(sealed) + d.final, mode
    end
  end
end
