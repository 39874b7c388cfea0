# frozen_string_literal: true

require "fileutils"
require "tmpdir"
require "quillon/cipher"
require "quillon/version"

module QUILLON
  # The command line (exe/quillon), in the habits of `openssl enc`:
  #
  #   quillon enc -e -cipher cast256-gcm -K HEX -iv HEX -in FILE -out FILE
  #
  # Input goes through in 1 MiB pieces into an unnamed temporary file, which
  # becomes the output only once everything, the tag included, has checked:
  # a process killed at any moment leaves no file behind. run returns the
  # exit status. Its interface is the command's (quillon --help), not this
  # class's: the gem's documentation leaves this file out.
  class CommandLine
    PIECE = 1 << 20

    # A fault of the user's: one line, exit 1.
    class UserError < StandardError; end

    # openssl enc's options that derive a key from a passphrase.
    PASSPHRASE = %w[-k -kfile -pass -pbkdf2 -iter -md -S -salt -nosalt].freeze

    # Each option once: its names, its argument, what it means, what it sets.
    OPTIONS = [
      [%w[-e], nil, "encrypt (the default)", ->(o, _) { o[:decrypt] = false }],
      [%w[-d], nil, "decrypt", ->(o, _) { o[:decrypt] = true }],
      [%w[-cipher], "NAME", "the mode: a name of -list (or -NAME, as openssl's -aes-128-cbc)",
       ->(o, v) { o[:cipher] = v }],
      [%w[-K], "HEX", "the key, in hexadecimal: 16 to 32 bytes (32 to 64 for XTS and SIV)",
       ->(o, v) { o[:key] = CommandLine.hex(v, "-K") }],
      [%w[-keyfile], "FILE", "the key's raw bytes, read from FILE", ->(o, v) { o[:key] = File.binread(v) }],
      [%w[-iv], "HEX", "the IV, or the nonce of an authenticated mode (its length is the nonce's)",
       ->(o, v) { o[:iv] = CommandLine.hex(v, "-iv") }],
      [%w[-in], "FILE", "the input (default: standard input); a pipe or FIFO is read as a stream",
       ->(o, v) { o[:in] = v }],
      [%w[-out], "FILE", "the output (default: standard output); a device or FIFO is written through",
       ->(o, v) { o[:out] = v }],
      [%w[-nopad], nil, "ECB and CBC: no padding, the input whole blocks", ->(o, _) { o[:nopad] = true }],
      [%w[-aad], "HEX", "additional data to authenticate (authenticated modes)",
       ->(o, v) { o[:aad] = CommandLine.hex(v, "-aad") }],
      [%w[-taglen], "N", "GCM, EAX, CCM, OCB: the tag's length in bytes (default 16; CCM even, 4 to 16)",
       ->(o, v) { o[:taglen] = CommandLine.integer(v, "-taglen") }],
      [%w[-byte-order], "ORDER", "little: PHP mcrypt's word order (modes that have it); big, the default",
       ->(o, v) { o[:byte_order] = CommandLine.byte_order(v) }],
      [%w[-sector-size], "N", "XTS: dm-crypt's sectors of N bytes (512 to 4096); no -iv then",
       ->(o, v) { o[:sector_size] = CommandLine.integer(v, "-sector-size") }],
      [%w[-first-sector], "N", "XTS with -sector-size: the first sector's number (default 0)",
       ->(o, v) { o[:first_sector] = CommandLine.integer(v, "-first-sector") }],
      [%w[-stream], nil, "cast256-gcm: segments that each check (QUILLON::Stream), on every core; decryption " \
                         "writes each segment once it has checked, no more (see below)",
       ->(o, _) { o[:stream] = true }],
      [%w[-segment-size], "N", "with -stream: segments of N bytes (default 1048576); decryption needs the writer's",
       ->(o, v) { o[:segment_size] = CommandLine.integer(v, "-segment-size") }],
      [%w[-threads], "N", "the threads of the modes that split and of -stream (default: all that the process " \
                          "may use); the chained modes use one",
       ->(o, v) { o[:threads] = CommandLine.threads(v) }],
      [%w[-a -base64], nil, "base64: encryption writes it, decryption reads it", ->(o, _) { o[:base64] = true }],
      [%w[-A], nil, "with -a: base64 on one line", ->(o, _) { o[:one_line] = true }],
      [%w[-p], nil, "print the key and IV (on standard error)", ->(o, _) { o[:print] = true }],
      [%w[-P], nil, "print the key and IV, and exit", ->(o, _) { o[:print_only] = true }],
      [%w[-progress], nil, "a progress line on standard error even when it is no terminal",
       ->(o, _) { o[:progress] = true }],
      [%w[-list -ciphers], nil, "the names -cipher takes, and exit", ->(o, _) { o[:list] = true }],
      [%w[-help -h], nil, "this text, and exit", ->(o, _) { o[:help] = true }],
      [%w[-version], nil, "the version, and exit", ->(o, _) { o[:version] = true }]
    ].freeze

    def self.hex(text, option)
      raise UserError, "#{option} takes hexadecimal digits, in pairs" unless text.match?(/\A(\h\h)*\z/)

      [text].pack("H*")
    end

    def self.integer(text, option)
      Integer(text, 10)
    rescue ArgumentError
      raise UserError, "#{option} takes a number, not #{text.inspect}"
    end

    def self.threads(text)
      count = integer(text, "-threads")
      raise UserError, "-threads takes 1 or more, not #{count}" unless count.positive?

      count
    end

    def self.byte_order(text)
      raise UserError, "-byte-order is big or little, not #{text.inspect}" unless %w[big little].include?(text)

      text.to_sym
    end

    def initialize(argv, stdin: $stdin, stdout: $stdout, stderr: $stderr)
      @argv = argv.dup
      @stdin = stdin
      @stdout = stdout
      @stderr = stderr
    end

    def run
      command = @argv.shift
      return help(0) if [nil, "-h", "-help", "--help", "help"].include?(command)
      return version if ["-version", "--version"].include?(command)
      return mcrypt if command == "mcrypt"
      raise UserError, "#{command}: the commands are enc and mcrypt (quillon --help)" unless command == "enc"

      @options = parse
      return help(0) if @options[:help]
      return version if @options[:version]
      return list if @options[:list]

      Run.new(@options, @stdin, @stdout, @stderr).call
      0
    rescue UserError, QUILLON::CipherError, SystemCallError, IOError => e
      @stderr.puts "quillon: #{message_of(e)}"
      1
    rescue SignalException => e # Interrupt too
      @stderr.puts "quillon: interrupted"
      128 + (e.respond_to?(:signo) && e.signo ? e.signo : 2)
    end

    private

    def mcrypt
      require "quillon/mcrypt_command"
      QUILLON::McryptCommand.new(@argv, stdin: @stdin, stdout: @stdout, stderr: @stderr).run
    end

    def help(status)
      width = OPTIONS.map { |names, arg| option_text(names, arg).size }.max
      @stdout.puts "usage: quillon enc [options]: CAST-256 from -in (or standard input) to -out (or standard output)"
      @stdout.puts
      OPTIONS.each { |names, arg, text| @stdout.puts "  #{option_text(names, arg).ljust(width)}  #{text}" }
      @stdout.puts <<~TEXT

        Names (-cipher NAME or -NAME): #{QUILLON::Cipher.ciphers.join(", ")}.
        Options are taken whole, with one dash or two; none is abbreviated. quillon derives no key from a
        passphrase: #{PASSPHRASE.join(", ")} are refused. The authenticated modes (gcm, eax, ccm, ocb) write the
        ciphertext, then the tag; siv writes the tag, then the ciphertext (RFC 5297). Decryption checks it
        before it writes anything. Exit status 0, or 1 with one line (130 or 143 when interrupted), and then
        no output file.

        With -stream (cast256-gcm, -K of 16 to 32 bytes, -aad as the stream's associated data, no -iv: each
        stream draws its own salt and nonce prefix) decryption holds no copy: each segment goes to the output
        once its tag has checked. On a damaged, cut or extended stream it stops at the first bad segment, exit
        status 1; what it wrote, all verified, is then only the part before it: with -out FILE, the output is
        FILE.incomplete until the last segment has checked, and is renamed FILE then; if not, it stays so.

        #{threads_text}

        quillon mcrypt [-d] [-k PASSPHRASE | -o hex -k HEX | -f KEYFILE] [-m MODE] [-s KEYSIZE] [-b] [-h DIGEST]
                       [--noiv] [FILE...]: the mcrypt tool's .nc files (quillon mcrypt --help).
      TEXT
      status
    end

    # The modes that do not split, from the table, in lines of the help's width.
    def threads_text
      serial = QUILLON::Cipher.ciphers.reject { |name| QUILLON::Cipher.facts(name)[:splits] }
      text = "-threads N (default: all the process may use) cuts each piece among N threads in the modes " \
             "that split (CBC, CFB and CFB-8 only in decryption), and reads the input ahead and writes the " \
             "output behind on threads of their own; these use one for the cipher: #{serial.join(", ")}."
      text.gsub(/(.{1,104})(?:\s+|\z)/, "\\1\n").chomp
    end

    def option_text(names, arg)
      [names.join(", "), arg].compact.join(" ")
    end

    def version
      @stdout.puts "quillon #{QUILLON::VERSION}"
      0
    end

    def list
      @stdout.puts "Supported ciphers:"
      QUILLON::Cipher.ciphers.each { |name| @stdout.puts "-#{name}" }
      0
    end

    def message_of(error)
      case error
      when QUILLON::Cipher::AuthTagError then "#{error.message}; nothing written"
      when SystemCallError then error.message.sub(/ @ \w+/, "")
      else error.message
      end
    end

    # Exact names only, each with one dash or two: no abbreviations and no
    # bundling of one-letter options.
    def parse
      options = { decrypt: false, byte_order: :big }
      table = OPTIONS.flat_map { |names, arg, _, set| names.map { |n| [n, [arg, set]] } }.to_h
      names = QUILLON::Cipher.ciphers.to_h { |n| ["-#{n}", n] }
      args = @argv.dup
      until args.empty?
        given = args.shift
        word = given.start_with?("--") ? given[1..] : given
        if (name = names[word])
          options[:cipher] = name
        elsif PASSPHRASE.include?(word)
          raise UserError, "#{word}: quillon derives no key from a passphrase: give the key itself with -K HEX " \
                           "or -keyfile FILE"
        elsif (arg, set = table[word])
          raise UserError, "#{word} needs #{arg}" if arg && args.empty?

          set.call(options, arg && args.shift)
        else
          raise UserError, "unknown option #{given} (quillon --help)"
        end
      end
      return options if options[:help] || options[:version] || options[:list]

      check(options)
    end

    def check(options)
      raise UserError, "-cipher NAME is needed (quillon enc -list)" unless options[:cipher]
      raise UserError, "-K HEX or -keyfile FILE is needed" unless options[:key]
      if options[:first_sector] && !options[:sector_size]
        raise UserError, "-first-sector needs -sector-size: it numbers XTS's sectors"
      end

      check_stream(options) if options[:stream] || options[:segment_size]

      options
    end

    def check_stream(options)
      raise UserError, "-segment-size is for -stream" unless options[:stream]
      raise UserError, "-stream is for cast256-gcm" unless options[:cipher].casecmp?("cast256-gcm")

      given = %i[iv taglen nopad sector_size].find { |o| options[o] }
      raise UserError, "-stream takes no -#{given.to_s.tr("_", "-")}: each stream draws its own nonces" if given
      raise UserError, "-stream is in the big byte order only" unless options[:byte_order] == :big
    end

    # One run of enc: the cipher, the options, the input and output and the
    # progress line.
    class Run
      def initialize(options, stdin, stdout, stderr)
        @options = options
        @stdin = stdin
        @stdout = stdout
        @stderr = stderr
        @stream = options[:stream]
        if @stream
          require "quillon/stream"
        else
          @cipher = set_up_cipher
          @taglen = @cipher.authenticated? ? (options[:taglen] || 16) : nil
        end
      end

      def call
        print_key if @options[:print] || @options[:print_only]
        return if @options[:print_only]

        run_through
      rescue QUILLON::Cipher::AuthTagError => e
        raise e.class, "#{e.message} (a #{@taglen}-byte tag: -taglen N for another)" if @taglen

        raise
      end

      private

      def run_through
        return open_segments if @stream && decrypt?

        with_input do |input, size|
          Output.open(@options[:out], @stdout) do |output|
            @progress = Progress.new(@stderr, size, @options[:progress] || @stderr.tty?)
            @output = @options[:base64] && !decrypt? ? Base64Writer.new(output, @options[:one_line]) : output
            transform(input, size)
            @output.finish if @output.respond_to?(:finish)
            @progress.finish
          end
        end
      end

      def decrypt?
        @options[:decrypt]
      end

      # What the table of modes says of the cipher.
      def facts
        @facts ||= QUILLON::Cipher.facts(@options[:cipher])
      end

      # SIV: the tag first (RFC 5297), and the message whole.
      def tag_first?
        facts[:whole_message] && facts[:authenticated]
      end

      # The library's refusals of the user's values, in one line.
      def set_up_cipher
        cipher = QUILLON::Cipher.new(@options[:cipher], byte_order: @options[:byte_order])
        decrypt? ? cipher.decrypt : cipher.encrypt
        tag_length(cipher)
        cipher.key = @options[:key]
        give_iv(cipher)
        cipher.padding = 0 if @options[:nopad]
        cipher.threads = threads
        cipher
      rescue ArgumentError => e
        raise UserError, "#{@options[:cipher]}: #{e.message}"
      end

      def tag_length(cipher)
        if @options[:taglen]
          raise UserError, "-taglen is for gcm, eax, ccm and ocb" unless cipher.authenticated?

          lengths = facts[:tag_lengths]
          if lengths.min == lengths.max
            raise UserError, "#{cipher.name.downcase}'s tag is #{lengths.min} bytes: it takes no -taglen"
          end
        end
        raise UserError, "-aad is for the authenticated modes" if @options[:aad] && !cipher.authenticated?
        raise UserError, "-nopad is for ecb and cbc" if @options[:nopad] && !cipher.name.match?(/-(ECB|CBC)\z/)

        cipher.auth_tag_len = @options[:taglen] || 16 if cipher.authenticated?
      end

      def give_iv(cipher)
        iv = @options[:iv]
        if @options[:sector_size]
          raise UserError, "-sector-size is for xts" unless facts[:takes_sectors]
          raise UserError, "XTS sectors take no -iv: their numbers are their tweaks" if iv

          return
        end
        if iv.nil?
          return unless facts[:needs_iv]

          raise UserError, "-iv HEX is needed for #{cipher.name.downcase} (#{cipher.iv_len} bytes)"
        end
        cipher.iv_len = iv.bytesize if cipher.authenticated? && iv.bytesize != cipher.iv_len
        cipher.iv = iv
      end

      def print_key
        out = @options[:print_only] ? @stdout : @stderr
        out.puts "key=#{@options[:key].unpack1("H*").upcase}"
        out.puts "iv =#{@options[:iv].unpack1("H*").upcase}" if @options[:iv]
      end

      # The input and its size in bytes (nil for a stream). CCM needs the
      # message length first, SIV and key wrap the whole message, and base64
      # is decoded first: such an input, if a stream, is spooled into an
      # unnamed temporary file.
      def with_input(&block)
        if @options[:in]
          File.open(@options[:in], "rb") { |f| sized(f, &block) }
        else
          @stdin.binmode
          sized(@stdin, &block)
        end
      end

      def sized(io)
        stat = io.stat
        size = stat.file? ? stat.size - io.pos : nil
        base64 = @options[:base64] && decrypt?
        whole = facts[:declares_length] || facts[:whole_message]
        return yield io, size unless base64 || (size.nil? && whole)

        Output.unnamed(Dir.tmpdir) do |spool|
          base64 ? Base64Reader.copy(io, spool) : IO.copy_stream(io, spool)
          spool.rewind
          yield spool, spool.size
        end
      end

      def transform(input, size)
        if @stream
          seal_segments(input)
        elsif @options[:sector_size]
          sectors(input)
        elsif facts[:whole_message]
          whole(input)
        elsif @cipher.authenticated?
          decrypt? ? open_sealed(input, size) : seal(input, size)
        else
          stream(input)
          write(@cipher.final)
        end
      end

      def write(bytes)
        @output.write(bytes)
      end

      def stream_options
        { key: @options[:key], associated_data: @options[:aad] || "",
          segment_size: @options[:segment_size] || QUILLON::Stream::SEGMENT_SIZE, threads: threads }
      end

      # The library's refusals of -K and -segment-size, in one line.
      def stream_refusals
        yield
      rescue ArgumentError => e
        raise UserError, "-stream: #{e.message}"
      end

      def seal_segments(input)
        writer = stream_refusals { QUILLON::Stream::Writer.new(@output, **stream_options) }
        pieces(input) do |piece|
          writer.write(piece)
          @progress.add(piece.bytesize)
        end
        writer.finish
      end

      # Each verified segment straight to the output; a refusal says how
      # much of it was written, and where.
      def open_segments
        with_input do |input, size|
          @progress = Progress.new(@stderr, size, @options[:progress] || @stderr.tty?)
          reader = stream_refusals { QUILLON::Stream::Reader.new(input, **stream_options) }
          written = 0
          SegmentOutput.open(@options[:out], @stdout) do |output, where|
            piece = String.new(capacity: PIECE)
            # readpartial: what has checked, without waiting for more.
            until reader.eof?
              output.write(reader.readpartial(PIECE, piece))
              written += piece.bytesize
              @progress.add(piece.bytesize)
            end
          rescue QUILLON::Cipher::AuthTagError => e
            raise UserError, "#{e.message}: stopped there; #{written} verified bytes before it are in #{where}, " \
                             "and no more"
          end
          @progress.finish
        end
      end

      # On one thread, 1 MiB pieces read in turn with the work; on more,
      # larger ones read ahead by a thread of their own (Overlap).
      def pieces(input, limit = nil, &)
        return Overlap.read(input, limit, piece_size, &) if threads > 1

        Overlap.each_piece(input, limit, PIECE, 1, &)
      end

      def threads
        @options[:threads] || QUILLON::Cipher.threads
      end

      def piece_size
        threads > 1 ? Overlap::PIECE : PIECE
      end

      # With threads, the output is written by a thread of its own, while
      # the cipher works on the next piece.
      def stream(input, limit = nil)
        return overlapped(input, limit) if threads > 1

        out = String.new(capacity: PIECE + 32)
        pieces(input, limit) do |piece|
          write(@cipher.update(piece, out))
          @progress.add(piece.bytesize)
        end
      end

      def overlapped(input, limit)
        Overlap.write(@output) do |writer|
          pieces(input, limit) do |piece|
            writer.write { |out| @cipher.update(piece, out) }
            @progress.add(piece.bytesize)
          end
        end
      end

      def sectors(input)
        size = @options[:sector_size]
        first = @options[:first_sector] || 0
        done = 0
        pieces(input) do |piece|
          begin
            write(@cipher.crypt_sectors(piece, first_sector: first + (done / size), sector_size: size))
          rescue ArgumentError => e
            raise UserError, e.message
          end
          done += piece.bytesize
          @progress.add(piece.bytesize)
        end
      end

      def too_short(length)
        raise UserError, "the input is shorter than the #{@taglen}-byte tag" if length < @taglen
      end

      # SIV (two passes) and key wrap (small) take the input whole; SIV's
      # output is the tag, then the ciphertext, as RFC 5297's.
      def whole(input)
        data = input.read
        if tag_first?
          @cipher.auth_data = @options[:aad] if @options[:aad]
          if decrypt?
            too_short(data.bytesize)
            @cipher.auth_tag = data.byteslice(0, @taglen)
            data = data.byteslice(@taglen..)
          end
        end
        body = @cipher.update(data) + @cipher.final
        write(@cipher.auth_tag) if tag_first? && !decrypt?
        write(body)
        @progress.add(data.bytesize)
      end

      # GCM, EAX, CCM, OCB: the ciphertext, then the tag.
      def seal(input, size)
        @cipher.ccm_data_len = size if facts[:declares_length]
        @cipher.auth_data = @options[:aad] if @options[:aad]
        stream(input)
        write(@cipher.final)
        write(@cipher.auth_tag)
      end

      # The last -taglen bytes are the tag: read first where the input has
      # a size (CCM checks it in the update that completes the message),
      # else held back as the stream goes.
      def open_sealed(input, size)
        return open_stream(input) unless size

        too_short(size)
        at = input.pos
        input.seek(at + size - @taglen)
        @cipher.auth_tag = input.read(@taglen)
        input.seek(at)
        @cipher.ccm_data_len = size - @taglen if facts[:declares_length]
        @cipher.auth_data = @options[:aad] if @options[:aad]
        stream(input, size - @taglen)
        write(@cipher.final)
      end

      def open_stream(input)
        @cipher.auth_data = @options[:aad] if @options[:aad]
        held = +"".b
        out = String.new(capacity: PIECE + 32)
        pieces(input) do |piece|
          held << piece
          ready = held.bytesize - @taglen
          next unless ready.positive?

          write(@cipher.update(held.byteslice(0, ready), out))
          held = held.byteslice(ready, @taglen)
          @progress.add(ready)
        end
        too_short(held.bytesize)
        @cipher.auth_tag = held
        write(@cipher.final)
      end
    end

    # Where the output goes: an unnamed temporary file, which becomes a
    # regular file's contents by a link made once everything has checked;
    # or is copied then to standard output, a device, a FIFO, whatever is
    # not a regular file.
    module Output
      AT_FDCWD = -100
      AT_SYMLINK_FOLLOW = 0x400

      module_function

      def open(path, stdout)
        target = path && regular_target(path)
        regular = !target.nil?
        dir = regular ? File.dirname(target) : Dir.tmpdir
        unnamed(dir, named_fallback: regular) do |file, named|
          yield file
          file.flush
          if regular
            place(file, named, target)
          else
            deliver(file, path ? File.open(path, "wb") : stdout, path.nil?)
          end
        end
      end

      # The regular file that path names (through symlinks), or will name;
      # nil for what is written through: a device, a FIFO, a socket, and
      # /dev/stdout and its kin, whose file the shell holds open.
      def regular_target(path)
        return nil if File.expand_path(path).start_with?("/dev/", "/proc/")

        stat = File.stat(path)
        stat.file? ? File.realpath(path) : nil
      rescue Errno::ENOENT
        File.expand_path(path)
      end

      # An O_TMPFILE file, which a killed process leaves nowhere; where the
      # filesystem has none, a named file unlinked at once (named_fallback:
      # kept named, for the link at the end, and removed at the end).
      def unnamed(dir, named_fallback: false)
        file = begin
          File.new(dir, File::RDWR | File::TMPFILE | File::BINARY, 0o600)
        rescue SystemCallError, NameError
          nil
        end
        named = nil
        unless file
          named = temporary_name(dir)
          file = File.new(named, File::RDWR | File::CREAT | File::EXCL | File::BINARY, 0o600)
          unless named_fallback
            File.unlink(named)
            named = nil
          end
        end
        begin
          yield file, named
        ensure
          file.close unless file.closed?
          FileUtils.rm_f(named) if named
        end
      end

      def temporary_name(dir)
        File.join(dir, ".quillon-#{Process.pid}-#{rand(1 << 32).to_s(36)}.part")
      end

      # The checked output under target's name: the named file renamed, or
      # the unnamed one linked (copied where it cannot be) and renamed.
      def place(file, named, target)
        return File.rename(named, target) if named

        # A name of its own first: linkat cannot replace an existing file.
        temporary = temporary_name(File.dirname(target))
        begin
          linked?(file, temporary) || copy(file, temporary)
          File.rename(temporary, target)
        rescue StandardError
          FileUtils.rm_f(temporary)
          raise
        end
      end

      # linkat(2) through /proc, where the process has both (Ruby's own
      # File.link does not follow /proc's links); false where not.
      def linked?(file, path)
        linkat = self.linkat or return false
        linkat.call(AT_FDCWD, "/proc/self/fd/#{file.fileno}", AT_FDCWD, path, AT_SYMLINK_FOLLOW).zero?
      end

      def linkat
        return @linkat if defined?(@linkat)

        @linkat = begin
          verbose = $VERBOSE
          $VERBOSE = nil # Ruby 3.4 warns that fiddle leaves the default gems
          require "fiddle"
          Fiddle::Function.new(Fiddle::Handle::DEFAULT["linkat"],
                               [Fiddle::TYPE_INT, Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT, Fiddle::TYPE_VOIDP,
                                Fiddle::TYPE_INT], Fiddle::TYPE_INT)
        rescue LoadError, StandardError # no fiddle, or no linkat
          nil
        ensure
          $VERBOSE = verbose
        end
      end

      # Everything has checked: a named copy is no unchecked plaintext.
      def copy(file, path)
        file.rewind
        File.open(path, File::WRONLY | File::CREAT | File::EXCL | File::BINARY, 0o600) do |f|
          IO.copy_stream(file, f)
        end
      end

      def deliver(file, destination, stdout)
        file.rewind
        destination.binmode
        IO.copy_stream(file, destination)
        destination.flush
      ensure
        destination.close if destination && !stdout && !destination.closed?
      end
    end

    # quillon enc -threads N, N > 1: reading, the cipher's threads and
    # writing at once. A reader thread fills pieces ahead of the cipher and
    # a writer thread writes its output behind it, each through three
    # buffers in turn and a queue of one: the buffer that a thread fills
    # is never the one that the next is still using.
    module Overlap
      PIECE = 4 << 20
      BUFFERS = 3

      module_function

      # Yields each piece of input (up to limit bytes), read ahead.
      def read(input, limit, size)
        queue = SizedQueue.new(1)
        reader = Thread.new do
          Thread.current.report_on_exception = false
          fill(input, limit, size, queue)
        end
        while (piece = queue.pop)
          raise piece if piece.is_a?(Exception)

          yield piece
        end
      ensure
        reader&.kill&.join
      end

      def fill(input, limit, size, queue)
        each_piece(input, limit, size, BUFFERS) { |piece| queue.push(piece) }
        queue.push(nil)
      rescue StandardError => e
        queue.push(e)
      end

      # Each piece of input (up to limit bytes) of size bytes, read into
      # count buffers in turn.
      def each_piece(input, limit, size, count)
        buffers = Array.new(count) { String.new(capacity: size) }
        left = limit
        done = 0
        while left.nil? || left.positive?
          piece = buffers[done % count]
          break unless input.read(left.nil? ? size : [size, left].min, piece)

          left -= piece.bytesize if left
          done += 1
          yield piece
        end
      end

      # Yields a writer whose write fills the next buffer (the block's
      # result goes to io from the writer thread); the writes are all done,
      # or the first failure raised, when it returns.
      def write(io)
        writer = Writer.new(io)
        yield writer
        writer.finish
      ensure
        writer&.stop
      end

      # The writer thread and its buffers. A write that fails is kept, and
      # raised at the next write or at finish; the thread goes on taking
      # buffers, so that no push waits for it forever.
      class Writer
        def initialize(io)
          @buffers = Array.new(BUFFERS) { +"".b }
          @count = 0
          @queue = SizedQueue.new(1)
          @error = nil
          @thread = Thread.new do
            Thread.current.report_on_exception = false
            while (bytes = @queue.pop)
              begin
                io.write(bytes) unless @error
              rescue StandardError => e
                @error = e
              end
            end
          end
        end

        def write
          raise @error if @error

          bytes = yield @buffers[@count % BUFFERS]
          @count += 1
          @queue.push(bytes)
        end

        def finish
          @queue.push(nil)
          @thread.join
          raise @error if @error
        end

        def stop
          @thread.kill.join if @thread.alive?
        end
      end
    end

    # Where a stream's verified segments go as they come: a regular file's
    # name gets ".incomplete" until the end has checked.
    module SegmentOutput
      module_function

      def open(path, stdout)
        target = path && Output.regular_target(path)
        if target
          partial = "#{target}.incomplete"
          File.open(partial, File::WRONLY | File::CREAT | File::TRUNC | File::BINARY, 0o600) do |file|
            yield file, partial
          end
          File.rename(partial, target)
        elsif path
          File.open(path, "wb") { |file| yield file, path }
        else
          stdout.binmode
          yield stdout, "standard output"
          stdout.flush
        end
      end
    end

    # openssl enc -a: lines of 64 characters, or one line with -A.
    class Base64Writer
      def initialize(io, one_line)
        @io = io
        @one_line = one_line
        @held = +"".b
        @column = 0
      end

      def write(bytes)
        @held << bytes
        whole = @held.bytesize / 48 * 48
        emit([@held.byteslice(0, whole)].pack("m0")) if whole.positive?
        @held = @held.byteslice(whole..)
        bytes.bytesize
      end

      def finish
        emit([@held].pack("m0")) unless @held.empty?
        @io.write("\n") if @column.positive? || @one_line
      end

      private

      def emit(text)
        return (@column += text.bytesize) && @io.write(text) if @one_line

        at = 0
        while at < text.bytesize
          take = [64 - @column, text.bytesize - at].min
          @io.write(text.byteslice(at, take))
          at += take
          @column += take
          if @column == 64
            @io.write("\n")
            @column = 0
          end
        end
      end
    end

    # Base64 in, bytes out, in pieces; whitespace between is ignored.
    module Base64Reader
      module_function

      def copy(input, output)
        held = +""
        while (piece = input.read(PIECE))
          held << piece.b.delete(" \t\r\n")
          whole = held.bytesize / 4 * 4
          output.write(decode(held.byteslice(0, whole)))
          held = held.byteslice(whole..)
        end
        output.write(decode(held)) unless held.empty?
      end

      def decode(text)
        text.unpack1("m0")
      rescue ArgumentError
        raise UserError, "the input is not base64"
      end
    end

    # A line on standard error, at most ten times a second: bytes done, the
    # rate, and the time left when the size is known. A standard error that
    # cannot be written (closed, full, a pipe closed early) ends the line,
    # not the work.
    class Progress
      def initialize(io, total, shown)
        @io = io
        @total = total
        @shown = shown
        @done = 0
        @start = now
        @last = nil
      end

      def add(bytes)
        @done += bytes
        return unless @shown
        return if @last && now - @last < 0.1

        @last = now
        show("\r#{line}")
      end

      def finish
        show("\r#{line}\n") if @shown
      end

      private

      def show(text)
        @io.write(text)
      rescue IOError, SystemCallError
        @shown = false
      end

      def now
        Process.clock_gettime(Process::CLOCK_MONOTONIC)
      end

      def line
        elapsed = now - @start
        rate = elapsed.positive? ? @done / elapsed : 0
        text = "#{mib(@done)} MiB"
        text += " of #{mib(@total)} MiB" if @total
        text += ", #{mib(rate)} MiB/s"
        text += format(", %.1f s left", (@total - @done) / rate) if @total && rate.positive? && @done < @total
        text
      end

      def mib(bytes)
        format("%.1f", bytes / 1_048_576.0)
      end
    end
  end
end
