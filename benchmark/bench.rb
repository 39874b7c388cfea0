# frozen_string_literal: true

# What a user of quillon waits for, each figure beside its yardstick taken in
# the same stretch of the same process: the items of a table run in turn
# (A B C A B C ...), ROUNDS times, and every figure is the median of its
# rounds with the lowest and highest beside it. A ratio is the median of the
# per-round ratios.
#
#   ruby -Ilib benchmark/bench.rb FLOOR_DIR [PEERS_DIR [LANE_COUNT]]
#
# ROUNDS (default 5) and MIB (the message size, default 16) may be set in
# the environment.

require "etc"
require "openssl"
require "rbconfig"
require "tempfile"
require "quillon/cipher"
require "quillon/cmac"
require "quillon/version"
require_relative "measure"
include Measure # rubocop:disable Style/MixinUsage

floor_dir, peers_dir, lane_count = ARGV
$LOAD_PATH.unshift(floor_dir)
require "quillon_floor"
PEERS = peers(peers_dir)

ROUNDS = Integer(ENV.fetch("ROUNDS", "5"))
MESSAGE = Integer(ENV.fetch("MIB", "16")) << 20
MODES = %w[ecb cbc cfb ofb ctr].freeze
KEY = Random.new(1).bytes(32)
IV = Random.new(2).bytes(16)
SUBKEYS = QUILLON.set_key(KEY)

def mib_per_s(seconds)
  (MESSAGE >> 20) / seconds
end

# A cipher keyed and started, its IV (a nonce where the mode takes a
# shorter one) from IV, without padding.
def cipher(mode, direction, byte_order = :big, key: KEY, threads: 1)
  c = QUILLON::Cipher.new("cast256-#{mode}", byte_order: byte_order).public_send(direction)
  c.threads = threads
  c.key = key
  c.iv = IV.byteslice(0, c.iv_len) unless mode == "ecb"
  c.padding = 0 if %w[ecb cbc].include?(mode)
  c
end

clock = QUILLON_FLOOR.core_clock
puts "quillon #{QUILLON::VERSION}, Ruby #{RUBY_VERSION}, #{Etc.nprocessors} CPUs, #{ROUNDS} rounds per figure"
puts "core clock, measured: #{clock ? format("%.2f GHz", clock / 1e9) : "not measured on this CPU"}"
puts

# Calls: the module functions beside their floor (the same checks and
# allocation, no cipher work) and the bare engine.
calls = 200_000
block = "b" * 16
call_items = {
  floor_crypt: -> { seconds { calls.times { QUILLON_FLOOR.crypt_block(block, SUBKEYS, 0) } } / calls },
  crypt: -> { seconds { calls.times { QUILLON.crypt_block(block, SUBKEYS, 0) } } / calls },
  engine_block: -> { QUILLON_FLOOR.engine_chain(SUBKEYS, calls) / calls },
  floor_set_key: -> { seconds { (calls / 10).times { QUILLON_FLOOR.set_key(KEY) } } / (calls / 10) },
  set_key: -> { seconds { (calls / 10).times { QUILLON.set_key(KEY) } } / (calls / 10) },
  engine_schedules: -> { QUILLON_FLOOR.engine_schedules(calls / 10) / (calls / 10) }
}
c = interleaved(call_items).transform_values { |v| v.map { |s| s * 1e9 } }
crypt_ratio = ratios(c[:crypt], c[:floor_crypt].zip(c[:engine_block]).map(&:sum))
key_ratio = ratios(c[:set_key], c[:floor_set_key].zip(c[:engine_schedules]).map(&:sum))
puts "Calls, ns each (median, lowest–highest):"
puts
table(["call", "ns", "floor", "engine", "ratio to floor + engine"],
      [["crypt_block", spread(c[:crypt]), spread(c[:floor_crypt]), spread(c[:engine_block]),
        spread(crypt_ratio, "%.3f")],
       ["set_key", spread(c[:set_key]), spread(c[:floor_set_key]), spread(c[:engine_schedules]),
        spread(key_ratio, "%.3f")]])
if clock
  cpb = c[:engine_block].map { |ns| ns * clock / 1e9 / 16 }
  puts "The one-block engine: #{spread(cpb, "%.1f")} cycles/byte at the measured clock."
  puts
end

# Short messages: a 64-byte message sealed from scratch (new, key, IV,
# update, final), beside Ruby's OpenSSL and the peers (their 64 bytes
# without padding, the key schedule included).
msg = "m" * 64
cast5 = begin
  OpenSSL::Provider.load("legacy") if defined?(OpenSSL::Provider)
  OpenSSL::Cipher.new("cast5-cbc") && true
rescue StandardError
  false
end
openssl_seal = lambda do |name, key|
  lambda do
    c = OpenSSL::Cipher.new(name).encrypt
    c.key = key
    c.iv = IV.byteslice(0, c.iv_len)
    c.update(msg) + c.final
  end
end
seal = lambda do
  c = QUILLON::Cipher.new("cast256-cbc")
  c.key = KEY
  c.iv = IV
  c.update(msg) + c.final
end
# The same five calls on QUILLON_FLOOR::Seal: Ruby's own cost of them, and
# with the engine's share of the seal done in them.
floor_seal = lambda do |engine|
  c = QUILLON_FLOOR::Seal.new("cast256-cbc", engine)
  c.key = KEY
  c.iv = IV
  c.update(msg) + c.final
