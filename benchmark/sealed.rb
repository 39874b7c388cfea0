# frozen_string_literal: true

# Sealed messages and streams against their yardsticks, each table's items
# run in turn (A B C A B C ...) ROUNDS times in one process; a figure is the
# median of its rounds, a ratio the median of the per-round ratios, with the
# lowest and highest beside it.
#
#   ruby -Ilib benchmark/sealed.rb [PEERS_DIR]
#
# ROUNDS (default 5), STREAM_MIB (the stream, default 1024) and MIB (the
# file of Cipher::Writer, default 256) may be set in the environment.

require "etc"
require "tmpdir"
require "quillon/aead"
require "quillon/cipher_io"
require "quillon/stream"
require "quillon/version"
require_relative "measure"
include Measure # rubocop:disable Style/MixinUsage

peers_dir, = ARGV
PEERS = peers(peers_dir)

ROUNDS = Integer(ENV.fetch("ROUNDS", "5"))
STREAM = Integer(ENV.fetch("STREAM_MIB", "1024")) << 20
FILE_BYTES = Integer(ENV.fetch("MIB", "256")) << 20
PIECE = 1 << 20
KEY = Random.new(1).bytes(32)
IV = Random.new(2).bytes(16)
CORES = [Etc.nprocessors, 8].min

puts "quillon #{QUILLON::VERSION}, Ruby #{RUBY_VERSION}, #{Etc.nprocessors} CPUs, #{ROUNDS} rounds per figure"
puts

# A 64-byte GCM message sealed on a held key, each with a nonce of its own.
count = 50_000
message = "m" * 64
aead = QUILLON::AEAD.new("cast256-gcm", KEY)
nonces = Array.new(count) { |i| [i].pack("Q>").rjust(12, "\0") }
seal_items = {
  given: -> { seconds { nonces.each { |n| aead.seal(message, "", nonce: n) } } / count * 1e9 },
  random: -> { seconds { count.times { aead.seal(message) } } / count * 1e9 }
}
PEERS.each { |peer| seal_items[peer] = -> { QUILLON_PEERS.held_seal_seconds(peer, count) * 1e9 } }
sh = interleaved(seal_items)
puts "A 64-byte GCM message sealed on a held key, ns (median, lowest–highest):"
puts
rows = [["QUILLON::AEAD#seal, nonce given", spread(sh[:given], "%.0f")],
        ["QUILLON::AEAD#seal, random nonce", spread(sh[:random], "%.0f")]]
PEERS.each { |peer| rows << ["#{peer}'s C++ (key held, a nonce each)", spread(sh[peer], "%.0f")] }
table(%w[seal ns], rows)
if PEERS.include?("Crypto++")
  puts "AEAD#seal with its nonce given is #{spread(ratios(sh[:given], sh["Crypto++"]), "%.2f")} of Crypto++'s time " \
       "(goal: at most 1.3)."
  puts
end

# Stream against CTR's loop over the same bytes and the same IO: written
# to /dev/null in 1 MiB pieces (a StringIO of 1 GiB would time its own
# growth), and read from a StringIO; one thread and all.
data = Random.new(3).bytes(STREAM)
keyed_ctr = lambda do |threads|
  c = QUILLON::Cipher.new("cast256-ctr")
  c.key = KEY
  c.iv = IV
  c.threads = threads
  c
end
in_pieces = lambda do |&block|
  at = 0
  while at < STREAM
    block.call(data.byteslice(at, PIECE))
    at += PIECE
  end
end
ctr_out = lambda do |threads|
  lambda do
    c = keyed_ctr.call(threads)
    out = String.new(capacity: PIECE + 16)
    File.open(File::NULL, "wb") { |sink| seconds { in_pieces.call { |piece| sink.write(c.update(piece, out)) } } }
  end
end
ctr_sealed = keyed_ctr.call(CORES).update(data)
ctr_in = lambda do |threads|
  lambda do
    c = keyed_ctr.call(threads).decrypt
    c.iv = IV
    source = StringIO.new(ctr_sealed)
    piece = String.new(capacity: PIECE)
    out = String.new(capacity: PIECE + 16)
    seconds { c.update(piece, out) while source.read(PIECE, piece) }
  end
end
writer = ->(threads) { QUILLON::Stream::Writer.new(StringIO.new(+"".b), key: KEY, threads: threads) }
sealed = writer.call(CORES).then do |w|
  in_pieces.call { |piece| w.write(piece) }
  w.finish.string
