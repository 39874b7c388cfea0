# frozen_string_literal: true

require "openssl"
require "securerandom"
require "stringio"
require "quillon/aead"
require "quillon/cipher_io"

module QUILLON
  # Files and streams of any size sealed in segments: Google Tink's
  # AES-GCM-HKDF streaming AEAD, with CAST-256-GCM in place of AES-GCM.
  #
  #   QUILLON::Stream::Writer.open("backup.qs", key: key) { |w| IO.copy_stream(source, w) }
  #   QUILLON::Stream::Reader.open("backup.qs", key: key) { |r| IO.copy_stream(r, $stdout) }
  #
  # A header of one length byte, a random salt as long as the key and a
  # 7-byte random nonce prefix; then segments of segment_size bytes (the
  # first shorter by the header), each CAST-256-GCM under a key that HKDF
  # derives from key, the salt and associated_data, and a nonce of the
  # prefix, the segment's number and a flag on the last one. A Reader
  # releases a segment only once its tag has checked, and refuses, with
  # QUILLON::Cipher::AuthTagError, a stream cut short, reordered, extended
  # or sealed under other associated data.
  #
  # Options, of Writer and Reader alike:
  # key:: 16, 20, 24, 28 or 32 bytes; the derived key is as long.
  # associated_data:: authenticated, never written: the Reader needs the same.
  # segment_size:: the ciphertext's segments, in bytes: from the header's
  #                length + 17 (key + 25) to 2**31 - 1; 1 MiB by default.
  # hash:: HKDF's: "sha256" (the default), "sha1" or "sha512".
  # threads:: as Cipher#threads=, for each segment (from 64 KiB one
  #           segment is cut among them).
  module Stream
    TAG = 16
    PREFIX = 7
    HASHES = %w[sha256 sha1 sha512].freeze
    KEY_LENGTHS = [16, 20, 24, 28, 32].freeze
    SEGMENT_SIZE = 1 << 20

    # The stream that a Writer makes of string.
    def self.encrypt(string, **options)
      writer = Writer.new(StringIO.new(+"".b), **options)
      writer.write(string)
      writer.finish.string
    end

    # The plaintext of a stream whole; AuthTagError, and nothing, if any
    # segment does not check.
    def self.decrypt(string, **options)
      Reader.new(StringIO.new(String(string).b), **options).read
    end

    # One stream's sizes, nonces and key: what the Writer and the Reader
    # share.
    class Layout # :nodoc:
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

      def header(salt, prefix)
        [@header_length].pack("C") + salt + prefix
      end

      def nonce(prefix, index, last)
        raise CipherError, "a stream ends at 2**32 segments" if index >= (1 << 32)

        prefix + [index, last ? 1 : 0].pack("NC")
      end

      # The segment's GCM under the stream's derived key, which is wiped
      # once the AEAD holds its schedules.
      def sealer(key, salt, associated_data, threads)
        derived = OpenSSL::KDF.hkdf(String(key).b, salt: salt, info: String(associated_data).b,
                                                   length: @key_size, hash: @hash)
        AEAD.new("cast256-gcm", derived, threads: threads)
      ensure
        derived&.bytesize&.times { |i| derived.setbyte(i, 0) }
      end
    end

    # A stream written to io in the shape of Zlib::GzipWriter (the methods
    # of Cipher::Writer). The header goes out at once; each segment once
    # more bytes follow it, or at finish, which seals the last. A Writer
    # left unfinished (a block of wrap or open that raises) leaves a
    # stream that no Reader takes.
    class Writer < Cipher::Writer
      # No cipher of the caller's: start_writing is the parent's part.
      def initialize(io, key:, associated_data: "", segment_size: SEGMENT_SIZE, hash: "sha256", # rubocop:disable Lint/MissingSuper
                     threads: Cipher.threads)
        @layout = Layout.new(key, segment_size, hash)
        salt = SecureRandom.random_bytes(@layout.salt_length)
        @prefix = SecureRandom.random_bytes(PREFIX)
        @sealer = @layout.sealer(key, salt, associated_data, threads)
        start_writing(io)
        @index = 0
        @held = +"".b
        @io.write(@layout.header(salt, @prefix))
      end

      private

      # Whole segments straight from bytes (slices share them); only the
      # rest is copied, into @held.
      def take(bytes) # :nodoc:
        at = 0
        loop do
          room = @layout.capacity(@index) - @held.bytesize
          return @held << (at.zero? ? bytes : bytes.byteslice(at..)) if bytes.bytesize - at <= room

          if @held.empty?
            seal(bytes.byteslice(at, room), false)
          else
            seal(@held << bytes.byteslice(at, room), false)
            @held = +"".b
          end
          at += room
        end
      end

      def conclude # :nodoc:
        seal(@held, true)
        @held = +"".b
        @sealer.wipe
      end

      def seal(segment, last) # :nodoc:
        @io.write(@sealer.seal(segment, "", nonce: @layout.nonce(@prefix, @index, last)))
        @index += 1
      end

      def abandon # :nodoc:
        @sealer.wipe unless @closed
        super
      end
    end

    # A stream read from io in the shape of Zlib::GzipReader (the methods
    # of Cipher::Reader), releasing only segments whose tags have
    # checked. On an io that can seek and tell its size (a File, a
    # StringIO), seek, pos= and size read only the segments they need.
    class Reader < Cipher::Reader
      # No cipher of the caller's: start_reading is the parent's part.
      def initialize(io, key:, associated_data: "", segment_size: SEGMENT_SIZE, hash: "sha256", # rubocop:disable Lint/MissingSuper
                     threads: Cipher.threads)
        @layout = Layout.new(key, segment_size, hash)
        start_reading(io)
        @index = 0
        @carry = +"".b
        @origin = io.respond_to?(:pos) ? safe_pos(io) : nil
        header = io.read(@layout.header_length) || "".b
        unless header.bytesize == @layout.header_length && header.getbyte(0) == @layout.header_length
          raise Cipher::AuthTagError, "not a stream of this key's size: its header does not match"
        end

        @prefix = header.byteslice(-PREFIX, PREFIX)
        @sealer = @layout.sealer(key, header.byteslice(1, @layout.salt_length), associated_data, threads)
      end

      # The plaintext's length, from the stream's (io's size); the
      # segments are not read.
      def size
        check_open
        segments = count_segments
        last_length = length_of(segments - 1) - TAG
        refuse(segments - 1, "shorter than its tag") if last_length.negative?

        plaintext_offset(segments - 1) + last_length
      end

      # The plaintext position of the next read.
      def pos
        check_open
        @pos
      end
      alias tell pos

      # The next read begins at offset (of the plaintext; past its end,
      # the end), as IO#seek with whence.
      def seek(offset, whence = IO::SEEK_SET)
        check_open
        offset = Integer(offset)
        target = case whence
                 when IO::SEEK_SET, :SET then offset
                 when IO::SEEK_CUR, :CUR then @pos + offset
                 when IO::SEEK_END, :END then size + offset
                 else raise ArgumentError, "unknown whence: #{whence.inspect}"
                 end
        raise Errno::EINVAL, "a negative position: #{target}" if target.negative?

        go_to(target)
        0
      end

      def pos=(offset)
        seek(offset)
      end

      def rewind
        seek(0)
      end

      def close
        @sealer.wipe
        super
      end

      private

      def safe_pos(io) # :nodoc:
        io.pos
      rescue IOError, SystemCallError
        nil
      end

      def refuse(index, what) # :nodoc:
        raise Cipher::AuthTagError, "segment #{index}: #{what}"
      end

      # From io's size, once: the segments then come by their offsets.
      def count_segments # :nodoc:
        return @segments if @segments
        unless @origin && @io.respond_to?(:size) && @io.respond_to?(:seek)
          raise IOError, "size and seek need an io that can seek and tell its size"
        end

        @length = @io.size - @origin
        @segments = [(@length + @layout.segment_size - 1) / @layout.segment_size, 1].max
      end

      def offset_of(index) # :nodoc:
        index.zero? ? @layout.header_length : index * @layout.segment_size
      end

      def length_of(index) # :nodoc:
        [(index + 1) * @layout.segment_size, @length].min - offset_of(index)
      end

      def plaintext_offset(index) # :nodoc:
        index.zero? ? 0 : @layout.capacity(0) + ((index - 1) * @layout.capacity(1))
      end

      def go_to(target) # :nodoc:
        segments = count_segments
        first = @layout.capacity(0)
        index = target < first ? 0 : 1 + ((target - first) / @layout.capacity(1))
        @ready = +"".b
        @at = 0
        @pos = target
        if index >= segments
          @ended = true
          return
        end
        @ended = false
        @index = index
        open_segment
        @at = [target - plaintext_offset(index), @ready.bytesize].min
        @pos = plaintext_offset(index) + @at
      end

      def fill(length) # :nodoc:
        open_segment until @ended || (length && waiting >= length)
      end

      # The next segment, and whether it is the last: on a stream, whether
      # a byte follows it; after size or seek, by io's size.
      def next_piece # :nodoc:
        wanted = length_wanted
        if @segments
          @io.seek(@origin + offset_of(@index))
          piece = @io.read(length_of(@index)) || "".b
          return [piece, @index == @segments - 1]
        end

        piece = @carry + (@io.read(wanted - @carry.bytesize) || "".b)
        @carry = @io.read(1) || "".b
        [piece, @carry.empty?]
      end

      def length_wanted # :nodoc:
        @layout.capacity(@index) + TAG
      end

      def open_segment # :nodoc:
        piece, last = next_piece
        refuse(@index, "shorter than its tag") if piece.bytesize < TAG
        begin
          plaintext = @sealer.open(piece, "", nonce: @layout.nonce(@prefix, @index, last))
        rescue Cipher::AuthTagError
          refuse(@index, last ? "tag does not match (or the stream was cut or extended)" : "tag does not match")
        end
        release(plaintext)
        @index += 1
        @ended = last
      end
    end
  end
end
