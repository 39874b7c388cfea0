# frozen_string_literal: true

require "test_helper"

class TestAllocation < Minitest::Test
  def allocations(calls)
    yield # a first call may fill caches of the interpreter's own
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
    assert_equal 1000, allocations(1000) { QUILLON.set_key(key) }
    assert_equal 1000, allocations(1000) { QUILLON.crypt_block(block, subkeys, QUILLON::ENCRYPT) }
    assert_equal 1000, allocations(1000) { QUILLON.crypt_block(block, subkeys, QUILLON::DECRYPT) }
  end
end
