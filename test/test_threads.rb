# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "etc"
require "timeout"

# Cipher#threads=: one large update cut into pieces on the pool's threads
# gives the bytes that one thread gives, from any position in a message,
# stops as the one-thread update stops, and survives fork.
class TestThreads < Minitest::Test
  KEY = Random.new(31).bytes(64)

  # Every mode that takes a message in pieces: those that split must give
  # the one-thread bytes, the others must not be split at all.
  MODES = Modes.names.reject { |name| Modes.facts(name).values_at(:whole_message, :declares_length).any? }.freeze

  # The sizes of successive updates: a head that leaves the message
  # mid-block (or, in decryption with padding, holding a block), pieces of
  # odd lengths, and a split call that begins where another ended.
  SHAPES = [[300_001], [5, 700_003, 11], [16 + 7, 3 * 262_144, 262_145], [32, (1 << 20) + 9]].freeze

  def split(name, direction, threads)
    c = cipher(name, direction, threads: threads, key: KEY.byteslice(0, QUILLON::Cipher.new(name).key_len))
    c.iv = Random.new(32).bytes(c.iv_len) if Modes.facts(name)[:needs_iv]
    c.auth_data = "thirteen byte" if c.authenticated?
    c
  end

  def pieces_of(data, shape)
    at = 0
    shape.map { |n| data.byteslice(at, n).tap { at += n } }
  end

  def test_split_updates_give_the_one_thread_bytes_both_ways
    rng = Random.new(33)
    MODES.each do |mode|
      SHAPES.each do |shape|
        plain = rng.bytes(shape.sum)
        sealed = seal(mode, plain, shape, 1)
        [2, 7].each do |threads|
          label = "#{mode}, updates of #{shape.inspect} bytes, #{threads} threads"
          assert_equal sealed.unpack1("H*"), seal(mode, plain, shape, threads).unpack1("H*"), "#{label}: encrypt"
          assert_equal plain.unpack1("H*"), unseal(mode, sealed, shape, threads).unpack1("H*"), "#{label}: decrypt"
        end
      end
    end
  end

  def seal(mode, plain, shape, threads)
    c = split(mode, :encrypt, threads)
    out = pieces_of(plain, shape).map { |p| c.update(p) }.join + c.final
    c.authenticated? ? out + c.auth_tag : out
  end

  def unseal(mode, sealed, shape, threads)
    c = split(mode, :decrypt, threads)
    if c.authenticated?
      c.auth_tag = sealed.byteslice(-16, 16)
      sealed = sealed.byteslice(0, sealed.bytesize - 16)
    end
    # Padding makes the ciphertext longer than the shape: the rest goes last.
    pieces = pieces_of(sealed, shape)
    pieces[-1] += sealed.byteslice(shape.sum..) if sealed.bytesize > shape.sum
    pieces.map { |p| c.update(p) }.join + c.final
  end

  def test_sectors_on_threads
    # 300 sectors end inside a 64 KiB piece: the last piece is short (what
    # writes past it, the sanitizers see).
    [3 << 20, 300 * 4096].each { |n| sectors_on_threads(Random.new(34).bytes(n)) }
  end

  def sectors_on_threads(data)
    first = (2**64) - 300 # the numbers wrap past 2^64 - 1
    expected = split("cast256-xts", :encrypt, 1).crypt_sectors(data, first_sector: first, sector_size: 4096)
    [2, 7].each do |threads|
      got = split("cast256-xts", :encrypt, threads).crypt_sectors(data, first_sector: first, sector_size: 4096)
      assert_equal expected.unpack1("H*"), got.unpack1("H*"), "#{threads} threads, 4096-byte sectors"
      assert_equal data, split("cast256-xts", :decrypt, threads).crypt_sectors(expected, first_sector: first,
                                                                                         sector_size: 4096),
                   "#{threads} threads, decrypting"
    end
  end

  # CTR's counter is one 128-bit number: a split whose later pieces begin
  # past a wrap of the low 64 bits carries into the high half.
  def test_a_split_ctr_update_carries_past_the_low_half
    iv = ["0123456789abcdeffffffffffffffff0"].pack("H*")
    data = Random.new(36).bytes(1 << 20)
    one = QUILLON::Cipher.new("cast256-ctr").tap { |c| c.key = KEY.byteslice(0, 32) }.tap { |c| c.iv = iv }
    subkeys = QUILLON.set_key(KEY.byteslice(0, 32))
    block = ->(n) { QUILLON.crypt_block([n >> 64, n & ((1 << 64) - 1)].pack("Q>Q>"), subkeys, QUILLON::ENCRYPT) }
    start = iv.unpack("Q>Q>").then { |hi, lo| (hi << 64) | lo }
    expected = one.update(data)
    [0, 16, 17, (1 << 20) - 16].each do |at| # across the wrap and far past it
      keystream = block.call(start + (at / 16)).byteslice(at % 16, 16)
      assert_equal keystream.bytes.zip(data.byteslice(at, 16).bytes).map { |a, b|
        a ^ b
      }.pack("C*").byteslice(0, 16 - (at % 16)),
                   expected.byteslice(at, 16 - (at % 16)), "block #{at / 16}"
    end
    [2, 7].each do |threads|
      got = split("cast256-ctr", :encrypt, threads).tap { |c| c.iv = iv }.update(data)
      assert_equal expected.unpack1("H*"), got.unpack1("H*"), "#{threads} threads"
    end
  end

  def test_threads_is_a_count_from_one_up
    c = QUILLON::Cipher.new("cast256-ctr")
    assert_equal Integer(ENV.fetch("QUILLON_TEST_THREADS", 1)), c.threads
    assert_equal 5, (c.threads = 5)
    assert_equal 5, c.dup.threads, "a copy takes the count"
    c.reset
    assert_equal 5, c.threads
    assert_equal "threads must be 1 or more, not 0", assert_raises(ArgumentError) { c.threads = 0 }.message
    assert_raises(ArgumentError) { c.threads = -3 }
    assert_raises(TypeError) { c.threads = "2" }
    assert_raises(TypeError, "a Float is not truncated") { c.threads = 1.9 }
    assert_raises(FrozenError) { c.freeze.threads = 2 }
    assert_equal Etc.nprocessors, QUILLON::Cipher.threads, "the cores this process may use"
  end

  # A stop ends a split update within a piece, and the retry gives the
  # bytes: the cipher moved on by nothing, GCM's hash and OCB's checksum
  # included.
  def test_an_interrupted_split_update_changes_nothing
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    input = ("\0" * (128 << 20)).freeze
    %w[cast256-ctr cast256-gcm cast256-ocb].each do |mode|
      expected = split(mode, :encrypt, 1).then { |c| c.update("h" * 1001) + c.update(input) + c.final }
      c = split(mode, :encrypt, 4)
      head = c.update("h" * 1001)
      buffer = +"kept"
      worker = Thread.new do
        Thread.current.report_on_exception = false
        c.update(input, buffer)
      end
      sleep 0.02
      t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      worker.raise(IOError, "stop")
      assert_raises(IOError) { worker.join }
      latency = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
      assert_equal "", buffer, "#{mode}: raised after the work"
      assert_operator latency, :<, 0.25, "#{mode}: seconds to honour it"
      got = head + c.update(input) + c.final
      assert_equal expected.bytesize, got.bytesize
      assert expected == got, "#{mode}: the retry after the interrupt"
    end
  end

  # A signal whose handler returns stops the pieces to run it, and the
  # update goes on after the pieces that ran: those not taken are not done.
  def test_a_handled_signal_lets_a_split_update_go_on
    skip "no SIGUSR2 here" unless Signal.list.key?("USR2")
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    input = ("\0" * ((ENV["QUILLON_SANITIZE"] ? 16 : 64) << 20)).freeze
    whole = ->(c) { c.update(input) + c.final + (c.authenticated? ? c.auth_tag : "") }
    handled = 0
    previous = Signal.trap("USR2") { handled += 1 }
    sender = Thread.new do
      loop do
        Process.kill("USR2", Process.pid)
        sleep 0.001
      end
    end
    %w[cast256-ctr cast256-gcm cast256-ocb].each do |mode|
      expected = whole.call(split(mode, :encrypt, 1))
      before = handled
      # A call that kept nothing of a stopped run would start over at each
      # signal, and never end.
      got = Timeout.timeout(60) { whole.call(split(mode, :encrypt, 4)) }
      assert_operator handled, :>, before, "#{mode}: no signal came during the update"
      assert expected == got, "#{mode}: the update after #{handled - before} handled signals"
    end
  ensure
    sender&.kill&.join
    Signal.trap("USR2", previous || "DEFAULT")
  end

  # The child of a fork, made while another thread runs split updates (so
  # that a pool thread may hold the pool's lock), splits its own work on
  # threads of its own.
  def test_a_forked_child_has_working_threads
    skip "no fork here" unless Process.respond_to?(:fork)
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    # GCC 12's AddressSanitizer holds no allocator lock across fork, so a
    # child forked while another thread frees may find it taken for good.
    skip "the sanitizer's allocator is not fork-safe" if ENV["QUILLON_SANITIZE"]
    data = Random.new(35).bytes(2 << 20).freeze
    expected = split("cast256-ctr", :encrypt, 1).update(data)
    busy = Thread.new do
      c = split("cast256-ctr", :encrypt, 4)
      loop { c.update(data) }
    end
    3.times do |i|
      reader, writer = IO.pipe
      pid = fork do
        reader.close
        c = split("cast256-ctr", :encrypt, 4)
        writer.write(c.update(data) == expected ? "same" : "different")
        writer.write(" without threads") if File.exist?("/proc/self/task") && !worker_names.include?("quillon-worker")
        writer.close
        exit!(0)
      end
      writer.close
      answer = Timeout.timeout(20) { reader.read }
      Process.wait(pid)
      assert_equal "same", answer, "child #{i}"
    ensure
      reader&.close
    end
  ensure
    busy&.kill&.join
  end

  # A child forked while another thread's update runs without the lock:
  # the cipher refuses, and the Strings that update held are the child's
  # to change again.
  def test_a_forked_child_gets_the_strings_back
    skip "no fork here" unless Process.respond_to?(:fork)
    skip "the sanitizer's allocator is not fork-safe" if ENV["QUILLON_SANITIZE"]
    c = split("cast256-cbc", :encrypt, 1)
    input = Random.new(37).bytes(64 << 20)
    buffer = +""
    running = Thread.new { loop { c.update(input, buffer) } }
    sleep 0.05
    reader, writer = IO.pipe
    pid = fork do
      reader.close
      refused = begin
        c.update("x" * 16)
        "taken"
      rescue QUILLON::CipherError => e
        e.message[/forked/] || e.message
      end
      input << "more"
      buffer << "more"
      writer.write("#{refused} #{buffer.bytesize}")
      exit!(0)
    rescue StandardError => e
      writer.write(e.message)
      exit!(1)
    end
    writer.close
    answer = Timeout.timeout(20) { reader.read }
    Process.wait(pid)
    assert_equal "forked 4", answer
  ensure
    running&.kill&.join
    reader&.close
  end

  # The names of this process's threads, where Linux shows them.
  def worker_names
    Dir["/proc/self/task/*/comm"].map { |f| File.read(f).strip rescue "" } # rubocop:disable Style/RescueModifier
  end

  # The pool's threads carry the gem's name, and end once idle.
  def test_the_pool_threads_are_named_and_end_when_idle
    skip "Linux shows thread names in /proc" unless File.exist?("/proc/self/task")
    names = -> { worker_names }
    split("cast256-ctr", :encrypt, 3).update("\0" * (1 << 20))
    assert_includes names.call, "quillon-worker"
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 10
    sleep 0.2 while names.call.include?("quillon-worker") && Process.clock_gettime(Process::CLOCK_MONOTONIC) < deadline
    refute_includes names.call, "quillon-worker", "idle pool threads still running after 10 s"
  end
end
