# frozen_string_literal: true

# Prints the subkey string of a key given in hex (up to 64 hex digits, padded
# with zero bytes to 32 bytes), 32 bytes a line, then shows that a stored
# subkey string serves QUILLON::Cipher as the key would:
#
#   ruby examples/subkeys.rb 2342bb9efa38542c0af75647f29f615d
#
# The output is key material: this is for test keys only.

require "quillon/cipher"

hex = ARGV.fetch(0, "2342bb9efa38542c0af75647f29f615d")
abort "usage: subkeys.rb HEX_KEY (at most 64 hex digits)" unless hex.match?(/\A(\h\h){1,32}\z/)

key = [hex].pack("H*").ljust(32, "\0")
subkeys = QUILLON.set_key(key)
puts "key #{key.unpack1("H*")}"
puts subkeys.unpack1("H*").scan(/.{64}/)

by_key = QUILLON::Cipher.new("cast256-ecb").tap { |c| c.key = key }
by_subkeys = QUILLON::Cipher.new("cast256-ecb").tap { |c| c.subkeys = subkeys }
same = (by_key.update("\0" * 16) + by_key.final) == (by_subkeys.update("\0" * 16) + by_subkeys.final)
warn "the stored subkey string gives #{same ? "the same" : "OTHER"} ciphertext"
exit(same ? 0 : 1)
