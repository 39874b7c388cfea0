# frozen_string_literal: true

require "securerandom"
require "quillon/cipher"

module QUILLON
  # A message sealed or opened in one call on a held key, as Tink's Aead,
  # libsodium's crypto_aead and Go's cipher.AEAD give it:
  #
  #   aead = QUILLON::AEAD.new("cast256-gcm", key)
  #   sealed = aead.seal("data", "header")  # nonce || ciphertext || tag
  #   aead.open(sealed, "header")           # => "data"
  #
  # The modes: "cast256-gcm", "cast256-eax", "cast256-ccm", "cast256-ocb"
  # and "cast256-siv". The key's schedules are built once, in new; each call
  # works on a copy of them. With nonce: nil, seal draws a random nonce of
  # the mode's default length and puts it in front: in GCM, with 12-byte
  # nonces, keep to about 2^32 messages per key. A nonce given to seal is
  # the program's to keep unique under the key: one used twice gives away
  # GCM's hash key, and in every mode but SIV the two messages' XOR.
  class AEAD
    attr_reader :name, :nonce_len, :tag_len

    # Below it, one native call on the held schedules (QUILLON::Cipher's
    # interpreter lock rule: its updates leave the lock from here).
    ONE_CALL = 64 << 10

    # tag_len: 16, or in GCM, EAX, CCM and OCB the lengths each takes;
    # threads: as Cipher#threads=, for large messages.
    def initialize(name, key, tag_len: 16, threads: 1)
      facts = Cipher.facts(name)
      raise ArgumentError, "#{name} does not authenticate: QUILLON::AEAD takes gcm, eax, ccm, ocb or siv" unless
        facts[:authenticated]

      @keyed = Cipher.new(name)
      @name = @keyed.name.downcase
      @siv = facts[:whole_message]
      @declares_length = facts[:declares_length]
      @keyed.auth_tag_len = tag_len
      @keyed.key = key
      @keyed.threads = threads
      @nonce_len = @keyed.iv_len
      @tag_len = tag_len
    end

    # nonce || ciphertext || tag, under a random nonce (nonce: nil), or
    # ciphertext || tag under the nonce given; in SIV the tag comes first,
    # as RFC 5297's output. An empty associated_data is none (in SIV, no
    # component).
    def seal(plaintext, associated_data = "", nonce: nil)
      raise CipherError, "this AEAD was wiped" if @wiped

      text = plaintext.is_a?(String) ? plaintext : String(plaintext)
      # The system's random source, as SecureRandom's, without its wrapper.
      drawn = Random.urandom(@nonce_len) unless nonce
      used = nonce || drawn
      # The one call converts the nonce and the associated data itself.
      sealed = if text.bytesize < ONE_CALL
                 @keyed.__send__(:seal_message, false, used, associated_data, text, @tag_len)
               else
                 seal_large(String(used).b, String(associated_data), text)
               end
      drawn ? drawn + sealed : sealed
    end

    # The plaintext of what seal gave (with nonce: nil, the nonce in front);
    # QUILLON::Cipher::AuthTagError, and nothing, for anything it did not.
    def open(sealed, associated_data = "", nonce: nil)
      raise CipherError, "this AEAD was wiped" if @wiped

      # byteslice counts bytes in any encoding: no binary copy of the whole.
      sealed = String(sealed)
      if nonce.nil?
        forged! if sealed.bytesize < @nonce_len
        nonce = sealed.byteslice(0, @nonce_len)
        sealed = sealed.byteslice(@nonce_len..)
      end
      forged! if sealed.bytesize < @tag_len
      body, tag = @siv ? [sealed.byteslice(@tag_len..), sealed.byteslice(0, @tag_len)] : split_tag(sealed)
      return @keyed.__send__(:seal_message, true, nonce, associated_data, body, tag) if body.bytesize < ONE_CALL

      c = message(:decrypt, String(nonce).b, String(associated_data), body.bytesize)
      c.auth_tag = tag
      c.update(body) + c.final
    end

    # Replaces the key's schedules with those of a random key: no call
    # seals or opens after it.
    def wipe
      @keyed.key = SecureRandom.random_bytes(@keyed.key_len)
      @wiped = true
      self
    end

    private

    def forged! # :nodoc:
      raise Cipher::AuthTagError, "a sealed message shorter than its nonce and tag: tag does not match"
    end

    def split_tag(sealed) # :nodoc:
      [sealed.byteslice(0, sealed.bytesize - @tag_len), sealed.byteslice(sealed.bytesize - @tag_len, @tag_len)]
    end

    # From 64 KiB, a message goes through a copy of the keyed cipher, whose
    # update leaves the interpreter lock and takes the threads.
    def seal_large(nonce, aad, text) # :nodoc:
      c = message(:encrypt, nonce, aad, text.bytesize)
      body = c.update(text)
      body << c.final
      tag = c.auth_tag(@tag_len)
      @siv ? tag + body : body << tag
    end

    # A copy of the keyed cipher, set for one message.
    def message(direction, nonce, associated_data, length) # :nodoc:
      c = @keyed.dup
      c.public_send(direction)
      c.iv_len = nonce.bytesize
      c.iv = nonce
      c.ccm_data_len = length if @declares_length
      c.auth_data = associated_data unless associated_data.empty?
      c
    end
  end
end
