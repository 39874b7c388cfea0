# frozen_string_literal: true

# CTR mode on QUILLON.crypt_block: the block cipher encrypts a counter and the
# result is XORed into the data, so encryption and decryption are one
# operation and no padding is needed. Never reuse a nonce with the same key,
# and authenticate the result with a MAC.

require "quillon"
require "securerandom"

module CTR
  BLOCK = 16

  # An 8-byte nonce and a 64-bit big-endian block counter form each counter block.
  def self.crypt(subkeys, nonce, data)
    raise ArgumentError, "nonce must be 8 bytes" unless nonce.bytesize == 8

    out = +"".b
    (0...data.bytesize).step(BLOCK).with_index do |offset, counter|
      stream = QUILLON.crypt_block(nonce.b + [counter].pack("Q>"), subkeys, QUILLON::ENCRYPT)
      chunk = data.byteslice(offset, BLOCK).bytes
      out << chunk.each_with_index.map { |byte, i| byte ^ stream.getbyte(i) }.pack("C*")
    end
    out
  end
end

if $PROGRAM_NAME == __FILE__
  subkeys = QUILLON.set_key(SecureRandom.random_bytes(32))
  nonce = SecureRandom.random_bytes(8)
  sealed = CTR.crypt(subkeys, nonce, "counter mode needs no padding")
  puts "CTR: #{sealed.unpack1("H*")}"
  puts "back: #{CTR.crypt(subkeys, nonce, sealed)}"
end
