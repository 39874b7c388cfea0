# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# "cast256-xts" against the records of Crypto++, Botan and an IEEE 1619
# composition (every record computed by all three and identical), and
# crypt_sectors against dm-crypt's plain64 records and a cast6-xts-plain64
# image.
class TestXts < Minitest::Test
  include SeededChunks

  def xts(key, direction, iv = nil)
    cipher("cast256-xts", direction, key: key, **(iv ? { iv: iv } : {}))
  end

  # The files hold the edges that the driver of every record covers; the
  # one record with equal halves is refused here (the peers take it).
  def test_the_records_cover_the_edges_and_equal_halves_are_refused
    records = Fixtures.of("cast256-xts")
    equal, distinct = records.partition do |r|
      half = r[:key].bytesize / 2
      r[:key].byteslice(0, half) == r[:key].byteslice(half, half)
    end
    assert_equal 1, equal.size, "the one record with equal halves"
    assert_equal [32, 40, 48, 56, 64], distinct.map { |r| r[:key].bytesize }.uniq.sort
    assert_operator distinct.count { |r| r[:pt].bytesize % 16 != 0 }, :>, 10, "records that steal"
    error = assert_raises(ArgumentError) { xts(equal.first[:key], :encrypt) }
    assert_match(/halves/, error.message)
  end

  def test_the_data_unit_and_the_key
    key = Random.new(1).bytes(64)
    c = xts(key, :encrypt, "\0" * 16)
    c.update("x" * 15)
    assert_match(/16 bytes or more/, assert_raises(QUILLON::CipherError) { c.final }.message)
    assert_equal 64, QUILLON::Cipher.new("cast256-xts").key_len
    [16, 33, 36, 44, 72].each do |n| # two keys of one RFC 2612 length: steps of 8
      assert_raises(ArgumentError, "a #{n}-byte key") do
        xts(Random.new(n).bytes(n), :encrypt)
      end
    end
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-xts").subkeys = QUILLON.set_key(key.byteslice(0, 32)) }
    assert_raises(ArgumentError) { QUILLON::Cipher.new("cast256-xts", byte_order: :little) }
    # 2^20 blocks in a data unit, and not a byte more.
    big = xts(key, :encrypt, "\0" * 16)
    limit = 16 << 20
    assert_equal limit - 32, big.update("\0" * limit).bytesize
    assert_raises(QUILLON::CipherError) { big.update("\0") }
    assert_equal 32, big.final.bytesize
  end

  def test_sectors_as_dm_crypt_writes_them
    records = Fixtures.records("xts-plain64.txt")
    assert_includes records.map { |r| r[:sector] }, (2**64) - 1
    records.each do |r|
      assert_equal [r[:sector]].pack("Q<") + ("\0" * 8), r[:iv], "#{r[:line]}: the tweak is plain64's"
      %i[encrypt decrypt].each do |direction|
        input, expected = direction == :encrypt ? [r[:pt], r[:ct]] : [r[:ct], r[:pt]]
        got = xts(r[:key], direction).crypt_sectors(input, first_sector: r[:sector])
        assert_equal expected.unpack1("H*"), got.unpack1("H*"), "#{r[:line]} #{direction}"
      end
    end
  end

  IMAGE = File.join(Fixtures::DIR, "cast6-xts-plain64")

  def test_an_image_decrypts_in_one_call
    key = [File.read(File.join(IMAGE, "key.hex")).strip].pack("H*")
    image = File.binread(File.join(IMAGE, "cast6-xts-plain64.img"))
    plain = File.binread(File.join(IMAGE, "plain.img"))
    assert_equal 64 << 10, image.bytesize
    c = xts(key, :decrypt)
    assert_equal plain, c.crypt_sectors(image), "128 sectors, without the interpreter lock"
    assert_equal plain.byteslice(512 * 7, 1024), c.crypt_sectors(image.byteslice(512 * 7, 1024), first_sector: 7)
    assert_equal image, xts(key, :encrypt).crypt_sectors(plain)
    assert_equal image.byteslice(0, 4096),
                 xts(key, :encrypt).crypt_sectors(plain.byteslice(0, 4096), sector_size: 512)
    assert_equal plain.start_with?("quillon sector 0"), true
  end

  # Without the interpreter lock, the work goes in slices: each must count
  # its sectors from where the call's first one is. Small calls, each with
  # the lock, give the same.
  def test_a_large_call_numbers_its_sectors_as_small_ones
    key = Random.new(3).bytes(48)
    data = Random.new(4).bytes(3 << 20)
    first = (2**64) - 100 # the numbers wrap past 2^64 - 1
    large = xts(key, :encrypt).crypt_sectors(data, first_sector: first, sector_size: 4096)
    small = (0...(data.bytesize / 32_768)).map do |i|
      xts(key, :encrypt).crypt_sectors(data.byteslice(32_768 * i, 32_768), first_sector: (first + (8 * i)) % (2**64),
                                                                           sector_size: 4096)
    end.join
    assert_equal small.unpack1("H*"), large.unpack1("H*")
  end

  def test_crypt_sectors_refuses
    key = Random.new(2).bytes(32)
    c = xts(key, :encrypt)
    { [("\0" * 511), {}] => ArgumentError, [("\0" * 3000), { sector_size: 1000 }] => ArgumentError,
      [("\0" * 3072), { sector_size: 1536 }] => ArgumentError,
      [("\0" * 8192), { sector_size: 8192 }] => ArgumentError, [("\0" * 512), { first_sector: -1 }] => RangeError,
      [("\0" * 512), { first_sector: 2**64 }] => RangeError }.each do |(data, options), error|
      assert_raises(error, options.inspect) { c.crypt_sectors(data, **options) }
    end
    assert_raises(QUILLON::CipherError) { QUILLON::Cipher.new("cast256-xts").crypt_sectors("\0" * 512) }
    assert_raises(QUILLON::CipherError) { QUILLON::Cipher.new("cast256-ctr").tap { |x| x.key = key }.crypt_sectors("\0" * 512) }
  end
end
