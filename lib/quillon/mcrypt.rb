# frozen_string_literal: true

require "quillon/mcrypt_format"

module QUILLON
  # The files that the mcrypt(1) tool writes with -a cast-256 (".nc"): its
  # header, its key derivation (mcrypt-sha1) for passphrases, the digest of
  # the data inside the ciphertext, and libmcrypt's word order.
  #
  #   QUILLON::Mcrypt.read(File.open("backup.tar.nc", "rb"), passphrase: "secret")
  #   QUILLON::Mcrypt.write(data, File.open("out.nc", "wb"), key: key_bytes)
  #
  # A file without a header (mcrypt -b) needs bare: true, mode: and
  # key_size: (and noiv: true where mcrypt was given --noiv). A digest that
  # does not match, a header this module cannot read, or the mcrypt-md5 key
  # mode raise QUILLON::CipherError, and nothing is returned.
  module Mcrypt
    # mcrypt's names of its modes => the ciphers they are, in its word order.
    MODES = Format::MODES

    # The plaintext of an mcrypt file: source a String or an IO (read in
    # pieces, of any size). key: the raw key bytes where the file says hex
    # (zero-extended to its key size), passphrase: where it says
    # mcrypt-sha1.
    def self.read(source, key: nil, passphrase: nil, bare: false, mode: nil, key_size: nil, noiv: false)
      Format.read(source, key: key, passphrase: passphrase, bare: bare, mode: mode, key_size: key_size, noiv: noiv)
    end

    # What mcrypt -d reads, from plaintext (a String or an IO): the file as
    # a String, or written to destination (an IO) and nil. mode: one of
    # cbc, cfb, ctr, ecb, ncfb, nofb, ofb; key_size: 16, 24 or 32; digest:
    # sha1, md5, sha256, crc32 or crc32b.
    def self.write(plaintext, destination = nil, mode: "cbc", key: nil, passphrase: nil, key_size: 32,
                   digest: "sha1", bare: false, noiv: false)
      Format.write(plaintext, destination, mode: mode, key: key, passphrase: passphrase, key_size: key_size,
                                           digest: digest, bare: bare, noiv: noiv)
    end
  end
end
