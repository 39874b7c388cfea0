# frozen_string_literal: true

# CBC mode with PKCS#7 padding, built in Ruby on QUILLON's two primitives.
# It gives secrecy only: pair it with a MAC over IV and ciphertext
# (encrypt-then-MAC) before trusting anything that was decrypted.

require "quillon"
require "securerandom"

module CBCPKCS7
  BLOCK = 16

  # Returns the random IV followed by the ciphertext.
  def self.encrypt(subkeys, plaintext, iv: SecureRandom.random_bytes(BLOCK))
    pad = BLOCK - (plaintext.bytesize % BLOCK)
    data = plaintext.b + (pad.chr * pad)
    previous = iv
    out = iv.b
    (0...data.bytesize).step(BLOCK) do |i|
      previous = QUILLON.crypt_block(xor(data.byteslice(i, BLOCK), previous), subkeys, QUILLON::ENCRYPT)
      out << previous
    end
    out
  end

  def self.decrypt(subkeys, message)
    size = message.bytesize
    raise ArgumentError, "not an IV and whole blocks" if size < 2 * BLOCK || (size % BLOCK).nonzero?

    out = +"".b
    (BLOCK...size).step(BLOCK) do |i|
      block = message.byteslice(i, BLOCK)
      out << xor(QUILLON.crypt_block(block, subkeys, QUILLON::DECRYPT), message.byteslice(i - BLOCK, BLOCK))
    end
    pad = out.getbyte(-1)
    raise ArgumentError, "bad padding" unless pad.between?(1, BLOCK) && out.end_with?(pad.chr * pad)

    out.byteslice(0, out.bytesize - pad)
  end

  def self.xor(a, b)
    a.unpack("Q>2").zip(b.unpack("Q>2")).map { |x, y| x ^ y }.pack("Q>2")
  end
end

if $PROGRAM_NAME == __FILE__
  subkeys = QUILLON.set_key(SecureRandom.random_bytes(32))
  sealed = CBCPKCS7.encrypt(subkeys, "attack at dawn")
  puts "CBC: #{sealed.unpack1("H*")}"
  puts "back: #{CBCPKCS7.decrypt(subkeys, sealed)}"
end
