# frozen_string_literal: true

# What the benchmarks measure with: each table's items run in turn (A B C
# A B C ...) ROUNDS times (the script's constant), a figure the median of
# its rounds with the lowest and highest beside it, a ratio the median of
# the per-round ratios.
module Measure
  module_function

  # The peers built in dir (benchmark/peers), [] where there are none.
  def peers(dir)
    $LOAD_PATH.unshift(dir) if dir
    require "quillon_peers"
    QUILLON_PEERS.available
  rescue LoadError
    []
  end

  def seconds
    t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    yield
    Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
  end

  # {name => [per-round values]} for items run in turn, each a lambda
  # giving one value.
  def interleaved(items)
    results = items.transform_values { [] }
    ROUNDS.times { items.each { |name, item| results[name] << item.call } }
    results
  end

  def median(values)
    sorted = values.sort
    mid = sorted.size / 2
    sorted.size.odd? ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0
  end

  def spread(values, format = "%.0f")
    "#{format(format, median(values))} (#{format(format, values.min)}–#{format(format, values.max)})"
  end

  def ratios(numerators, denominators)
    numerators.zip(denominators).map { |a, b| a / b }
  end

  def table(header, rows)
    puts "| #{header.join(" | ")} |"
    puts "|#{header.map { "---" }.join("|")}|"
    rows.each { |r| puts "| #{r.join(" | ")} |" }
    puts
  end
end
