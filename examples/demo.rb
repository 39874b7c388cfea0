# frozen_string_literal: true

# Reproduces the published CAST-256 test vectors of RFC 2612, then seals and
# opens a short message in CBC mode with PKCS#7 padding and a random IV.

require_relative "cbc_pkcs7"

VECTORS = [
  %w[2342bb9efa38542c0af75647f29f615d c842a08972b43d20836c91d1b7530f6b],
  %w[2342bb9efa38542cbed0ac83940ac298bac77a7717942863 1b386c0210dcadcbdd0e41aa08a7a7e8],
  %w[2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604 4f6a2038286897b9c9870136553317fa]
].freeze

def hex(bytes) = bytes.unpack1("H*")

ok = VECTORS.all? do |key_hex, expected|
  # Shorter keys are used padded with zero bytes to 32.
  subkeys = QUILLON.set_key([key_hex].pack("H*").ljust(32, "\0"))
  zero = "\0" * 16
  encrypted = QUILLON.crypt_block(zero, subkeys, QUILLON::ENCRYPT)
  decrypted = QUILLON.crypt_block([expected].pack("H*"), subkeys, QUILLON::DECRYPT)
  good = hex(encrypted) == expected && decrypted == zero
  puts "#{key_hex.length * 4}-bit key: #{hex(encrypted)} #{good ? "matches" : "DIFFERS FROM #{expected}"}"
  good
end

subkeys = QUILLON.set_key(SecureRandom.random_bytes(32))
message = "Meet me by the old mill at nine."
sealed = CBCPKCS7.encrypt(subkeys, message)
opened = CBCPKCS7.decrypt(subkeys, sealed)
puts "CBC/PKCS#7 message: #{message.inspect}"
puts "IV + ciphertext:    #{hex(sealed)}"
puts "decrypted:          #{opened.inspect}"

exit(ok && opened == message ? 0 : 1)
