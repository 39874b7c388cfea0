# frozen_string_literal: true

require "test_helper"
require "quillon/cmac"

# QUILLON::CMAC against the records of Crypto++, Botan and Bouncy Castle,
# in OpenSSL::HMAC's shape.
class TestCmac < Minitest::Test
  include SeededChunks

  def test_every_record_whole_in_pieces_and_from_a_copy
    puts "\n#{self.class}: pieces from seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    records = Fixtures.records("cmac.txt")
    assert_equal 0, records.map { |r| r[:msg].bytesize }.min
    assert_equal (4..16).to_a, records.map { |r| r[:tag].bytesize }.uniq.sort
    records.each do |r|
      label = "#{r[:line]} (QUILLON_SEED=#{@seed})"
      t = r[:tag].bytesize
      assert_equal r[:tag].unpack1("H*"), QUILLON::CMAC.hexdigest(r[:key], r[:msg])[0, 2 * t], label
      at = @rng.rand(0..r[:msg].bytesize)
      mac = QUILLON::CMAC.new(r[:key])
      mac << r[:msg].byteslice(0, at)
      mac.digest # does not end the computation
      copy = mac.dup
      rest = r[:msg].byteslice(at..)
      [mac, copy].each do |m|
        rest.scan(/.{1,#{1 + @rng.rand(40)}}/mn).each { |p| m.update(p) }
        assert_equal r[:tag], m.digest.byteslice(0, t), label
      end
      assert mac.verify(r[:tag]), label
      forged = r[:tag].dup.tap { |s| s.setbyte(i = @rng.rand(t), s.getbyte(i) ^ (1 << @rng.rand(8))) }
      refute mac.verify(forged), label
      assert_equal QUILLON::CMAC.digest(r[:key], ""), mac.reset.digest, label
    end
  end

  def test_bad_arguments_and_states_are_refused
    [0, 15, 17, 33, 64].each { |n| assert_raises(ArgumentError, n.to_s) { QUILLON::CMAC.new("k" * n) } }
    mac = QUILLON::CMAC.new("k" * 16)
    [0, 3, 17].each { |n| assert_raises(ArgumentError, n.to_s) { mac.verify("t" * n) } }
    assert_raises(TypeError) { mac.update(nil) }
    assert_match(/not initialized/, assert_raises(RuntimeError) { QUILLON::CMAC.allocate.digest }.message)
    assert_match(/already initialized/, assert_raises(RuntimeError) { mac.send(:initialize, "k" * 16) }.message)
    assert_raises(FrozenError) { mac.freeze.update("x") }
    assert_equal 16, mac.digest.bytesize
    refute_includes mac.inspect, "k" * 16
  end
end
