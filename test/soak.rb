# frozen_string_literal: true

# Many calls, a tenth of them raising, with resident memory read after GC at
# each tenth of the way: it must stay flat once the first tenth has run.
#
#   ruby -Ilib test/soak.rb CALLS

require "quillon"

calls = Integer(ARGV.fetch(0, 1_000_000))
ALLOWED_GROWTH_KB = 4096

def resident_kb
  GC.start
  File.read("/proc/self/status")[/^VmRSS:\s+(\d+)/, 1].to_i
end

rng = Random.new(1)
keys = Array.new(16) { rng.bytes(32) }
blocks = Array.new(16) { rng.bytes(16) }
subkeys = keys.map { |k| QUILLON.set_key(k) }

step = calls / 10
readings = []
calls.times do |i|
  n = i % 16
  case i % 10
  when 0 then QUILLON.set_key(keys[n])
  when 1
    begin
      QUILLON.crypt_block(blocks[n], subkeys[n], 2)
    rescue RuntimeError
      nil
    end
  else QUILLON.crypt_block(blocks[n], subkeys[n], i & 1)
  end
  readings << resident_kb if ((i + 1) % step).zero?
end

baseline = readings.first
growth = readings.max - baseline
puts "soak: #{calls} calls, resident KB after GC at each tenth: #{readings.join(" ")}"
puts "soak: growth after the first tenth #{growth} KB (allowed #{ALLOWED_GROWTH_KB})"
exit(growth <= ALLOWED_GROWTH_KB ? 0 : 1)
