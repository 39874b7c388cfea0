# frozen_string_literal: true

# Every path through both functions and the modes, each many times, with
# the memory in use read after GC at even steps: the bytes malloc has handed
# out (from the test-only extension) and the interpreter's live objects at
# 40 bytes each. The pass mark is the growth per call after warm-up, the
# slope of a least-squares line through the samples, which must stay under
# ALLOWED_BYTES_PER_CALL on every path: a leak of 16 bytes a call shows as
# 32 with malloc's header, one object a call as 40.
#
#   ruby -Ilib test/soak.rb PROBE_DIR [CALLS_PER_PATH]

require "quillon/cipher"
require "quillon/cmac"
$LOAD_PATH.unshift(ARGV.fetch(0))
require "quillon_residue"

CALLS = Integer(ARGV.fetch(1, 200_000))
SAMPLES = 8
ALLOWED_BYTES_PER_CALL = 8.0

def bytes_in_use
  GC.start
  QUILLON_RESIDUE.malloc_in_use + (GC.stat(:heap_live_slots) * 40)
end

def slope(calls, bytes)
  mean_calls = calls.sum.fdiv(calls.size)
  mean_bytes = bytes.sum.fdiv(bytes.size)
  calls.zip(bytes).sum { |c, b| (c - mean_calls) * (b - mean_bytes) } / calls.sum { |c| (c - mean_calls)**2 }
end

def refused(error)
  yield
  raise "no #{error} raised"
rescue error
  nil
end

rng = Random.new(1)
key = rng.bytes(32)
block = rng.bytes(16)
subkeys = QUILLON.set_key(key)
E = QUILLON::ENCRYPT
D = QUILLON::DECRYPT

def cipher(mode, direction, key)
  c = QUILLON::Cipher.new("cast256-#{mode}").public_send(direction)
  c.key = key
  c.iv = "\0" * 16 unless mode == "ecb"
  c
end

def cipher_without_iv(mode, direction, key)
  QUILLON::Cipher.new("cast256-#{mode}").public_send(direction).tap { |c| c.key = key }
end
xts_key = key + key.reverse
xts = ->(direction) { cipher_without_iv("xts", direction, xts_key).tap { |c| c.iv = "\0" * 16 } }
sealed = cipher("cbc", :encrypt, key).then { |c| c.update("m" * 40) + c.final }
long_input = ("m" * (64 << 10)).freeze
split_input = ("m" * (320 << 10)).freeze # split into pieces on threads
buffer = +""
# Flips the last padding byte (8 becomes 9) through the block before it.
bad_padding = sealed.dup.tap { |s| s.setbyte(-17, s.getbyte(-17) ^ 1) }
stream = cipher("ctr", :encrypt, key)
# Locked by a thread that reads into it, for the whole soak: update copies it.
held_input = "m" * (64 << 10)
held_by = IO.pipe
Thread.new { held_by[0].read(held_input.bytesize, held_input) }
Thread.pass until begin
  held_input.setbyte(0, 109)
  false
rescue RuntimeError
  true
end

