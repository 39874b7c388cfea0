# frozen_string_literal: true

require "quillon/cipher"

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
    # plaintext before its tag was checked (see QUILLON::Stream's issue).
    class Writer
      def self.open(path, cipher, &)
        wrap(File.open(path, "wb"), cipher, &)
      end

      # The Writer, or with a block the block's value, the Writer closed.
      def self.wrap(io, cipher)
        writer = new(io, cipher)
        return writer unless block_given?

        begin
          yield writer
        ensure
          writer.close unless writer.closed?
        end
      end

      def initialize(io, cipher)
        if cipher.authenticated? && cipher.send(:decrypting?)
          raise ArgumentError, "a Writer would write an authenticated cipher's plaintext before its tag is " \
                               "checked: decrypt whole, or use QUILLON::Stream"
        end

        @io = io
        @cipher = cipher
        @buffer = +"".b
        @closed = false
      end

      # The bytes taken, as IO#write.
      def write(*strings)
        check_open
        strings.sum do |string|
          bytes = String(string)
          @io.write(@cipher.update(bytes, @buffer)) unless bytes.empty?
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

      # What the cipher has given so far is in io already; the partial
      # block it holds waits for more or for finish.
      def flush
        check_open
        @io.flush if @io.respond_to?(:flush)
        self
      end

      # The end of the message: final's bytes and the tag; io, still open.
      def finish
        check_open
        @io.write(@cipher.final(@buffer))
        @io.write(@cipher.auth_tag) if @cipher.authenticated?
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

      def check_open # :nodoc:
        raise IOError, "closed Writer" if @closed
      end
    end

    # A cipher over an IO in the shape of Zlib::GzipReader: what is read
    # is io's bytes through the cipher, final's at the end (and an
    # encrypting authenticated cipher's tag, the Writer's layout). A
    # decrypting authenticated cipher is refused: it would release
    # plaintext before the tag at the end was checked (QUILLON::Stream
    # releases only verified segments).
    class Reader
      PIECE = 64 << 10

      def self.open(path, cipher, &)
        wrap(File.open(path, "rb"), cipher, &)
      end

      def self.wrap(io, cipher)
        reader = new(io, cipher)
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

        @io = io
        @cipher = cipher
        @ready = +"".b
        @ended = false
        @closed = false
      end

      # Up to length bytes (all that is left for nil), into outbuf if
      # given; nil at the end where length is positive, as IO#read.
      def read(length = nil, outbuf = nil)
        check_open
        fill(length)
        out = length.nil? ? @ready : @ready.byteslice(0, length)
        @ready = length.nil? ? +"".b : @ready.byteslice(out.bytesize..)
        return nil if length&.positive? && out.empty?

        outbuf ? outbuf.replace(out) : out
      end

      def readpartial(maxlen, outbuf = nil)
        check_open
        fill(1) if @ready.empty?
        raise EOFError, "end of the message" if @ready.empty?

        read([maxlen, @ready.bytesize].min, outbuf)
      end

      def eof?
        check_open
        fill(1) if @ready.empty?
        @ready.empty?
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

      def check_open # :nodoc:
        raise IOError, "closed Reader" if @closed
      end

      # Until length bytes are ready (nil: the whole rest), or the end.
      def fill(length) # :nodoc:
        until @ended || (length && @ready.bytesize >= length)
          piece = @io.read(PIECE)
          if piece.nil?
            @ready << @cipher.final
            @ready << @cipher.auth_tag if @cipher.authenticated?
            @ended = true
          else
            @ready << @cipher.update(piece)
          end
        end
      end
    end
  end
end
