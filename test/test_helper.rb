# frozen_string_literal: true

require "minitest/autorun"
require "quillon"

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

  # {32-byte key => 768-byte subkey string}
  def self.subkeys
    records("subkeys.txt").slice_before { |l| l.start_with?("key ") }.to_h do |key_line, *rows|
      [[key_line.delete_prefix("key ")].pack("H*"), [rows.join].pack("H*")]
    end
  end
end
