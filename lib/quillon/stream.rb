# frozen_string_literal: true

require "openssl"
require "securerandom"
require "stringio"
require "quillon/cipher_io"
require "quillon/stream_layout"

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
  # threads:: segments of 64 KiB and more go in batches, one to a thread;
  #           smaller ones one at a time, on Cipher#threads= of this many.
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
        @cipher = @layout.sealer(key, salt, associated_data, threads, :encrypt)
        @workers = @layout.workers(@cipher, threads)
        @buffer = +"".b
        start_writing(io)
        @index = 0
        @held = +"".b
        @jobs = []
        @batches = []
        @started = 0
        @io.write(@layout.header(salt, @prefix))
      end

      private

      # A segment goes as soon as a byte follows it: its parts straight
      # from what was held and from bytes (slices share them); only the
      # rest is copied, into @held.
      def take(bytes) # :nodoc:
        at = 0
        loop do
          room = @layout.capacity(@index) - @held.bytesize
          rest = bytes.bytesize - at
          return @held << (at.zero? ? bytes : bytes.byteslice(at, rest)) if rest <= room

          seal([@held, bytes.byteslice(at, room)], false)
          @held = +"".b
          at += room
        end
      end

      def conclude # :nodoc:
        seal([@held], true)
        @held = +"".b
        Layout.wipe(@cipher, @workers)
      end

      # With workers, segments wait until there is one for each, or the
      # last; a batch's output is written while the next one is sealed.
      def seal(parts, last) # :nodoc:
        return seal_here(@index.tap { @index += 1 }, parts, last) if @workers.empty?

        @jobs << [@index, parts, last]
        @index += 1
        return unless last || @jobs.size == @workers.first.size

        start_jobs
        deliver(@batches.shift) if @batches.size == 2
        deliver(@batches.shift) if last
      end

      # The waiting segments on the set of copies that the batch before
      # (if still running) does not use.
      def start_jobs # :nodoc:
        @started += 1
        @batches << @jobs.zip(@workers[@started % 2]).map do |job, c|
          # Buffers made here, not on the workers: see Reader#opened.
          buffers = job[1].map { |part| String.new(capacity: part.bytesize) }
          Thread.new { sealed(c, *job, buffers) }
        end
        @jobs = []
      end

      # flush: every whole segment out, the batches' included; only the
      # last, which waits for finish, stays.
      def write_gathered # :nodoc:
        return if @workers.empty?

        start_jobs unless @jobs.empty?
        deliver(@batches.shift) until @batches.empty?
      end

      def deliver(threads) # :nodoc:
        threads.each do |t|
          t.value.each do |bytes|
            @io.write(bytes)
            bytes.clear
          end
        end
      end

      # One GCM message under the segment's nonce, its parts in turn,
      # through one buffer.
      def seal_here(index, parts, last) # :nodoc:
        @cipher.iv = @layout.nonce(@prefix, index, last)
        parts.each { |part| @io.write(@cipher.update(part, @buffer)) unless part.empty? }
        @io.write(@cipher.final(@buffer))
        @io.write(@cipher.auth_tag)
      end

      def sealed(cipher, index, parts, last, buffers) # :nodoc:
        Thread.current.report_on_exception = false
        cipher.iv = @layout.nonce(@prefix, index, last)
        [*parts.zip(buffers).map { |part, buffer| cipher.update(part, buffer) }, cipher.final, cipher.auth_tag]
      end

      def abandon # :nodoc:
        unless @closed
          @batches.flatten.each { |t| t.join rescue nil } # rubocop:disable Style/RescueModifier
          Layout.wipe(@cipher, @workers)
        end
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
        @ahead = nil
        @origin = io.respond_to?(:pos) ? safe_pos(io) : nil
        header = io.read(@layout.header_length) || "".b
        unless header.bytesize == @layout.header_length && header.getbyte(0) == @layout.header_length
          raise Cipher::AuthTagError, "not a stream of this key's size: its header does not match"
        end

        @started = 0
        @prefix = header.byteslice(-PREFIX, PREFIX)
        @cipher = @layout.sealer(key, header.byteslice(1, @layout.salt_length), associated_data, threads, :decrypt)
        @workers = @layout.workers(@cipher, threads)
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
        drop_pending
        Layout.wipe(@cipher, @workers)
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
        @failure = nil
        @ahead = nil
        @index = index
        drop_pending
        open_segments(1)
        @at = [target - plaintext_offset(index), @ready.bytesize].min
        @pos = plaintext_offset(index) + @at
      end

      # A refusal comes once the verified segments before it have been
      # read (at once for a read of the whole rest), then at each read.
      def fill(length) # :nodoc:
        until @ended || (length && waiting >= length)
          raise @failure if @failure

          begin
            @workers.empty? ? open_segments(1) : open_batch
          rescue Cipher::AuthTagError => e
            @failure = e
            raise if length.nil? || waiting.zero?

            return
          end
        end
      end

      # The next segment's piece, and whether it is the last: on a stream,
      # whether anything follows it (read ahead a segment, uncopied); after
      # size or seek, by io's size.
      def next_piece(index) # :nodoc:
        if @segments
          @io.seek(@origin + offset_of(index))
          return [read_piece(length_of(index)) || "".b, index == @segments - 1]
        end

        piece = @ahead || read_piece(@layout.capacity(index) + TAG) || "".b
        @ahead = read_piece(@layout.segment_size)
        [piece, @ahead.nil?]
      end

      # Into a buffer of the pieces opened before (a fresh one costs its
      # pages' faults each time); nil at the end.
      def read_piece(length) # :nodoc:
        buffer = (@spare ||= []).pop || String.new(capacity: @layout.segment_size)
        return buffer if @io.read(length, buffer) && !buffer.empty?

        @spare << buffer
        nil
      end

      # Up to count segments, read and opened.
      def open_segments(count) # :nodoc:
        release_in_order(read_jobs(@index, count).map { |job| [job, opened(@cipher, *job)] })
      end

      # The workers' batch: the next one read and started before this one
      # is joined, so that reading and opening overlap.
      def open_batch # :nodoc:
        @pending ||= start_batch(@index)
        jobs, threads = @pending
        last = jobs.last
        @pending = last.last ? nil : start_batch(last.first + 1)
        release_in_order(jobs.zip(threads.map(&:value)))
      end

      def start_batch(from) # :nodoc:
        @started += 1
        jobs = read_jobs(from, @workers.first.size)
        [jobs, jobs.zip(@workers[@started % 2]).map do |job, c|
          out = String.new(capacity: job[1].bytesize)
          Thread.new { opened(c, *job, out) }
        end]
      end

      def read_jobs(from, count) # :nodoc:
        jobs = []
        until jobs.size == count
          jobs << [from + jobs.size, *next_piece(from + jobs.size)]
          break if jobs.last.last
        end
        jobs
      end

      # A started batch ahead, given up (its copies free again).
      def drop_pending # :nodoc:
        @pending&.last&.each(&:join)
        @pending = nil
      end

      def release_in_order(results) # :nodoc:
        results.each do |(index, piece, last), (plaintext, fault)|
          @spare << piece
          if fault
            drop_pending
            refuse(index, fault)
          end
          release(plaintext)
          @index = index + 1
          @ended = last
        end
      end

      # [plaintext, nil], or [nil, why not].
      def opened(cipher, index, piece, last, out = +"".b) # :nodoc:
        Thread.current.report_on_exception = false
        body = piece.bytesize - TAG
        return [nil, "shorter than its tag"] if body.negative?

        cipher.iv = @layout.nonce(@prefix, index, last)
        # Cut in place, not sliced: the piece's buffer serves again.
        cipher.auth_tag = piece.slice!(body, TAG)
        # Into a buffer that the caller's thread made: the workers' own
        # would leave their freed memory in malloc arenas of their own.
        plaintext = cipher.update(piece, out)
        cipher.final
        [plaintext, nil]
      rescue Cipher::AuthTagError
        [nil, last ? "tag does not match (or the stream was cut or extended)" : "tag does not match"]
      end
    end
  end
end
