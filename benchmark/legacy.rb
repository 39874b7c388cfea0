# frozen_string_literal: true

# The legacy formats against their yardsticks, run in turn (A B A B ...)
# ROUNDS times in one process; each ratio the median of the per-round
# ratios, with the lowest and highest beside it.
#
#   ruby -Ilib benchmark/legacy.rb
#
# ROUNDS (default 5) and MIB (the message size, default 16; the mcrypt file
# is four times it) may be set in the environment.

require "quillon/cipher"
require "quillon/mcrypt"
require_relative "measure"
include Measure # rubocop:disable Style/MixinUsage

ROUNDS = Integer(ENV.fetch("ROUNDS", "5"))
MESSAGE = Integer(ENV.fetch("MIB", "16")) << 20
KEY = Random.new(1).bytes(32)
IV = Random.new(2).bytes(16)

# [median, lowest, highest] of a's time over b's, per round: b's speed over a's.
def ratio(a, b)
  rounds = Array.new(ROUNDS) { b.call / a.call }
  [median(rounds), rounds.min, rounds.max]
end

def shown(values, bytes)
  format("%.0f MiB/s", bytes / median(values) / (1 << 20))
end

def timed(name, direction, data, byte_order: :big, **attributes)
  lambda do
    c = QUILLON::Cipher.new(name, byte_order: byte_order).public_send(direction)
    attributes.each { |k, v| c.public_send(:"#{k}=", v) }
    c.key = KEY
    c.iv = IV
    seconds { c.update(data) + (direction == :decrypt && attributes[:padding] != 0 ? (c.final rescue "") : c.final) } # rubocop:disable Style/RescueModifier
  end
end

def row(label, mine, yardstick, goal)
  r = ratio(mine, yardstick)
  puts "| #{label.ljust(44)} | #{format("%<m>.2f (%<lo>.2f–%<hi>.2f)", m: r[0], lo: r[1], hi: r[2])} | #{goal} |"
end

data = Random.new(3).bytes(MESSAGE)
puts "quillon's legacy formats, #{MESSAGE >> 20} MiB, #{ROUNDS} rounds: speed as a ratio to the yardstick"
puts
puts "| what, against what | ratio (lowest–highest) | goal |"
puts "|---|---|---|"
cfb128 = timed("cast256-cfb", :decrypt, data)
[8, 16, 32, 64, 96, 120].each do |bits|
  # One block operation for every bits / 8 bytes: bits / 128 of CFB-128's
  # bytes a second is the ceiling, and the goal is 0.9 of it.
  row("CFB-#{bits} decryption / CFB-128 decryption", timed("cast256-cfb#{bits}", :decrypt, data), cfb128,
      bits >= 64 ? format("%<g>.2f (0.9 of the ceiling %<c>.3f)", g: 0.9 * bits / 128, c: bits / 128.0) : "-")
end
row("OFB-64 / OFB-128, encryption", timed("cast256-ofb64", :encrypt, data), timed("cast256-ofb", :encrypt, data), "-")
%i[iso7816_4 x923 tbc esp zero].each do |scheme| # rubocop:disable Naming/VariableNumber
  %i[encrypt decrypt].each do |direction|
    sealed = if direction == :decrypt
               QUILLON::Cipher.new("cast256-cbc").tap { |c| c.key = KEY }.tap { |c| c.iv = IV }
                              .tap { |c| c.padding = scheme }.then { |c| c.update(data) + c.final }
             else
               data
             end
    plain_sealed = direction == :decrypt ? sealed.byteslice(0, MESSAGE) : data
    row("CBC :#{scheme} / CBC unpadded, #{direction}", timed("cast256-cbc", direction, sealed, padding: scheme),
        timed("cast256-cbc", direction, plain_sealed, padding: 0), "1.0")
  end
end
big = Random.new(4).bytes(4 * MESSAGE)
file = QUILLON::Mcrypt.write(big, mode: "cbc", key: KEY)
body = file.byteslice(file.bytesize - (4 * MESSAGE) - 32, (4 * MESSAGE) + 32) # the ciphertext, the IV before it
read = -> { seconds { QUILLON::Mcrypt.read(file, key: KEY) } }
plain = lambda do
  c = QUILLON::Cipher.new("cast256-cbc", byte_order: :little).decrypt
  c.padding = 0
  c.key = KEY
  c.iv = body.byteslice(0, 16)
  seconds { c.update(body.byteslice(16..)) + c.final }
end
row("Mcrypt.read of a #{(4 * MESSAGE) >> 20} MiB CBC file / CBC decryption", read, plain, "0.9")
