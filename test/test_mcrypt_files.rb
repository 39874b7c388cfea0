# frozen_string_literal: true

require "test_helper"
require "open3"
require "tmpdir"
require "quillon/mcrypt"

# The mcrypt(1) tool's files: every one it wrote read back, every writer's
# file read by the reader, and, where the tool is installed, read by
# mcrypt -d; malformed headers and digests refused.
class TestMcryptFiles < Minitest::Test
  QUILLON_BIN = File.expand_path("../exe/quillon", __dir__)

  def options_of(record)
    flags = record[:flags].split(",")
    options = record[:keymode] == "hex" ? { key: record[:key] } : { passphrase: record[:key] }
    options.merge!(bare: true, mode: record[:mode], key_size: record[:keysize]) if flags.include?("bare")
    options[:noiv] = true if flags.include?("noiv")
    options
  end

  def written(record)
    options = options_of(record)
    QUILLON::Mcrypt.write(record[:pt], mode: record[:mode], key_size: record[:keysize],
                                       digest: record[:hash].empty? ? "sha1" : record[:hash], **options)
  end

  def test_every_file_of_the_tool_reads_and_every_written_one_reads_back
    records = Fixtures.records("mcrypt-files.txt")
    assert_equal %w[cbc cfb ctr ecb ncfb nofb ofb], records.map { |r| r[:mode] }.uniq.sort
    records.each do |r|
      assert_equal r[:pt], QUILLON::Mcrypt.read(r[:file], **options_of(r)), r[:line]
      assert_equal r[:pt], QUILLON::Mcrypt.read(StringIO.new(r[:file]), **options_of(r)), "#{r[:line]} from an IO"
      assert_equal r[:pt], QUILLON::Mcrypt.read(written(r), **options_of(r)), "#{r[:line]} written again"
    end
  end

  # Larger than a piece, through IOs both ways: the digest spans the pieces.
  def test_a_large_file_goes_through_in_pieces
    data = Random.new(5).bytes((3 << 20) + 5)
    sealed = StringIO.new(+"".b)
    QUILLON::Mcrypt.write(StringIO.new(data), sealed, mode: "cbc", passphrase: "many pieces", digest: "sha256")
    assert_equal data, QUILLON::Mcrypt.read(StringIO.new(sealed.string), passphrase: "many pieces")
  end

  def test_what_the_reader_refuses
    r = Fixtures.records("mcrypt-files.txt").find { |x| x[:keymode] == "hex" && x[:flags].empty? && x[:mode] == "cbc" }
    file = r[:file]
    header_end = file.index("sha1\0") + 5
    changed = lambda do |at|
      file.dup.tap { |f| f.setbyte(at, f.getbyte(at) ^ 0x01) }
    end
    {
      "not an mcrypt file" => "\0m\4#{file.byteslice(3..)}",
      "unknown algorithm \"twofish\"" => file.sub("cast-256", "twofish"),
      "unknown mode \"xyz\"" => file.sub("\0cbc\0", "\0xyz\0"),
      "mcrypt-md5 is not read here" => file.sub("\0hex\0", "\0mcrypt-md5\0"),
      "unknown digest \"sha3\"" => file.sub("sha1\0", "sha3\0"),
      "a last block that counts" => changed.call(file.bytesize - 1),
      "digest of the data does not match" => changed.call(file.bytesize - 17),
      "ends in its header" => file.byteslice(0, 12)
    }.each do |message, bad|
      error = assert_raises(QUILLON::CipherError, message) { QUILLON::Mcrypt.read(bad, **options_of(r)) }
      assert_includes error.message, message
    end
    assert_raises(QUILLON::CipherError) { QUILLON::Mcrypt.read(changed.call(header_end + 20), **options_of(r)) }
    assert_raises(QUILLON::CipherError) { QUILLON::Mcrypt.read(file, key: r[:key].reverse) }
    assert_raises(QUILLON::CipherError) { QUILLON::Mcrypt.read(file, passphrase: "a passphrase for a hex file") }
    assert_raises(ArgumentError) { QUILLON::Mcrypt.read(file, key: "k" * 33) }
    assert_raises(ArgumentError) { QUILLON::Mcrypt.write("x", mode: "cbc-cts", key: "k" * 16) }
  end

  def quillon(*args, stdin_data: "")
    Open3.capture3(RbConfig.ruby, *Library.load_path, QUILLON_BIN, "mcrypt", *args, stdin_data: stdin_data,
                                                                                    binmode: true)
  end

  # quillon mcrypt on files and pipes; a failure leaves no file.
  def test_the_command_line
    Dir.mktmpdir do |dir|
      path = File.join(dir, "notes.txt")
      File.binwrite(path, "a note\n" * 100)
      _, err, status = quillon("-k", "word", "-m", "ofb", path)
      assert status.success?, err
      File.delete(path)
      _, err, status = quillon("-d", "-k", "word", "#{path}.nc")
      assert status.success?, err
      assert_equal "a note\n" * 100, File.binread(path)
      File.delete(path)
      _, err, status = quillon("-d", "-k", "not the word", "#{path}.nc")
      refute status.success?
      assert_match(/\Aquillon mcrypt: .*digest/, err)
      assert_equal ["notes.txt.nc"], Dir.children(dir), "no partial output, no temporary"
    end
    sealed, = quillon("-o", "hex", "-k", "00" * 16, "-s", "16", "-b", "-m", "ctr", stdin_data: "through pipes")
    plain, err, status = quillon("-d", "-o", "hex", "-k", "00" * 16, "-s", "16", "-b", "-m", "ctr", stdin_data: sealed)
    assert status.success?, err
    assert_equal "through pipes", plain
  end

  # Both ways with the tool itself, where it is installed (bin/setup mcrypt).
  def test_the_mcrypt_tool_reads_what_quillon_writes_and_the_other_way
    skip "the mcrypt tool is not installed" unless system("mcrypt --version", out: File::NULL, err: File::NULL)
    # Whole blocks, off 1004 to 1023 mod 1024: mcrypt fails on its own
    # files of other lengths in NCFB, and of those in every stream mode.
    data = Random.new(9).bytes(3008)
    QUILLON::Mcrypt::MODES.each_key do |mode|
      sealed = QUILLON::Mcrypt.write(data, mode: mode, passphrase: "tool pass", key_size: 24, digest: "md5")
      out, err, status = Open3.capture3("mcrypt", "-d", "-q", "-k", "tool pass", stdin_data: sealed, binmode: true)
      assert status.success?, "#{mode}: #{err}"
      assert_equal data, out, "mcrypt -d read quillon's #{mode}"
      theirs, err, status = Open3.capture3("mcrypt", "-q", "-F", "-a", "cast-256", "-m", mode, "-o", "hex",
                                           "-k", "ab" * 32, stdin_data: data, binmode: true)
      assert status.success?, "#{mode}: #{err}"
      assert_equal data, QUILLON::Mcrypt.read(theirs, key: ["ab" * 32].pack("H*")), "quillon read mcrypt's #{mode}"
    end
    # The command lines through pipes, each way.
    theirs, = Open3.capture3("mcrypt", "-q", "-F", "-a", "cast-256", "-k", "piped", stdin_data: data, binmode: true)
    plain, err, status = quillon("-d", "-k", "piped", stdin_data: theirs)
    assert status.success?, err
    assert_equal data, plain, "quillon mcrypt -d read mcrypt's pipe"
    ours, = quillon("-k", "piped", "-m", "nofb", stdin_data: data)
    plain, err, status = Open3.capture3("mcrypt", "-d", "-q", "-k", "piped", stdin_data: ours, binmode: true)
    assert status.success?, err
    assert_equal data, plain, "mcrypt -d read quillon mcrypt's pipe"
  end
end
