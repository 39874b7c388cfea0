# frozen_string_literal: true

require "test_helper"
require "quillon/stream"
require "tmpdir"

# QUILLON::Stream against the shared streams and the streams a reader must
# refuse, and Writer -> Reader round trips in random pieces and seeks.
class TestStream < Minitest::Test
  include SeededChunks

  def options_of(record, threads: 1)
    { key: record[:ikm], associated_data: record[:aad], segment_size: record[:segment_size], hash: record[:hash],
      threads: threads }
  end

  # The block run with SecureRandom giving the record's salt and nonce
  # prefix first, as a Writer draws them (minitest 6 has no stub without
  # minitest-mock).
  def with_header(record)
    drawn = [record[:salt], record[:nonce_prefix]]
    random = SecureRandom.method(:random_bytes)
    SecureRandom.define_singleton_method(:random_bytes) { |n = nil| drawn.shift || random.call(n) }
    yield
  ensure
    SecureRandom.define_singleton_method(:random_bytes, random)
  end

  def pieces(data, most)
    out = []
    at = 0
    while at < data.bytesize
      n = @rng.rand(0..most)
      out << data.byteslice(at, n)
      at += n
    end
    out
  end

  # Everything a Reader releases, in random reads, and the error it ends
  # with (nil at a clean end).
  def read_all(reader, most)
    got = +"".b
    until reader.eof?
      n = @rng.rand(1..most)
      got << (@rng.rand < 0.5 ? reader.read(n) : reader.readpartial(n))
    end
    [got, nil]
  rescue QUILLON::Cipher::AuthTagError => e
    [got, e]
  end

  def test_every_shared_stream_written_and_read
    Fixtures.records("stream.txt").each do |r|
      label = "#{r[:line]} (QUILLON_SEED=#{@seed})"
      options = options_of(r, threads: @rng.rand(1..3))
      assert_equal r[:pt].unpack1("H*"), QUILLON::Stream.decrypt(r[:ct], **options).unpack1("H*"), label
      sink = StringIO.new(+"".b)
      with_header(r) do
        writer = QUILLON::Stream::Writer.new(sink, **options)
        pieces(r[:pt], 2 * r[:segment_size]).each { |piece| writer.write(piece) }
        writer.finish
      end
      assert_equal r[:ct].unpack1("H*"), sink.string.unpack1("H*"), label
      with_header(r) { assert_equal r[:ct], QUILLON::Stream.encrypt(r[:pt], **options), label }

      reader = QUILLON::Stream::Reader.new(StringIO.new(r[:ct]), **options)
      assert_equal r[:pt].bytesize, reader.size, label
      assert_equal [r[:pt], nil], read_all(reader, r[:segment_size]), label
    end
  end

  def test_every_damaged_stream_refused_at_its_segment
    Fixtures.records("stream-negative.txt").each do |r|
      label = "#{r[:line]}: #{r[:case]} (QUILLON_SEED=#{@seed})"
      got = +"".b
      error = assert_raises(QUILLON::Cipher::AuthTagError, label) do
        reader = QUILLON::Stream::Reader.new(StringIO.new(r[:ct]), **options_of(r))
        got, error = read_all(reader, 50)
        raise error if error
      end
      at = error.message[/\Asegment (\d+):/, 1] || "header"
      assert_equal r[:fails_at], at, "#{label}: #{error.message}"
      assert_equal r[:released].unpack1("H*"), got.unpack1("H*"), "#{label}: every verified segment, and no more"
      assert_raises(QUILLON::Cipher::AuthTagError, label) { QUILLON::Stream.decrypt(r[:ct], **options_of(r)) }
    end
  end

  def test_round_trips_in_random_pieces_seeks_and_files
    data = @rng.bytes(@rng.rand(0..20_000))
    key = @rng.bytes([16, 20, 24, 28, 32].sample(random: @rng))
    # From the least segment that a key of its size allows (41 bytes for 16).
    segment = @rng.rand((key.bytesize + 25)..3000)
    hash = %w[sha256 sha1 sha512].sample(random: @rng)
    options = { key: key, associated_data: "header", segment_size: segment, hash: hash }
    label = "#{data.bytesize} bytes, segments of #{segment}, #{options[:hash]} (QUILLON_SEED=#{@seed})"
    sink = StringIO.new(+"".b)
    writer = QUILLON::Stream::Writer.new(sink, **options)
    pieces(data, 3 * segment).each do |piece|
      @rng.rand < 0.5 ? writer.write(piece) : writer << piece
      writer.flush if @rng.rand < 0.1
    end
    sealed = writer.finish.string
    assert_equal data, QUILLON::Stream.decrypt(sealed, **options), label

    reader = QUILLON::Stream::Reader.new(StringIO.new(sealed), **options)
    assert_equal data.bytesize, reader.size, label
    10.times do
      at = @rng.rand(0..(data.bytesize + 5))
      n = @rng.rand(1..(2 * segment))
      reader.seek(at)
      assert_equal [at, data.bytesize].min, [reader.pos, data.bytesize].min, label
      assert_equal data.byteslice(at, n), reader.read(n), "#{label}: #{n} at #{at}"
    end
    reader.pos = 0
    assert_equal data, reader.read, label

    Dir.mktmpdir do |dir|
      path = File.join(dir, "sealed")
      QUILLON::Stream::Writer.open(path, **options) { |w| IO.copy_stream(StringIO.new(data), w) }
      out = StringIO.new(+"".b)
      QUILLON::Stream::Reader.open(path, **options) { |r| IO.copy_stream(r, out) }
      assert_equal data, out.string, label
    end
  end

  # Segments from 64 KiB sealed and opened on threads, in batches: the
  # same stream as one thread gives, read whole and after seeks.
  def test_threads_seal_and_open_the_same_stream
    data = @rng.bytes(@rng.rand(1_000_000..1_500_000))
    header = { salt: "s" * 32, nonce_prefix: "p" * 7 }
    [64 << 10, 256 << 10].each do |segment|
      options = { key: "k" * 32, segment_size: segment }
      one = with_header(header) { QUILLON::Stream.encrypt(data, **options, threads: 1) }
      [2, 3].each do |threads|
        label = "segments of #{segment}, #{threads} threads (QUILLON_SEED=#{@seed})"
        sealed = with_header(header) do
          sink = StringIO.new(+"".b)
          QUILLON::Stream::Writer.wrap(sink, **options, threads: threads) do |w|
            pieces(data, 200_000).each { |piece| w.write(piece) }
          end
          sink.string
        end
        assert_equal one, sealed, label
        flushed = [1, threads].map do |count|
          sink = StringIO.new(+"".b)
          writer = with_header(header) { QUILLON::Stream::Writer.new(sink, **options, threads: count) }
          writer.write(data.byteslice(0, (3 * segment) + 3))
          writer.flush
          sink.string.bytesize
        end
        assert_equal [3 * segment] * 2, flushed, "#{label}: flush writes every whole segment"
        assert_equal data, QUILLON::Stream.decrypt(sealed, **options, threads: threads), label
        reader = QUILLON::Stream::Reader.new(StringIO.new(sealed), **options, threads: threads)
        at = @rng.rand(data.bytesize)
        reader.seek(at)
        assert_equal data.byteslice(at..), reader.read, label
      end
    end
  end

  def test_a_writer_that_raises_leaves_a_stream_no_reader_takes
    sink = StringIO.new(+"".b)
    assert_raises(RuntimeError) do
      QUILLON::Stream::Writer.wrap(sink, key: "k" * 16, segment_size: 64) do |w|
        w.write("x" * 200)
        raise "stopped"
      end
    end
    assert_predicate sink, :closed?
    reader = QUILLON::Stream::Reader.new(StringIO.new(sink.string), key: "k" * 16, segment_size: 64)
    got, error = read_all(reader, 100)
    assert_instance_of QUILLON::Cipher::AuthTagError, error
    assert_operator got.bytesize, :<, 200
  end

  def test_bad_arguments
    [{ key: "k" * 15 }, { key: "k" * 33 }, { key: "k" * 17 }, { key: "k" * 16, hash: "md5" },
     { key: "k" * 16, segment_size: 40 }, { key: "k" * 32, segment_size: 56 }, { key: "k" * 16, segment_size: 1 << 31 }]
      .each do |options|
      assert_raises(ArgumentError, options.inspect) { QUILLON::Stream::Writer.new(StringIO.new, **options) }
      assert_raises(ArgumentError, options.inspect) { QUILLON::Stream::Reader.new(StringIO.new, **options) }
    end
    QUILLON::Stream::Writer.new(StringIO.new, key: "k" * 16, segment_size: 41).finish
    sealed = QUILLON::Stream.encrypt("data" * 100, key: "k" * 16, segment_size: 64)
    error = assert_raises(QUILLON::Cipher::AuthTagError) do
      QUILLON::Stream.decrypt(sealed, key: "k" * 16, segment_size: 65)
    end
    assert_match(/\Asegment 0:/, error.message)
    IO.pipe do |r, w|
      w.write(sealed)
      w.close
      reader = QUILLON::Stream::Reader.new(r, key: "k" * 16, segment_size: 64)
      assert_raises(IOError) { reader.seek(10) }
      assert_equal "data" * 100, reader.read
    end
  end
end
