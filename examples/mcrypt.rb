# frozen_string_literal: true

# Reads a value that a PHP application wrote with mcrypt, as such
# applications often stored it: Base64 of the IV followed by the ciphertext
# of
#
#   mcrypt_encrypt(MCRYPT_CAST_256, $key, $data, "cbc", $iv)
#
# then writes a value that the PHP side's mcrypt_decrypt reads back.
#
#   ruby examples/mcrypt.rb [BASE64 [HEX_KEY]]
#
# The default record and key are test data, made with PHP's mcrypt.

require "quillon/cipher"

stored = ARGV.fetch(0, "gEA9GUlwJRqsP/YzP/X94nNqUfBfVUAgM/eGyGrU/ci8s+QZmnocnGMhqXIcsz2pR/kXIIOIBq/fBOwI7v/M+A==")
key = [ARGV.fetch(1, "760e1acd755c35800bffb1416588a97263594a5860c5ca04c0d27218f973f966")].pack("H*")

# mcrypt's CAST-256 reads each 32-bit word least significant byte first, and
# pads ECB and CBC input with zero bytes rather than PKCS#7: :zero pads so,
# and strips the zeros on the way back (only exact where the data cannot
# end in a zero byte: text, for instance).
def mcrypt_cipher(direction, key, iv)
  c = QUILLON::Cipher.new("cast256-cbc", byte_order: :little).public_send(direction)
  c.key = key
  c.iv = iv
  c.padding = :zero
  c
end

# Strict Base64 (m0), without the base64 library, a gem of its own from Ruby 3.4.
raw = stored.unpack1("m0")
iv = raw.byteslice(0, 16)
c = mcrypt_cipher(:decrypt, key, iv)
data = c.update(raw.byteslice(16..)) + c.final
puts "read:    #{data.unpack1("H*")} (#{data.bytesize} bytes)"

reply = "a reply for the PHP side".b
iv = SecureRandom.random_bytes(16)
c = mcrypt_cipher(:encrypt, key, iv)
sealed = c.update(reply) + c.final
puts "written: #{[iv + sealed].pack("m0")}"
