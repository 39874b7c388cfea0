# frozen_string_literal: true

require_relative "support/build"

BENCH_DIR = "tmp/bench"
ENGINE_BENCH = Build.engine_program("#{BENCH_DIR}/engine_bench", ["benchmark/engine_bench.cpp"],
                                    flags: "-O2", libs: "-lbenchmark -pthread")
FLOOR_SO = Build.side_extension("quillon_floor", "benchmark/floor", "#{BENCH_DIR}/floor")

desc "Benchmark the engine, the Ruby calls against their floor, and the modes"
task bench: [:compile, ENGINE_BENCH, FLOOR_SO] do
  json = "#{BENCH_DIR}/engine.json"
  # A first, discarded pass lets the clock settle before the measured one.
  sh "#{ENGINE_BENCH} --benchmark_min_time=0.2 > /dev/null"
  sh "#{ENGINE_BENCH} --benchmark_repetitions=5 --benchmark_report_aggregates_only=true " \
     "--benchmark_out=#{json} --benchmark_out_format=json > #{BENCH_DIR}/engine.txt"
  ruby "-Ilib benchmark/ruby_bench.rb #{json} #{File.dirname(FLOOR_SO)}"
end
