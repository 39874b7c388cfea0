# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "quillon/cmac"
require "timeout"

# What programs ported from the peers' calls rely on: the order of the
# calls keeps what each was given, a forgery releases nothing where
# OpenSSL's calls release nothing, and a tag's length is the program's to
# insist on.
class TestCallOrder < Minitest::Test
  def hex(*strings)
    strings.map { |s| s.unpack1("H*") }
  end

  def siv_cipher(record, direction, nonce_last:)
    c = QUILLON::Cipher.new("cast256-siv").public_send(direction)
    c.key = record[:key]
    nonce = lambda do
      next if record[:iv].empty?

      c.iv_len = record[:iv].bytesize
      c.iv = record[:iv]
    end
    nonce.call unless nonce_last
    record[:aad].each { |a| c.auth_data = a }
    nonce.call if nonce_last
    c
  end

  # RFC 5297's order and Botan's calls: the associated data, then the
  # nonce; the nonce is the last component either way.
  def test_siv_records_with_the_nonce_before_and_after_the_associated_data
    Fixtures.of("cast256-siv").each do |r|
      [false, true].each do |nonce_last|
        c = siv_cipher(r, :encrypt, nonce_last: nonce_last)
        assert_equal hex(r[:ct], r[:tag]), hex(c.update(r[:pt]) + c.final, c.auth_tag), "#{r[:line]} #{nonce_last}"
        d = siv_cipher(r, :decrypt, nonce_last: nonce_last)
        d.auth_tag = r[:tag]
        assert_equal r[:pt], d.update(r[:ct]) + d.final, "#{r[:line]} #{nonce_last}"
      end
    end
  end

  # SIV from QUILLON::CMAC and CTR, RFC 5297's S2V written out, against
  # the large messages that go through without the lock in two sliced passes.
  def test_large_siv_messages_equal_s2v_and_ctr_composed
    key = Random.new(7).bytes(64)
    dbl = lambda do |b|
      n = (b.unpack1("H*").to_i(16) << 1)
      n ^= 0x87 if n >= (1 << 128)
      [format("%032x", n & ((1 << 128) - 1))].pack("H*")
    end
    xor = ->(a, b) { a.bytes.zip(b.bytes).map { |x, y| x ^ y }.pack("C*") }
    mac = ->(data) { QUILLON::CMAC.new(key.byteslice(0, 32)).update(data).digest }
    [(64 << 10) + 5, (1 << 20) + 17].each do |n|
      text = Random.new(n).bytes(n)
      d = dbl.call(mac.call("\0" * 16))
      d = dbl.call(xor.call(d, mac.call("header")))
      d = xor.call(d, mac.call("nonce"))
      v = mac.call(text.byteslice(0, n - 16) + xor.call(text.byteslice(-16, 16), d))
      q = v.dup.tap { |x| x.setbyte(8, x.getbyte(8) & 0x7f) }.tap { |x| x.setbyte(12, x.getbyte(12) & 0x7f) }
      ctr = QUILLON::Cipher.new("cast256-ctr").tap { |c| c.key = key.byteslice(32, 32) }.tap { |c| c.iv = q }
      expected = ctr.update(text)

      c = QUILLON::Cipher.new("cast256-siv").tap { |x| x.key = key }
      c.auth_data = "header"
      c.iv_len = 5
      c.iv = "nonce"
      assert_equal hex(expected, v), hex(c.update(text) + c.final, c.auth_tag), n
      o = QUILLON::Cipher.new("cast256-siv").decrypt.tap { |x| x.key = key }
      o.auth_data = "header"
      o.iv_len = 5
      o.iv = "nonce"
      o.auth_tag = v
      assert_equal text, o.update(expected) + o.final, n
      forged = expected.dup.tap { |x| x.setbyte(n / 2, x.getbyte(n / 2) ^ 1) }
      o = QUILLON::Cipher.new("cast256-siv").decrypt.tap { |x| x.key = key }.tap { |x| x.auth_tag = v }
      buffer = +"kept"
      assert_raises(QUILLON::Cipher::AuthTagError) { o.update(forged, buffer) }
      assert_empty buffer
    end
  end

  # A new key, or a new nonce in the modes whose start it is, would drop
  # what auth_data= gave: refused, and the message goes on as it was.
  def test_no_call_drops_waiting_additional_data
    %w[gcm eax ccm ocb].each do |mode|
      c = QUILLON::Cipher.new("cast256-#{mode}").tap { |x| x.key = "k" * 32 }.tap { |x| x.iv = x.random_iv }
      c.ccm_data_len = 4 if mode == "ccm"
      c.auth_data = "header"
      assert_match(/drop the additional data/, assert_raises(QUILLON::CipherError, mode) do
        c.iv = "n" * c.iv_len
      end.message)
      assert_raises(QUILLON::CipherError, mode) { c.key = "l" * 32 }
      c.update("text")
      c.iv = "n" * c.iv_len # a message under way is the caller's to abandon
      c.reset
      c.ccm_data_len = 4 if mode == "ccm"
      c.auth_data = "header"
      c.reset.key = "l" * 32 # reset is the way to start over
    end
    s = QUILLON::Cipher.new("cast256-siv").tap { |x| x.key = "k" * 32 }
    s.auth_data = "header"
    assert_raises(QUILLON::CipherError) { s.key = "l" * 32 }
  end

  # OpenSSL's CCM: the decrypting update that completes the message checks
  # the tag there and releases nothing of a forgery.
  def test_ccm_checks_the_tag_in_the_update_that_completes_the_message
    records = Fixtures.records("ccm.txt").reject { |r| r[:pt].empty? }
    [records.first, records.max_by { |r| r[:pt].bytesize }].each do |r|
      open = lambda do |ct, tag|
        c = QUILLON::Cipher.new("cast256-ccm").decrypt
        c.auth_tag_len = r[:tag].bytesize
        c.key = r[:key]
        c.iv_len = r[:iv].bytesize
        c.iv = r[:iv]
        c.auth_tag = tag
        c.ccm_data_len = ct.bytesize
        c.auth_data = r[:aad]
        c
      end
      c = open.call(r[:ct], r[:tag])
      assert_equal r[:pt], c.update(r[:ct]), r[:line]
      assert_equal "", c.final
      forged = r[:ct].dup.tap { |x| x.setbyte(0, x.getbyte(0) ^ 1) }
      [[forged, r[:tag]], [r[:ct], r[:tag].succ]].each do |ct, tag|
        c = open.call(ct, tag)
        buffer = +"kept"
        assert_raises(QUILLON::Cipher::AuthTagError, r[:line]) { c.update(ct, buffer) }
        assert_empty buffer, "nothing of a forgery"
        assert_raises(QUILLON::Cipher::AuthTagError) { c.final }
      end
      c = open.call(r[:ct], r[:tag])
      c.update(r[:ct].byteslice(0, 1)) # short of the end: as before
      assert_equal r[:pt].byteslice(1..), c.update(r[:ct].byteslice(1..))
      assert_raises(QUILLON::CipherError) { c.update("x") }
    end
    c = QUILLON::Cipher.new("cast256-ccm").decrypt.tap { |x| x.key = "k" * 32 }.tap { |x| x.iv = "n" * 12 }
    c.ccm_data_len = 3
    assert_match(/auth_tag=/, assert_raises(QUILLON::CipherError) { c.update("abc") }.message)
  end

  # The ordering faults a session planted, each a real program's order.
  def test_ccm_length_and_data_rules
    r = Fixtures.records("ccm.txt").find { |x| x[:pt].bytesize >= 8 }
    c = QUILLON::Cipher.new("cast256-ccm").tap { |x| x.auth_tag_len = r[:tag].bytesize }
    c.key = r[:key]
    c.iv_len = r[:iv].bytesize
    c.iv = r[:iv]
    c.ccm_data_len = r[:pt].bytesize
    c.auth_data = r[:aad]
    assert_raises(QUILLON::CipherError) { c.ccm_data_len = 1 } # after auth_data=: the MAC has begun
    half = r[:pt].bytesize / 2
    out = c.update(r[:pt].byteslice(0, half))
    # What is left, not the whole length, bounds the next update.
    assert_raises(QUILLON::CipherError) { c.update("#{r[:pt].byteslice(half..)}x") }
    out << c.update(r[:pt].byteslice(half..)) << c.final
    assert_equal hex(r[:ct], r[:tag]), hex(out, c.auth_tag)
  end

  # The two-byte length form ends at 0xfeff: 0xff00 bytes take ff fe and
  # four bytes. CCM's MAC over the formatted blocks, from the CBC-MAC
  # written out with crypt_block.
  def test_ccm_additional_data_length_forms
    key = "k" * 32
    subkeys = QUILLON.set_key(key)
    [0xfeff, 0xff00].each do |n|
      aad = Random.new(n).bytes(n)
      c = QUILLON::Cipher.new("cast256-ccm").tap { |x| x.key = key }.tap { |x| x.iv = "n" * 12 }
      c.ccm_data_len = 0
      c.auth_data = aad
      c.final
      prefix = n < 0xff00 ? [n].pack("n") : "\xff\xfe".b + [n].pack("N")
      blocks = "#{[0x40 | (7 << 3) | 2].pack("C")}#{"n" * 12}\0\0\0".b + prefix + aad
      blocks << ("\0" * (-blocks.bytesize % 16))
      x = "\0" * 16
      blocks.scan(/.{16}/m) do |b|
        x = QUILLON.crypt_block(x.bytes.zip(b.bytes).map do |p, q|
          p ^ q
        end.pack("C*"), subkeys, 0)
      end
      a0 = QUILLON.crypt_block("\x02#{"n" * 12}\0\0\0".b, subkeys, 0)
      assert_equal hex(x.bytes.zip(a0.bytes).map { |p, q| p ^ q }.pack("C*")), hex(c.auth_tag), n
    end
  end

  # auth_tag_len= in every authenticated mode: a decryption that set it
  # takes that length only; without it GCM and EAX take 4 to 16, as
  # OpenSSL's.
  def test_a_program_can_insist_on_the_tag_length
    %w[gcm eax ccm ocb siv].each do |mode|
      c = QUILLON::Cipher.new("cast256-#{mode}").decrypt
      c.auth_tag_len = 16
      c.key = Random.new(1).bytes(c.key_len)
      assert_match(/16 bytes, as auth_tag_len= set, not 4/, assert_raises(ArgumentError, mode) do
        c.auth_tag = "t" * 4
      end.message)
      c.auth_tag = "t" * 16
      assert_raises(ArgumentError, mode) { QUILLON::Cipher.new("cast256-#{mode}").auth_tag_len = 17 }
    end
    %w[gcm eax].each do |mode|
      c = QUILLON::Cipher.new("cast256-#{mode}").decrypt.tap { |x| x.key = "k" * 32 }
      c.auth_tag = "t" * 4 # as OpenSSL's
      e = QUILLON::Cipher.new("cast256-#{mode}").tap { |x| x.key = "k" * 32 }.tap { |x| x.iv = "n" * x.iv_len }
      e.auth_tag_len = 8
      e.update("text")
      e.final
      assert_equal 8, e.auth_tag.bytesize, "the default length of auth_tag"
      assert_equal e.auth_tag(16).byteslice(0, 8), e.auth_tag
    end
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-siv").auth_tag_len = 8 }
  end

  # EAX after a message: a new nonce, then its additional data.
  def test_eax_takes_a_new_nonce_then_its_additional_data
    r = Fixtures.records("eax.txt").find { |x| !x[:aad].empty? && x[:tag].bytesize == 16 }
    c = QUILLON::Cipher.new("cast256-eax").tap { |x| x.key = r[:key] }
    c.iv_len = 3
    c.iv = "abc"
    c.update("first")
    c.final
    c.iv_len = r[:iv].bytesize
    c.iv = r[:iv]
    c.auth_data = r[:aad]
    assert_equal hex(r[:ct], r[:tag]), hex(c.update(r[:pt]) + c.final, c.auth_tag)
  end

  # iv_len= forgets the nonce, in decryption too.
  def test_iv_len_forgets_the_nonce
    %w[gcm eax ocb].each do |mode|
      c = QUILLON::Cipher.new("cast256-#{mode}").decrypt.tap { |x| x.key = "k" * 32 }.tap { |x| x.iv = "n" * x.iv_len }
      c.iv_len = 8
      assert_match(/iv not set/, assert_raises(QUILLON::CipherError, mode) { c.update("x") }.message)
    end
  end

  def test_threads_takes_an_integer
    c = QUILLON::Cipher.new("cast256-ctr")
    [1.9, "2", nil].each { |v| assert_raises(TypeError, v.inspect) { c.threads = v } }
    assert_raises(ArgumentError) { c.threads = 0 }
    c.threads = (2**31) - 1 # a C long on 32-bit machines too
    assert_equal 64, QUILLON::Cipher::THREADS_MAX
  end

  # Large CMAC and SIV updates let other threads run and interrupts in.
  def test_cmac_and_siv_updates_leave_the_lock
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    data = "\0".b * (64 << 20)
    {
      "CMAC" => -> { QUILLON::CMAC.new("k" * 32).update(data) },
      "SIV" => -> { QUILLON::Cipher.new("cast256-siv").tap { |c| c.key = "k" * 32 }.update(data) }
    }.each do |what, call|
      ticks = 0
      ticker = Thread.new do
        loop do
          ticks += 1
          sleep 0.001
        end
      end
      call.call
      ticker.kill
      assert_operator ticks, :>, 5, "#{what}: other threads ran"
      started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      assert_raises(Timeout::Error) { Timeout.timeout(0.05) { 50.times { call.call } } }
      assert_operator Process.clock_gettime(Process::CLOCK_MONOTONIC) - started, :<, 2, what
    end
    m = QUILLON::CMAC.new("k" * 32)
    before = m.dup.digest
    assert_raises(Timeout::Error) { Timeout.timeout(0.02) { m.update("\0" * (256 << 20)) } }
    assert_equal before, m.digest, "an interrupted update changes nothing"
  end

  # Cipher.facts, which the command line reads, says what each mode does.
  def test_the_facts_of_each_mode_are_what_it_does
    refused = lambda do |&call|
      call.call
      false
    rescue QUILLON::CipherError
      true
    end
    QUILLON::Cipher.ciphers.each do |name|
      facts = QUILLON::Cipher.facts(name)
      c = QUILLON::Cipher.new(name)
      assert_equal c.authenticated?, facts[:authenticated], name
      assert_equal c.key_len == 64, facts[:two_keys], name
      c.key = Random.new(1).bytes(c.key_len)
      keyed = -> { c.dup.tap { |x| x.iv = "n" * x.iv_len if facts[:needs_iv] } }
      assert_equal facts[:needs_iv], refused.call { c.dup.update("x" * 32) }, name
      assert_equal facts[:takes_sectors], !refused.call { c.crypt_sectors("\0" * 512) }, name
      assert_equal facts[:declares_length], !refused.call { keyed.call.ccm_data_len = 1 }, name
      whole = lambda do
        x = keyed.call
        x.ccm_data_len = 64 if facts[:declares_length]
        2.times { x.update("k" * 32) }
      end
      assert_equal facts[:whole_message], refused.call(&whole), name
    end
    assert_raises(ArgumentError) { QUILLON::Cipher.facts("cast128") }
  end
end
