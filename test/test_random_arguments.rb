# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# Random argument types and sizes, each call checked against a model of the
# checks written from their description: the first check that fails decides
# the error class and message, and a call that passes them all gives known
# bytes (the fixtures' answers, or for foreign subkey strings the modes
# layer's differently computed path).
class TestRandomArguments < Minitest::Test
  KEY_ERROR = "string must have length of 32"
  BLOCK_ERROR = "string must have length of 16"
  SUBKEY_ERROR = "string must contain the subkey-data"
  MODE_ERROR = "mode must be either ENCRYPT or DECRYPT"
  CALLS = 3000

  def setup
    @seed = Integer(ENV.fetch("QUILLON_SEED", Random.new_seed % (2**32)))
    @rng = Random.new(@seed)
    puts "\n#{self.class}: seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    @records = Fixtures.blocks
    @subkeys = Fixtures.subkeys
  end

  # A String of one of the lengths (or another), sometimes UTF-8 or frozen.
  def string_of(bytes)
    s = @rng.rand < 0.2 ? bytes.dup.force_encoding(Encoding::UTF_8) : bytes.dup
    @rng.rand < 0.2 ? s.freeze : s
  end

  # Never the right length: a random String of it would not be the one the
  # model expects.
  def wrong_length(length)
    n = [0, length - 1, length + 1, @rng.rand(0..1000)].sample(random: @rng)
    @rng.bytes(n == length ? length + 1 : n)
  end

  def junk
    [nil, true, :sym, 1.5, 16, [], {}, Object.new].sample(random: @rng)
  end

  # [mode argument, what it converts to: an Integer or an error class]
  def mode
    int = @rng.rand(-1..2)
    convertible = Object.new
    convertible.define_singleton_method(:to_int) { int }
    [[int, int], [int + 0.9, (int + 0.9).truncate], [convertible, int], [2**64, RangeError], [-2**70, RangeError],
     [Float::NAN, RangeError], [Float::INFINITY, RangeError], [nil, TypeError], ["0", TypeError], [:e, TypeError],
     [Object.new, TypeError]].sample(random: @rng)
  end

  # [error class, message] or [:ok, expected bytes]
  def model_set_key(key)
    return [TypeError] unless key.is_a?(String)
    return [RuntimeError, KEY_ERROR] unless key.bytesize == 32

    [:ok, @subkeys.fetch(key.b, nil)]
  end

  def model_crypt_block(block, subkeys, (_, converted), expected)
    return [TypeError] unless block.is_a?(String)
    return [RuntimeError, BLOCK_ERROR] unless block.bytesize == 16
    return [TypeError] unless subkeys.is_a?(String)
    return [RuntimeError, SUBKEY_ERROR] unless subkeys.bytesize == 768
    return [converted] if converted.is_a?(Class)
    return [RuntimeError, MODE_ERROR] unless [0, 1].include?(converted)

    [:ok, expected.call(converted)]
  end

  def outcome
    [:ok, yield]
  rescue StandardError => e
    [e.class, e.message]
  end

  def assert_as_modelled(model, got, label)
    if model[0] == :ok
      assert_equal :ok, got[0], "#{label}: refused with #{got[1].inspect}"
      assert_equal Encoding::BINARY, got[1].encoding, label
      assert_equal model[1].unpack1("H*"), got[1].unpack1("H*"), label if model[1]
    else
      assert_equal model[0], got[0], "#{label}: #{got[1].inspect}"
      assert_equal model[1], got[1], label if model[1]
    end
  end

  # The modes layer on a foreign subkey string: decoded words, blocks side by
  # side, none of crypt_block's own code.
  def by_cipher(block, subkeys, mode)
    c = QUILLON::Cipher.new("cast256-ecb").public_send(mode.zero? ? :encrypt : :decrypt)
    c.subkeys = subkeys
    c.padding = 0
    c.update(block) + c.final
  end

  def test_every_call_as_the_model_says
    CALLS.times do |i|
      golden = @subkeys.keys.sample(random: @rng)
      key = [-> { string_of(golden) }, -> { string_of(wrong_length(32)) }, -> { junk }].sample(random: @rng).call
      got = outcome { QUILLON.set_key(key) }
      assert_as_modelled(model_set_key(key), got, "call #{i}: set_key(#{key.inspect[0, 40]})")

      record = @records.sample(random: @rng)
      foreign = @rng.rand < 0.2
      subkeys_bytes = foreign ? @rng.bytes(768) : QUILLON.set_key(record[:key])
      input = @rng.rand < 0.5 ? :pt : :ct
      block = ([-> { string_of(record[input]) }] * 4) + [-> { string_of(wrong_length(16)) }, -> { junk }]
      block = block.sample(random: @rng).call
      subkeys = ([-> { string_of(subkeys_bytes) }] * 4) + [-> { string_of(wrong_length(768)) }, -> { junk }]
      subkeys = subkeys.sample(random: @rng).call
      m = mode
      expected = lambda do |converted|
        next by_cipher(block, subkeys, converted) if foreign

        # Encrypting the plaintext or decrypting the ciphertext gives the
        # other; the other two ways have no recorded answer.
        if [input, converted] == [:pt, 0] then record[:ct]
        elsif [input, converted] == [:ct, 1] then record[:pt]
        end
      end
      got = outcome { QUILLON.crypt_block(block, subkeys, m[0]) }
      assert_as_modelled(model_crypt_block(block, subkeys, m, expected), got,
                         "call #{i}: crypt_block(#{block.inspect[0, 20]}, #{subkeys.inspect[0, 20]}, #{m[0].inspect})")
    end
  end
end
