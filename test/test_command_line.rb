# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "open3"
require "rbconfig"
require "tmpdir"
require "fileutils"
require "quillon/version"

# exe/quillon run as a user runs it, in a subprocess, against this build.
class TestCommandLine < Minitest::Test
  EXE = File.expand_path("../exe/quillon", __dir__)
  KEY = Random.new(21).bytes(32)
  IV = Random.new(22).bytes(16)

  # The command line is plain Ruby over calls that the other tests check
  # under the sanitizers; there each subprocess would load them again.
  def setup
    skip "the command line is checked in the plain run" if ENV["QUILLON_SANITIZE"]
  end

  def quillon(*args, stdin_data: "")
    Open3.capture3(RbConfig.ruby, *Library.load_path, EXE, *args, stdin_data: stdin_data, binmode: true)
  end

  def hex(bytes)
    bytes.unpack1("H*")
  end

  # The key, the IV and the plaintext each mode takes, and what the library
  # itself makes of them: ciphertext, and the tag after it where there is one.
  def case_of(name)
    c = QUILLON::Cipher.new(name)
    key = %w[cast256-xts cast256-siv].include?(name) ? KEY + KEY.reverse : KEY
    iv = c.iv_len.zero? || name == "cast256-siv" ? nil : IV.byteslice(0, c.iv_len)
    # Key wrap takes a key; the others 1 MiB and 7 bytes, more than one piece.
    plain = Random.new(23).bytes(name.start_with?("cast256-wrap") ? 32 : (1 << 20) + 7)
    c.key = key
    c.iv = iv if iv
    c.ccm_data_len = plain.bytesize if name == "cast256-ccm"
    sealed = c.update(plain) + c.final
    sealed = if name == "cast256-siv"
               c.auth_tag + sealed
             else
               sealed + (c.authenticated? ? c.auth_tag : "")
             end
    [key, iv, plain, sealed]
  end

  def test_every_mode_round_trips_through_files_as_the_library_seals
    Dir.mktmpdir do |dir|
      QUILLON::Cipher.ciphers.each do |name|
        key, iv, plain, sealed = case_of(name)
        paths = %w[plain sealed opened].to_h { |n| [n, File.join(dir, "#{name}.#{n}")] }
        File.binwrite(paths["plain"], plain)
        common = ["-cipher", name, "-K", hex(key), *(iv ? ["-iv", hex(iv)] : [])]
        _, err, status = quillon("enc", "-e", *common, "-threads", "1", "-in", paths["plain"], "-out", paths["sealed"])
        assert status.success?, "#{name}: #{err}"
        assert_equal hex(sealed), hex(File.binread(paths["sealed"])), name
        _, err, status = quillon("enc", "-d", *common, "-threads", "2", "-in", paths["sealed"], "-out", paths["opened"])
        assert status.success?, "#{name}: #{err}"
        assert_equal plain, File.binread(paths["opened"]), name
      end
    end
  end

  # -threads: pieces read ahead and written behind through three buffers
  # each, many times over, from a file and from a pipe: the library's bytes.
  def test_threads_read_ahead_and_write_behind
    plain = Random.new(27).bytes((13 << 20) + 5)
    %w[cast256-ctr cast256-gcm].each do |name|
      key, iv, = case_of(name)
      c = QUILLON::Cipher.new(name)
      c.key = key
      c.iv = iv
      sealed = c.update(plain) + c.final + (c.authenticated? ? c.auth_tag : "")
      common = ["-cipher", name, "-K", hex(key), "-iv", hex(iv), "-threads", "3"]
      Dir.mktmpdir do |dir|
        File.binwrite(File.join(dir, "plain"), plain)
        _, err, status = quillon("enc", *common, "-in", File.join(dir, "plain"), "-out", File.join(dir, "sealed"))
        assert status.success?, err
        assert File.binread(File.join(dir, "sealed")) == sealed, "#{name}: the library's bytes"
      end
      out, err, status = quillon("enc", "-d", *common, stdin_data: sealed)
      assert status.success?, err
      assert out == plain, "#{name} from a pipe"
    end
  end

  # Pipes: the size is unknown, so decryption holds back the tag, and CCM
  # and SIV read the input into a temporary file first.
  def test_pipes_in_and_out
    %w[cast256-ctr cast256-gcm cast256-ccm cast256-siv cast256-ocb].each do |name|
      key, iv, plain, sealed = case_of(name)
      common = ["-cipher", name, "-K", hex(key), *(iv ? ["-iv", hex(iv)] : [])]
      out, err, status = quillon("enc", *common, stdin_data: plain)
      assert status.success?, "#{name}: #{err}"
      assert_equal hex(sealed), hex(out), name
      out, err, status = quillon("enc", "-d", *common, stdin_data: sealed)
      assert status.success?, "#{name}: #{err}"
      assert_equal plain, out, name
    end
  end

  def test_a_failed_tag_writes_nothing_and_leaves_no_file
    Dir.mktmpdir do |dir|
      key, iv, _plain, sealed = case_of("cast256-eax")
      forged = sealed.dup.tap { |s| s.setbyte(100, s.getbyte(100) ^ 1) }
      File.binwrite(File.join(dir, "forged"), forged)
      common = ["-cipher", "cast256-eax", "-K", hex(key), "-iv", hex(iv)]
      _, err, status = quillon("enc", "-d", *common, "-in", File.join(dir, "forged"), "-out", File.join(dir, "out"))
      assert_equal 1, status.exitstatus
      assert_match(/\Aquillon: bad decrypt: the authentication tag does not match.*; nothing written\n\z/, err)
      assert_equal ["forged"], Dir.children(dir), "no output file, and no temporary one"
      out, _, status = quillon("enc", "-d", *common, stdin_data: forged)
      assert_equal [1, ""], [status.exitstatus, out], "nothing on standard output"
    end
  end

  # The shared streams open; a stream sealed here opens again through a
  # pipe; a damaged one stops at its segment, the verified part before it
  # in FILE.incomplete and no FILE.
  def test_streams_in_segments
    require "quillon/stream"
    Dir.mktmpdir do |dir|
      Fixtures.records("stream.txt").select { |r| r[:hash] == "sha256" }.first(12).each do |r|
        aad = r[:aad].empty? ? [] : ["-aad", hex(r[:aad])]
        options = ["-K", hex(r[:ikm]), "-segment-size", r[:segment_size].to_s, *aad]
        out, err, status = quillon("enc", "-d", "-stream", "-cast256-gcm", *options, stdin_data: r[:ct])
        assert status.success?, "#{r[:line]}: #{err}"
        assert_equal hex(r[:pt]), hex(out), r[:line]
      end

      plain = Random.new(26).bytes(300_000)
      common = ["-stream", "-cipher", "cast256-gcm", "-K", hex(KEY), "-aad", "abcd", "-segment-size", "4096"]
      File.binwrite(File.join(dir, "plain"), plain)
      _, err, status = quillon("enc", *common, "-in", File.join(dir, "plain"), "-out", File.join(dir, "sealed"))
      assert status.success?, err
      sealed = File.binread(File.join(dir, "sealed"))
      options = { key: KEY, associated_data: ["abcd"].pack("H*"), segment_size: 4096 }
      assert_equal plain, QUILLON::Stream.decrypt(sealed, **options)
      out, err, status = quillon("enc", "-d", *common, stdin_data: sealed)
      assert_equal [plain, ""], [out, err]
      assert status.success?

      at = (10 * 4096) + 7
      damaged = sealed.dup.tap { |s| s.setbyte(at, s.getbyte(at) ^ 4) }
      File.binwrite(File.join(dir, "damaged"), damaged)
      _, err, status = quillon("enc", "-d", *common, "-in", File.join(dir, "damaged"), "-out", File.join(dir, "opened"))
      assert_equal 1, status.exitstatus
      assert_match(/\Aquillon: segment 10: tag does not match.*opened\.incomplete/, err)
      assert_equal 1, err.lines.size, err
      refute File.exist?(File.join(dir, "opened"))
      verified = 4096 - 40 - 16 + (9 * (4096 - 16))
      assert_equal hex(plain.byteslice(0, verified)), hex(File.binread(File.join(dir, "opened.incomplete")))
    end
  end

  def test_xts_sectors_as_crypt_sectors
    key = KEY + KEY.reverse
    data = Random.new(25).bytes((1 << 20) + (4096 * 5)) # past the first 1 MiB piece
    expected = QUILLON::Cipher.new("cast256-xts").tap { |c| c.key = key }
                              .crypt_sectors(data, first_sector: 7, sector_size: 4096)
    out, err, status = quillon("enc", "-cipher", "cast256-xts", "-K", hex(key), "-sector-size", "4096",
                               "-first-sector", "7", stdin_data: data)
    assert status.success?, err
    assert_equal hex(expected), hex(out)
  end

  def test_mcrypt_order_and_aad
    data = Random.new(26).bytes(1000)
    c = QUILLON::Cipher.new("cast256-cfb8", byte_order: :little).tap { |x| x.key = KEY }.tap { |x| x.iv = IV }
    out, err, status = quillon("enc", "-cipher", "cast256-cfb8", "-byte-order", "little", "-K", hex(KEY), "-iv",
                               hex(IV), stdin_data: data)
    assert status.success?, err
    assert_equal hex(c.update(data) + c.final), hex(out)
    g = QUILLON::Cipher.new("cast256-gcm").tap { |x| x.key = KEY }.tap { |x| x.iv = IV.byteslice(0, 12) }
    g.auth_data = "header"
    out, err, status = quillon("enc", "-cipher", "cast256-gcm", "-K", hex(KEY), "-iv", hex(IV.byteslice(0, 12)),
                               "-aad", hex("header"), stdin_data: data)
    assert status.success?, err
    assert_equal hex(g.update(data) + g.final + g.auth_tag), hex(out)
  end

  def test_help_and_errors
    out, _, status = quillon("--help")
    assert status.success?
    assert_includes out, "-cipher NAME"
    QUILLON::Cipher.ciphers.each { |n| assert_match(/[ ,]#{n}[,.]/, out, "--help lists what -cipher takes") }
    {
      %w[enc -cipher cast256-cbc -K 00ff -iv] + [hex(IV)] => /key must be/,
      %w[enc -cipher cast256-cbc -k secret] => /derives no key/,
      %w[enc -cipher cast256-cbc -K zz] => /hexadecimal/,
      %w[enc -cipher cast256-cbc] + ["-K", hex(KEY)] => /-iv HEX is needed/,
      %w[enc -cipher aes-128-cbc] + ["-K", hex(KEY)] => /unsupported cipher/,
      %w[enc -cipher cast256-ctr -in /nonexistent/file] + ["-K", hex(KEY), "-iv", hex(IV)] => /No such file/,
      %w[dec] => /the commands are enc and mcrypt/,
      %w[enc -stream -cipher cast256-ctr] + ["-K", hex(KEY)] => /-stream is for cast256-gcm/,
      %w[enc -threads 0 -cipher cast256-ctr] + ["-K", hex(KEY)] => /-threads takes 1 or more/,
      %w[enc -stream -cipher cast256-gcm -iv 00] + ["-K", hex(KEY)] => /-stream takes no -iv/,
      %w[enc -segment-size 100 -cipher cast256-gcm] + ["-K", hex(KEY)] => /-segment-size is for -stream/,
      %w[enc -stream -segment-size 56 -cipher cast256-gcm] + ["-K", hex(KEY)] => /segment_size must be 57/
    }.each do |args, message|
      _, err, status = quillon(*args)
      assert_equal 1, status.exitstatus, args.join(" ")
      assert_match(/\Aquillon: /, err, args.join(" "))
      assert_match message, err, args.join(" ")
      assert_equal 1, err.lines.size, "one line: #{err}"
    end
  end

  # On a terminal, a progress line; on a pipe, none.
  def test_progress_on_a_terminal_only
    require "pty"
    Dir.mktmpdir do |dir|
      input = File.join(dir, "in")
      File.binwrite(input, "\0" * (4 << 20))
      args = ["enc", "-cipher", "cast256-ctr", "-K", hex(KEY), "-iv", hex(IV), "-in", input, "-out",
              File.join(dir, "out")]
      shown = +""
      begin
        PTY.spawn(RbConfig.ruby, *Library.load_path, EXE, *args) do |reader, _writer, pid|
          begin
            reader.each_char { |ch| shown << ch }
          rescue Errno::EIO
            nil # the child has closed the terminal
          end
          Process.wait(pid)
        end
      rescue RuntimeError => e
        skip "no pseudo-terminal here (#{e.message})" # a chroot without /dev/pts
      end
      assert_match(%r{4\.0 MiB of 4\.0 MiB, [\d.]+ MiB/s}, shown)
      _, err, status = quillon(*args)
      assert status.success?
      assert_empty err, "no progress on a pipe"
      _, err, = quillon(*args, "-progress")
      assert_match(/MiB of 4\.0 MiB/, err, "-progress asks for it")
    end
  end

  # The peers' own output opens at the first try: tags shorter than 16
  # bytes (-taglen), NoPadding (-nopad), SIV's tag before the ciphertext.
  def test_the_peers_records_open
    runs = Fixtures.of("cast256-gcm").select { |r| r[:iv].bytesize == 12 }.uniq { |r| r[:tag].bytesize }.map do |r|
      ["cast256-gcm", r[:key], r[:iv], r[:aad], r[:ct] + r[:tag], r[:pt], r[:tag].bytesize]
    end
    %w[eax ccm ocb].each do |mode|
      Fixtures.of("cast256-#{mode}").reject { |r| r[:iv].empty? }.uniq { |r| r[:tag].bytesize }.each do |r|
        runs << ["cast256-#{mode}", r[:key], r[:iv], r[:aad], r[:ct] + r[:tag], r[:pt], r[:tag].bytesize]
      end
    end
    # -aad gives one component, and none when absent.
    one = ->(r) { r[:aad].empty? || (r[:aad].size == 1 && !r[:aad][0].empty?) }
    Fixtures.of("cast256-siv").select(&one).each do |r|
      runs << ["cast256-siv", r[:key], r[:iv], r[:aad].first, r[:tag] + r[:ct], r[:pt], nil]
    end
    %w[cast256-ecb cast256-cbc].each do |name|
      Fixtures.of(name).select { |r| r[:padding] == "none" }.each do |r|
        runs << [name, r[:key], r[:iv], nil, r[:ct], r[:pt], :nopad]
      end
    end
    assert_operator runs.map(&:first).uniq.size, :>=, 6
    runs.each do |name, key, iv, aad, sealed, plain, extra|
      args = ["enc", "-d", "-#{name}", "-K", hex(key)]
      args += ["-iv", hex(iv)] if iv && !iv.empty?
      args += ["-aad", hex(aad)] if aad && !aad.empty?
      args += if extra == :nopad
                ["-nopad"]
              else
                (extra ? ["-taglen", extra.to_s] : [])
              end
      out, err, status = quillon(*args, stdin_data: sealed)
      assert status.success?, "#{name} #{extra}: #{err}"
      assert_equal hex(plain), hex(out), "#{name} #{extra}"
      next unless extra.is_a?(Integer) && extra < 16

      _, err, = quillon(*args[0...-2], stdin_data: sealed)
      assert_match(/16-byte tag/, err, "a refused tag says its length")
    end
  end

  def test_outputs_that_are_no_regular_file_are_written_through
    key, iv, plain, sealed = case_of("cast256-gcm")
    common = ["-d", "-cipher", "cast256-gcm", "-K", hex(key), "-iv", hex(iv)]
    Dir.mktmpdir do |dir|
      input = File.join(dir, "sealed")
      File.binwrite(input, sealed)
      if Process.uid.zero?
        node = File.join(dir, "null")
        system("mknod", node, "c", "1", "3", exception: true)
        _, err, status = quillon("enc", *common, "-in", input, "-out", node)
        assert status.success?, err
        assert File.stat(node).chardev?, "a device node stays one"
      end
      target = File.join(dir, "target")
      File.binwrite(target, "old")
      link = File.join(dir, "link")
      File.symlink(target, link)
      _, err, status = quillon("enc", *common, "-in", input, "-out", link)
      assert status.success?, err
      assert File.symlink?(link), "the symlink stays"
      assert_equal plain, File.binread(target), "its target is written"
      fifo = File.join(dir, "fifo")
      File.mkfifo(fifo)
      got = Thread.new { File.binread(fifo) }
      _, err, status = quillon("enc", *common, "-in", input, "-out", fifo)
      assert status.success?, err
      assert_equal plain, got.value, "a FIFO is written through"
      assert File.pipe?(fifo)
      fed = Thread.new { File.binwrite(fifo, sealed) }
      out, err, status = quillon("enc", *common, "-in", fifo)
      fed.join
      assert status.success?, "a FIFO is read as a stream: #{err}"
      assert_equal plain, out
      out, err, status = quillon("enc", *common, "-in", "/dev/stdin", stdin_data: sealed)
      assert status.success?, err
      assert_equal plain, out
      assert_equal %w[fifo link sealed target], (Dir.children(dir) - ["null"]).sort, "no temporary file left"
    end
  end

  # Killed at any moment, a decryption leaves no file: the plaintext sits
  # in an unnamed file until everything has checked.
  def test_a_killed_decryption_leaves_no_file
    skip "too slow under qemu" if ENV["QUILLON_QEMU"]
    key = KEY
    iv = IV.byteslice(0, 12)
    plain = Random.new(27).bytes(24 << 20)
    c = QUILLON::Cipher.new("cast256-gcm").tap { |x| x.key = key }.tap { |x| x.iv = iv }
    sealed = c.update(plain) + c.final + c.auth_tag
    Dir.mktmpdir do |dir|
      input = File.join(dir, "sealed")
      File.binwrite(input, sealed)
      rng = Random.new(28)
      fifo = File.join(dir, "fifo")
      File.mkfifo(fifo)
      4.times do |i|
        # Killed where it surely runs: fed through a FIFO, mid-way.
        pid = Process.spawn(RbConfig.ruby, *Library.load_path, EXE, "enc", "-d", "-cipher", "cast256-gcm", "-K",
                            hex(key), "-iv", hex(iv), "-in", fifo, "-out", File.join(dir, "out"))
        File.open(fifo, "wb") do |feed|
          feed.write(sealed.byteslice(0, rng.rand((1 << 20)..(16 << 20))))
          Process.kill(:KILL, pid)
        end
        Process.wait(pid)
        assert_equal %w[fifo sealed], Dir.children(dir).sort, "run #{i}"
      end
      %w[INT TERM].zip([130, 143]).each do |signal, code|
        reader, writer = IO.pipe
        pid = Process.spawn(RbConfig.ruby, *Library.load_path, EXE, "enc", "-d", "-cipher", "cast256-gcm", "-K",
                            hex(key), "-iv", hex(iv), "-in", fifo, "-out", File.join(dir, "out"), err: writer)
        writer.close
        File.open(fifo, "wb") do |feed|
          feed.write(sealed.byteslice(0, 4 << 20))
          Process.kill(signal, pid)
          _, status = Process.wait2(pid)
          assert_equal ["quillon: interrupted\n", code], [reader.read, status.exitstatus], signal
        end
        reader.close
        assert_equal %w[fifo sealed], Dir.children(dir).sort, signal
      end
      File.unlink(fifo)
    end
  end

  def test_openssl_options_and_none_that_mean_another
    key, iv, plain, sealed = case_of("cast256-cbc")
    common = ["-K", hex(key), "-iv", hex(iv)]
    out, err, status = quillon("enc", "-cast256-cbc", *common, stdin_data: plain)
    assert status.success?, err
    assert_equal hex(sealed), hex(out), "-NAME as openssl's -aes-128-cbc"
    out, = quillon("enc", "-cast256-cbc", *common, "-a", stdin_data: plain)
    assert_equal "#{[sealed].pack("m").delete("\n").scan(/.{1,64}/).join("\n")}\n", out, "base64 in lines of 64"
    one_line, = quillon("enc", "-cast256-cbc", *common, "-a", "-A", stdin_data: plain)
    assert_equal "#{[sealed].pack("m0")}\n", one_line
    [out, one_line].each do |text|
      opened, err, = quillon("enc", "-d", "-cast256-cbc", *common, "-base64", stdin_data: text)
      assert_equal plain, opened, err
    end
    out, _, status = quillon("enc", "-cast256-cbc", *common, "-P")
    assert status.success?
    assert_equal "key=#{hex(key).upcase}\niv =#{hex(iv).upcase}\n", out
    out, err, = quillon("enc", "-cast256-cbc", *common, "-p", stdin_data: plain)
    assert_equal [hex(sealed), "key=#{hex(key).upcase}\niv =#{hex(iv).upcase}\n"], [hex(out), err]
    out, = quillon("enc", "-list")
    assert_equal(QUILLON::Cipher.ciphers, out.lines.drop(1).map { |l| l.strip.delete_prefix("-") })
    assert_equal "quillon #{QUILLON::VERSION}\n", quillon("--version").first
    {
      %w[-pass pass:x] => /derives no key/, %w[-pbkdf2] => /derives no key/, %w[-S 00] => /derives no key/,
      %w[-nosalt] => /derives no key/, %w[-iter 5] => /derives no key/, %w[-f 1] => /unknown option -f/,
      %w[-prog] => /unknown option -prog/, %w[-first-sector 1] => /needs -sector-size/,
      %w[-cipher cast256-cbc -ecb] => /unknown option -ecb/
    }.each do |args, message|
      _, err, status = quillon("enc", "-cast256-cbc", *common, *args, stdin_data: plain)
      assert_equal [1, 1], [status.exitstatus, err.lines.size], "#{args.join(" ")}: #{err}"
      assert_match message, err, args.join(" ")
    end
  end

  # The sealed empty message is the tag alone.
  def test_the_sealed_empty_message_opens
    %w[cast256-gcm cast256-eax cast256-ccm cast256-ocb cast256-siv].each do |name|
      c = QUILLON::Cipher.new(name)
      key = name == "cast256-siv" ? KEY + KEY : KEY
      c.key = key
      iv = name == "cast256-siv" ? nil : IV.byteslice(0, c.iv_len)
      c.iv = iv if iv
      c.ccm_data_len = 0 if name == "cast256-ccm"
      c.final
      args = ["enc", "-d", "-cipher", name, "-K", hex(key), *(iv ? ["-iv", hex(iv)] : [])]
      Dir.mktmpdir do |dir|
        File.binwrite(File.join(dir, "tag"), c.auth_tag)
        out, err, status = quillon(*args, "-in", File.join(dir, "tag"))
        assert_equal [true, ""], [status.success?, out], "#{name}: #{err}"
        out, err, status = quillon(*args, stdin_data: c.auth_tag)
        assert_equal [true, ""], [status.success?, out], "#{name} from a pipe: #{err}"
      end
    end
  end

  # The progress line is a courtesy: a standard error that cannot take it
  # stops the line, not the work.
  def test_a_broken_standard_error_does_not_stop_the_work
    key, iv, plain, sealed = case_of("cast256-ctr")
    r, w = IO.pipe
    r.close
    out = IO.popen([RbConfig.ruby, *Library.load_path, EXE, "enc", "-cipher", "cast256-ctr", "-K", hex(key), "-iv",
                    hex(iv), "-progress", { err: w }], "r+b") do |io|
      writer = Thread.new do
        begin
          io.write(plain)
        rescue StandardError
          nil
        end
        io.close_write
      end
      io.read.tap { writer.join }
    end
    w.close
    assert $?.success?, "exit #{$?.exitstatus}"
    assert_equal hex(sealed), hex(out)
  end
end
