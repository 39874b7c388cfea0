# frozen_string_literal: true

# Encrypts or decrypts a file in CTR mode, streaming in 64 KiB pieces. The
# output begins with the 16-byte initial counter block, as many systems
# store it; decryption reads it back from there.
#
#   ruby examples/ctr.rb encrypt KEY_FILE IN OUT
#   ruby examples/ctr.rb decrypt KEY_FILE IN OUT
#
# KEY_FILE holds the raw key: 16 to 32 bytes, a multiple of 4.

require "quillon/cipher"

direction, key_file, input, output = ARGV
abort "usage: ctr.rb encrypt|decrypt KEY_FILE IN OUT" unless %w[encrypt decrypt].include?(direction) && output

cipher = QUILLON::Cipher.new("cast256-ctr").public_send(direction)
cipher.key = File.binread(key_file)
File.open(input, "rb") do |src|
  File.open(output, "wb") do |dst|
    if direction == "encrypt"
      dst.write(cipher.random_iv) # a fresh counter block for every message
    else
      cipher.iv = src.read(16).to_s
    end
    while (piece = src.read(64 * 1024))
      dst.write(cipher.update(piece))
    end
    dst.write(cipher.final)
  end
end