end
keyed = QUILLON::Cipher.new("cast256-cbc")
each_us = ->(n, call) { -> { seconds { n.times { call.call } } / n * 1e6 } }
short_items = {
  quillon: each_us.call(20_000, seal),
  aes: each_us.call(20_000, openssl_seal.call("aes-128-cbc", KEY.byteslice(0, 16))),
  new: each_us.call(20_000, -> { QUILLON::Cipher.new("cast256-cbc") }),
  key: each_us.call(20_000, -> { keyed.key = KEY }),
  set_key: each_us.call(20_000, -> { QUILLON.set_key(KEY) }),
  engine_seal: -> { QUILLON_FLOOR.engine_seal(20_000) / 20_000 * 1e6 },
  floor_seal: each_us.call(20_000, -> { floor_seal.call(false) }),
  floor_engine_seal: each_us.call(20_000, -> { floor_seal.call(true) })
}
short_items[:cast5] = each_us.call(20_000, openssl_seal.call("cast5-cbc", KEY.byteslice(0, 16))) if cast5
PEERS.each do |peer|
  short_items[peer] = each_us.call(20_000, -> { QUILLON_PEERS.run(peer, "cbc", false, KEY, IV, msg) })
  %w[cbc gcm].each do |mode|
    short_items[[peer, mode]] = -> { QUILLON_PEERS.seal_seconds(peer, mode, 20_000) * 1e6 }
  end
end
short_items[:gcm] = each_us.call(20_000, lambda do
  c = QUILLON::Cipher.new("cast256-gcm")
  c.key = KEY
  c.iv = IV.byteslice(0, 12)
  c.update(msg) + c.final + c.auth_tag
end)
sh = interleaved(short_items)
puts "A 64-byte message sealed from scratch in CBC, us (median, lowest–highest):"
puts
table(["what", "us", "quillon's ratio to it"],
      [["quillon: new, key=, iv=, update, final", spread(sh[:quillon], "%.2f"), "1"],
       ["OpenSSL aes-128-cbc, the same calls", spread(sh[:aes], "%.2f"),
        spread(ratios(sh[:quillon], sh[:aes]), "%.2f")],
       *(if cast5
           [["OpenSSL cast5-cbc", spread(sh[:cast5], "%.2f"),
             spread(ratios(sh[:quillon], sh[:cast5]), "%.2f")]]
         else
           []
         end),
       *PEERS.map do |peer|
         ["#{peer}, key setup and 64 bytes", spread(sh[peer], "%.2f"), spread(ratios(sh[:quillon], sh[peer]), "%.2f")]
       end])
unless PEERS.empty?
  puts "The same 64-byte seal, the peers making the same calls in C++ (a new mode object, key, IV, message, " \
       "GCM's tag), us:"
  puts
  table(["mode", "quillon", *PEERS, "quillon's ratio to #{PEERS.first}", "goal"],
        [["CBC", :quillon, "1.3"], ["GCM", :gcm, "1.4"]].map do |label, ours, goal|
          mode = label.downcase
          [label, spread(sh[ours], "%.2f"), *PEERS.map { |peer| spread(sh[[peer, mode]], "%.2f") },
           spread(ratios(sh[ours], sh[[PEERS.first, mode]]), "%.2f"), "at most #{goal}"]
        end)
end
unless PEERS.empty?
  least = ratios(sh[:floor_engine_seal], sh[[PEERS.first, "cbc"]])
  puts "Ruby's own share: the same five calls on the benchmark's QUILLON_FLOOR::Seal, which does no cipher work, " \
       "take #{spread(sh[:floor_seal], "%.2f")} us; with the engine's share done in them " \
       "#{spread(sh[:floor_engine_seal], "%.2f")} us, #{spread(least, "%.2f")} of #{PEERS.first}'s CBC seal: " \
       "the least that a binding of this engine reaches from Ruby. quillon's seal is " \
       "#{spread(ratios(sh[:quillon], sh[:floor_engine_seal]), "%.2f")} of it (goal: at most 1.2)."
end
puts "The engine's share (key='s schedule and five chained blocks) is #{spread(sh[:engine_seal], "%.2f")} us, " \
     "#{spread(ratios(sh[:engine_seal], sh[:aes]), "%.2f")} of OpenSSL's whole seal."
