# frozen_string_literal: true

require "test_helper"

class TestAllocation < Minitest::Test
  def allocations(calls)
    GC.disable
    before = GC.stat(:total_allocated_objects)
    i = 0
    while i < calls
      yield
      i += 1
    end
    GC.stat(:total_allocated_objects) - before
  ensure
    GC.enable
  end

  def test_one_object_per_call_the_result
    key = "a" * 32
    subkeys = QUILLON.set_key(key)
    block = "b" * 16
    calls = {
      set_key: -> { QUILLON.set_key(key) },
      encrypt: -> { QUILLON.crypt_block(block, subkeys, QUILLON::ENCRYPT) },
      decrypt: -> { QUILLON.crypt_block(block, subkeys, QUILLON::DECRYPT) }
    }
    calls.each do |name, call|
      allocations(1, &call) # the first pass fills the interpreter's own caches
      assert_equal 1000, allocations(1000, &call), name
    end
  end
end
