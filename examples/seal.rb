# frozen_string_literal: true

# Seals or opens a file with OCB, streaming in 64 KiB pieces: the output is
# the 12-byte nonce, the ciphertext and the 16-byte tag. Opening writes to
# a temporary file and renames it only once final has checked the tag, so
# that no plaintext of a changed file is left where it would be used.
#
#   ruby examples/seal.rb seal KEY_FILE IN OUT
#   ruby examples/seal.rb open KEY_FILE IN OUT
#
# KEY_FILE holds the raw key: 16 to 32 bytes, a multiple of 4. The file's
# name is authenticated too: a sealed file renamed does not open.

require "quillon/cipher"

NONCE = 12
TAG = 16
PIECE = 64 * 1024

command, key_file, input, output = ARGV
abort "usage: seal.rb seal|open KEY_FILE IN OUT" unless %w[seal open].include?(command) && output

cipher = QUILLON::Cipher.new("cast256-ocb")
command == "seal" ? cipher.encrypt : cipher.decrypt
cipher.key = File.binread(key_file)
name = File.basename(command == "seal" ? output : input)

File.open(input, "rb") do |src|
  if command == "seal"
    File.open(output, "wb") do |dst|
      dst.write(cipher.random_iv) # never twice under one key
      cipher.auth_data = name
      while (piece = src.read(PIECE))
        dst.write(cipher.update(piece))
      end
      dst.write(cipher.final)
      dst.write(cipher.auth_tag)
    end
  else
    body = src.size - NONCE - TAG
    abort "#{input}: too short to be sealed" if body.negative?
    cipher.iv = src.read(NONCE)
    cipher.auth_data = name
    src.seek(NONCE + body)
    cipher.auth_tag = src.read(TAG)
    src.seek(NONCE)
    partial = "#{output}.partial"
    begin
      File.open(partial, "wb") do |dst|
        left = body
        while left.positive?
          piece = src.read([PIECE, left].min)
          left -= piece.bytesize
          dst.write(cipher.update(piece))
        end
        dst.write(cipher.final) # raises QUILLON::Cipher::AuthTagError for a changed file
      end
      File.rename(partial, output)
    rescue QUILLON::Cipher::AuthTagError
      File.delete(partial)
      abort "#{input}: changed, or sealed under another key or name; nothing written"
    end
  end
end