puts "Of which Cipher.new #{spread(sh[:new], "%.2f")} us and key= #{spread(sh[:key], "%.2f")} us; " \
     "key= is #{spread(ratios(sh[:key], sh[:set_key]),
                       "%.2f")} of QUILLON.set_key (#{spread(sh[:set_key], "%.2f")} us)."
puts

# Short messages on a held key: 16 bytes each, only iv= between them (two
# IVs in turn, since GCM refuses to seal twice under the last nonce),
# beside the floor: the same Ruby calls on QUILLON_FLOOR::Seal, whose
# checks and result Strings are Cipher's and which does no cipher work,
# plus Crypto++'s C++ doing the cipher's work on its held key.
held_ivs = { "cbc" => [IV, IV.reverse], "ctr" => [IV, IV.reverse],
             "gcm" => [IV.byteslice(0, 12), IV.byteslice(4, 12)] }
message16 = "s" * 16
held_calls = lambda do |c, mode|
  ivs = held_ivs.fetch(mode)
  gcm = mode == "gcm"
  lambda do
    n = 20_000
    seconds do
      i = 0
      while i < n
        c.iv = ivs[i & 1]
        c.update(message16) << c.final
        c.auth_tag if gcm
        i += 1
      end
    end / n * 1e9
  end
end
held_items = {}
%w[cbc ctr gcm].each do |mode|
  held_items[[mode, :quillon]] = held_calls.call(QUILLON::Cipher.new("cast256-#{mode}").encrypt.tap { |c| c.key = KEY },
                                                 mode)
  held_items[[mode, :ruby]] = held_calls.call(QUILLON_FLOOR::Seal.new("cast256-#{mode}").tap { |c| c.key = KEY }, mode)
  held_items[[mode, :cpp]] = -> { QUILLON_PEERS.held_message_seconds(mode, 20_000) * 1e9 } if PEERS.include?("Crypto++")
end
hm = interleaved(held_items)
puts "A 16-byte message on a held key (iv=, update, final, and auth_tag in GCM), ns (median, lowest–highest):"
puts
table(["mode", "quillon", "the same Ruby calls, no cipher work", "Crypto++'s C++, key held (Resynchronize)",
       "quillon's ratio to their sum", "goal"],
      %w[cbc ctr gcm].map do |mode|
        cpp = hm[[mode, :cpp]]
        floor = cpp && hm[[mode, :ruby]].zip(cpp).map(&:sum)
        [mode.upcase, spread(hm[[mode, :quillon]]), spread(hm[[mode, :ruby]]), cpp ? spread(cpp) : "-",
         floor ? spread(ratios(hm[[mode, :quillon]], floor), "%.2f") : "-", "at most 1.1"]
      end)

# Modes on one message, beside the one-block engine (each block's output the
# next block's input) and the peers.
data = Random.new(3).bytes(MESSAGE)
sealed = MODES.to_h { |m| [m, cipher(m, :encrypt).update(data)] }
engine_blocks = MESSAGE / 16
mode_items = { engine: -> { QUILLON_FLOOR.engine_chain(SUBKEYS, engine_blocks) } }
MODES.product(%i[encrypt decrypt]).each do |mode, direction|
  input = direction == :encrypt ? data : sealed[mode]
  mode_items[[mode, direction]] = lambda do
    c = cipher(mode, direction)
    seconds do
      c.update(input)
      c.final
    end
  end
  PEERS.each do |peer|
    mode_items[[mode, direction, peer]] = lambda do
      seconds { QUILLON_PEERS.run(peer, mode, direction == :decrypt, KEY, IV, input) }
    end
  end
end
m = interleaved(mode_items)
engine = m[:engine].map { |s| mib_per_s(s) }
puts "Modes on #{MESSAGE >> 20} MiB in one update, MiB/s (median, lowest–highest); " \
     "the one-block engine: #{spread(engine)} MiB/s"
puts
rows = MODES.product(%i[encrypt decrypt]).map do |mode, direction|
  ours = m[[mode, direction]].map { |s| mib_per_s(s) }
  cycles = clock ? format("%.1f", clock / (median(ours) * (1 << 20))) : "-"
  [mode.upcase, direction, spread(ours), cycles, spread(ratios(ours, engine), "%.2f"),
   *PEERS.map { |peer| spread(m[[mode, direction, peer]].map { |s| mib_per_s(s) }) }]
end
table(["mode", "direction", "quillon", "cycles/byte", "ratio to the engine", *PEERS], rows)
# The limit for independent blocks, measured here: what the lanes' loop
# asks a byte (its instructions, ALU operations and loads, counted by
# callgrind over a run of it and sorted by objdump's reading of each
# instruction), over what this core issues a cycle, from probes whose
# loops objdump reads back out of the floor's library.
# AT&T operands: a load reads memory in a source, a store writes the last.
def instruction_kind(mnemonic, operands)
  return { load: false, alu: false, store: false } if mnemonic.start_with?("j", "call", "ret", "nop", "endbr")

  memory = operands.map { |o| o.include?("(") }
  plain_move = mnemonic.match?(/\Amov[lqwb]?\z/)
  { load: memory[0...-1].any? || (memory.last && !plain_move && !mnemonic.start_with?("lea")),
    alu: !plain_move && !(mnemonic.start_with?("movz", "movs") && memory.any?),
    store: memory.last && !mnemonic.start_with?("lea", "cmp", "test") }
end

# objdump's lines of a program: [address, mnemonic, kind] in order, under
# each function's name.
def disassembly(program)
  functions = Hash.new { |h, k| h[k] = [] }
  name = nil
  IO.popen(["objdump", "-d", "--no-show-raw-insn", program]) do |dump|
    dump.each_line do |line|
      if (f = line.match(/\A\h+ <(.+)>:/))
        name = f[1]
      elsif name && (m = line.chomp.match(/\A\s*(\h+):\s+(\S+)\s*(.*)\z/))
        operands = m[3].sub(/\s+#.*/, "").split(/,(?![^(]*\))/).map(&:strip)
        functions[name] << [m[1].to_i(16), m[2], instruction_kind(m[2], operands), operands]
      end
    end
  end
  functions
end

# Each probe's loop, from its backward branch to the branch's target: its
# instructions, ALU operations and loads a pass, or the reason it cannot
# measure what it says (a store among the loads, anything but additions
# among the additions).
def probe_loops(library)
  return nil unless File.exist?(library) && system("which objdump > /dev/null 2>&1")

  code = disassembly(library)
  { adds: "quillon_probe_adds", width: "quillon_probe_width", loads: "quillon_probe_loads" }.to_h do |probe, name|
    lines = code[name]
    branch = lines.rindex { |_, mnemonic| mnemonic.start_with?("j") } or next [probe, "no loop in #{name}"]
    target = lines[branch][3].first.to_i(16)
    body = lines[0..branch].drop_while { |address, *| address != target }
    counts = { instructions: body.size, alu: body.count { |_, _, k| k[:alu] },
               loads: body.count { |_, _, k| k[:load] } }
    work = body[0...-2] # without the pass's own decrement and branch
    spoiled = case probe
              when :loads then "#{name} stores in its loop" if work.any? { |_, _, k| k[:store] }
              when :adds then "#{name} has more than additions" unless work.all? { |_, m| m.start_with?("add") }
              when :width then "#{name} has more than additions and nops" unless
                work.all? { |_, m| m.start_with?("add", "nop") }
              end
    [probe, spoiled || counts]
  end
end

def lane_loop_counts(program)
  return nil unless program && File.executable?(program) && system("which valgrind objdump > /dev/null 2>&1")

  rounds = 20
  out = Tempfile.new("callgrind")
  ok = system("valgrind", "-q", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no", "--compress-strings=no",
              "--toggle-collect=*transform_blocks*", "--callgrind-out-file=#{out.path}", program, rounds.to_s,
              out: File::NULL, err: File::NULL)
  return nil unless ok

  executed = Hash.new(0)
  skip_next = false
  File.foreach(out.path) do |line|
    if line.start_with?("calls=")
      skip_next = true
    elsif line.start_with?("0x")
      addr, _line, ir = line.split
      executed[addr.to_i(16)] += ir.to_i unless skip_next
      skip_next = false
    end
  end
  kinds = disassembly(program).values.flatten(1).to_h { |address, _, kind| [address, kind] }
  bytes = rounds * 88 * 16.0
  counts = { instructions: 0, alu: 0, loads: 0 }
  executed.each do |addr, n|
    kind = kinds[addr] or next
    counts[:instructions] += n
    counts[:alu] += n if kind[:alu]
    counts[:loads] += n if kind[:load]
  end
  counts.transform_values { |n| n / bytes }
ensure
  out&.close!
end

floor_library = Dir[File.join(floor_dir, "quillon_floor.{so,bundle}")].first.to_s
probes = probe_loops(floor_library)
cycles = QUILLON_FLOOR.probe_cycles
counts = lane_loop_counts(lane_count)
lanes_cpb = QUILLON_FLOOR.lanes_cycles_per_byte(SUBKEYS)
spoiled = probes&.values&.grep(String)
if spoiled && !spoiled.empty?
  puts "The limit for independent blocks: not measured, the probes are spoiled: #{spoiled.join("; ")}."
elsif probes && cycles && counts
  # The rates: the adds' ALU operations, the width probe's instructions
  # and the loads' loads, each a pass over its cycles a pass.
  rates = { alu: probes[:adds][:alu] / cycles[0], instructions: probes[:width][:instructions] / cycles[1],
            loads: probes[:loads][:loads] / cycles[2] }
  limits = { "ALU operations" => counts[:alu] / rates[:alu],
             "instructions" => counts[:instructions] / rates[:instructions],
             "loads" => counts[:loads] / rates[:loads] }
  binding, bound = limits.max_by { |_, v| v }
  puts "The limit for independent blocks, measured here (the best of 5 for each):"
  puts
  table(["what", "the loop asks a byte (callgrind)", "the core issues a cycle (probe, counted by objdump)",
         "cycles/byte"],
        [["ALU operations", :alu, :adds], ["instructions", :instructions, :width], ["loads", :loads, :loads]]
          .map do |label, kind, probe|
          [label, format("%.1f", counts[kind]),
           format("%.2f (%d a pass of #{probe})", rates[kind], probes[probe][kind == :alu ? :alu : kind]),
           format("%.2f", limits[label])]
        end)
  # The fraction from rounds that each time the loop right after the
  # probes: what else shares the core (a sibling thread, a neighbour) slows
  # a round's four alike, where the bests above may come from different
  # moments.
  paired = QUILLON_FLOOR.lanes_beside_probes(SUBKEYS, 11).map do |add, width, load, byte|
    [counts[:alu] * add / probes[:adds][:alu], counts[:instructions] * width / probes[:width][:instructions],
     counts[:loads] * load / probes[:loads][:loads]].max / byte
  end
  puts "The bound is the #{binding}' #{format("%.2f", bound)} cycles/byte. The loop itself, in the first-level " \
       "cache (the best of 5): #{format("%.2f", lanes_cpb)} cycles/byte, #{format("%.2f", bound / lanes_cpb)} of " \
       "the bound. Timed right after the probes, round by round (11 rounds): #{spread(paired, "%.2f")} of the " \
       "bound (goal: at least 0.85)."
else
  puts "The limit for independent blocks: not measured here (it needs x86-64, valgrind and objdump)."
end
puts

# Each bulk update from Ruby against the engine's own update in C++ on the
# same buffer: into a buffer of the caller's, and into a fresh String,
# whose pages the kernel gives on first write (the faults counted).
minor_faults = lambda do
  File.exist?("/proc/self/stat") ? File.read("/proc/self/stat").split(") ").last.split[7].to_i : 0
end
ruby_cipher = ->(mode) { cipher(mode, mode == "cbc" ? :decrypt : :encrypt) }
update_buffer = +""
cpp_buffer = "\0" * data.bytesize
faults = Hash.new(0)
cpp_items = {}
%w[ctr ecb cbc gcm].each do |mode|
  cpp_items[[mode, :cpp]] = -> { QUILLON_FLOOR.engine_update(mode, data, cpp_buffer) }
  cpp_items[[mode, :buffer]] = -> { ruby_cipher.call(mode).then { |c| seconds { c.update(data, update_buffer) } } }
  cpp_items[[mode, :fresh]] = lambda do
    c = ruby_cipher.call(mode)
    before = minor_faults.call
    seconds { c.update(data) }.tap { faults[mode] = minor_faults.call - before }
  end
end
cu = interleaved(cpp_items)
puts "update from Ruby against the engine's own update in C++ on the same #{MESSAGE >> 20} MiB (goal: at least 0.9):"
puts
table(["mode", "C++, MiB/s", "Ruby into a buffer", "Ruby into a fresh String", "its page faults"],
      { "ctr" => "CTR", "ecb" => "ECB", "cbc" => "CBC decrypt", "gcm" => "GCM" }.map do |mode, label|
        [label, spread(cu[[mode, :cpp]].map { |t| mib_per_s(t) }),
         spread(ratios(cu[[mode, :cpp]], cu[[mode, :buffer]]), "%.2f"),
         spread(ratios(cu[[mode, :cpp]], cu[[mode, :fresh]]), "%.2f"), faults[mode]]
      end)

# GCM against CTR, the same message, both ways.
gcm_nonce = IV.byteslice(0, 12)
gcm_sealed, gcm_tag = QUILLON::Cipher.new("cast256-gcm").then do |c|
  c.key = KEY
  c.iv = gcm_nonce
  [c.update(data) + c.final, c.auth_tag]
end
gcm_items = {
  ctr: lambda do
    c = cipher("ctr", :encrypt)
    seconds do
      c.update(data)
      c.final
    end
  end,
  encrypt: lambda do
    c = QUILLON::Cipher.new("cast256-gcm").tap { |x| x.key = KEY }.tap { |x| x.iv = gcm_nonce }
    seconds do
      c.update(data)
      c.final
    end
  end,
  decrypt: lambda do
    c = QUILLON::Cipher.new("cast256-gcm").decrypt.tap { |x| x.key = KEY }.tap { |x| x.iv = gcm_nonce }
    c.auth_tag = gcm_tag
    seconds do
      c.update(gcm_sealed)
      c.final
    end
  end
}
g = interleaved(gcm_items)
puts "GCM on #{MESSAGE >> 20} MiB against CTR (#{spread(g[:ctr].map { |t| mib_per_s(t) })} MiB/s):"
puts
table(["direction", "MiB/s", "ratio to CTR"],
      %i[encrypt decrypt].map do |direction|
        [direction, spread(g[direction].map { |t| mib_per_s(t) }), spread(ratios(g[:ctr], g[direction]), "%.2f")]
      end)

# XTS and crypt_sectors against CTR, CBC with ciphertext stealing against
# CBC, each way, on the same message (16 MiB is XTS's longest data unit).
xts_key = KEY + KEY.reverse
xts = lambda do |direction|
  QUILLON::Cipher.new("cast256-xts").public_send(direction).tap { |c| c.key = xts_key }.tap { |c| c.iv = IV }
end
xts_sealed = xts.call(:encrypt).then { |c| c.update(data) + c.final }
sectors_sealed = xts.call(:encrypt).crypt_sectors(data)
cts = lambda do |direction|
  QUILLON::Cipher.new("cast256-cbc-cts").public_send(direction).tap { |c| c.key = KEY }.tap { |c| c.iv = IV }
end
cts_sealed = cts.call(:encrypt).then { |c| c.update(data) + c.final }
timed = ->(make, input) { -> { make.call.then { |c| seconds { c.update(input) + c.final } } } }
family_items = {
  ctr: timed.call(-> { cipher("ctr", :encrypt) }, data),
  xts_encrypt: timed.call(-> { xts.call(:encrypt) }, data),
  xts_decrypt: timed.call(-> { xts.call(:decrypt) }, xts_sealed),
  sectors_encrypt: -> { xts.call(:encrypt).then { |c| seconds { c.crypt_sectors(data) } } },
  sectors_decrypt: -> { xts.call(:decrypt).then { |c| seconds { c.crypt_sectors(sectors_sealed) } } },
  cbc_encrypt: timed.call(-> { cipher("cbc", :encrypt) }, data),
  cbc_decrypt: timed.call(-> { cipher("cbc", :decrypt) }, sealed["cbc"]),
  cts_encrypt: timed.call(-> { cts.call(:encrypt) }, data),
  cts_decrypt: timed.call(-> { cts.call(:decrypt) }, cts_sealed)
}
x = interleaved(family_items)
puts "XTS and crypt_sectors (512-byte sectors) against CTR, CBC-CTS against CBC, #{MESSAGE >> 20} MiB, MiB/s:"
puts
table(["what", "MiB/s", "ratio to its yardstick"],
      [%w[XTS encrypt xts_encrypt ctr], %w[XTS decrypt xts_decrypt ctr],
       %w[crypt_sectors encrypt sectors_encrypt ctr], %w[crypt_sectors decrypt sectors_decrypt ctr],
       %w[CBC-CTS encrypt cts_encrypt cbc_encrypt], %w[CBC-CTS decrypt cts_decrypt cbc_decrypt]].map do |row|
        what, direction, key, yardstick = row
        [[what, direction].join(" "), spread(x[key.to_sym].map { |t| mib_per_s(t) }),
         spread(ratios(x[yardstick.to_sym], x[key.to_sym]), "%.2f")]
      end)

# Key wrap: one 32-byte key wrapped and unwrapped, beside key= alone.
kek_cipher = ->(mode, direction) { QUILLON::Cipher.new("cast256-#{mode}").public_send(direction) }
wrapped = kek_cipher.call("wrap", :encrypt).tap { |c| c.key = KEY }.update(KEY)
keyed_once = QUILLON::Cipher.new("cast256-wrap")
wrap_items = {
  key: each_us.call(20_000, -> { keyed_once.key = KEY }),
  wrap: each_us.call(20_000, -> { kek_cipher.call("wrap", :encrypt).tap { |c| c.key = KEY }.update(KEY) }),
  unwrap: each_us.call(20_000, -> { kek_cipher.call("wrap", :decrypt).tap { |c| c.key = KEY }.update(wrapped) })
}
w = interleaved(wrap_items)
puts "Key wrap of a 32-byte key from scratch (new, key=, update), us: wrap #{spread(w[:wrap], "%.2f")}, " \
     "unwrap #{spread(w[:unwrap], "%.2f")}; key= alone #{spread(w[:key], "%.2f")}"
puts

# EAX, CCM, OCB and SIV, each way, and CMAC, on the same message: OCB
# against CTR (both in the lanes), EAX, CCM and CMAC against CBC encryption
# (a chain of blocks each, CTR beside it in EAX and CCM), SIV against EAX.
aead = lambda do |mode, direction, tag = nil|
  c = QUILLON::Cipher.new("cast256-#{mode}").public_send(direction)
  c.key = mode == "siv" ? KEY + KEY.reverse : KEY
  c.iv_len = 11 if mode == "ccm" # room to count 16 MiB
  c.iv = IV.byteslice(0, c.iv_len) unless mode == "siv"
  c.ccm_data_len = MESSAGE if mode == "ccm"
  c.auth_tag = tag if tag
  c
end
aead_sealed = %w[eax ccm ocb siv].to_h do |mode|
  c = aead.call(mode, :encrypt)
  body = c.update(data) + c.final
  [mode, [body, c.auth_tag]]
end
aead_items = {
  ctr: timed.call(-> { cipher("ctr", :encrypt) }, data),
  cbc_encrypt: timed.call(-> { cipher("cbc", :encrypt) }, data),
  cmac: -> { QUILLON::CMAC.new(KEY).then { |m| seconds { m.update(data).digest } } }
}
%w[eax ccm ocb siv].each do |mode|
  body, tag = aead_sealed[mode]
  aead_items[:"#{mode}_encrypt"] = timed.call(-> { aead.call(mode, :encrypt) }, data)
  aead_items[:"#{mode}_decrypt"] = timed.call(-> { aead.call(mode, :decrypt, tag) }, body)
end
a = interleaved(aead_items)
puts "EAX, CCM, OCB, SIV and CMAC on #{MESSAGE >> 20} MiB, MiB/s (CTR #{spread(a[:ctr].map { |t| mib_per_s(t) })}, " \
     "CBC encryption #{spread(a[:cbc_encrypt].map { |t| mib_per_s(t) })}):"
puts
aead_rows = %w[ocb ctr eax cbc_encrypt ccm cbc_encrypt].each_slice(2).flat_map do |mode, yardstick|
  %w[encrypt decrypt].map { |direction| [mode.upcase, direction, :"#{mode}_#{direction}", yardstick.to_sym] }
end
aead_rows += %w[encrypt decrypt].map { |direction| ["SIV", direction, :"siv_#{direction}", :"eax_#{direction}"] }
aead_rows << ["CMAC", "", :cmac, :cbc_encrypt]
table(["what", "MiB/s", "ratio to", "ratio"],
      aead_rows.map do |what, direction, key, yardstick|
        [[what, direction].join(" ").strip, spread(a[key].map { |t| mib_per_s(t) }),
         yardstick.to_s.tr("_", " ").sub("ctr", "CTR").sub("cbc", "CBC").sub(/\A(eax)/) { "EAX" },
         spread(ratios(a[yardstick], a[key]), "%.2f")]
      end)

# mcrypt's word order against RFC 2612's, mode by mode.
order_items = {}
MODES.product(%i[encrypt decrypt], %i[big little]).each do |mode, direction, order|
  input = direction == :encrypt ? data : sealed[mode]
  order_items[[mode, direction, order]] = lambda do
    c = cipher(mode, direction, order)
    seconds do
      c.update(input)
      c.final
    end
  end
end
o = interleaved(order_items)
puts "byte_order: :little (PHP's mcrypt) against :big (RFC 2612), #{MESSAGE >> 20} MiB in one update:"
puts
table(["mode", "direction", ":little, MiB/s", "ratio to :big"],
      MODES.product(%i[encrypt decrypt]).map do |mode, direction|
        little = o[[mode, direction, :little]]
        [mode.upcase, direction, spread(little.map { |t| mib_per_s(t) }),
         spread(ratios(o[[mode, direction, :big]], little), "%.2f")]
      end)

# 8-bit feedback: a block operation per byte, on a sixteenth of the message.
small = data.byteslice(0, MESSAGE / 16)
feedback_items = { engine: -> { QUILLON_FLOOR.engine_chain(SUBKEYS, small.bytesize) } }
%w[cfb8 ofb8].product(%i[encrypt decrypt]).each do |mode, direction|
  feedback_items[[mode, direction]] = -> { seconds { cipher(mode, direction).update(small) } }
end
f = interleaved(feedback_items)
puts "CFB-8 and OFB-8 on #{small.bytesize >> 10} KiB, one block operation per byte:"
puts
table(["mode", "direction", "MiB/s", "ratio to the one-block engine per byte"],
      %w[cfb8 ofb8].product(%i[encrypt decrypt]).map do |mode, direction|
        [mode.upcase, direction, spread(f[[mode, direction]].map { |t| (small.bytesize >> 20).fdiv(t) }, "%.1f"),
         spread(ratios(f[:engine], f[[mode, direction]]), "%.2f")]
      end)

# Streaming: the same message in 64 KiB updates against one update.
chunk = 64 << 10
pieces = (0...MESSAGE).step(chunk).map { |i| data.byteslice(i, chunk) }
stream_items = {}
MODES.each do |mode|
  stream_items[[mode, :whole]] = lambda do
    c = cipher(mode, :encrypt)
    seconds do
      c.update(data)
      c.final
    end
  end
  stream_items[[mode, :pieces]] = lambda do
    c = cipher(mode, :encrypt)
    seconds do
      pieces.each { |p| c.update(p) }
      c.final
    end
  end
end
s = interleaved(stream_items)
puts "Encryption in 64 KiB updates against one update:"
puts
table(["mode", "64 KiB updates, MiB/s", "ratio to one update"],
      MODES.map do |mode|
        [mode.upcase, spread(s[[mode, :pieces]].map { |t| mib_per_s(t) }),
         spread(ratios(s[[mode, :whole]], s[[mode, :pieces]]), "%.2f")]
      end)

# Threads: large updates release the interpreter lock.
inputs = Array.new(4) { |i| Random.new(10 + i).bytes(MESSAGE) }
thread_items = {
  one: -> { seconds { cipher("ctr", :encrypt).update(inputs[0]) } },
  four: -> { seconds { inputs.map { |input| Thread.new { cipher("ctr", :encrypt).update(input) } }.each(&:join) } }
}
shared = inputs[0].dup.freeze
thread_items[:shared] = lambda do
  seconds { Array.new(4) { Thread.new { cipher("ctr", :encrypt).update(shared) } }.each(&:join) }
end
t = interleaved(thread_items)
speedup = ratios(t[:one].map { |x| 4 * x }, t[:four])
shared_speedup = ratios(t[:one].map { |x| 4 * x }, t[:shared])
puts "CTR, 4 threads on 4 messages of #{MESSAGE >> 20} MiB against 1 thread on one: " \
     "#{spread(speedup, "%.2f")}x the throughput; 4 threads on one shared frozen message: " \
     "#{spread(shared_speedup, "%.2f")}x (#{Etc.nprocessors} CPUs)"
puts

# One update on many threads (threads=): 256 MiB (SPLIT_MIB) in one call
# into a reused buffer, so that the figure is the work's and not the
# kernel's page faults, with 1, 2, 4, 8 and all of this process's cores.
split_bytes = Integer(ENV.fetch("SPLIT_MIB", "256")) << 20
split_input = Random.new(5).bytes(split_bytes).freeze
cores = QUILLON::Cipher.threads
counts = [1, 2, 4, 8, cores].select { |n| n <= cores }.uniq
split_cipher = ->(mode, threads) { cipher(mode, :encrypt, key: mode == "xts" ? xts_key : KEY, threads: threads) }
split_buffer = +""
split_modes = { "CTR" => "ctr", "ECB" => "ecb", "GCM" => "gcm", "XTS crypt_sectors (4096)" => "xts", "OCB" => "ocb" }
split_items = {}
split_modes.each do |label, mode|
  counts.each do |n|
    split_items[[label, n]] = lambda do
      c = split_cipher.call(mode, n)
      if mode == "xts"
        seconds { c.crypt_sectors(split_input, sector_size: 4096) }
      else
        seconds { c.update(split_input, split_buffer) }
      end
    end
  end
end
sp = interleaved(split_items)
puts "One update of #{split_bytes >> 20} MiB on threads (threads=), MiB/s and speed-up over one thread " \
     "(#{cores} cores here#{": fewer than 8, so the 8-thread goal cannot be measured" if cores < 8}):"
puts
table(["mode", *counts.map { |n| "#{n} thread#{"s" if n > 1}" }],
      split_modes.keys.map do |label|
        one = sp[[label, 1]]
        [label, *counts.map do |n|
          mibs = format("%.0f", median(sp[[label, n]].map { |t| (split_bytes >> 20) / t }))
          n == 1 ? mibs : "#{mibs}, #{spread(ratios(one, sp[[label, n]]), "%.2f")}x"
        end]
      end)
puts "Goal: at least 5x one thread on 8 threads of a quiet machine."
puts

# Where splitting pays: CTR updates of each size, on all cores against one.
pays_items = {}
[64, 128, 256, 512, 1024, 4096].each do |kib|
  input = split_input.byteslice(0, kib << 10)
  reps = [(64 << 20) / input.bytesize, 1].max
  [1, cores].uniq.each do |n|
    pays_items[[kib, n]] = lambda do
      c = split_cipher.call("ctr", n)
      seconds { reps.times { c.update(input, split_buffer) } }
    end
  end
end
pays = interleaved(pays_items)
puts "CTR updates of each size on #{cores} threads against one (the split starts at 256 KiB):"
puts
table(%w[update speed-up],
      [64, 128, 256, 512, 1024, 4096].map do |kib|
        ["#{kib} KiB", spread(ratios(pays[[kib, 1]], pays[[kib, cores]]), "%.2f")]
      end)

# Memory: 256 MiB through update in 1 MiB chunks, in a fresh process so that
# what this one freed does not hide growth.
memory = <<~RUBY
  require "quillon/cipher"
  def resident_kb
    GC.start
    File.read("/proc/self/status")[/^VmRSS:\\s+(\\d+)/, 1].to_i
  end
  c = QUILLON::Cipher.new("cast256-cbc").encrypt
  c.key = "k" * 32
  c.iv = "i" * 16
  chunk = Random.new(4).bytes(1 << 20)
  4.times { c.update(chunk) }
  before = resident_kb
  256.times { c.update(chunk) }
  print resident_kb - before
RUBY
grown = IO.popen([RbConfig.ruby, *$LOAD_PATH.grep(/quillon|lib/).flat_map { |d| ["-I", d] }, "-e", memory], &:read)
puts "256 MiB through CBC update in 1 MiB chunks: the process grew by #{grown} KB" if $?.success?

# A 256 MiB file in 1 MiB reads into one buffer, encrypted into another:
# the rise of the peak resident size.
file = Tempfile.new("quillon-bench")
file.binmode
256.times { file.write(Random.bytes(1 << 20)) }
file.flush
streaming = <<~RUBY
  require "quillon/cipher"
  def peak_kb = File.read("/proc/self/status")[/^VmHWM:\\s+(\\d+)/, 1].to_i
  c = QUILLON::Cipher.new("cast256-ctr")
  c.key = "k" * 32
  c.iv = "i" * 16
  piece = +""
  out = +""
  File.open(ARGV[0], "rb") do |f|
    f.read(1 << 20, piece)
    c.update(piece, out)
    before = peak_kb
    c.update(piece, out) while f.read(1 << 20, piece)
    print peak_kb - before
  end
RUBY
peak = IO.popen([RbConfig.ruby, *$LOAD_PATH.grep(/quillon|lib/).flat_map { |d| ["-I", d] }, "-e", streaming, file.path],
                &:read)
file.close!
if $?.success?
  puts "256 MiB read in 1 MiB pieces with read(n, buffer) and update(piece, out): the peak resident size rose by " \
       "#{peak} KB"
end

# Interrupts: how long Thread#raise takes to end a large update that runs
# without the interpreter lock, whatever the input's size, also in a mode
# of one block operation per byte; and a signal from another process, where
# the update's thread is the only one (the timer thread runs the unblocking
# function) or another sleeps (then only update's own look after each call
# without the lock sees it).
INTERRUPT_MODES = { "CTR" => ["ctr", MESSAGE * 16], "CFB-8" => ["cfb8", MESSAGE * 2] }.freeze

def thread_raise_ms(mode, input)
  c = cipher(mode, :encrypt)
  worker = Thread.new do
    Thread.current.report_on_exception = false
    c.update(input)
  end
  sleep 0.05
  t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
  worker.raise(IOError)
  begin
    worker.join
  rescue IOError
    nil
  end
  (Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0) * 1e3
end

SIGNALLED = <<~'RUBY'
  require "quillon/cipher"
  mode, bytes, sleeper = ARGV
  if sleeper == "sleeper"
    Thread.new { Queue.new.pop }
    sleep 0.1
  end
  Signal.trap("USR1") { raise IOError }
  c = QUILLON::Cipher.new("cast256-#{mode}")
  c.key = "k" * 32
  c.iv = "i" * 16
  input = ("\0" * Integer(bytes)).freeze
  $stdout.sync = true
  puts "ready"
  begin
    loop { c.update(input) }
  rescue IOError
    puts "stopped"
  end
RUBY

def signal_ms(mode, bytes, sleeper)
  load_path = $LOAD_PATH.grep(/quillon|lib/).flat_map { |d| ["-I", d] }
  IO.popen([RbConfig.ruby, *load_path, "-e", SIGNALLED, mode, bytes.to_s, sleeper.to_s], "r+") do |child|
    child.gets
    sleep 0.05
    t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    Process.kill("USR1", child.pid)
    child.gets
    (Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0) * 1e3
  end
end

inputs = INTERRUPT_MODES.transform_values { |mode, bytes| [mode, ("\0" * bytes).freeze] }
results = interleaved(
  INTERRUPT_MODES.flat_map do |label, (mode, bytes)|
    [["Thread#raise #{label}", -> { thread_raise_ms(mode, inputs[label][1]) }],
     ["signal alone #{label}", -> { signal_ms(mode, bytes, nil) }],
     ["signal sleeper #{label}", -> { signal_ms(mode, bytes, "sleeper") }]]
  end.to_h
)
puts
puts "Interrupts of one large update (#{INTERRUPT_MODES.map { |l, (_, b)| "#{l} #{b >> 20} MiB" }.join(", ")}), " \
     "ms from the interrupt to the exception:"
table(["interrupt", *INTERRUPT_MODES.keys],
      [["Thread#raise", "Thread#raise"], ["a signal, no other thread", "signal alone"],
       ["a signal, another thread asleep", "signal sleeper"]].map do |shown, key|
        [shown, *INTERRUPT_MODES.keys.map { |l| spread(results["#{key} #{l}"], "%.2f") }]
      end)
