# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "timeout"

# QUILLON::Cipher against what a Ruby program may do to it: conversions that
# switch threads or call the cipher back, copies, interrupts, forks and
# frozen objects.
class TestCipherObject < Minitest::Test
  KEY = Random.new(21).bytes(32)
  IV = Random.new(22).bytes(16)
  # Large enough to run without the interpreter lock for a good while.
  BIG = 96 << 20

  # An argument whose conversion runs the block first.
  class Converting
    def initialize(value, &before)
      @value = value
      @before = before
    end

    def to_str
      @before.call
      @value
    end
  end

  # The cipher most tests here work on, through the one helper.
  def ready(mode = "ctr", direction = :encrypt)
    cipher("cast256-#{mode}", direction, key: KEY, **(mode == "ecb" ? {} : { iv: IV }))
  end

  # Waits until an update on c is running in another thread: dup is
  # refused only then.
  def wait_until_busy(c, thread)
    loop do
      flunk "the update ended before it was seen running" unless thread.alive?
      c.dup
      Thread.pass
    rescue QUILLON::CipherError
      return
    end
  end

  # assert_equal would print, and diff, strings of many MiB.
  def assert_same_bytes(expected, actual, label)
    return pass if expected == actual

    at = (0...[expected.bytesize, actual.bytesize].min).find { |i| expected.getbyte(i) != actual.getbyte(i) }
    flunk "#{label}: #{actual.bytesize} bytes for #{expected.bytesize}, first difference at #{at.inspect}"
  end

  def big_input
    @big_input ||= ("\0" * BIG).freeze
  end

  def locked?(string)
    string.setbyte(0, string.getbyte(0))
    false
  rescue RuntimeError
    true
  end

  # Until the reader thread has string locked: IO#read locks its buffer
  # while it waits, as Ruby 3.1 to 3.4 do; a Ruby that does not is skipped.
  def wait_until_locked(string, reader)
    deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 5
    until locked?(string)
      skip "IO#read does not lock its buffer on this Ruby" if Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
      flunk "the reader ended: #{reader.value.inspect}" unless reader.alive?
      Thread.pass
    end
  end

  # Holds string locked, as a thread reading into it does, until the block
  # has returned; IO#read at the end of the stream then leaves it empty.
  def while_locked_elsewhere(string)
    reader, writer = IO.pipe
    holder = Thread.new { reader.read(string.bytesize, string) }
    wait_until_locked(string, holder)
    yield
  ensure
    writer.close
    holder.join
    reader.close
  end

  def expected_big
    @expected_big ||= ready.update(big_input)
  end

  def test_a_conversion_that_sleeps_while_another_thread_updates_gets_in_use
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    expected_big
    c = ready
    { "key=": KEY, "iv=": IV, update: "x", "subkeys=": QUILLON.set_key(KEY) }.each do |method, argument|
      c.reset
      worker = nil
      sleepy = Converting.new(argument) do
        worker = Thread.new { c.update(big_input) }
        wait_until_busy(c, worker)
      end
      error = assert_raises(QUILLON::CipherError, method.to_s) { c.public_send(method, sleepy) }
      assert_match(/in use/, error.message)
      assert_same_bytes expected_big, worker.value, "the running update is undisturbed by #{method}"
    end
  end

  def test_conversions_that_call_the_same_cipher_are_seen_before_the_state_is_read
    c = ready("cbc")
    sealed = c.update("abc") + c.final
    c.reset
    early_final = Converting.new("abc") { c.final }
    assert_match(/final was called/, assert_raises(QUILLON::CipherError) { c.update(early_final) }.message)
    # A conversion that restarts the message and moves it on: update sees
    # the state that the conversion left.
    c.reset
    restarting = Converting.new("bc") do
      c.reset
      c.update("a")
    end
    assert_equal sealed, c.update(restarting) + c.final
    # A key set from inside the conversion of another key: the outer wins.
    other = Random.new(3).bytes(32)
    c.key = Converting.new(KEY) { c.key = other }
    c.iv = IV
    assert_equal sealed, c.update("abc") + c.final
  end

  # From 64 KiB up, update lets other threads run meanwhile, also where the
  # whole input is one slice: a thread that counts and passes gets turns
  # during the updates, where with the lock held it would wait for the
  # interpreter's 100 ms time slice.
  def test_single_slice_updates_leave_the_lock_to_other_threads
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    piece = ("p" * (100 << 10)).freeze
    c = ready
    count = 0
    running = true
    counter = Thread.new do
      while running
        count += 1
        Thread.pass
      end
    end
    Thread.pass until count.positive?
    before = count
    200.times { c.update(piece) }
    during = count - before
    running = false
    counter.join
    assert_operator during, :>=, 20, "turns the other thread had during 200 updates of 100 KiB"
  end

  # A frozen input cannot change, so it takes no lock: several threads may
  # work on it at once.
  def test_threads_share_a_frozen_input_and_a_buffer_is_locked_while_in_use
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    ciphers = Array.new(4) { ready }
    results = ciphers.map { |c| Thread.new { c.update(big_input) } }.map(&:value)
    results.each { |r| assert_same_bytes expected_big, r, "a thread on the shared input" }

    buffer = +""
    c = ready
    worker = Thread.new { c.update(big_input, buffer) }
    wait_until_busy(c, worker)
    assert_raises(RuntimeError) { buffer << "x" }
    assert_same buffer, worker.value
    assert_same_bytes expected_big, buffer, "the buffer"
    buffer << "x"
  end

  # A message of every mode, sealed by a cipher of its own: [attributes,
  # plaintext, ciphertext, tag or nil].
  def message_of(name, rng, length = 80)
    attributes = Modes.attributes(name, seed: rng.rand(1000), length: length)
    plain = rng.bytes(length)
    sealer = cipher(name, **attributes)
    [attributes, plain, sealer.update(plain) + sealer.final, (sealer.auth_tag if Modes.facts(name)[:authenticated])]
  end

  # Mid-message (before the message where an update takes it whole), a
  # copy goes on as its original does; one that would seal under its
  # original's nonce is refused.
  def test_copies_continue_where_the_original_was
    rng = Random.new(5)
    Modes.names.product(%i[encrypt decrypt]).each do |name, direction|
      facts = Modes.facts(name)
      attributes, plain, sealed, tag = message_of(name, rng)
      input, expected = direction == :encrypt ? [plain, sealed] : [sealed, plain]
      c = cipher(name, direction, **attributes)
      c.auth_tag = tag if tag && direction == :decrypt
      cut = facts[:whole_message] ? 0 : 21
      head = cut.zero? ? "".b : c.update(input.byteslice(0, cut))
      rest = input.byteslice(cut..)
      [c.dup, c.clone].each do |copy|
        label = "#{name} #{direction}, the copy"
        assert_equal name.upcase, copy.name, label
        if facts[:seals_once] && direction == :encrypt
          assert_match(/of its own/, assert_raises(QUILLON::CipherError, label) { copy.update(rest) }.message)
        else
          assert_equal expected.unpack1("H*"), (head + copy.update(rest) + copy.final).unpack1("H*"), label
        end
      end
      assert_equal expected.unpack1("H*"), (head + c.update(rest) + c.final).unpack1("H*"), "#{name} #{direction}"
      assert_equal tag, c.auth_tag, "#{name}: the original's tag" if tag && direction == :encrypt
    end
    finished = cipher("cast256-cbc", key: KEY, iv: IV).tap(&:final)
    assert_match(/final was called/, assert_raises(QUILLON::CipherError) { finished.dup.update("x") }.message)
    blank = QUILLON::Cipher.new("cast256-ctr").dup
    assert_match(/key not set/, assert_raises(QUILLON::CipherError) { blank.update("x") }.message)
    assert_raises(TypeError) { Marshal.dump(cipher("cast256-ctr", key: KEY, iv: IV)) }
  end

  def test_an_input_that_another_update_holds_is_copied_and_stays_locked_until_that_one_returns
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    data = "\0" * BIG
    holder = ready
    holding = Thread.new { holder.update(data) }
    wait_until_busy(holder, holding)
    assert_raises(RuntimeError) { data << "x" }
    assert_same_bytes expected_big, ready.update(data), "the copied input"
    assert_same_bytes expected_big, holding.value, "the holder's update"
    assert_equal BIG + 1, (data << "x").bytesize, "unlocked by the update that locked it"

    # Held for as long as the test needs: the copied path runs every time.
    data = "\0" * (BIG / 4)
    while_locked_elsewhere(data) do
      assert_same_bytes expected_big.byteslice(0, BIG / 4), ready.update(data), "an input locked elsewhere"
      assert locked?(data), "still locked by its holder"
    end
  end

  # An input copied while another thread holds it, then rewritten at the
  # same length once that thread lets go: one version is encrypted, or the
  # call raises; never a mixture of both.
  def test_an_input_rewritten_while_update_works_on_a_copy_is_not_torn
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    data = "\0" * BIG
    c = ready
    worker = nil
    while_locked_elsewhere(data) do
      worker = Thread.new do
        Thread.current.report_on_exception = false
        c.update(data)
      end
      wait_until_busy(c, worker)
    end
    data.replace("\1" * BIG)
    begin
      result = worker.value
    rescue QUILLON::CipherError => e
      return assert_match(/changed by another thread/, e.message)
    end
    assert_same_bytes expected_big, result, "the version that update began with"
  end

  # The refused lock makes an exception, whose initialize is Ruby code: here
  # it lets the holder go and shrinks the input before update copies it.
  def test_an_input_shrunk_before_it_is_copied_is_refused
    data = "\0" * (1 << 20)
    armed = false
    release = nil
    shrink = Module.new do
      define_method(:initialize) do |*args|
        super(*args)
        next unless armed && args.first.to_s.include?("locked")

        armed = false
        release.call
        data.clear
      end
    end
    RuntimeError.prepend(shrink)
    reader, writer = IO.pipe
    holder = Thread.new { reader.read(data.bytesize, data) }
    wait_until_locked(data, holder)
    release = lambda do
      writer.close
      holder.join
    end
    armed = true
    error = assert_raises(QUILLON::CipherError) { ready.update(data) }
    assert_match(/changed by another thread/, error.message)
    refute armed, "the hook ran"
  ensure
    # Gone again: a method of this Ractor's would fail every RuntimeError
    # raised in another.
    verbose = $VERBOSE
    $VERBOSE = nil # Ruby warns of any removed initialize
    shrink.send(:remove_method, :initialize)
    $VERBOSE = verbose
    reader&.close
  end

  # The result of an update without the lock is out of the program's reach
  # until update returns it: ObjectSpace does not list it.
  def test_the_result_of_a_running_update_cannot_be_found
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    size = (8 << 20) + 3
    input = ("\0" * size).freeze
    c = ready("cfb8") # 8 MiB a byte at a time: long enough to look
    worker = Thread.new do
      Thread.current.report_on_exception = false
      c.update(input)
    end
    wait_until_busy(c, worker)
    found = ObjectSpace.each_object(String).count { |s| s.bytesize == size && !s.equal?(input) }
    assert_raises(QUILLON::CipherError, "still running") { c.dup }
    worker.kill.join
    assert_equal 0, found, "Strings of the result's size besides the input"
  end

  # The mode is given once: a second initialize, or a copy onto a cipher,
  # would put a mode in place without the state it needs (GCM's hash key).
  def test_a_cipher_is_initialized_once
    c = ready("cbc")
    # A name whose conversion initializes the cipher first.
    inner = QUILLON::Cipher.allocate
    twice = Converting.new("cast256-gcm") { inner.send(:initialize, "cast256-ctr") }
    [-> { c.send(:initialize, "cast256-gcm") }, -> { inner.send(:initialize, twice) },
     -> { c.send(:initialize_copy, QUILLON::Cipher.new("cast256-gcm")) }].each_with_index do |call, i|
      assert_equal "Cipher already initialized!", assert_raises(RuntimeError, "call #{i}") { call.call }.message
    end
    assert_equal %w[CAST256-CBC CAST256-CTR], [c.name, inner.name]
    blank = QUILLON::Cipher.allocate
    assert_match(/not initialized/, assert_raises(RuntimeError) { blank.key = KEY }.message)
    assert_same QUILLON::CipherError, QUILLON::Cipher::CipherError
    assert_operator QUILLON::Cipher::AuthTagError, :<, QUILLON::CipherError
  end

  def test_frozen_means_frozen
    c = ready("cbc").freeze
    [
      -> { c.key = KEY }, -> { c.subkeys = QUILLON.set_key(KEY) }, -> { c.iv = IV }, -> { c.padding = 0 },
      -> { c.update("x") }, -> { c.final }, -> { c.encrypt }, -> { c.decrypt }, -> { c.reset },
      -> { c.random_key }, -> { c.random_iv }, -> { c.send(:initialize_copy, ready) }
    ].each_with_index { |call, i| assert_raises(FrozenError, "call #{i}") { call.call } }
    copy = c.clone
    assert_predicate copy, :frozen?
    assert_equal ready("cbc").update("y" * 32), c.dup.update("y" * 32), "a dup is not frozen"
  end

  # What an interrupted update must leave: the cipher as it was, so that the
  # same call again gives the right bytes.
  def assert_interrupted_cleanly(c, expected, label)
    assert_same_bytes expected, c.update(big_input), "#{label}: the retry"
  end

  # An update into a buffer shows the caller which happened: an interrupted
  # call leaves the buffer empty, a finished one full. Here every interrupt
  # comes while much of the work is left, so each must find it unfinished.
  def assert_raised_inside(buffer, label)
    flunk "#{label} was raised after update had done all its work" unless buffer.empty?
  end

  def test_interrupts_end_a_large_update_at_once_and_change_nothing
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    head = "h" * 1001 # a position in the middle of a block
    expected = ready.tap { |c| c.update(head) }.update(big_input)
    {
      "Thread#raise" => ->(thread) { thread.raise(IOError, "stop") },
      "Thread#kill" => lambda(&:kill)
    }.each do |name, interrupt|
      c = ready.tap { |x| x.update(head) }
      buffer = +"kept"
      worker = Thread.new do
        Thread.current.report_on_exception = false
        c.update(big_input, buffer)
      end
      wait_until_busy(c, worker)
      t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      interrupt.call(worker)
      begin
        worker.join
      rescue IOError
        nil
      end
      latency = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
      assert_raised_inside(buffer, name)
      assert_operator latency, :<, 0.25, "#{name}: seconds to honour it"
      assert_interrupted_cleanly(c, expected, name)
    end

    buffer = +"kept"
    c = ready.tap { |x| x.update(head) }
    assert_raises(Timeout::Error) { Timeout.timeout(0.05) { c.update(big_input, buffer) } }
    assert_raised_inside(buffer, "Timeout")
    assert_interrupted_cleanly(c, expected, "Timeout, into a buffer")
    c = ready.tap { |x| x.update(head) }
    assert_raises(Timeout::Error) { Timeout.timeout(0.05) { c.update(big_input) } }
    assert_interrupted_cleanly(c, expected, "Timeout")
  end

  # Thread#raise at any moment of a short large update, near its end too:
  # the buffer and the state agree. Empty: nothing changed. Full: the work
  # was done, and the cipher moved on with it.
  def test_an_interrupt_at_any_moment_leaves_the_buffer_and_the_state_in_agreement
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    input = ("\0" * (2 << 20)).freeze
    whole = ready.update(input + ("\0" * 16))
    rng = Random.new(8)
    duration = Process.clock_gettime(Process::CLOCK_MONOTONIC).then do |t0|
      ready.update(input)
      Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
    end
    outcomes = Hash.new(0)
    200.times do
      c = ready
      buffer = +""
      worker = Thread.new do
        Thread.current.report_on_exception = false
        c.update(input, buffer)
      end
      sleep(rng.rand * duration * 1.5)
      worker.raise(IOError)
      begin
        worker.join
      rescue IOError
        nil
      end
      if buffer.empty?
        outcomes[:interrupted] += 1
        assert_equal whole.byteslice(0, 16), c.update("\0" * 16), "an interrupted update moved the state"
      else
        outcomes[:finished] += 1
        assert_same_bytes whole.byteslice(0, input.bytesize), buffer, "a finished update's buffer"
        assert_equal whole.byteslice(-16, 16), c.update("\0" * 16), "a finished update left the state behind"
      end
    end
    assert_operator outcomes[:interrupted], :>, 0, "some interrupts came while update ran: #{outcomes}"
  end

  # The output of an interrupted update never reaches the caller: it is
  # wiped, and a buffer of the caller's is left empty.
  def test_an_interrupted_output_is_wiped
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    skip "rake test builds the probe extension" unless Probe.available?
    buffer = +""
    c = ready
    worker = Thread.new do
      Thread.current.report_on_exception = false
      c.update(big_input, buffer)
    end
    wait_until_busy(c, worker)
    worker.raise(IOError)
    worker.join rescue IOError # rubocop:disable Style/RescueModifier
    assert_equal "", buffer
    room = QUILLON_RESIDUE.string_capacity(buffer)
    assert_operator room.bytesize, :>=, BIG, "the buffer's room"
    # The slices write from the start, so an unwiped output begins with the
    # keystream (the input is zeros), past the terminator that the empty
    # String puts at its first byte; the rest of the room was never written
    # and holds whatever the allocator left there.
    refute_equal expected_big.byteslice(16, 64), room.byteslice(16, 64), "keystream left in the buffer's room"
  end

  # A signal from another process to a process whose only thread is in a
  # large update: its handler sets a flag and, with another thread asleep,
  # nothing else runs the unblocking function, so update itself must look
  # for it, in a long update and at the end of a short one. In a fresh
  # process (no test runner's threads), the handler's exception must come
  # from inside update, soon.
  SIGNALLED = <<~'RUBY'
    require "quillon/cipher"
    sleeper, mib = ARGV
    if sleeper == "sleeper"
      Thread.new { Queue.new.pop }
      sleep 0.1 # until it sleeps
    end
    stopped = Class.new(StandardError)
    Signal.trap("USR1") { raise stopped }
    c = QUILLON::Cipher.new("cast256-ctr")
    c.key = "k" * 32
    c.iv = "i" * 16
    input = ("\0" * (Integer(mib) << 20)).freeze
    buffer = +""
    inside = false
    $stdout.sync = true
    puts "ready"
    begin
      loop do
        inside = true
        c.update(input, buffer)
        inside = false
      end
    rescue stopped
      puts inside ? (buffer.empty? ? "interrupted" : "raised after the work") : "between updates"
    end
  RUBY

  def test_a_signal_interrupts_an_update_in_the_main_thread
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    skip "no SIGUSR1 here" unless Signal.list.key?("USR1")
    [[nil, 256], ["sleeper", 256], ["sleeper", 1]].each do |sleeper, mib|
      label = "#{mib} MiB a call, #{sleeper ? "with a thread asleep" : "with no other thread"}"
      IO.popen([RbConfig.ruby, *Library.load_path, "-e", SIGNALLED, sleeper.to_s, mib.to_s], "r+") do |child|
        assert_equal "ready\n", child.gets
        sleep 0.05
        t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
        Process.kill("USR1", child.pid)
        outcome = child.gets
        latency = Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
        assert_includes ["interrupted\n", ("between updates\n" if mib == 1)], outcome, label
        assert_operator latency, :<, 0.2, "#{label}: seconds from the signal to the handler"
      end
    end
  end

  def test_a_fork_during_an_update_leaves_a_clear_error_in_the_child
    skip "no fork here" unless Process.respond_to?(:fork)
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    c = ready
    worker = Thread.new { c.update(big_input) }
    wait_until_busy(c, worker)
    reader, writer = IO.pipe
    pid = fork do
      reader.close
      begin
        c.update("x")
        writer.write("no error")
      rescue QUILLON::CipherError => e
        writer.write(e.message)
      end
      writer.close
      exit!(0)
    end
    writer.close
    message = reader.read
    Process.wait(pid)
    worker.join
    assert_match(/forked/, message)
  end

  # The README: reset, a new key or IV, encrypt and decrypt each start a new
  # message after final, in every mode (the nonce rules of the
  # authenticated ones aside).
  def test_every_restart_after_final_starts_the_message_again
    data = Random.new(6).bytes(40)
    Modes.names.reject { |name| Modes.facts(name)[:authenticated] }.each do |mode|
      attributes = Modes.attributes(mode)
      { reset: :reset.to_proc, key: ->(c) { c.key = attributes[:key] }, iv: ->(c) { c.iv = attributes[:iv] },
        encrypt: :encrypt.to_proc, decrypt: :decrypt.to_proc }.each do |name, restart|
        next if name == :iv && !attributes[:iv]

        direction = name == :decrypt ? :decrypt : :encrypt
        start = { encrypt: :decrypt, decrypt: :encrypt }.fetch(name, direction)
        input = direction == :decrypt ? cipher(mode, **attributes).then { |e| e.update(data) + e.final } : data
        fresh = cipher(mode, direction, **attributes)
        expected = fresh.update(input) + fresh.final
        c = cipher(mode, start, **attributes)
        begin
          c.update(input.byteslice(0, 7))
          c.final
        rescue QUILLON::CipherError
          # a message too short for the mode: still a message to restart from
        end
        restart.call(c)
        assert_equal expected, c.update(input) + c.final, "#{mode}: #{name} after final"
      end
    end
  end
end
