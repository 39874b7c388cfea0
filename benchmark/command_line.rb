# frozen_string_literal: true

# quillon enc on a large file, on one thread and on many, beside
# `openssl enc -aes-128-ctr` on the same file: each command run in turn
# (A B C A B C ...) ROUNDS times; a figure is the median of its rounds, a
# ratio the median of the per-round ratios, lowest and highest beside it.
#
#   ruby -Ilib benchmark/command_line.rb
#
# ROUNDS (default 3) and CMD_MIB (the file, default 1024) may be set in the
# environment. The files go to a temporary folder (page cache, not disk).

require "etc"
require "fileutils"
require "open3"
require "rbconfig"
require "tmpdir"
require "quillon/cipher"
require "quillon/version"
require_relative "measure"
include Measure # rubocop:disable Style/MixinUsage

ROUNDS = Integer(ENV.fetch("ROUNDS", "3"))
BYTES = Integer(ENV.fetch("CMD_MIB", "1024")) << 20
THREADS = [QUILLON::Cipher.threads, 8].min
EXE = File.expand_path("../exe/quillon", __dir__)
LIB = File.expand_path("../lib", __dir__)
KEY = "00112233445566778899aabbccddeeff" * 2
IV = "0f0e0d0c0b0a09080706050403020100"

# Seconds of one run of the command, which must succeed.
def timed(command)
  t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  output, status = Open3.capture2e(*command)
  abort "#{command.join(" ")} failed:\n#{output}" unless status.success?
  Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
end

puts "quillon #{QUILLON::VERSION}, Ruby #{RUBY_VERSION}, #{Etc.nprocessors} CPUs, #{ROUNDS} rounds per figure"
puts

Dir.mktmpdir do |dir|
  plain = File.join(dir, "plain")
  File.open(plain, "wb") do |f|
    random = Random.new(5)
    (BYTES >> 20).times { f.write(random.bytes(1 << 20)) }
  end
  out = File.join(dir, "out")
  quillon = ->(*args) { [RbConfig.ruby, "-I", LIB, EXE, "enc", *args, "-K", KEY, "-in", plain, "-out", out] }
  sealed = File.join(dir, "sealed")
  system(*quillon.call("-stream", "-cast256-gcm"), exception: true)
  File.rename(out, sealed)
  opening = lambda { |threads|
    [RbConfig.ruby, "-I", LIB, EXE, "enc", "-d", "-stream", "-cast256-gcm", "-threads",
     threads.to_s, "-K", KEY, "-in", sealed, "-out", out]
  }
  commands = {
    openssl: ["openssl", "enc", "-aes-128-ctr", "-K", KEY[0, 32], "-iv", IV, "-in", plain, "-out", out],
    ctr1: quillon.call("-cast256-ctr", "-iv", IV, "-threads", "1"),
    ctr: quillon.call("-cast256-ctr", "-iv", IV, "-threads", THREADS.to_s),
    gcm1: quillon.call("-cast256-gcm", "-iv", IV[0, 24], "-threads", "1"),
    gcm: quillon.call("-cast256-gcm", "-iv", IV[0, 24], "-threads", THREADS.to_s),
    seal1: quillon.call("-stream", "-cast256-gcm", "-threads", "1"),
    seal: quillon.call("-stream", "-cast256-gcm", "-threads", THREADS.to_s),
    open1: opening.call(1),
    open: opening.call(THREADS)
  }
  # Each command its own output, removed before each run (outside the
  # time): ext4 flushes a file renamed over another, so that a command
  # replacing the one before's output paid for its writing.
  times = commands.transform_values { [] }
  ROUNDS.times do
    commands.each do |name, command|
      target = "#{out}-#{name}"
      FileUtils.rm_f(target)
      times[name] << timed(command.map { |arg| arg == out ? target : arg })
    end
  end
  mib = BYTES >> 20
  rate = ->(values) { spread(values.map { |s| mib / s }, "%.0f") }
  puts "quillon enc on a #{mib} MiB file, -in and -out in a temporary folder, MiB/s, and the time over " \
       "openssl enc -aes-128-ctr's (#{rate.call(times[:openssl])} MiB/s with AES-NI):"
  puts
  puts "| command | 1 thread | #{THREADS} threads | #{THREADS} over 1 | time over openssl's, #{THREADS} threads |"
  puts "|---|---|---|---|---|"
  [["-cast256-ctr", :ctr1, :ctr], ["-cast256-gcm", :gcm1, :gcm], ["-stream -cast256-gcm", :seal1, :seal],
   ["-d -stream -cast256-gcm", :open1, :open]].each do |label, one, all|
    puts "| #{label} | #{rate.call(times[one])} | #{rate.call(times[all])} | " \
         "#{spread(ratios(times[one], times[all]), "%.2f")} | #{spread(ratios(times[all], times[:openssl]), "%.2f")} |"
  end
  puts
  puts "Goal: the command line on every core; CTR on #{THREADS} threads is " \
       "#{spread(ratios(times[:ctr1], times[:ctr]), "%.2f")} times its one-thread run and takes " \
       "#{spread(ratios(times[:ctr], times[:openssl]), "%.2f")} of openssl's AES-NI time."
end