PATHS = {
  "set_key" => -> { QUILLON.set_key(key) },
  "set_key, not a String" => -> { refused(TypeError) { QUILLON.set_key(nil) } },
  "set_key, wrong length" => -> { refused(RuntimeError) { QUILLON.set_key("k") } },
  "crypt_block ENCRYPT" => -> { QUILLON.crypt_block(block, subkeys, E) },
  "crypt_block DECRYPT" => -> { QUILLON.crypt_block(block, subkeys, D) },
  "crypt_block, block not a String" => -> { refused(TypeError) { QUILLON.crypt_block(1, subkeys, E) } },
  "crypt_block, block length" => -> { refused(RuntimeError) { QUILLON.crypt_block("b", subkeys, E) } },
  "crypt_block, subkeys not a String" => -> { refused(TypeError) { QUILLON.crypt_block(block, nil, E) } },
  "crypt_block, subkeys length" => -> { refused(RuntimeError) { QUILLON.crypt_block(block, "s", E) } },
  "crypt_block, mode not an Integer" => -> { refused(TypeError) { QUILLON.crypt_block(block, subkeys, nil) } },
  "crypt_block, mode out of range" => -> { refused(RangeError) { QUILLON.crypt_block(block, subkeys, 2**64) } },
  "crypt_block, mode neither" => -> { refused(RuntimeError) { QUILLON.crypt_block(block, subkeys, 2) } },
  "Cipher: key=, update, final" => -> { cipher("cbc", :encrypt, key).then { |c| c.update("m" * 40) + c.final } },
  "Cipher: CTR update" => -> { stream.update("m" * 40) },
  "Cipher: subkeys=" => -> { QUILLON::Cipher.new("cast256-ecb").subkeys = subkeys },
  "Cipher: update without the lock" => -> { stream.update(long_input) },
  "Cipher: update into a buffer" => -> { stream.update(long_input, buffer) },
  "Cipher: update of an input locked elsewhere" => -> { stream.update(held_input) },
  "Cipher: final of a partial block" => -> { cipher("cbc", :encrypt, key).tap { |c| c.update("m" * 5) }.final },
  "Cipher: dup" => -> { stream.dup },
  "Cipher: partial block refused" => lambda do
    refused(QUILLON::CipherError) { cipher("ecb", :decrypt, key).tap { |c| c.update("m" * 5) }.final }
  end,
  "Cipher: no iv" => lambda do
    refused(QUILLON::CipherError) { QUILLON::Cipher.new("cast256-cbc").tap { |c| c.key = key }.update("m") }
  end,
  "Cipher: after final" => -> { refused(QUILLON::CipherError) { cipher("ctr", :encrypt, key).tap(&:final).final } },
  "Cipher: wrong subkeys size" => -> { refused(ArgumentError) { QUILLON::Cipher.new("cast256-ecb").subkeys = "s" } },
  "Cipher: wrong iv size" => -> { refused(ArgumentError) { QUILLON::Cipher.new("cast256-cbc").iv = "i" } },
  "Cipher: iv for ECB" => -> { refused(ArgumentError) { QUILLON::Cipher.new("cast256-ecb").iv = "i" * 16 } },
  "Cipher: frozen" => -> { refused(FrozenError) { stream.dup.freeze.update("m") } },
  "Cipher: unknown name" => -> { refused(ArgumentError) { QUILLON::Cipher.new("cast256-xts-plain64") } },
  "Cipher: GCM seal" => lambda do
    c = QUILLON::Cipher.new("cast256-gcm")
    c.key = key
    c.iv = "\0" * 12
    c.auth_data = "a" * 20
    c.update("m" * 40) + c.final + c.auth_tag
  end,
  "Cipher: GCM copy refused" => lambda do
    c = QUILLON::Cipher.new("cast256-gcm")
    c.key = key
    c.iv = "\0" * 12
    refused(QUILLON::CipherError) { c.dup.update("m") }
  end,
  "Cipher: GCM forgery refused" => lambda do
    refused(QUILLON::Cipher::AuthTagError) do
      c = QUILLON::Cipher.new("cast256-gcm").decrypt
      c.key = key
      c.iv = "\0" * 12
      c.auth_tag = "t" * 16
      c.update("m" * 40) + c.final
    end
  end,
  "Cipher: XTS update and final" => -> { xts.call(:encrypt).then { |c| c.update("m" * 100) + c.final } },
  "Cipher: XTS sectors without the lock" => -> { xts.call(:decrypt).crypt_sectors(long_input) },
  "Cipher: XTS sectors on threads" => -> { xts.call(:encrypt).tap { |c| c.threads = 3 }.crypt_sectors(split_input) },
  "Cipher: GCM split on threads" => lambda do
    c = QUILLON::Cipher.new("cast256-gcm")
    c.threads = 3
    c.key = key
    c.iv = "\0" * 12
    c.update(split_input) + c.final + c.auth_tag
  end,
  "Cipher: XTS short message refused" => -> { refused(QUILLON::CipherError) { xts.call(:encrypt).final } },
  "Cipher: CBC-CTS update and final" => lambda {
    cipher("cbc-cts", :decrypt, key).then do |c|
      c.update("m" * 40) + c.final
    end
  },
  "Cipher: key wrap" => -> { cipher_without_iv("wrap", :encrypt, key).update("m" * 32) },
  "Cipher: key unwrap refused" => lambda do
    refused(QUILLON::Cipher::AuthTagError) { cipher_without_iv("wrap-pad", :decrypt, key).update("m" * 40) }
  end,
  "Cipher: key not a String" => -> { refused(TypeError) { QUILLON::Cipher.new("cast256-ecb").key = nil } },
  "Cipher: bad padding" => lambda do
    refused(QUILLON::CipherError) { cipher("cbc", :decrypt, key).then { |c| c.update(bad_padding) && c.final } }
  end,
  "Cipher: wrong key size" => -> { refused(ArgumentError) { QUILLON::Cipher.new("cast256-ecb").key = "k" } },
  "Cipher: no key" => -> { refused(QUILLON::CipherError) { QUILLON::Cipher.new("cast256-ecb").update("m") } },
  "Cipher: EAX, CCM, OCB seal" => lambda do
    %w[eax ccm ocb].each do |mode|
      c = QUILLON::Cipher.new("cast256-#{mode}")
      c.auth_tag_len = 12 unless mode == "eax"
      c.key = key
      c.iv = "\0" * c.iv_len
      c.ccm_data_len = 40 if mode == "ccm"
      c.auth_data = "a" * 20
      c.update("m" * 40) + c.final + c.auth_tag
    end
  end,
  "Cipher: OCB without the lock" => lambda do
    c = QUILLON::Cipher.new("cast256-ocb").tap { |x| x.key = key }.tap { |x| x.iv = "\0" * 12 }
    c.update(long_input) + c.final
  end,
  "Cipher: EAX forgery refused" => lambda do
    refused(QUILLON::Cipher::AuthTagError) do
      c = QUILLON::Cipher.new("cast256-eax").decrypt.tap { |x| x.key = key }.tap { |x| x.iv = "\0" * 16 }
      c.auth_tag = "t" * 16
      c.update("m" * 40) + c.final
    end
  end,
  "Cipher: CCM length refused" => lambda do
    refused(QUILLON::CipherError) do
      c = QUILLON::Cipher.new("cast256-ccm").tap { |x| x.key = key }.tap { |x| x.iv = "\0" * 12 }
      c.ccm_data_len = 3
      c.update("m" * 4)
    end
  end,
  "Cipher: SIV seal and forgery" => lambda do
    c = QUILLON::Cipher.new("cast256-siv").tap { |x| x.key = key * 2 }
    c.auth_data = "a" * 20
    c.update("m" * 40)
    c.final
    refused(QUILLON::Cipher::AuthTagError) do
      QUILLON::Cipher.new("cast256-siv").decrypt.tap { |x| x.key = key * 2 }.tap { |x| x.auth_tag = "t" * 16 }
                     .update("m" * 40)
    end
  end,
  "CMAC: new, update, digest, verify" => lambda do
    mac = QUILLON::CMAC.new(key).update("m" * 40)
    mac.dup.update("n").digest
    mac.verify("t" * 8)
  end,
  "CMAC: wrong key size" => -> { refused(ArgumentError) { QUILLON::CMAC.new("k") } }
}.freeze

