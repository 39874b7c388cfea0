# frozen_string_literal: true

require "test_helper"
require "quillon/cipher_io"
require "tmpdir"

# Cipher::Writer and Cipher::Reader: the message written and read in
# random pieces, and through IO.copy_stream, gives what one update gives.
class TestCipherIo < Minitest::Test
  include SeededChunks

  KEY = "w" * 32
  IV = "v" * 16

  def pieces(data)
    out = []
    rest = data
    until rest.empty?
      n = [@rng.rand(0..5000), rest.bytesize].min
      out << rest.byteslice(0, n)
      rest = rest.byteslice(n..)
    end
    out
  end

  def test_random_writes_and_reads_give_the_one_update_bytes
    data = @rng.bytes(50_000)
    %w[cast256-cbc cast256-ctr cast256-cfb64 cast256-eax].each do |name|
      label = "#{name} (QUILLON_SEED=#{@seed})"
      whole = cipher(name, key: KEY, iv: IV).then { |c| [c.update(data) + c.final, c.authenticated? ? c.auth_tag : ""] }
      sink = StringIO.new(+"".b)
      writer = QUILLON::Cipher::Writer.new(sink, cipher(name, key: KEY, iv: IV))
      written = 0
      pieces(data).each do |piece|
        @rng.rand < 0.5 ? writer.write(piece) : writer << piece
        written += piece.bytesize
        next unless @rng.rand < 0.1

        writer.flush
        assert_equal written, sink.string.bytesize, "#{label}: flush leaves nothing behind" if name.end_with?("ctr")
      end
      assert_same sink, writer.finish, label
      assert_equal whole.join, sink.string, label
      if name.end_with?("eax")
        sealer = QUILLON::Cipher::Reader.new(StringIO.new(data), cipher(name, key: KEY, iv: IV))
        assert_equal whole.join, sealer.read, "#{label}: the tag after the ciphertext, as the Writer's"
        next
      end

      reader = QUILLON::Cipher::Reader.new(StringIO.new(whole.first), cipher(name, :decrypt, key: KEY, iv: IV))
      got = +""
      until reader.eof?
        n = @rng.rand(1..7000)
        got << (@rng.rand < 0.5 ? reader.read(n) : reader.readpartial(n))
      end
      assert_equal data, got, label
      assert_nil reader.read(1)
      assert_raises(EOFError) { reader.readpartial(1) }
    end
  end

  def test_copy_stream_both_ways_and_open
    data = @rng.bytes(300_000)
    Dir.mktmpdir do |dir|
      path = File.join(dir, "sealed")
      QUILLON::Cipher::Writer.open(path, cipher("cast256-ctr", key: KEY, iv: IV)) { |w| IO.copy_stream(StringIO.new(data), w) }
      assert_equal cipher("cast256-ctr", key: KEY, iv: IV).update(data), File.binread(path)
      out = StringIO.new(+"".b)
      QUILLON::Cipher::Reader.open(path, cipher("cast256-ctr", :decrypt, key: KEY, iv: IV)) { |r| IO.copy_stream(r, out) }
      assert_equal data, out.string
    end
  end

  def test_what_they_refuse
    error = assert_raises(ArgumentError) do
      QUILLON::Cipher::Reader.new(StringIO.new, cipher("cast256-gcm", :decrypt, key: KEY, iv: "n" * 12))
    end
    assert_includes error.message, "QUILLON::Stream"
    assert_raises(ArgumentError) do
      QUILLON::Cipher::Writer.new(StringIO.new, cipher("cast256-eax", :decrypt, key: KEY, iv: IV))
    end
    writer = QUILLON::Cipher::Writer.new(StringIO.new, cipher("cast256-cbc", key: KEY, iv: IV))
    writer.close
    assert_raises(IOError) { writer.write("x") }
  end
end
