# frozen_string_literal: true

require "digest"
require "securerandom"
require "stringio"
require "zlib"
require "quillon/cipher"

module QUILLON
  module Mcrypt
    # The format of mcrypt(1)'s files: the header, the key derivation, the
    # digests and the last block of ECB and CBC.
    module Format
      MAGIC = "\0m\3".b # :nodoc:
      SALT = 0x40
      NO_IV = 0x80
      # mcrypt's mode names and the ciphers they are, in its word order.
      MODES = { "ecb" => "cast256-ecb", "cbc" => "cast256-cbc", "cfb" => "cast256-cfb8", "ofb" => "cast256-ofb8",
                "ncfb" => "cast256-cfb", "nofb" => "cast256-ofb", "ctr" => "cast256-ctr" }.freeze
      KEY_SIZES = [16, 24, 32].freeze
      DIGESTS = %w[sha1 md5 sha256 crc32 crc32b].freeze
      PIECE = 1 << 20

      # The digests mcrypt appends: the usual ones, and its two CRC-32s, each
      # stored least significant byte first.
      class Check # :nodoc:
        def self.for(name)
          case name
          when "sha1" then Digest::SHA1.new
          when "md5" then Digest::MD5.new
          when "sha256" then Digest::SHA256.new
          when "crc32b" then Crc32b.new
          when "crc32" then Crc32Bzip2.new
          end
        end
      end

      # zlib's CRC-32.
      class Crc32b # :nodoc:
        def initialize
          @crc = 0
        end

        def update(bytes)
          @crc = Zlib.crc32(bytes, @crc)
          self
        end

        def digest
          [@crc].pack("V")
        end

        def digest_length
          4
        end
      end

      # CRC-32/BZIP2: not reflected, polynomial 04c11db7, ff..ff in and out.
      class Crc32Bzip2 # :nodoc:
        TABLE = Array.new(256) do |i|
          c = i << 24
          8.times { c = c.nobits?(0x80000000) ? (c << 1) : ((c << 1) ^ 0x04c11db7) }
          c & 0xffffffff
        end.freeze

        def initialize
          @crc = 0xffffffff
        end

        def update(bytes)
          crc = @crc
          bytes.each_byte { |b| crc = ((crc << 8) & 0xffffffff) ^ TABLE[((crc >> 24) ^ b) & 0xff] }
          @crc = crc
          self
        end

        def digest
          [@crc ^ 0xffffffff].pack("V")
        end

        def digest_length
          4
        end
      end

      # What a file's header says.
      Header = Struct.new(:mode, :key_size, :key_mode, :salt, :digest, :noiv, keyword_init: true) # :nodoc:

      class << self
        # The plaintext of an mcrypt file: source a String or an IO (read in
        # pieces, of any size).
        def read(source, key: nil, passphrase: nil, bare: false, mode: nil, key_size: nil, noiv: false)
          input = source.respond_to?(:read) ? source : StringIO.new(String(source))
          header = bare ? bare_header(mode, key_size, noiv) : read_header(input)
          cipher = cipher_for(header, :decrypt, derive_key(header, key, passphrase))
          iv = iv_of(header) { input.read(16) || "" }
          cipher.iv = iv if iv
          open_body(input, cipher, header)
        end

        # What mcrypt -d reads: the file as a String, or written to
        # destination (an IO) and nil. plaintext: a String or an IO.
        def write(plaintext, destination = nil, mode: "cbc", key: nil, passphrase: nil, key_size: 32, digest: "sha1",
                  bare: false, noiv: false)
          check_choice(mode, MODES.keys, "mode")
          check_choice(Integer(key_size), KEY_SIZES, "key size")
          check_choice(digest, DIGESTS, "digest") unless bare
          header = Header.new(mode: mode, key_size: Integer(key_size), key_mode: passphrase ? "mcrypt-sha1" : "hex",
                              salt: bare ? "".b : SecureRandom.random_bytes(20), digest: bare ? nil : digest,
                              noiv: noiv)
          out = destination || StringIO.new(+"".b)
          out.write(header_bytes(header)) unless bare
          cipher = cipher_for(header, :encrypt, derive_key(header, key, passphrase))
          iv = iv_of(header) { SecureRandom.random_bytes(16) }
          if iv
            cipher.iv = iv
            out.write(iv) unless header.noiv
          end
          seal_body(plaintext, cipher, header, out)
          destination ? nil : out.string
        end

        private

        def check_choice(value, choices, what)
          raise ArgumentError, "mcrypt #{what} must be #{choices.join(", ")}, not #{value.inspect}" unless
            choices.include?(value)
        end

        def bare_header(mode, key_size, noiv)
          raise ArgumentError, "a bare file needs mode: and key_size:" unless mode && key_size

          check_choice(mode, MODES.keys, "mode")
          check_choice(Integer(key_size), KEY_SIZES, "key size")
          Header.new(mode: mode, key_size: Integer(key_size), key_mode: nil, salt: "".b, digest: nil, noiv: noiv)
        end

        def read_header(input)
          refuse("not an mcrypt file") unless input.read(3) == MAGIC
          flags = byte(input)
          refuse(format("unknown header flags %02x", flags)) unless flags.nobits?(~(SALT | NO_IV))
          algorithm = text(input)
          refuse("unknown algorithm #{algorithm.inspect}: quillon reads cast-256") unless algorithm == "cast-256"
          key_size = (input.read(2) || "").unpack1("v")
          refuse("unknown key size #{key_size.inspect}") unless KEY_SIZES.include?(key_size)
          mode = text(input)
          refuse("unknown mode #{mode.inspect}") unless MODES.key?(mode)
          key_mode = text(input)
          refuse("the key mode mcrypt-md5 is not read here: mcrypt -d reads it") if key_mode == "mcrypt-md5"
          refuse("unknown key mode #{key_mode.inspect}") unless %w[hex mcrypt-sha1].include?(key_mode)
          salt = flags.nobits?(SALT) ? "".b : salt_of(input)
          digest = text(input)
          refuse("unknown digest #{digest.inspect}") unless DIGESTS.include?(digest)
          Header.new(mode: mode, key_size: key_size, key_mode: key_mode, salt: salt, digest: digest,
                     noiv: !flags.nobits?(NO_IV))
        end

        def salt_of(input)
          size = byte(input)
          refuse(format("unknown salt size byte %02x", size)) if size.even?
          salt = input.read(size & 0xfe) || ""
          refuse("the file ends in its salt") unless salt.bytesize == (size & 0xfe)
          salt
        end

        def byte(input)
          (input.read(1) || refuse("the file ends in its header")).getbyte(0)
        end

        def text(input)
          out = +""
          while (c = input.read(1)) != "\0"
            refuse("the file ends in its header") if c.nil? || out.bytesize > 64
            out << c
          end
          out
        end

        def header_bytes(header)
          out = "#{MAGIC}#{[SALT | (header.noiv ? NO_IV : 0)].pack("C")}cast-256\0#{[header.key_size].pack("v")}"
          out << "#{header.mode}\0#{header.key_mode}\0"
          out << [header.salt.bytesize | 1].pack("C") << header.salt
          out << "#{header.digest}\0"
        end

        def refuse(message)
          raise CipherError, "mcrypt file: #{message}"
        end

        # mcrypt-sha1: D_1 = SHA1(salt || pass), D_i = SHA1(salt || pass ||
        # D_1 || ... || D_(i-1)); a hex key zero-extended to the key size.
        def derive_key(header, key, passphrase)
          raise ArgumentError, "give key: or passphrase:, not both" if key && passphrase
          raise ArgumentError, "key: (raw bytes) or passphrase: is needed" unless key || passphrase

          if passphrase
            refuse("the file's key is hex: give key:") if header.key_mode == "hex"
            seed = header.salt + String(passphrase).b
            blocks = []
            blocks << Digest::SHA1.digest(seed + blocks.join) while blocks.join.bytesize < header.key_size
            return blocks.join.byteslice(0, header.key_size)
          end
          refuse("the file's key comes from a passphrase: give passphrase:") if header.key_mode == "mcrypt-sha1"
          bytes = String(key).b
          raise ArgumentError, "key of #{bytes.bytesize} bytes: mcrypt's key size is #{header.key_size}" if
            bytes.bytesize > header.key_size

          bytes.ljust(header.key_size, "\0")
        end

        def cipher_for(header, direction, key)
          cipher = QUILLON::Cipher.new(MODES.fetch(header.mode), byte_order: :little).public_send(direction)
          cipher.padding = 0 if %w[ecb cbc].include?(header.mode)
          cipher.key = key
          cipher
        end

        # The IV: read or made by the block, zero under --noiv, none in ECB.
        def iv_of(header)
          return nil if header.mode == "ecb"
          return "\0".b * 16 if header.noiv

          iv = yield
          refuse("the file ends in its IV") unless iv.bytesize == 16
          iv
        end

        def block_mode?(header)
          %w[ecb cbc].include?(header.mode)
        end

        # Decrypts in pieces; the digest and, in ECB and CBC, the last block
        # (r bytes, fill, then r) wait at the end.
        def open_body(input, cipher, header)
          check = header.digest && Check.for(header.digest)
          tail_size = (check ? check.digest_length : 0) + (block_mode?(header) ? 16 : 0)
          plain = String.new(capacity: input.respond_to?(:size) ? input.size : 0, encoding: Encoding::BINARY)
          # This thread decrypts without the interpreter lock while the
          # gatherer hashes and keeps the piece before: the lock passes to
          # it as update lets it go. (A worker that decrypted would wait for
          # the lock to start while this thread hashed.)
          ready = Queue.new
          gatherer = Thread.new do
            while (bytes = ready.pop)
              check&.update(bytes)
              plain << bytes
            end
          end
          held = +"".b
          begin
            while (piece = input.read(PIECE))
              decrypted = cipher.update(piece)
              # All but the last tail_size bytes of held and this piece go
              # out, as slices of where they lie.
              keep = [tail_size - decrypted.bytesize, 0].max
              out_of_held = held.bytesize - [keep, held.bytesize].min
              ready.push(held.byteslice(0, out_of_held)) if out_of_held.positive?
              front = [decrypted.bytesize - tail_size, 0].max
              ready.push(decrypted.byteslice(0, front)) if front.positive?
              held = held.byteslice(out_of_held..) + decrypted.byteslice(front..)
            end
          ensure
            ready.close
            gatherer.join
          end
          held << cipher.final
          held = strip_last_block(held) if block_mode?(header)
          if check
            refuse("the file ends before its digest") if held.bytesize < check.digest_length
            data = held.byteslice(0, held.bytesize - check.digest_length)
            check.update(data)
            refuse("the digest of the data does not match (wrong key or passphrase, or a changed file)") unless
              equal_digest?(check.digest, held.byteslice(data.bytesize..))
            plain << data
          else
            plain << held
          end
          plain
        end

        def strip_last_block(held)
          refuse("the file ends inside a block") if held.bytesize < 16
          count = held.getbyte(-1)
          refuse("a last block that counts #{count} bytes") if count > 15
          held.byteslice(0, held.bytesize - 16 + count)
        end

        def equal_digest?(a, b)
          a.bytesize == b.bytesize && a.bytes.zip(b.bytes).sum { |x, y| x ^ y }.zero?
        end

        def seal_body(plaintext, cipher, header, out)
          check = header.digest && Check.for(header.digest)
          input = plaintext.respond_to?(:read) ? plaintext : StringIO.new(String(plaintext).b)
          pending = +"".b
          while (piece = input.read(PIECE))
            piece = piece.b
            check&.update(piece)
            pending << piece
            whole = block_mode?(header) ? pending.bytesize - (pending.bytesize % 16) : pending.bytesize
            out.write(cipher.update(pending.byteslice(0, whole)))
            pending = pending.byteslice(whole..)
          end
          pending << check.digest if check
          if block_mode?(header)
            whole = pending.bytesize - (pending.bytesize % 16)
            out.write(cipher.update(pending.byteslice(0, whole)))
            rest = pending.byteslice(whole..)
            pending = rest + ("\0" * (15 - rest.bytesize)) + [rest.bytesize].pack("C")
          end
          out.write(cipher.update(pending) + cipher.final)
        end
      end
    end
  end
end