# Paths that work through 64 KiB a call take fewer calls (320 KiB on
# threads, fewer still), and so do the
# newer paths that make several objects a call: a leak of 16 bytes a call
# still shows in 50,000.
FEWER = { "Cipher: update without the lock" => 20, "Cipher: update into a buffer" => 20,
          "Cipher: update of an input locked elsewhere" => 20, "Cipher: XTS sectors without the lock" => 20,
          "Cipher: OCB without the lock" => 20, "Cipher: EAX, CCM, OCB seal" => 10, "Cipher: EAX forgery refused" => 4,
          "Cipher: CCM length refused" => 4, "Cipher: SIV seal and forgery" => 4,
          "CMAC: new, update, digest, verify" => 4, "CMAC: wrong key size" => 4,
          "Cipher: XTS sectors on threads" => 100, "Cipher: GCM split on threads" => 100 }.freeze

failed = PATHS.reject do |name, call|
  calls_here = CALLS / FEWER.fetch(name, 1)
  (calls_here / 10).times { call.call } # warm-up: caches, arenas, the heap's first growth
  step = calls_here / SAMPLES
  calls = []
  bytes = []
  SAMPLES.times do |i|
    step.times { call.call }
    calls << ((i + 1) * step)
    bytes << bytes_in_use
  end
  per_call = slope(calls, bytes)
  puts format("soak: %<name>-36s %<per_call>8.2f bytes/call after warm-up (%<calls>d calls)",
              name: name, per_call: per_call, calls: calls.last)
  per_call <= ALLOWED_BYTES_PER_CALL
end
unless failed.empty?
  abort "soak: memory grows on #{failed.keys.join(", ")} (allowed #{ALLOWED_BYTES_PER_CALL} bytes/call)"
end
puts "soak: no path grows"
