# frozen_string_literal: true

require "securerandom"
require "quillon"
require "quillon/quillon_modes"

module QUILLON
  # CAST-256 in a standard mode of operation, used as OpenSSL::Cipher is:
  #
  #   require "quillon/cipher"
  #
  #   cipher = QUILLON::Cipher.new("cast256-cbc").encrypt
  #   cipher.key = key          # 16, 20, 24, 28 or 32 bytes
  #   iv = cipher.random_iv
  #   sealed = iv + cipher.update(message) + cipher.final
  #
  #   cipher = QUILLON::Cipher.new("cast256-cbc").decrypt
  #   cipher.key = key
  #   cipher.iv = sealed.byteslice(0, 16)
  #   message = cipher.update(sealed.byteslice(16..)) + cipher.final
  #
  # Modes: "cast256-ecb", "cast256-cbc" (both with PKCS#7 padding unless
  # padding is 0), "cast256-cfb" (CFB-128), "cast256-ofb", "cast256-ctr"
  # (the whole 16-byte IV is the counter, one big-endian integer that wraps
  # at 2^128), "cast256-cfb8" and "cast256-ofb8" (8-bit feedback: one block
  # operation per byte), "cast256-gcm" (authenticated), "cast256-xts" (with
  # crypt_sectors for dm-crypt's sectors), "cast256-cbc-cts" (ciphertext
  # stealing, CS3), "cast256-wrap" and "cast256-wrap-pad" (key wrap, RFC
  # 3394 and 5649), "cast256-eax", "cast256-ccm", "cast256-ocb" (OCB3) and
  # "cast256-siv" (authenticated, in the AEAD calls of GCM). The stream
  # modes give as many bytes as they are given.
  #
  # <tt>byte_order: :little</tt> reads and writes each 32-bit word of the
  # key and of every block least significant byte first, as PHP's mcrypt
  # (libmcrypt) does; the default, +:big+, is RFC 2612's order.
  #
  # +update+ takes any chunk sizes and gives what one call on the whole input
  # would; in decryption with padding the last block waits for +final+. From
  # 64 KiB up, +update+ works without the interpreter lock, so other threads
  # run meanwhile; the input String is locked against changes until it
  # returns.
  #
  # +dup+ and +clone+ copy the whole state, the position in the message
  # included: the copy goes on with the same keystream.
  #
  # Errors: ArgumentError for a key, subkey string or IV of the wrong size;
  # QUILLON::CipherError (also QUILLON::Cipher::CipherError) for +update+ or
  # +final+ before the key (or the IV) is set, after +final+ until +reset+,
  # for a bad padding and for a partial last block;
  # QUILLON::Cipher::AuthTagError, a CipherError, for a tag that does not
  # match. Any Ractor may use a cipher.
  class Cipher
    # "cast256-cbc" => what the engine's table of modes says of it, a row
    # for each name that Cipher.new takes (which reads the same table).
    FACTS = mode_table.to_h { |name, *, facts| [name.freeze, facts] }.freeze # :nodoc:
    private_constant :FACTS

    # Every name that Cipher.new takes, in lower case (any case will do).
    def self.ciphers
      FACTS.keys
    end

    # What the table of modes says of the mode +name+ (a name of
    # Cipher.ciphers): a frozen Hash of +:authenticated+, +:tag_lengths+ (a
    # Range, nil without a tag), +:fixed_tag+ (the length enters the
    # computation: auth_tag_len= before key=), +:seals_once+, +:two_keys+,
    # +:needs_iv+, +:whole_message+ (one update takes it), +:declares_length+
    # (ccm_data_len= first), +:takes_sectors+ (crypt_sectors), +:streams+,
    # +:splits+ (threads= can split an update) and +:little_endian+.
    def self.facts(name)
      FACTS.fetch(String(name).downcase) { raise ArgumentError, "unsupported cipher: #{name.inspect}" }
    end

    # XTS: dm-crypt's sectors ("plain64"), each +sector_size+ bytes (512 to
    # 4096, a power of two) one data unit whose tweak is its number, counted
    # from +first_sector+, as a 64-bit little-endian integer and eight zero
    # bytes; in the direction set, with no IV and apart from any message of
    # update and final. +data+ must be whole sectors. A cast6-xts-plain64
    # image decrypts so, sector 0 first.
    def crypt_sectors(data, first_sector: 0, sector_size: 512)
      first = Integer(first_sector)
      raise RangeError, "first_sector must be 0 to 2**64 - 1, not #{first}" unless first.between?(0, (2**64) - 1)

      sectors(data, first, Integer(sector_size))
    end

    # CTR: the next update goes on as if +offset+ bytes (0 to 2**64 - 1) of
    # this message had gone through since iv=, to read or write a range of
    # a large stream. QUILLON::CipherError in the other modes (the
    # authenticated ones cannot seek), and past what the counter gives.
    def seek(offset)
      at = Integer(offset)
      raise RangeError, "offset must be 0 to 2**64 - 1, not #{at}" unless at.between?(0, (2**64) - 1)

      seek_to(at)
    end

    # Sets a new random key and returns it.
    def random_key
      key = SecureRandom.random_bytes(key_len)
      self.key = key
      key
    end

    # Sets a new random IV and returns it.
    def random_iv
      iv = SecureRandom.random_bytes(iv_len)
      self.iv = iv
      iv
    end
  end
end
