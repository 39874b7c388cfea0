# frozen_string_literal: true

require "test_helper"

# Random argument types and sizes: every call returns a String of the right
# size or raises one of the documented errors.
class TestRandomArguments < Minitest::Test
  MESSAGES = [
    "string must have length of 32", "string must have length of 16",
    "string must contain the subkey-data", "mode must be either ENCRYPT or DECRYPT"
  ].freeze
  CALLS = 5000

  def setup
    @seed = Integer(ENV.fetch("QUILLON_SEED", Random.new_seed % (2**32)))
    @rng = Random.new(@seed)
    puts "\n#{self.class}: seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
  end

  def random_string(*lengths)
    length = @rng.rand < 0.6 ? lengths.sample(random: @rng) : @rng.rand(0..1000)
    s = @rng.bytes(length)
    s.force_encoding(Encoding::UTF_8) if @rng.rand < 0.2
    @rng.rand < 0.2 ? s.freeze : s
  end

  def random_object
    int = Object.new
    value = [0, 1, 2, -1].sample(random: @rng)
    int.define_singleton_method(:to_int) { value }
    [nil, true, :sym, 1.5, Float::NAN, Float::INFINITY, 2**70, -2**70, [], {}, Object.new, int,
     @rng.rand(-3..3), "0"].sample(random: @rng)
  end

  def argument(*lengths)
    @rng.rand < 0.8 ? random_string(*lengths) : random_object
  end

  def mode
    @rng.rand < 0.7 ? @rng.rand(-1..2) : random_object
  end

  def assert_documented(expected_size)
    result = yield
    assert_kind_of String, result
    assert_equal expected_size, result.bytesize
    assert_equal Encoding::BINARY, result.encoding
  rescue TypeError, RangeError
    # the interpreter's own errors for a wrong type or an unconvertible mode
  rescue RuntimeError => e
    raise unless e.instance_of?(RuntimeError) && MESSAGES.include?(e.message)
  end

  def test_random_calls_return_or_raise_documented_errors
    good = QUILLON.set_key(@rng.bytes(32))
    CALLS.times do
      assert_documented(768) { QUILLON.set_key(argument(32)) }
      subkeys = @rng.rand < 0.5 ? good : argument(768)
      assert_documented(16) { QUILLON.crypt_block(argument(16), subkeys, mode) }
    end
  end
end
