# frozen_string_literal: true

require "minitest/autorun"
require "quillon"
require "rbconfig"

# Where the loaded library is, for subprocesses that must load the same
# build (the sanitized one under rake sanitize).
module Library
  DLEXT = RbConfig::CONFIG["DLEXT"]

  def self.dir
    File.dirname($LOADED_FEATURES.find { |f| f.end_with?("/quillon.#{DLEXT}") })
  end

  # -I options that find this build and the Ruby files of lib/.
  def self.load_path
    ["-I", dir, "-I", File.expand_path("../lib", __dir__)]
  end
end

# The test-only extension in tmp/test_ext/residue, which rake test builds:
# available? loads it, and is false where it is not there or not loadable.
module Probe
  DIR = File.expand_path("../tmp/test_ext/residue", __dir__)

  def self.available?
    return false unless Dir.exist?(DIR)

    $LOAD_PATH.unshift(DIR) unless $LOAD_PATH.include?(DIR)
    require "quillon_residue"
    true
  rescue LoadError
    false # built for another machine: the host's, under qemu
  end
end

# A seed from QUILLON_SEED, or a random one that the tests print, and the
# messages of a cipher fed in random chunk sizes.
module SeededChunks
  def setup
    @seed = Integer(ENV.fetch("QUILLON_SEED", Random.new_seed % (2**32)))
    @rng = Random.new(@seed)
  end

  # update on pieces of data of 0 to 40 bytes, then final.
  def in_chunks(cipher, data)
    out = +""
    rest = data
    until rest.empty?
      n = @rng.rand(0..[rest.bytesize, 40].min)
      out << cipher.update(rest.byteslice(0, n))
      rest = rest.byteslice(n..)
    end
    out << cipher.final
  end

  # SIV's components one call each; data that must come before the length
  # whole; the rest cut at random.
  def give_aad(name, c, aad)
    return aad.each { |component| c.auth_data = component } if aad.is_a?(Array)
    return c.auth_data = aad if QUILLON::Cipher.facts(name)[:declares_length]

    cuts = Array.new(@rng.rand(0..3)) { @rng.rand(0..aad.bytesize) }.sort
    [0, *cuts].zip([*cuts, aad.bytesize]).each { |from, to| c.auth_data = aad.byteslice(from, to - from) }
  end
end

# Known answers of test/fixtures, published outside this code. Every file
# holds one record a line, fields name=value: hex, except the words and
# numbers below. A record with naad= holds its additional data as naad
# comma-separated components (naad=1 with aad= empty is one empty one).
module Fixtures
  DIR = File.expand_path("fixtures", __dir__)
  WORDS = %i[mode padding scheme keymode flags hash case fails_at].freeze
  NUMBERS = %i[sector naad bits width keysize key_size segment_size].freeze

  # [{field: value, ..., line: "file record n"}]
  def self.records(file)
    lines = File.readlines(File.join(DIR, file), chomp: true).reject { |l| l.empty? || l.start_with?("#") }
    lines.each_with_index.map do |line, i|
      fields = line.split.to_h { |field| field.split("=", 2).then { |name, value| [name.to_sym, value] } }
      record(fields).merge(line: "#{file} record #{i + 1} (#{fields[:pt]&.then { |pt| pt.size / 2 }} bytes)")
    end
  end

  def self.record(fields)
    fields.to_h do |name, value|
      next [name, value] if WORDS.include?(name)
      next [name, Integer(value, 10)] if NUMBERS.include?(name)
      next [name, components(value, Integer(fields[:naad], 10))] if name == :aad && fields[:naad]

      [name, [value].pack("H*")]
    end
  end

  def self.components(list, count)
    pieces = count.zero? ? [] : "#{list},".split(",", -1)[0...-1].map { |hex| [hex].pack("H*") }
    raise "#{pieces.size} components, not #{count}" unless pieces.size == count

    pieces
  end

  # The records of a cipher's known answers, in the file of its name
  # without "cast256-"; none without the file.
  def self.of(name)
    file = "#{name.delete_prefix("cast256-")}.txt"
    File.exist?(File.join(DIR, file)) ? records(file) : []
  end

  # RFC 2612's vectors, keys padded to 32 bytes as set_key takes them.
  def self.vectors
    records("vectors.txt").map { |r| r.merge(key: r[:key].ljust(32, "\0")) }
  end

  def self.blocks = records("blocks.txt")

  # A record's attributes in the order a caller sets them, for a message
  # of length bytes.
  def self.attributes(name, record, length)
    facts = QUILLON::Cipher.facts(name)
    attributes = {}
    attributes[:padding] = 0 if record[:padding] == "none"
    attributes[:auth_tag_len] = record[:tag].bytesize if facts[:authenticated]
    attributes[:key] = record[:key]
    if record.key?(:iv) && (facts[:needs_iv] || !record[:iv].empty?)
      attributes[:iv_len] = record[:iv].bytesize if facts[:authenticated]
      attributes[:iv] = record[:iv]
    end
    attributes[:ccm_data_len] = length if facts[:declares_length]
    attributes
  end

  # {32-byte key => 768-byte subkey string}
  def self.subkeys = records("subkeys.txt").to_h { |r| [r[:key], r[:subkeys]] }
end

# A cipher in the way of ruby/openssl's new_encryptor: new, the direction,
# then each attribute set in the order given (iv_len before iv; CCM's and
# OCB's auth_tag_len before key).
module Ciphers
  def cipher(name, direction = :encrypt, byte_order: nil, **attributes)
    c = byte_order ? QUILLON::Cipher.new(name, byte_order: byte_order) : QUILLON::Cipher.new(name)
    c.public_send(direction)
    attributes.each { |attribute, value| c.public_send(:"#{attribute}=", value) }
    c
  end

  # A cipher with a record's key, nonce and lengths, ready for its
  # additional data.
  def record_cipher(name, record, direction = :encrypt, length: record[:pt].bytesize)
    cipher(name, direction, **Fixtures.attributes(name, record, length))
  end
end
Minitest::Test.include(Ciphers)

# The modes of the table (not the names that alias them) and what a test
# needs to make one of them ready: lists in tests come from here, so that a
# new mode is in them by its row.
module Modes
  def self.names
    QUILLON::Cipher.ciphers.select { |name| QUILLON::Cipher.new(name).name.casecmp?(name) }
  end

  def self.facts(name) = QUILLON::Cipher.facts(name)

  # A key and an IV of the mode's sizes (CCM's length too), from seed.
  def self.attributes(name, seed: 1, length: 0)
    blank = QUILLON::Cipher.new(name)
    rng = Random.new(seed)
    attributes = { key: rng.bytes(blank.key_len) }
    attributes[:iv] = rng.bytes(blank.iv_len) if facts(name)[:needs_iv]
    attributes[:ccm_data_len] = length if facts(name)[:declares_length]
    attributes
  end
end

# QUILLON_TEST_THREADS=n: every Cipher that the tests make uses n threads,
# so that the whole suite holds the split work to its known answers.
if ENV["QUILLON_TEST_THREADS"]
  require "quillon/cipher"

  module ThreadsForTests
    COUNT = Integer(ENV["QUILLON_TEST_THREADS"])

    def initialize(...)
      super
      self.threads = COUNT
    end
  end
  QUILLON::Cipher.prepend(ThreadsForTests)
end