end
write = lambda do |threads|
  lambda do
    File.open(File::NULL, "wb") do |sink|
      w = QUILLON::Stream::Writer.new(sink, key: KEY, threads: threads)
      seconds do
        in_pieces.call { |piece| w.write(piece) }
        w.finish
      end
    end
  end
end
read = lambda do |threads|
  lambda do
    r = QUILLON::Stream::Reader.new(StringIO.new(sealed), key: KEY, threads: threads)
    buffer = +""
    seconds { nil while r.read(PIECE, buffer) }
  end
end
stream_items = { ctr_out: ctr_out.call(1), write: write.call(1), ctr_in: ctr_in.call(1), read: read.call(1),
                 ctr_out_all: ctr_out.call(CORES), write_all: write.call(CORES), ctr_in_all: ctr_in.call(CORES),
                 read_all: read.call(CORES) }
st = interleaved(stream_items)
rate = ->(values) { spread(values.map { |s| (STREAM >> 20) / s }, "%.0f") }
puts "QUILLON::Stream over #{STREAM >> 20} MiB (1 MiB segments) beside CTR's loop over the same bytes and the " \
     "same IO (1 MiB pieces), MiB/s:"
puts
table(["", "1 thread", "#{CORES} threads", "#{CORES} threads over the same on 1"],
      [["CTR update, written to /dev/null", rate.call(st[:ctr_out]), rate.call(st[:ctr_out_all]),
        spread(ratios(st[:ctr_out], st[:ctr_out_all]), "%.2f")],
       ["Stream::Writer to /dev/null", rate.call(st[:write]), rate.call(st[:write_all]),
        spread(ratios(st[:write], st[:write_all]), "%.2f")],
       ["CTR update, read from a StringIO", rate.call(st[:ctr_in]), rate.call(st[:ctr_in_all]),
        spread(ratios(st[:ctr_in], st[:ctr_in_all]), "%.2f")],
       ["Stream::Reader from a StringIO", rate.call(st[:read]), rate.call(st[:read_all]),
        spread(ratios(st[:read], st[:read_all]), "%.2f")]])
puts "Of CTR's bytes a second on one thread (goal: at least 0.9): writing " \
     "#{spread(ratios(st[:ctr_out], st[:write]), "%.2f")}, " \
     "reading #{spread(ratios(st[:ctr_in], st[:read]),
                       "%.2f")}. On #{CORES} threads over CTR's one thread (goal on 8 free " \
     "cores: at least 5): writing #{spread(ratios(st[:ctr_out], st[:write_all]), "%.2f")}, reading " \
     "#{spread(ratios(st[:ctr_in], st[:read_all]),
               "%.2f")}; CTR itself #{spread(ratios(st[:ctr_out], st[:ctr_out_all]), "%.2f")} " \
     "on this machine now."
puts
data = sealed = ctr_sealed = nil
GC.start

# Cipher::Writer over a file against the plain read/update loop.
Dir.mktmpdir do |dir|
  source = File.join(dir, "source")
  File.binwrite(source, Random.new(4).bytes(FILE_BYTES))
  target = File.join(dir, "target")
  keyed = lambda do
    c = QUILLON::Cipher.new("cast256-ctr")
    c.key = KEY
    c.iv = IV
    c
  end
  file_items = {
    loop: lambda do
      c = keyed.call
      seconds do
        File.open(source, "rb") do |input|
          File.open(target, "wb") do |output|
            piece = String.new(capacity: PIECE)
            out = String.new(capacity: PIECE + 16)
            output.write(c.update(piece, out)) while input.read(PIECE, piece)
            output.write(c.final)
          end
        end
      end
    end,
    writer: lambda do
      c = keyed.call
      seconds do
        File.open(source, "rb") do |input|
          QUILLON::Cipher::Writer.open(target, c) { |w| IO.copy_stream(input, w) }
        end
      end
    end
  }
  fi = interleaved(file_items)
  puts "Cipher::Writer over a #{FILE_BYTES >> 20} MiB file (IO.copy_stream into it) against the plain " \
       "read/update/write loop in 1 MiB pieces, CTR, one thread, MiB/s:"
  puts
  table(%w[loop MiB/s], [["read/update/write", spread(fi[:loop].map { |s| (FILE_BYTES >> 20) / s }, "%.0f")],
                         ["Cipher::Writer", spread(fi[:writer].map { |s| (FILE_BYTES >> 20) / s }, "%.0f")]])
  puts "Cipher::Writer is #{spread(ratios(fi[:loop], fi[:writer]),
                                   "%.2f")} of the loop's bytes a second (goal: at least 0.95)."
end
