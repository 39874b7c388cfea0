# frozen_string_literal: true

require "openssl"
require "securerandom"
require "quillon/cipher"

# An inner part of QUILLON::Stream, no public interface: the gem's
# documentation leaves this file out.
module QUILLON
  module Stream
    # One stream's sizes, nonces and key: what the Writer and the Reader
    # share.
    class Layout
      PARALLEL_FROM = 64 << 10

      attr_reader :header_length, :segment_size

      def initialize(key, segment_size, hash)
        @key_size = String(key).bytesize
        unless KEY_LENGTHS.include?(@key_size)
          raise ArgumentError, "key must be 16, 20, 24, 28 or 32 bytes, not #{@key_size}"
        end
        raise ArgumentError, "hash must be sha256, sha1 or sha512, not #{hash.inspect}" unless HASHES.include?(hash)

        @hash = hash
        @header_length = @key_size + 1 + PREFIX
        @segment_size = Integer(segment_size)
        return if @segment_size > @header_length + TAG && @segment_size < (1 << 31)

        raise ArgumentError, "segment_size must be #{@header_length + TAG + 1} to #{(1 << 31) - 1} (a key of " \
                             "#{@key_size} bytes), not #{@segment_size}"
      end

      def salt_length
        @key_size
      end

      # The plaintext bytes of segment i.
      def capacity(index)
        @segment_size - TAG - (index.zero? ? @header_length : 0)
      end

      # Segments of 64 KiB and more go several at a time, each on a thread
      # of its own in an update that runs without the interpreter lock,
      # while the caller's thread reads or writes the batch before: two
      # sets of copies of cipher, one copy for each thread. Smaller
      # segments go one at a time, on cipher's threads (no workers).
      def workers(cipher, threads)
        return [] unless threads > 1 && @segment_size >= PARALLEL_FROM

        Array.new(2) { Array.new(threads) { cipher.dup.tap { |c| c.threads = 1 } } }
      end

      # The derived key's schedules replaced by a random key's.
      def self.wipe(cipher, workers)
        [cipher, *workers.flatten].each { |c| c.key = SecureRandom.random_bytes(c.key_len) }
      end

      def header(salt, prefix)
        [@header_length].pack("C") + salt + prefix
      end

      def nonce(prefix, index, last)
        raise CipherError, "a stream ends at 2**32 segments" if index >= (1 << 32)

        prefix + [index, last ? 1 : 0].pack("NC")
      end

      # The stream's CAST-256-GCM, keyed with the derived key, which is
      # wiped once the cipher holds its schedules. Each segment is a
      # message of it under its own nonce.
      def sealer(key, salt, associated_data, threads, direction)
        derived = OpenSSL::KDF.hkdf(String(key).b, salt: salt, info: String(associated_data).b,
                                                   length: @key_size, hash: @hash)
        cipher = Cipher.new("cast256-gcm").public_send(direction)
        cipher.key = derived
        cipher.threads = threads
        cipher
      ensure
        derived&.bytesize&.times { |i| derived.setbyte(i, 0) }
      end
    end
  end
end
