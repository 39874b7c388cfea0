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
end

# Known answers of test/fixtures, published outside this code.
module Fixtures
  DIR = File.expand_path("fixtures", __dir__)

  def self.records(name)
    File.readlines(File.join(DIR, name), chomp: true).reject { |l| l.empty? || l.start_with?("#") }
  end

  # [{key: 32 bytes, plaintext:, ciphertext:}]
  def self.vectors
    records("vectors.txt").each_slice(3).map do |slice|
      fields = slice.to_h { |line| line.split.then { |f, hex| [f.to_sym, [hex].pack("H*")] } }
      fields.merge(key: fields[:key].ljust(32, "\0"))
    end
  end

  # [{key:, plaintext:, ciphertext:}], keys of 32 bytes.
  def self.blocks
    records("blocks.txt").map do |line|
      key, plaintext, ciphertext = line.split.map { |hex| [hex].pack("H*") }
      { key: key, plaintext: plaintext, ciphertext: ciphertext }
    end
  end

  # [{mode:, padding:, key:, iv:, plaintext:, ciphertext:, line:}]; the key
  # as given (16 to 32 bytes), iv nil where the mode has none.
  def self.modes
    records("modes.txt").each_with_index.map do |line, i|
      mode, padding, *hex = line.split
      key, iv, plaintext, ciphertext = hex.map { |h| h == "-" ? nil : [h].pack("H*") }
      { mode: mode, padding: padding, key: key, iv: iv, plaintext: plaintext || "".b,
        ciphertext: ciphertext || "".b, line: "record #{i + 1} (#{mode} #{padding})" }
    end
  end

  # [{mode:, key:, iv:, plaintext:, ciphertext:, line:}] as PHP's mcrypt
  # wrote them: mcrypt's mode names, iv nil for ECB, ECB and CBC
  # plaintexts before mcrypt's zero padding.
  def self.mcrypt
    records("mcrypt.txt").each_with_index.map do |line, i|
      mode, *hex = line.split
      key, iv, plaintext, ciphertext = hex.map { |h| h == "-" ? nil : [h].pack("H*") }
      { mode: mode, key: key, iv: iv, plaintext: plaintext || "".b, ciphertext: ciphertext || "".b,
        line: "mcrypt record #{i + 1} (#{mode}, #{key.bytesize}-byte key)" }
    end
  end

  # [{key:, nonce:, aad:, plaintext:, ciphertext:, tag:, line:}], keys of 16
  # to 32 bytes, "" where the record has none.
  def self.gcm
    records("gcm.txt").each_with_index.map do |line, i|
      key, nonce, aad, plaintext, ciphertext, tag = line.split.map { |h| h == "-" ? "".b : [h].pack("H*") }
      { key: key, nonce: nonce, aad: aad, plaintext: plaintext, ciphertext: ciphertext, tag: tag,
        line: "GCM record #{i + 1} (#{key.bytesize}-byte key, #{nonce.bytesize}-byte nonce, #{tag.bytesize}-byte tag)" }
    end
  end

  # The records of a peers' file, one a line, fields name=hex: [{name:
  # bytes, ..., line:}] ("" for an empty field).
  def self.named(file)
    records(file).each_with_index.map do |line, i|
      fields = line.split.to_h do |f|
        f.split("=", 2).then do |k, v|
          [k.to_sym, k == "sector" ? Integer(v) : [v].pack("H*")]
        end
      end
      fields.merge(line: "#{file} record #{i + 1} (#{fields[:pt]&.bytesize} bytes)")
    end
  end

  # SIV's records: [{key:, components: [String], iv:, pt:, tag:, ct:, line:}],
  # the associated-data components in order (iv "" for no nonce).
  def self.siv
    records("siv.txt").each_with_index.map do |line, i|
      fields = line.split.to_h { |f| f.split("=", 2) }
      bytes = ->(hex) { [hex].pack("H*") }
      count = Integer(fields["naad"])
      # "" is one empty component where naad is 1.
      components = count.zero? ? [] : "#{fields["aad"]},".split(",", -1)[0...-1].map(&bytes)
      raise "siv.txt record #{i + 1}: #{components.size} components, not #{count}" unless components.size == count

      { key: bytes[fields["key"]], components: components, iv: bytes[fields["iv"]], pt: bytes[fields["pt"]],
        tag: bytes[fields["tag"]], ct: bytes[fields["ct"]],
        line: "siv.txt record #{i + 1} (#{count} components, #{fields["iv"].size / 2}-byte nonce)" }
    end
  end

  # {32-byte key => 768-byte subkey string}
  def self.subkeys
    records("subkeys.txt").slice_before { |l| l.start_with?("key ") }.to_h do |key_line, *rows|
      [[key_line.delete_prefix("key ")].pack("H*"), [rows.join].pack("H*")]
    end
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
