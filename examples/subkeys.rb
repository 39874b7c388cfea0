# frozen_string_literal: true

# Prints the subkey string of a key given in hex (up to 64 hex digits, padded
# with zero bytes to 32 bytes), 32 bytes a line:
#
#   ruby -Ilib examples/subkeys.rb 2342bb9efa38542c0af75647f29f615d
#
# The output is key material: this is for test keys only.

require "quillon"

hex = ARGV.fetch(0, "2342bb9efa38542c0af75647f29f615d")
abort "usage: subkeys.rb HEX_KEY (at most 64 hex digits)" unless hex.match?(/\A(\h\h){1,32}\z/)

key = [hex].pack("H*").ljust(32, "\0")
puts "key #{key.unpack1("H*")}"
puts QUILLON.set_key(key).unpack1("H*").scan(/.{64}/)
