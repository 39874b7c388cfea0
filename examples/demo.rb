# frozen_string_literal: true

# Reproduces the published CAST-256 test vectors of RFC 2612 with the two
# primitives, then seals and opens a message in CBC mode with QUILLON::Cipher.

require "quillon/cipher"

VECTORS = [
  %w[2342bb9efa38542c0af75647f29f615d c842a08972b43d20836c91d1b7530f6b],
  %w[2342bb9efa38542cbed0ac83940ac298bac77a7717942863 1b386c0210dcadcbdd0e41aa08a7a7e8],
  %w[2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604 4f6a2038286897b9c9870136553317fa]
].freeze

def hex(bytes) = bytes.unpack1("H*")

ok = VECTORS.all? do |key_hex, expected|
  # Shorter keys are used padded with zero bytes to 32; .b counts bytes.
  subkeys = QUILLON.set_key([key_hex].pack("H*").b.ljust(32, "\0"))
  zero = "\0" * 16
  encrypted = QUILLON.crypt_block(zero, subkeys, QUILLON::ENCRYPT)
  decrypted = QUILLON.crypt_block([expected].pack("H*"), subkeys, QUILLON::DECRYPT)
  good = hex(encrypted) == expected && decrypted == zero
  puts "#{key_hex.length * 4}-bit key: #{hex(encrypted)} #{good ? "matches" : "DIFFERS FROM #{expected}"}"
  good
end

key = SecureRandom.random_bytes(32)
message = "Meet me by the old mill at nine."
cipher = QUILLON::Cipher.new("cast256-cbc").encrypt
cipher.key = key
sealed = cipher.random_iv + cipher.update(message) + cipher.final

cipher = QUILLON::Cipher.new("cast256-cbc").decrypt
cipher.key = key
cipher.iv = sealed.byteslice(0, 16)
opened = cipher.update(sealed.byteslice(16..)) + cipher.final
puts "CBC/PKCS#7 message: #{message.inspect}"
puts "IV + ciphertext:    #{hex(sealed)}"
puts "decrypted:          #{opened.inspect}"

exit(ok && opened == message ? 0 : 1)
