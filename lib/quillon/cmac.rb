# frozen_string_literal: true

require "quillon/cipher"

QUILLON::Cipher.send(:define_cmac)

module QUILLON
  # CMAC (NIST SP 800-38B, RFC 4493) with CAST-256 in place of AES, used as
  # OpenSSL::HMAC is:
  #
  #   require "quillon/cmac"
  #
  #   mac = QUILLON::CMAC.new(key)   # 16, 20, 24, 28 or 32 bytes
  #   mac << header << body
  #   tag = mac.digest               # 16 bytes; more data may follow
  #   QUILLON::CMAC.new(key).update(message).verify(tag)  # => true
  #
  # +verify+ compares a tag of 4 to 16 bytes, the MAC or its first bytes, in
  # constant time; compare tags so, not with ==. +dup+ goes on from the same
  # point, so a common prefix is computed once.
  class CMAC
    # The 16-byte CMAC of +data+ under +key+.
    def self.digest(key, data)
      new(key).update(data).digest
    end

    # The same in lower-case hexadecimal.
    def self.hexdigest(key, data)
      new(key).update(data).hexdigest
    end

    # The CMAC so far in lower-case hexadecimal.
    def hexdigest
      digest.unpack1("H*")
    end

    alias << update
  end
end
