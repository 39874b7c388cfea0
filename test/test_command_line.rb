# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "open3"
require "rbconfig"
require "tmpdir"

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
    sealed = name == "cast256-siv" ? c.auth_tag + sealed : sealed + (c.authenticated? ? c.auth_tag : "")
    [key, iv, plain, sealed]
  end

  def test_every_mode_round_trips_through_files_as_the_library_seals
    Dir.mktmpdir do |dir|
      QUILLON::Cipher.ciphers.each do |name|
        key, iv, plain, sealed = case_of(name)
        paths = %w[plain sealed opened].to_h { |n| [n, File.join(dir, "#{name}.#{n}")] }
        File.binwrite(paths["plain"], plain)
        common = ["-cipher", name, "-K", hex(key), *(iv ? ["-iv", hex(iv)] : [])]
        _, err, status = quillon("enc", "-e", *common, "-in", paths["plain"], "-out", paths["sealed"])
        assert status.success?, "#{name}: #{err}"
        assert_equal hex(sealed), hex(File.binread(paths["sealed"])), name
        _, err, status = quillon("enc", "-d", *common, "-in", paths["sealed"], "-out", paths["opened"])
        assert status.success?, "#{name}: #{err}"
        assert_equal plain, File.binread(paths["opened"]), name
      end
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

  def test_xts_sectors_as_crypt_sectors
    key = KEY + KEY.reverse
    data = Random.new(25).bytes(4096 * 5)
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
      %w[dec] => /the command is enc/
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
end
