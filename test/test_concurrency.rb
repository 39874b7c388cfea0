# frozen_string_literal: true

require "test_helper"

class TestConcurrency < Minitest::Test
  def vectors_hold
    Fixtures.vectors.all? do |v|
      s = QUILLON.set_key(v[:key])
      QUILLON.crypt_block(v[:pt], s, QUILLON::ENCRYPT) == v[:ct] &&
        QUILLON.crypt_block(v[:ct], s, QUILLON::DECRYPT) == v[:pt]
    end
  end

  def test_under_gc_stress
    GC.stress = true
    assert vectors_hold, "under GC.stress"
  ensure
    GC.stress = false
  end

  def test_after_compaction
    subkeys = Fixtures.subkeys.to_a.map { |key, s| [key, s, QUILLON.set_key(key)] }
    # Ruby 3.2 renamed double_heap to expand_heap.
    grow = GC.method(:verify_compaction_references).parameters.any? { |_, name| name == :expand_heap }
    GC.verify_compaction_references(toward: :empty, **(grow ? { expand_heap: true } : { double_heap: true }))
    subkeys.each { |_key, golden, s| assert_equal golden, s, "a subkey string kept across compaction" }
    assert vectors_hold, "after compaction"
  end

  def test_threads_get_the_single_thread_answers
    rng = Random.new(7)
    jobs = Array.new(8) { [rng.bytes(32), Array.new(50) { rng.bytes(16) }] }
    expected = jobs.map do |key, blocks|
      s = QUILLON.set_key(key)
      [s, blocks.map { |b| QUILLON.crypt_block(b, s, QUILLON::ENCRYPT) }]
    end
    results = jobs.map do |key, blocks|
      Thread.new do
        Array.new(20) do
          s = QUILLON.set_key(key)
          [s, blocks.map { |b| QUILLON.crypt_block(QUILLON.crypt_block(b, s, QUILLON::ENCRYPT), s, QUILLON::DECRYPT) }]
        end
      end
    end.map(&:value)
    results.each_with_index do |rounds, i|
      rounds.each do |s, decrypted|
        assert_equal expected[i][0], s
        assert_equal jobs[i][1], decrypted
      end
    end
  end

  # Ractor#take is gone from Ruby 3.5 on; Ractor#value replaces it.
  def ractor_result(ractor)
    ractor.respond_to?(:value) ? ractor.value : ractor.take
  end

  # The key schedule's scratch tables are process-wide, so set_key stays in
  # the main Ractor; crypt_block and QUILLON::Cipher, whose key= builds from
  # constant tables, work in any.
  def test_other_ractors_use_ciphers_but_cannot_call_set_key
    require "quillon/cipher"
    experimental = Warning[:experimental]
    Warning[:experimental] = false
    v = Fixtures.vectors.first
    subkeys = Ractor.make_shareable(QUILLON.set_key(v[:key]))
    ractor = Ractor.new(subkeys, v[:key], v[:pt]) do |s, key, block|
      refused = lambda do |call|
        call.call
        :allowed
      rescue Ractor::UnsafeError => e
        e.message
      end
      by_subkeys = QUILLON::Cipher.new("cast256-ecb").tap { |c| c.subkeys = s }.tap { |c| c.padding = 0 }
      by_key = QUILLON::Cipher.new("cast256-ecb").tap { |c| c.key = key }.tap { |c| c.padding = 0 }
      [QUILLON.crypt_block(block, s, QUILLON::ENCRYPT), by_subkeys.update(block), by_key.update(block),
       refused.call(-> { QUILLON.set_key("\0" * 32) })]
    end
    *blocks, set_key = ractor_result(ractor)
    assert_equal [v[:ct]] * 3, blocks
    assert_match(/not main ractor/, set_key)
  ensure
    Warning[:experimental] = experimental
  end
end
