# frozen_string_literal: true

require "fileutils"
require "optparse"
require "tempfile"
require "quillon/cipher"

module QUILLON
  # The command line (exe/quillon), in the habits of `openssl enc`:
  #
  #   quillon enc -e -cipher cast256-gcm -K HEX -iv HEX -in FILE -out FILE
  #
  # Input goes through in 1 MiB pieces; a file written is renamed into place
  # only once everything, the tag included, has checked. run returns the exit
  # status. Its interface is the command's (quillon --help), not this
  # class's: the gem's documentation leaves this file out.
  class CommandLine
    PIECE = 1 << 20
    TAG = 16
    # openssl enc's single-dash long options, taken with two dashes too.
    LONG = %w[cipher keyfile iv in out byte-order aad sector-size first-sector progress help].freeze

    HELP = <<~TEXT
      usage: quillon enc [-e | -d] -cipher NAME (-K HEX | -keyfile FILE) [-iv HEX] [-in FILE] [-out FILE]
                         [-byte-order little] [-aad HEX] [-sector-size N -first-sector N] [-progress]

      Encrypts (-e, the default) or decrypts (-d) with CAST-256, from -in (or standard input) to -out (or
      standard output).

        -cipher NAME       one of: %<names>s
        -K HEX             the key, in hexadecimal: 16 to 32 bytes (32 to 64 for XTS and SIV)
        -keyfile FILE      the key's raw bytes, read from FILE (not a passphrase: quillon derives no key)
        -iv HEX            the IV, or the nonce of an authenticated mode (its length is the nonce's)
        -aad HEX           additional data to authenticate (authenticated modes)
        -byte-order little PHP mcrypt's word order (modes that have it)
        -sector-size N     XTS: dm-crypt's sectors of N bytes (512 to 4096), numbered from -first-sector
        -first-sector N    XTS: the first sector's number (default 0); no -iv then
        -progress          a progress line on standard error even when it is no terminal

      The authenticated modes (gcm, eax, ccm, ocb, siv) append their 16-byte tag to the ciphertext, and
      decryption checks it before it writes anything: the output is the ciphertext followed by the tag.
      Exit status 0, or 1 with a message, and then no output file.
    TEXT

    def initialize(argv, stdin: $stdin, stdout: $stdout, stderr: $stderr)
      @argv = argv.map { |a| a.match?(/\A-(#{LONG.join("|")})\z/o) ? "-#{a}" : a }
      @stdin = stdin
      @stdout = stdout
      @stderr = stderr
    end

    def run
      command = @argv.shift
      return help(0) if [nil, "-h", "--help", "help"].include?(command)
      raise OptionParser::InvalidArgument, "#{command}: the command is enc" unless command == "enc"

      options = parse
      return help(0) if options[:help]

      encrypt(options)
      0
    rescue OptionParser::ParseError, ArgumentError, RangeError, TypeError, QUILLON::CipherError, SystemCallError,
           IOError => e
      @stderr.puts "quillon: #{message_of(e)}"
      1
    end

    private

    def help(status)
      @stdout.puts format(HELP, names: QUILLON::Cipher.ciphers.map { |n| n.delete_prefix("cast256-") }.join(", "))
      status
    end

    def message_of(error)
      case error
      when QUILLON::Cipher::AuthTagError then "#{error.message}; nothing written"
      when SystemCallError then error.message.sub(/ @ \w+/, "")
      else error.message
      end
    end

    def parse
      options = { decrypt: false, first_sector: 0, byte_order: :big }
      parser = OptionParser.new
      parser.on("-e") { options[:decrypt] = false }
      parser.on("-d") { options[:decrypt] = true }
      parser.on("--cipher NAME") { |v| options[:cipher] = v }
      parser.on("-K HEX") { |v| options[:key] = hex(v, "-K") }
      parser.on("--keyfile FILE") { |v| options[:key] = File.binread(v) }
      parser.on("-k PASSWORD") do
        raise ArgumentError, "-k takes a password, and quillon derives no key from one: give the key itself " \
                             "with -K HEX or -keyfile FILE"
      end
      parser.on("--iv HEX") { |v| options[:iv] = hex(v, "-iv") }
      parser.on("--aad HEX") { |v| options[:aad] = hex(v, "-aad") }
      parser.on("--in FILE") { |v| options[:in] = v }
      parser.on("--out FILE") { |v| options[:out] = v }
      parser.on("--byte-order ORDER", %w[big little]) { |v| options[:byte_order] = v.to_sym }
      parser.on("--sector-size N", Integer) { |v| options[:sector_size] = v }
      parser.on("--first-sector N", Integer) { |v| options[:first_sector] = v }
      parser.on("--progress") { options[:progress] = true }
      parser.on("--help") { options[:help] = true }
      rest = parser.parse(@argv)
      raise OptionParser::InvalidArgument, "unexpected #{rest.first}" unless rest.empty?
      raise OptionParser::MissingArgument, "-cipher NAME is needed" unless options[:cipher] || options[:help]
      raise OptionParser::MissingArgument, "-K HEX or -keyfile FILE is needed" unless options[:key] || options[:help]

      options
    end

    def hex(text, option)
      raise ArgumentError, "#{option} takes hexadecimal digits, in pairs" unless text.match?(/\A(\h\h)*\z/)

      [text].pack("H*")
    end

    def encrypt(options)
      cipher = QUILLON::Cipher.new(options[:cipher], byte_order: options[:byte_order])
      options[:decrypt] ? cipher.decrypt : cipher.encrypt
      cipher.key = options[:key]
      set_iv(cipher, options)
      # CCM takes it after the message length, SIV as a component in whole.
      cipher.auth_data = options[:aad] if options[:aad] && !ccm?(cipher) && !siv?(cipher)
      raise ArgumentError, "-aad is for the authenticated modes" if options[:aad] && !cipher.authenticated?

      with_input(options, cipher) do |input, size|
        with_output(options) do |output|
          progress = Progress.new(@stderr, size, options[:progress] || @stderr.tty?)
          transform(cipher, options, input, size, output, progress)
          progress.finish
        end
      end
    end

    def ccm?(cipher)
      cipher.name == "CAST256-CCM"
    end

    def siv?(cipher)
      cipher.name == "CAST256-SIV"
    end

    def set_iv(cipher, options)
      iv = options[:iv]
      if options[:sector_size]
        raise ArgumentError, "-sector-size is for XTS" unless cipher.name == "CAST256-XTS"
        raise ArgumentError, "XTS sectors take no -iv: their numbers are their tweaks" if iv

        return
      end
      if iv.nil?
        return if cipher.iv_len.zero? || siv?(cipher)

        raise ArgumentError, "-iv HEX is needed for #{cipher.name.downcase} (#{cipher.iv_len} bytes)"
      end
      cipher.iv_len = iv.bytesize if cipher.authenticated? && iv.bytesize != cipher.iv_len
      cipher.iv = iv
    end

    # The input and its size in bytes (nil for a pipe). CCM needs the
    # message length first, and SIV the whole message: a pipe is then read
    # into a temporary file.
    def with_input(options, cipher, &block)
      return File.open(options[:in], "rb") { |f| block.call(f, f.size) } if options[:in]

      @stdin.binmode
      size = @stdin.stat.file? ? @stdin.stat.size - @stdin.pos : nil
      return block.call(@stdin, size) unless size.nil? && (ccm?(cipher) || siv?(cipher))

      Tempfile.create("quillon-in") do |spool|
        spool.binmode
        IO.copy_stream(@stdin, spool)
        spool.rewind
        block.call(spool, spool.size)
      end
    end

    # A file is written beside its final name and renamed into place at the
    # end; standard output gets what a temporary file held once everything
    # has checked, so that a failed tag writes nothing there either.
    def with_output(options)
      path = options[:out]
      dir = path ? File.dirname(path) : Dir.tmpdir
      temporary = Tempfile.create([".quillon-", ".part"], dir)
      temporary.binmode
      begin
        yield temporary
        temporary.close
        if path
          File.rename(temporary.path, path)
        else
          @stdout.binmode
          File.open(temporary.path, "rb") { |f| IO.copy_stream(f, @stdout) }
          @stdout.flush
        end
      ensure
        temporary.close unless temporary.closed?
        FileUtils.rm_f(temporary.path)
      end
    end

    def transform(cipher, options, input, size, output, progress)
      if options[:sector_size]
        sectors(cipher, options, input, output, progress)
      elsif siv?(cipher) || cipher.name.start_with?("CAST256-WRAP")
        whole(cipher, options, input, output, progress)
      elsif cipher.authenticated?
        authenticated(cipher, options, input, size, output, progress)
      else
        stream(cipher, input, output, progress)
        output.write(cipher.final)
      end
    end

    def pieces(input, limit = nil)
      piece = String.new(capacity: PIECE)
      left = limit
      while left.nil? || left.positive?
        wanted = left.nil? ? PIECE : [PIECE, left].min
        break unless input.read(wanted, piece)

        left -= piece.bytesize if left
        yield piece
      end
    end

    def stream(cipher, input, output, progress, limit = nil)
      out = String.new(capacity: PIECE + 32)
      pieces(input, limit) do |piece|
        output.write(cipher.update(piece, out))
        progress.add(piece.bytesize)
      end
    end

    def sectors(cipher, options, input, output, progress)
      first = options[:first_sector]
      done = 0
      pieces(input) do |piece|
        output.write(cipher.crypt_sectors(piece, first_sector: first + (done / options[:sector_size]),
                                                 sector_size: options[:sector_size]))
        done += piece.bytesize
        progress.add(piece.bytesize)
      end
    end

    # SIV (two passes) and key wrap (small) take the input whole.
    def whole(cipher, options, input, output, progress)
      data = input.read
      if siv?(cipher)
        cipher.auth_data = options[:aad] if options[:aad]
        if options[:decrypt]
          raise ArgumentError, "the input is shorter than the #{TAG}-byte tag" if data.bytesize < TAG

          cipher.auth_tag = data.byteslice(-TAG, TAG)
          data = data.byteslice(0, data.bytesize - TAG)
        end
      end
      output.write(cipher.update(data))
      output.write(cipher.final)
      output.write(cipher.auth_tag) if siv?(cipher) && !options[:decrypt]
      progress.add(data.bytesize)
    end

    # GCM, EAX, CCM, OCB: the tag after the ciphertext. In decryption the
    # last 16 bytes are held back as the tag.
    def authenticated(cipher, options, input, size, output, progress)
      if options[:decrypt]
        raise ArgumentError, "the input is shorter than the #{TAG}-byte tag" if size && size < TAG

        open_stream(cipher, options, input, size, output, progress)
      else
        if ccm?(cipher)
          cipher.ccm_data_len = size
          cipher.auth_data = options[:aad] if options[:aad]
        end
        stream(cipher, input, output, progress)
        output.write(cipher.final)
        output.write(cipher.auth_tag)
      end
    end

    def open_stream(cipher, options, input, size, output, progress)
      if size
        if ccm?(cipher)
          cipher.ccm_data_len = size - TAG
          cipher.auth_data = options[:aad] if options[:aad]
        end
        stream(cipher, input, output, progress, size - TAG)
        cipher.auth_tag = input.read(TAG)
      else
        held = +"".b
        out = String.new(capacity: PIECE + 32)
        pieces(input) do |piece|
          held << piece
          ready = held.bytesize - TAG
          next unless ready.positive?

          output.write(cipher.update(held.byteslice(0, ready), out))
          held = held.byteslice(ready, TAG)
          progress.add(ready)
        end
        raise ArgumentError, "the input is shorter than the #{TAG}-byte tag" if held.bytesize < TAG

        cipher.auth_tag = held
      end
      output.write(cipher.final)
    end

    # A line on standard error, at most ten times a second: bytes done, the
    # rate, and the time left when the size is known.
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
        @io.write("\r#{line}")
      end

      def finish
        return unless @shown

        @io.write("\r#{line}\n")
      end

      private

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
