# frozen_string_literal: true

require "quillon/cipher"
require "quillon/io_support"

module QUILLON
  class Cipher
    # A cipher over an IO in the shape of Zlib::GzipWriter: what is written
    # goes through the cipher to io; finish (or close) calls final and, in
    # an authenticated mode, writes the tag after the ciphertext, the
    # command line's layout.
    #
    #   QUILLON::Cipher::Writer.open("data.enc", cipher) { |w| IO.copy_stream(source, w) }
    #
    # A decrypting authenticated cipher is refused: it would write out
    # plaintext before its tag was checked (QUILLON::Stream releases only
    # verified segments).
    class Writer
      MODE = "wb"
      PIECE = 1 << 20

      def self.open(path, ...)
        OpenFile.wrapped(self, path, ...)
      end

      # The Writer, or with a block the block's value, the Writer closed.
      # A block that raises leaves the message unfinished (io closed,
      # final not called): an authenticated message then has no tag, and
      # a reader refuses it, rather than a cut message sealed as whole.
      def self.wrap(io, *arguments, **options)
        writer = new(io, *arguments, **options)
        return writer unless block_given?

        begin
          value = yield writer
        rescue Exception # rubocop:disable Lint/RescueException
          writer.send(:abandon)
          raise
        end
        writer.close unless writer.closed?
        value
      end

      def initialize(io, cipher)
        if cipher.authenticated? && cipher.send(:decrypting?)
          raise ArgumentError, "a Writer would write an authenticated cipher's plaintext before its tag is " \
                               "checked: decrypt whole, or use QUILLON::Stream"
        end

        @cipher = cipher
        @buffer = +"".b
        start_writing(io)
      end

      # The bytes taken, as IO#write.
      def write(*strings)
        check_open
        strings.sum do |string|
          bytes = String(string)
          take(bytes) unless bytes.empty?
          bytes.bytesize
        end
      end

      def <<(string)
        write(string)
        self
      end

      def print(*strings)
        write(*strings.map(&:to_s))
        nil
      end

      # What is written so far is in io, but for what waits to make a
      # whole unit (a block, a segment), which waits for more or finish.
      def flush
        check_open
        write_gathered
        @io.flush if @io.respond_to?(:flush)
        self
      end

      # The end of the message: final's bytes and the tag; io, still open.
      def finish
        check_open
        conclude
        @closed = true
        @io
      end

      def close
        io = finish
        io.close if io.respond_to?(:close)
        io
      end

      def closed?
        @closed
      end

      private

      def start_writing(io) # :nodoc:
        @io = io
        @gathered = +"".b
        @closed = false
      end

      def check_open # :nodoc:
        raise IOError, "closed Writer" if @closed
      end

      # Small writes (IO.copy_stream's are 16 KiB) gather into one write of
      # PIECE bytes: io gets fewer, larger writes.
      def take(bytes) # :nodoc:
        out = @cipher.update(bytes, @buffer)
        if @gathered.empty? && out.bytesize >= PIECE
          @io.write(out)
        else
          @gathered << out
          write_gathered if @gathered.bytesize >= PIECE
        end
      end

      def write_gathered # :nodoc:
        @io.write(@gathered) unless @gathered.empty?
        @gathered.clear
      end

      def conclude # :nodoc:
        @gathered << @cipher.final(@buffer)
        @gathered << @cipher.auth_tag if @cipher.authenticated?
        write_gathered
      end

      # Closed without the end of the message.
      def abandon # :nodoc:
        return if @closed

        @closed = true
        @io.close if @io.respond_to?(:close) && !(@io.respond_to?(:closed?) && @io.closed?)
      end
    end

    # A cipher over an IO in the shape of Zlib::GzipReader: what is read
    # is io's bytes through the cipher, final's at the end (and an
    # encrypting authenticated cipher's tag, the Writer's layout). A
    # decrypting authenticated cipher is refused: it would release
    # plaintext before the tag at the end was checked (QUILLON::Stream
    # releases only verified segments).
    class Reader
      MODE = "rb"
      PIECE = 64 << 10

      def self.open(path, ...)
        OpenFile.wrapped(self, path, ...)
      end

      def self.wrap(io, *arguments, **options)
        reader = new(io, *arguments, **options)
        return reader unless block_given?

        begin
          yield reader
        ensure
          reader.close unless reader.closed?
        end
      end

      def initialize(io, cipher)
        if cipher.authenticated? && cipher.send(:decrypting?)
          raise ArgumentError, "a Reader would release an authenticated cipher's plaintext before its tag is " \
                               "checked: use QUILLON::Stream"
        end

        @cipher = cipher
        start_reading(io)
      end

      # Up to length bytes (all that is left for nil), into outbuf if
      # given; nil at the end where length is positive, as IO#read.
      def read(length = nil, outbuf = nil)
        check_open
        raise ArgumentError, "negative length #{length} given" if length&.negative?

        fill(length)
        n = length.nil? ? waiting : [length, waiting].min
        out = @ready.byteslice(@at, n)
        @at += n
        @pos += n
        return nil if length&.positive? && n.zero?

        outbuf ? outbuf.replace(out) : out
      end

      def readpartial(maxlen, outbuf = nil)
        check_open
        fill(1) if waiting.zero?
        raise EOFError, "end of the message" if waiting.zero?

        read([maxlen, waiting].min, outbuf)
      end

      def eof?
        check_open
        fill(1) if waiting.zero?
        waiting.zero?
      end

      def close
        @closed = true
        @io.close if @io.respond_to?(:close)
        nil
      end

      def closed?
        @closed
      end

      private

      # What is released waits in @ready from @at on: a read takes a slice
      # of it, without moving the rest.
      def start_reading(io) # :nodoc:
        @io = io
        @ready = +"".b
        @at = 0
        @pos = 0
        @ended = false
        @closed = false
      end

      def waiting # :nodoc:
        @ready.bytesize - @at
      end

      def release(bytes) # :nodoc:
        if waiting.zero?
          @ready = bytes
          @at = 0
          return
        end
        if @at.positive?
          @ready = @ready.byteslice(@at..)
          @at = 0
        end
        @ready << bytes
      end

      def check_open # :nodoc:
        raise IOError, "closed Reader" if @closed
      end

      # Until length bytes are ready (nil: the whole rest), or the end.
      def fill(length) # :nodoc:
        until @ended || (length && waiting >= length)
          piece = @io.read(PIECE)
          if piece.nil?
            release(@cipher.final)
            release(@cipher.auth_tag) if @cipher.authenticated?
            @ended = true
          else
            release(@cipher.update(piece))
          end
        end
      end
    end
  end
end
