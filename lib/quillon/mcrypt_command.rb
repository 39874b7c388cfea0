# frozen_string_literal: true

require "quillon/mcrypt"

module QUILLON
  # quillon mcrypt: the mcrypt(1) tool's files, in its habits.
  #
  #   quillon mcrypt [-d] [-k PASSPHRASE | -o hex -k HEX | -f KEYFILE] [-m MODE] [-s KEYSIZE] [-b] [-h DIGEST]
  #                  [--noiv] [FILE...]
  #
  # A FILE is written to FILE.nc (with -d, FILE.nc back to FILE); none reads
  # standard input and writes standard output. Without -k or -f the
  # passphrase is asked on the terminal, without echo. A failure leaves no
  # output file and exits 1 with one line.
  class McryptCommand # :nodoc:
    class UserError < StandardError; end

    USAGE = <<~TEXT
      usage: quillon mcrypt [-d] [-k PASSPHRASE | -o hex -k HEX | -f KEYFILE] [-m MODE] [-s KEYSIZE] [-b]
                            [-h DIGEST] [--noiv] [FILE...]
        -d              decrypt (FILE.nc to FILE)
        -k WORD         the passphrase (mcrypt-sha1), or with -o hex the key in hexadecimal
        -o hex          -k is the key in hexadecimal
        -f KEYFILE      the passphrase (or hex key), from the first line of KEYFILE
        -m MODE         cbc (the default), cfb, ctr, ecb, ncfb, nofb or ofb
        -s KEYSIZE      16, 24 or 32 (the default) bytes
        -b              bare: no header (and no digest); -d then needs -m and -s as written
        -h DIGEST       sha1 (the default), md5, sha256, crc32 or crc32b
        --noiv          no IV in the file (an IV of zeros)
        -a cast-256     the only algorithm
    TEXT

    def initialize(argv, stdin: $stdin, stdout: $stdout, stderr: $stderr)
      @argv = argv.dup
      @stdin = stdin
      @stdout = stdout
      @stderr = stderr
    end

    def run
      options = parse
      return usage if options[:help]

      key = key_options(options)
      if options[:files].empty?
        transform(options, key, @stdin.binmode, @stdout.binmode)
      else
        options[:files].each { |file| transform_file(options, key, file) }
      end
      0
    rescue UserError, QUILLON::CipherError, ArgumentError, SystemCallError, IOError => e
      @stderr.puts "quillon mcrypt: #{e.message}"
      1
    rescue SignalException => e
      @stderr.puts "quillon mcrypt: interrupted"
      128 + (e.respond_to?(:signo) && e.signo ? e.signo : 2)
    end

    private

    def usage
      @stdout.write(USAGE)
      0
    end

    def parse
      options = { decrypt: false, mode: "cbc", key_size: 32, digest: "sha1", bare: false, noiv: false, files: [] }
      args = @argv.dup
      until args.empty?
        word = args.shift
        case word
        when "-d", "--decrypt" then options[:decrypt] = true
        when "-k", "--key" then options[:word] = value(args, word)
        when "-o", "--keymode" then options[:keymode] = value(args, word)
        when "-f", "--keyfile" then options[:keyfile] = value(args, word)
        when "-m", "--mode" then options[:mode] = value(args, word)
        when "-s", "--keysize" then options[:key_size] = Integer(value(args, word), 10)
        when "-h", "--hash" then options[:digest] = value(args, word)
        when "-b", "--bare" then options[:bare] = true
        when "--noiv" then options[:noiv] = true
        when "-a", "--algorithm"
          algorithm = value(args, word)
          raise UserError, "#{algorithm}: quillon knows cast-256 only" unless algorithm == "cast-256"
        when "--help" then options[:help] = true
        when /\A-/ then raise UserError, "unknown option #{word} (quillon mcrypt --help)"
        else options[:files] << word
        end
      end
      options
    end

    def value(args, option)
      args.shift or raise UserError, "#{option} needs a value"
    end

    # key: raw bytes (-o hex) or passphrase:, for Mcrypt.read and write.
    def key_options(options)
      word = options[:word]
      word ||= File.readlines(options[:keyfile], chomp: true).first.to_s if options[:keyfile]
      word ||= ask_passphrase
      case options[:keymode]
      when nil, "mcrypt-sha1" then { passphrase: word }
      when "hex"
        raise UserError, "-k: not a hexadecimal key" unless word.match?(/\A(\h\h)+\z/)

        { key: [word].pack("H*") }
      else raise UserError, "-o #{options[:keymode]}: the key modes are hex and mcrypt-sha1"
      end
    end

    def ask_passphrase
      require "io/console"
      console = IO.console or raise UserError, "no terminal to ask the passphrase on: give -k or -f"
      console.getpass("Enter passphrase: ").tap do |word|
        raise UserError, "an empty passphrase" if word.nil? || word.empty?
      end
    end

    def transform(options, key, input, output)
      if options[:decrypt]
        bare = if options[:bare]
                 { bare: true, mode: options[:mode], key_size: options[:key_size],
                   noiv: options[:noiv] }
               else
                 {}
               end
        # The digest is checked before any plaintext is written.
        output.write(QUILLON::Mcrypt.read(input, **key, **bare))
      else
        QUILLON::Mcrypt.write(input, output, **options.slice(:mode, :key_size, :digest, :bare, :noiv), **key)
      end
    end

    # Through a file of its own beside the target, renamed into place only
    # once the whole output is there.
    def transform_file(options, key, file)
      target = if options[:decrypt]
                 raise UserError, "#{file}: -d reads FILE.nc" unless file.end_with?(".nc")

                 file.delete_suffix(".nc")
               else
                 "#{file}.nc"
               end
      temporary = File.join(File.dirname(target), ".#{File.basename(target)}.#{Process.pid}.#{rand(1 << 32)}")
      File.open(file, "rb") do |input|
        File.open(temporary, File::WRONLY | File::CREAT | File::EXCL, 0o600) do |output|
          transform(options, key, input, output)
        end
      end
      File.rename(temporary, target)
    ensure
      File.unlink(temporary) if temporary && File.exist?(temporary)
    end
  end
end
