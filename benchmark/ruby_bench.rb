# frozen_string_literal: true

# Calls per second of QUILLON's functions from a Ruby while loop, beside a
# floor measured in the same run (the same checks and allocation, no cipher
# work), and each figure's ratio to floor + engine time.
#
#   ruby benchmark/ruby_bench.rb ENGINE_JSON FLOOR_DIR

require "json"
require "quillon"

engine_json, floor_dir = ARGV
$LOAD_PATH.unshift(floor_dir)
require "quillon_floor"

engine = JSON.parse(File.read(engine_json))
# Medians of the repetitions, by plain benchmark name.
medians = engine["benchmarks"].select { |b| b["aggregate_name"] == "median" }
engine_ns = medians.to_h { |b| [b["run_name"], b["real_time"]] }
block_ns = engine_ns.fetch("transform_block_stored/direction:0")
schedule_ns = engine_ns.fetch("build_schedule_one/direction:0") + engine_ns.fetch("build_schedule_one/direction:1")

context = engine["context"]
cpu = File.foreach("/proc/cpuinfo").grep(/^model name/).first.to_s.split(":", 2).last.to_s.strip
puts "Machine: #{cpu.empty? ? "unknown CPU" : cpu}, #{context["num_cpus"]} CPUs at #{context["mhz_per_cpu"]} MHz"
puts
puts "| engine | ns | cycles/byte | target |"
puts "|---|---:|---:|---:|"
medians.each do |b|
  per_block = b["run_name"].start_with?("transform_block")
  target = per_block ? 140 : 900
  cpb = per_block ? format("%.1f", b["cycles_per_byte"]) : ""
  puts format("| %s | %.0f | %s | <= %d ns %s |", b["run_name"], b["real_time"], cpb, target,
              b["real_time"] <= target ? "met" : "NOT met")
end
puts

ITERATIONS = { crypt_block: 2_000_000, set_key: 300_000 }.freeze
ROUNDS = 7

def best_ns_per_call(iterations)
  Array.new(ROUNDS) do
    t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond)
    yield iterations
    (Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond) - t0).fdiv(iterations)
  end.min
end

key = "k" * 32
subkeys = QUILLON.set_key(key)
block = "b" * 16

rows = []
[[:crypt_block, "ENCRYPT", 0, block_ns, 1.10], [:crypt_block, "DECRYPT", 1, block_ns, 1.10],
 [:set_key, nil, nil, schedule_ns, 1.15]].each do |name, label, mode, work_ns, target|
  measured = {}
  # Alternate module and floor so both see the same machine state.
  [QUILLON_FLOOR, QUILLON, QUILLON_FLOOR, QUILLON].each do |mod|
    ns = if name == :crypt_block
           best_ns_per_call(ITERATIONS[name]) do |n|
             i = 0
             while i < n
               mod.crypt_block(block, subkeys, mode)
               i += 1
             end
           end
         else
           best_ns_per_call(ITERATIONS[name]) do |n|
             i = 0
             while i < n
               mod.set_key(key)
               i += 1
             end
           end
         end
    measured[mod] = [measured[mod], ns].compact.min
  end
  quillon_ns = measured[QUILLON]
  floor_ns = measured[QUILLON_FLOOR]
  ratio = quillon_ns / (floor_ns + work_ns)
  rows << [[name, label].compact.join(" "), quillon_ns, 1e9 / quillon_ns, floor_ns, work_ns, ratio, target]
end

puts "Ruby #{RUBY_VERSION}, best of #{ROUNDS} runs per figure"
puts
puts "| call | ns/call | calls/s | floor ns | engine ns | ratio to floor + engine | target |"
puts "|---|---:|---:|---:|---:|---:|---:|"
rows.each do |label, ns, per_s, floor_ns, work_ns, ratio, target|
  puts format("| %s | %.0f | %.2fM | %.0f | %.0f | %.3f | <= %.2f %s |", label, ns, per_s / 1e6, floor_ns, work_ns,
              ratio, target, ratio <= target ? "met" : "NOT met")
end
