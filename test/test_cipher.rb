# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

class TestCipher < Minitest::Test
  include SeededChunks

  def test_names
    c = QUILLON::Cipher.new("CAST256-Ctr")
    assert_equal "CAST256-CTR", c.name
    assert_equal [32, 16, 1], [c.key_len, c.iv_len, c.block_size]
    assert_equal 0, QUILLON::Cipher.new("cast256-ecb").iv_len
    assert_equal "CAST256-CBC", QUILLON::Cipher.new("CAST256").name, "as OpenSSL's aes128 is aes-128-cbc"
    %w[aes-128-cbc cast128 cast256-xts-plain64 cbc cast256-cbc-].each do |name|
      error = assert_raises(ArgumentError) { QUILLON::Cipher.new(name) }
      assert_includes error.message, name.inspect
    end
    names = QUILLON::Cipher.ciphers
    # This release's names stay; a new mode adds its own.
    kept = %w[cast256 cast256-cbc cast256-cbc-cts cast256-ccm cast256-cfb cast256-cfb8 cast256-ctr cast256-eax
              cast256-ecb cast256-gcm cast256-ocb cast256-ofb cast256-ofb8 cast256-siv cast256-wrap
              cast256-wrap-pad cast256-xts]
    assert_empty kept - names
    aliases = { "cast256" => "CAST256-CBC", "cast256-cfb128" => "CAST256-CFB", "cast256-ofb128" => "CAST256-OFB" }
    names.each { |n| assert_equal aliases.fetch(n, n.upcase), QUILLON::Cipher.new(n).name }
    # OpenSSL's block sizes: 1 where any number of bytes goes in and out.
    sizes = names.to_h { |n| [n, QUILLON::Cipher.new(n).block_size] }
    assert_equal %w[cast256 cast256-cbc cast256-cbc-cts cast256-ecb cast256-wrap cast256-wrap-pad cast256-xts],
                 sizes.select { |n, size| size == 16 && kept.include?(n) }.keys.sort
    assert_equal [1, 16], sizes.values.uniq.sort
    assert_equal %i[big little], [QUILLON::Cipher.new("cast256-cbc").byte_order,
                                  QUILLON::Cipher.new("cast256-cbc", byte_order: :little).byte_order]
    names.clear
    refute_empty QUILLON::Cipher.ciphers, "each call gives a list of its own"
    to_str = Object.new.tap { |o| o.define_singleton_method(:to_str) { "cast256-ofb" } }
    assert_equal "CAST256-OFB", QUILLON::Cipher.new(to_str).name
    # The README's table of modes has a row for every mode of the engine's
    # table.
    readme = File.read(File.expand_path("../README.md", __dir__))
    QUILLON::Cipher.ciphers.each do |n|
      assert readme.include?("| `\"#{n}\"` |"), "the README's table of modes has no row for #{n}"
    end
  end

  def test_a_name_of_another_type_is_refused
    { nil => "nil", :"cast256-cbc" => "Symbol", 1 => "Integer", false => "false" }.each do |name, shown|
      error = assert_raises(TypeError) { QUILLON::Cipher.new(name) }
      assert_equal "no implicit conversion of #{shown} into String", error.message
    end
  end

  # key_len= fixes the key size, so that a key in another form (hex for a
  # 128-bit key is 32 characters) is refused instead of taken for a longer
  # key.
  def test_key_len_fixes_the_key_size
    c = QUILLON::Cipher.new("cast256-cbc")
    assert_equal 32, c.key_len
    c.key = "k" * 16
    assert_equal 16, c.key_len, "the key in use"
    assert_equal 16, c.random_key.bytesize
    c.subkeys = QUILLON.set_key("k" * 32)
    assert_equal 32, c.key_len
    c.key = "k" * 16
    assert_equal 16, (c.key_len = 16)
    assert_equal 16, c.key_len
    assert_equal 16, c.random_key.bytesize
    assert_includes assert_raises(ArgumentError) { c.key = "ab" * 16 }.message, "key must be 16 bytes"
    c.key = "k" * 16
    assert_equal 16, c.dup.key_len
    assert_includes assert_raises(ArgumentError) { c.dup.key = "k" * 32 }.message, "as key_len= set", "a copy's key_len"
    [0, 15, 17, 33, 64, -16].each do |bad|
      assert_includes assert_raises(ArgumentError) { c.key_len = bad }.message, "not #{bad}"
    end
    assert_equal 16, c.key_len, "a refused length changes nothing"
    assert_raises(TypeError) { c.key_len = "16" }
    assert_raises(FrozenError) { c.dup.freeze.key_len = 20 }
    c.key_len = 32
    assert_equal 32, c.random_key.bytesize
  end

  # Every size rule one byte short and one byte long, and counted in bytes.
  def test_sizes_are_checked_in_bytes
    c = QUILLON::Cipher.new("cast256-cbc")
    [16, 20, 24, 28, 32].each do |good|
      c.key = "k" * good
      [good - 1, good + 1].each do |bad|
        assert_includes assert_raises(ArgumentError) { c.key = "k" * bad }.message, "not #{bad}"
      end
    end
    assert_includes assert_raises(ArgumentError) { c.key = "" }.message, "not 0"
    assert_includes assert_raises(ArgumentError) { c.key = "é" * 9 }.message, "not 18"
    c.key = "é" * 8 # 16 bytes, 8 characters
    assert_raises(TypeError) { c.key = nil }
    c.subkeys = "s" * 768
    c.iv = "i" * 16
    [[:subkeys=, 768], [:iv=, 16]].each do |setter, good|
      [good - 1, good + 1].each do |bad|
        assert_includes assert_raises(ArgumentError) { c.public_send(setter, "x" * bad) }.message, "not #{bad}"
      end
    end
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-ecb").iv = "i" * 16 }
  end

  # Each mode's refusal of a key or tag length says which lengths it takes.
  def test_every_mode_names_its_lengths_when_it_refuses_one
    Modes.names.each do |name|
      c = QUILLON::Cipher.new(name)
      key_lengths = [c.key_len / 2, c.key_len].map(&:to_s)
      message = assert_raises(ArgumentError, name) { c.key = "k" }.message
      assert_match(/\Akey must be .*#{key_lengths.join(".*")}.* bytes, not 1\z/, message, name)
      next unless c.authenticated?

      tags = Modes.facts(name)[:tag_lengths]
      message = assert_raises(ArgumentError, name) { c.auth_tag_len = 3 }.message
      assert_match(/(must be #{tags.min}\b.*\b|is )#{tags.max} bytes, not 3\z/, message, name)
    end
  end

  def test_short_keys_are_the_zero_padded_ones_and_subkeys_are_interchangeable
    key = @rng.bytes(20)
    iv = @rng.bytes(16)
    data = @rng.bytes(100)
    by_key = QUILLON::Cipher.new("cast256-cfb").encrypt.tap { |c| c.key = key }.tap { |c| c.iv = iv }
    by_subkeys = QUILLON::Cipher.new("cast256-cfb").encrypt.tap { |c| c.subkeys = QUILLON.set_key(key.b.ljust(32, "\0")) }
    by_subkeys.iv = iv
    assert_equal by_key.update(data), by_subkeys.update(data)
  end

  # key= builds its schedules its own way: they must be set_key's, for the
  # published subkey strings and for every block record, both directions.
  def test_key_equals_gives_the_schedules_of_set_key
    data = @rng.bytes(64)
    Fixtures.subkeys.each do |key, golden|
      %i[encrypt decrypt].each do |direction|
        by_key = QUILLON::Cipher.new("cast256-ecb").public_send(direction).tap { |c| c.key = key }
        by_subkeys = QUILLON::Cipher.new("cast256-ecb").public_send(direction).tap { |c| c.subkeys = golden }
        assert_equal by_subkeys.update(data), by_key.update(data), "#{key.unpack1("H*")} #{direction}"
      end
    end
    Fixtures.blocks.each do |r|
      enc = QUILLON::Cipher.new("cast256-ecb").tap { |c| c.key = r[:key] }
      dec = QUILLON::Cipher.new("cast256-ecb").decrypt.tap { |c| c.key = r[:key] }.tap { |c| c.padding = 0 }
      assert_equal [r[:ct], r[:pt]], [enc.update(r[:pt]), dec.update(r[:ct])]
    end
  end

  def test_missing_key_or_iv_and_use_after_final
    c = QUILLON::Cipher.new("cast256-cbc")
    assert_raises(QUILLON::CipherError) { c.update("x") }
    c.key = "k" * 32
    assert_match(/iv/, assert_raises(QUILLON::CipherError) { c.final }.message)
    c.iv = "i" * 16
    sealed = c.update("abc") + c.final
    assert_raises(QUILLON::CipherError) { c.update("x") }
    assert_equal sealed, c.reset.update("abc") + c.final
    ecb = QUILLON::Cipher.new("cast256-ecb")
    ecb.key = "k" * 32
    assert_equal 16, (ecb.update("abc") + ecb.final).bytesize
  end

  def test_padding_errors_return_nothing
    key = "k" * 32
    iv = "i" * 16
    enc = QUILLON::Cipher.new("cast256-cbc").encrypt.tap { |c| c.key = key }
    enc.iv = iv
    sealed = enc.update("sixteen byte msg") + enc.final
    assert_equal 32, sealed.bytesize
    dec = QUILLON::Cipher.new("cast256-cbc").decrypt.tap { |c| c.key = key }
    dec.iv = iv
    assert_equal "sixteen byte msg", dec.update(sealed)
    assert_equal "", dec.final
    # A wrong IV for the last block, so its padding is wrong; and a partial block.
    bad_iv = sealed.byteslice(0, 16).bytes.tap { |b| b[15] ^= 0x7f }.pack("C*")
    dec.iv = bad_iv
    assert_equal "", dec.update(sealed.byteslice(16, 16))
    assert_match(/bad decrypt/, assert_raises(QUILLON::CipherError) { dec.final }.message)
    dec.reset
    dec.update(sealed.byteslice(0, 31))
    assert_match(/multiple/, assert_raises(QUILLON::CipherError) { dec.final }.message)
    enc.padding = 0
    enc.reset.update("short")
    assert_raises(QUILLON::CipherError) { enc.final }
  end

  # Every padding length, and every corruption of the last byte and of one
  # padding byte, against a straightforward check.
  def test_padding_check_accepts_exactly_the_valid_paddings
    key = "p" * 32
    raw = lambda { |blocks|
      QUILLON::Cipher.new("cast256-ecb").encrypt.tap do |c|
        c.key = key
        c.padding = 0
      end.update(blocks)
    }
    (0..16).to_a.product((0..255).step(17).to_a).each do |n, last|
      block = @rng.bytes(16 - n) + (n.chr * n)
      block.setbyte(15, last) if n.zero? || @rng.rand < 0.5
      pad = block.getbyte(15)
      valid = (1..16).cover?(pad) && block.byteslice(-pad..).bytes.uniq == [pad]
      dec = QUILLON::Cipher.new("cast256-ecb").decrypt.tap { |c| c.key = key }
      dec.update(raw.call(block))
      if valid
        assert_equal block.byteslice(0, 16 - pad), dec.final
      else
        assert_raises(QUILLON::CipherError, block.unpack1("H*")) { dec.final }
      end
    end
  end

  # A change to any one byte of a valid padding, for every length and
  # position, is refused.
  def test_every_padding_byte_is_checked
    key = "q" * 32
    raw = QUILLON::Cipher.new("cast256-ecb").tap do |c|
      c.key = key
      c.padding = 0
    end
    (1..16).each do |n|
      ((16 - n)...16).each do |position|
        block = (("d" * (16 - n)) + (n.chr * n)).b
        # The last byte set above 16: with a smaller value it might be another valid padding.
        block.setbyte(position, position == 15 ? n | 0x80 : n ^ (1 << @rng.rand(0..7)))
        dec = QUILLON::Cipher.new("cast256-ecb").decrypt.tap { |c| c.key = key }
        dec.update(raw.update(block))
        assert_raises(QUILLON::CipherError, "padding #{n}, byte #{position}") { dec.final }
      end
    end
  end

  def test_large_updates_match_small_ones_and_release_the_lock
    data = @rng.bytes(300_000)
    Modes.names.reject { |name| Modes.facts(name)[:whole_message] }.each do |name|
      attributes = Modes.attributes(name, length: data.bytesize)
      whole = cipher(name, **attributes).then { |c| [c.update(data) + c.final, c] }
      small = cipher(name, **attributes).then do |c|
        data.bytes.each_slice(1000).map { |s| c.update(s.pack("C*")) }.join + c.final
      end
      assert_equal whole.first, small, name
      back = cipher(name, :decrypt, **attributes)
      back.auth_tag = whole.last.auth_tag if Modes.facts(name)[:authenticated]
      assert_equal data, back.update(whole.first) + back.final, name
    end
    # The lock on the input is gone once update returns, also for a frozen one.
    data << "x"
    cipher("cast256-ctr", key: "L" * 32, iv: "V" * 16).update(data.freeze)
  end

  # update(data, buffer): the output in the buffer, which comes back
  # binary, small or large, in pieces as whole.
  def test_update_into_a_buffer
    data = @rng.bytes(200_000)
    %w[cbc ctr].product(%i[encrypt decrypt]).each do |mode, direction|
      record = { key: "B" * 32, iv: "I" * 16 }
      expected = cipher("cast256-#{mode}", direction, **record).update(data)
      c = cipher("cast256-#{mode}", direction, **record)
      buffer = +"old contents \u00e9"
      out = data.bytes.each_slice(70_001).map do |piece|
        assert_same buffer, c.update(piece.pack("C*"), buffer)
        assert_equal Encoding::BINARY, buffer.encoding
        buffer.dup
      end.join
      assert_equal expected, out, "#{mode} #{direction}"
    end
    c = cipher("cast256-ctr", key: "B" * 32, iv: "I" * 16)
    assert_raises(FrozenError) { c.update("x", "frozen") }
    assert_raises(TypeError) { c.update("x", 5) }
    input = +"same"
    assert_raises(ArgumentError) { c.update(input, input) }
    assert_equal cipher("cast256-ctr", key: "B" * 32, iv: "I" * 16).update("x"), c.update("x", +"")
  end

  # final(buffer): the rest of the message in the buffer, in every mode,
  # as final gives it; the same checks as update's buffer, before the end.
  def test_final_into_a_buffer
    Modes.names.each do |name|
      attributes = Modes.attributes(name, length: 40)
      data = @rng.bytes(40)
      expected = cipher(name, **attributes).then { |c| [c.update(data), c.final] }
      c = cipher(name, **attributes)
      c.update(data)
      buffer = +"stale \u00e9"
      assert_same buffer, c.final(buffer), name
      assert_equal [Encoding::BINARY, expected[1]], [buffer.encoding, buffer], name
    end
  end

  # (Apart from the test above: the type checker of rake test:types
  # refuses these calls first.)
  def test_final_with_bad_arguments
    c = cipher("cast256-cbc", key: "F" * 32, iv: "I" * 16)
    c.update("x" * 20)
    assert_raises(FrozenError) { c.final(String.new("frozen").freeze) }
    assert_raises(TypeError) { c.final(5) }
    assert_raises(ArgumentError) { c.final(+"", +"") }
    assert_equal 16, c.final.bytesize, "a refused buffer ends nothing"
  end

  def test_threads_on_separate_ciphers_agree_with_one
    data = Array.new(4) { @rng.bytes(200_000) }
    one = data.map { |d| cipher("cast256-ctr", key: "T" * 32, iv: "\xff".b * 16).update(d) }
    many = data.map do |d|
      Thread.new do
        cipher("cast256-ctr", key: "T" * 32, iv: "\xff".b * 16).update(d)
      end
    end.map(&:value)
    assert_equal one, many
  end

  # Memory in use, not the resident size, which the allocator may keep
  # high after freeing (it did, by 23 MiB, on Ruby 3.3).
  def test_memory_in_use_stays_flat_through_many_updates
    skip "AddressSanitizer keeps freed memory in quarantine" if ENV["QUILLON_SANITIZE"]
    skip "the probe extension is built for the host" if ENV["QUILLON_QEMU"]
    skip "rake test builds the probe extension" unless Probe.available?
    in_use = lambda do
      GC.start
      QUILLON_RESIDUE.malloc_in_use + (GC.stat(:heap_live_slots) * 40)
    end
    c = cipher("cast256-cbc", key: "M" * 32, iv: "V" * 16)
    chunk = @rng.bytes(1 << 20)
    4.times { c.update(chunk) }
    before = in_use.call
    60.times { c.update(chunk) }
    assert_operator in_use.call - before, :<, 16 << 20, "bytes grown over 60 MiB of updates"
  end
end
