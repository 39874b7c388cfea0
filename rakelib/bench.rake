# frozen_string_literal: true

require_relative "support/build"

BENCH_DIR = "tmp/bench"
ENGINE_BENCH = Build.engine_program("#{BENCH_DIR}/engine_bench", ["benchmark/engine_bench.cpp"],
                                    flags: "-O2", libs: "-lbenchmark -pthread")
# No PIE, so that callgrind's addresses are objdump's.
LANE_COUNT = Build.engine_program("#{BENCH_DIR}/lane_count", ["benchmark/lane_count.cpp"], flags: "-O2 -no-pie")
FLOOR_SO = Build.side_extension("quillon_floor", "benchmark/floor", "#{BENCH_DIR}/floor")
PEERS_SO = Build.side_extension("quillon_peers", "benchmark/peers", "#{BENCH_DIR}/peers")

desc "Benchmark the engine alone, then the module functions and the modes beside their yardsticks"
task bench: [:compile, ENGINE_BENCH, LANE_COUNT, FLOOR_SO, PEERS_SO] do
  sh "#{ENGINE_BENCH} --benchmark_repetitions=5 --benchmark_report_aggregates_only=true"
  ruby "-Ilib benchmark/bench.rb #{File.dirname(FLOOR_SO)} #{File.dirname(PEERS_SO)} #{LANE_COUNT}"
  ruby "-Ilib benchmark/legacy.rb"
  ruby "-Ilib benchmark/sealed.rb #{File.dirname(PEERS_SO)}"
  ruby "-Ilib benchmark/command_line.rb"
end
