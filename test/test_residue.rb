# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"
require "quillon/aead"

# Key material must not outlive a call, on the machine stack, in static
# storage or in a freed cipher. A test-only extension derives every word
# that the key schedule produces on its way (the key words, each step's new
# word, each row of rotation subkeys), in both byte orders, and counts them
# and any 8 bytes of the key as given in the stack that one call used, in
# the libraries' writable data, and in a cipher's memory once its free
# function has run. Controls that keep copies on purpose show that the
# scans see them. rake residue runs this against builds at -O3 and -Os too.
class TestResidue < Minitest::Test
  DEPTH = 32 * 1024
  NONE = [0, 0, 0].freeze
  # The modes of one key that take a message in pieces (the others have
  # tests of their own below).
  MODES = Modes.names.reject do |name|
    Modes.facts(name).values_at(:two_keys, :whole_message, :declares_length).any?
  end.freeze

  def setup
    skip "the stack scan is meaningless under the sanitizers" if ENV["QUILLON_SANITIZE"]
    skip "rake test builds the scanning extension" unless Probe.available?
    @keys = [Random.new(11).bytes(32), Random.new(12).bytes(32)]
  end

  # [words, rotation rows, key bytes] in the stack that the call used, in a
  # fresh thread, whose stack is all mapped, so the scan reads no unmapped
  # page. prepare runs before, in this thread, and gives the call its
  # object.
  def stack_hits(key, prepare, call)
    object = prepare.call(key)
    Thread.new { QUILLON_RESIDUE.stack_after(-> { call.call(object, key) }, key, DEPTH) }.value
  end

  # The fewer hits of the call with two keys. A stack word of the
  # interpreter's matches one of the 400 words of a key's schedule by chance
  # in about 8 scans of 10,000; that does not repeat for a second key, while
  # a copy that the call leaves does.
  def fewest_hits(prepare, call)
    @keys.map { |key| stack_hits(key, prepare, call) }.min_by(&:sum)
  end

  def keyed(mode, direction = :encrypt, byte_order = :big)
    name = mode.start_with?("cast256") ? mode : "cast256-#{mode}"
    lambda do |key|
      c = cipher(name, direction, byte_order: byte_order, key: key)
      c.iv = "\1" * c.iv_len if Modes.facts(name)[:needs_iv]
      c.auth_tag = "t" * 16 if c.authenticated? && direction == :decrypt
      c
    end
  end

  def test_the_trace_holds_the_subkeys
    subkeys = QUILLON.set_key(@keys[0]).unpack("V*")
    words = QUILLON_RESIDUE.schedule_words(@keys[0]).unpack("L*")
    assert_equal 2 * (8 + 192), words.size
    assert_empty subkeys[0, 48] - words, "every masking subkey is a step's word"
  end

  def test_the_scans_see_a_copy_left_on_purpose
    words, _rows, key_bytes = stack_hits(@keys[0], ->(_) {}, ->(_, key) { QUILLON_RESIDUE.unwiped_control(key) })
    assert_operator words, :>=, 8, "the control's copy of the key words"
    assert_operator key_bytes, :>=, 1, "the control's copy of the key's bytes"
  end

  def test_the_module_functions_leave_nothing_on_the_stack
    assert_equal NONE, fewest_hits(->(_) {}, ->(_, key) { QUILLON.set_key(key) }), "set_key"
    assert_equal NONE, fewest_hits(QUILLON.method(:set_key), lambda { |subkeys, _|
      block = QUILLON.crypt_block("\0" * 16, subkeys, QUILLON::ENCRYPT)
      QUILLON.crypt_block(block, subkeys, QUILLON::DECRYPT)
    }), "crypt_block"
  end

  # Each call on its own, the cipher made before it in another thread.
  def test_each_call_of_the_modes_leaves_nothing_on_the_stack
    blank = ->(_) { QUILLON::Cipher.new("cast256-cbc") }
    calls = {
      "key=" => [blank, ->(c, key) { c.key = key }],
      "subkeys=" => [->(key) { [blank.call(key), QUILLON.set_key(key)] }, ->((c, s), _) { c.subkeys = s }],
      "iv=" => [keyed("cbc"), ->(c, _) { c.iv = "\2" * 16 }],
      "reset" => [keyed("ctr"), ->(c, _) { c.reset }],
      "dup" => [keyed("ctr"), ->(c, _) { c.dup }],
      "final, encrypting" => [->(key) { keyed("cbc").call(key).tap { |c| c.update("m" * 20) } }, ->(c, _) { c.final }],
      "final, decrypting" => [->(key) { keyed("cbc", :decrypt).call(key).tap { |c| c.update("m" * 32) } },
                              ->(c, _) { c.final rescue QUILLON::CipherError }] # rubocop:disable Style/RescueModifier
    }
    calls["key=, little-endian words"] = [->(_) { QUILLON::Cipher.new("cast256-cbc", byte_order: :little) },
                                          ->(c, key) { c.key = key }]
    calls["auth_data="] = [keyed("gcm"), ->(c, _) { c.auth_data = "a" * 40 }]
    calls["final, GCM encrypting"] = [->(key) { keyed("gcm").call(key).tap { |c| c.update("m" * 20) } },
                                      ->(c, _) { c.final }]
    calls["final, GCM decrypting"] = [->(key) { keyed("gcm", :decrypt).call(key).tap { |c| c.update("m" * 20) } },
                                      ->(c, _) { c.final rescue QUILLON::CipherError }] # rubocop:disable Style/RescueModifier
    MODES.product(%i[encrypt decrypt], %i[big little]).each do |mode, direction, order|
      next if order == :little && !Modes.facts(mode)[:little_endian]

      calls["update, #{mode} #{direction} #{order}"] = [keyed(mode, direction, order), ->(c, _) { c.update("m" * 100) }]
      # The short calls, whose scrub is short where the family keeps their
      # blocks in a frame of their own size: 64 bytes is the most.
      [20, 64].each do |n|
        calls["update of #{n} bytes, #{mode} #{direction} #{order}"] =
          [keyed(mode, direction, order), ->(c, _) { c.update("m" * n) }]
      end
      calls["final after 20 bytes, #{mode} #{direction} #{order}"] =
        [->(key) { keyed(mode, direction, order).call(key).tap { |c| c.update("m" * 20) } },
         ->(c, _) { c.final rescue QUILLON::CipherError }] # rubocop:disable Style/RescueModifier
      calls["update without the lock, #{mode} #{direction} #{order}"] =
        [keyed(mode, direction, order), ->(c, _) { c.update("m" * 70_000) }]
    end
    found = calls.transform_values { |prepare, call| fewest_hits(prepare, call) }.reject { |_, hits| hits == NONE }
    assert_empty found, "[words, rotation rows, key bytes] left by these calls"
  end

  # XTS keeps two schedules, Key1's and the tweak's Key2's: the traced key
  # is each half in turn. CTS and key wrap keep one.
  def test_xts_cts_and_key_wrap_leave_nothing_on_the_stack
    other = Random.new(14).bytes(32)
    xts = lambda do |direction, first|
      lambda do |key|
        QUILLON::Cipher.new("cast256-xts").public_send(direction).tap do |c|
          c.key = first ? key + other : other + key
          c.iv = "\1" * 16
        end
      end
    end
    calls = {}
    [true, false].each do |first|
      half = first ? "Key1" : "Key2"
      calls["XTS key=, traced #{half}"] = [->(_) { QUILLON::Cipher.new("cast256-xts") },
                                           ->(c, key) { c.key = first ? key + other : other + key }]
      %i[encrypt decrypt].each do |direction|
        calls["XTS update and final, #{direction}, #{half}"] = [xts.call(direction, first),
                                                                ->(c, _) { c.update("m" * 100) + c.final }]
        calls["XTS update without the lock, #{direction}, #{half}"] = [xts.call(direction, first),
                                                                       ->(c, _) { c.update("m" * 70_000) }]
        calls["crypt_sectors, #{direction}, #{half}"] = [xts.call(direction, first),
                                                         ->(c, _) { c.crypt_sectors("m" * 4096, first_sector: 9) }]
      end
    end
    %i[encrypt decrypt].each do |direction|
      calls["CTS update and final, #{direction}"] = [keyed("cbc-cts", direction),
                                                     ->(c, _) { c.update("m" * 100) + c.final }]
    end
    calls["key wrap"] = [keyed("wrap"), ->(c, _) { c.update("m" * 32) }]
    calls["key unwrap"] = [keyed("wrap-pad", :decrypt), ->(c, _) { c.update("m" * 40) rescue QUILLON::CipherError }] # rubocop:disable Style/RescueModifier
    found = calls.transform_values { |prepare, call| fewest_hits(prepare, call) }.reject { |_, hits| hits == NONE }
    assert_empty found, "[words, rotation rows, key bytes] left by these calls"
  end

  # XTS's tweaks are key material: whoever has them and a plaintext block
  # learns what Key1 makes of chosen blocks. The probe computes T = E(Key2,
  # iv) and the next seven, T times x each, and no call leaves any of them.
  # Two key pairs of this test's own, the fewer hits kept, as fewest_hits
  # does: a reused thread's stack may hold another call's words by chance.
  def tweaks_of(key2, iv)
    tweaks = [QUILLON_RESIDUE.encrypt_blocks(key2, iv)]
    7.times do
      t = tweaks.last.unpack("Q<2")
      tweaks << [((t[0] << 1) & ((2**64) - 1)) ^ ((t[1] >> 63) * 0x87),
                 ((t[1] << 1) | (t[0] >> 63)) & ((2**64) - 1)].pack("Q<2")
    end
    tweaks
  end

  def test_xts_leaves_no_tweak_on_the_stack
    iv = "\1" * 16
    pairs = [[Random.new(15).bytes(32), Random.new(16).bytes(32)], [Random.new(17).bytes(32), Random.new(18).bytes(32)]]
    per_pair = pairs.map do |key1, key2|
      tweaks = tweaks_of(key2, iv)
      make = ->(direction) { QUILLON::Cipher.new("cast256-xts").public_send(direction).tap { |c| c.key = key1 + key2 } }
      first = make.call(:encrypt).tap { |c| c.iv = iv }.update("\0" * 48)
      by_probe = QUILLON_RESIDUE.encrypt_blocks(key1, tweaks[0]).bytes.zip(tweaks[0].bytes).map { |a, b| a ^ b }
      assert_equal by_probe.pack("C*"), first.byteslice(0, 16), "the probe's T is the cipher's"
      QUILLON_RESIDUE.block_needles(tweaks.join)
      keyed = ->(direction) { ->(_) { make.call(direction).tap { |c| c.iv = iv } } }
      {
        "iv=" => [->(_) { make.call(:encrypt) }, ->(c, _) { c.iv = iv }],
        "update and final, encrypting" => [keyed.call(:encrypt), ->(c, _) { c.update("m" * 100) + c.final }],
        "update and final, decrypting" => [keyed.call(:decrypt), ->(c, _) { c.update("m" * 100) + c.final }],
        "update without the lock" => [keyed.call(:encrypt), ->(c, _) { c.update("m" * 70_000) }]
      }.transform_values { |prepare, call| stack_hits(key1, prepare, call) }
    end
    fewest = per_pair[0].keys.to_h { |name| [name, per_pair.map { |h| h[name] }.min_by(&:sum)] }
    found = fewest.reject { |_, h| h == NONE }
    assert_empty found, "[words, rotation rows, key bytes] with the tweaks among the words"
  ensure
    QUILLON_RESIDUE.block_needles(nil) if Probe.available?
  end

  # The keystream decrypts the message: none of it stays on the stack after
  # a short update, whether the mode makes it in batches (CTR, in
  # kilobytes of stack, which the scrub must reach) or a block at a time
  # (OFB, each block the last one encrypted, which clang++ keeps in a
  # batch's frame).
  def test_no_keystream_is_left_on_the_stack
    iv = "\1" * 16
    counter = iv.unpack1("H*").to_i(16)
    counters = (0...7).map { |i| [format("%032x", (counter + i) % (2**128))].pack("H*") }.join
    keystreams = {
      "ctr" => ->(key) { QUILLON_RESIDUE.encrypt_blocks(key, counters) },
      "ofb" => ->(key) { (1..7).reduce([iv]) { |o, _| o << QUILLON_RESIDUE.encrypt_blocks(key, o.last) }.drop(1).join }
    }
    found = keystreams.to_h do |mode, keystream|
      hits = @keys.map do |key|
        QUILLON_RESIDUE.block_needles(keystream.call(key))
        stack_hits(key, keyed(mode), ->(c, _) { c.update("m" * 100) })
      end
      [mode, hits.min_by(&:sum)]
    end
    found.reject! { |_, hits| hits == NONE }
    assert_empty found, "[words, rotation rows, key bytes] with the keystream among the words"
  ensure
    QUILLON_RESIDUE.block_needles(nil) if Probe.available?
  end

  # A short key is copied and padded before it becomes words.
  def test_a_short_key_leaves_nothing_on_the_stack
    hits = [16, 20, 28].map do |length|
      @keys.map do |key|
        padded = key.byteslice(0, length).ljust(32, "\0")
        stack_hits(padded, ->(_) { QUILLON::Cipher.new("cast256-cbc") }, ->(c, k) { c.key = k.byteslice(0, length) })
      end.min_by(&:sum)
    end
    assert_equal [NONE] * 3, hits, "[words, rotation rows, key bytes] after key= with keys of 16, 20 and 28 bytes"
  end

  # GCM's hash key H and the encrypted first counter block E(K, J0) are key
  # material: whoever has them forges tags. The probe computes both on its
  # own (a message with no text and no data has the tag GHASH(lengths) xor
  # E(K, J0), which pins the second), and each GCM call must leave neither.
  def test_gcm_leaves_neither_its_hash_key_nor_its_tag_mask
    nonce = "\1" * 12
    blank = ->(_) { QUILLON::Cipher.new("cast256-gcm") }
    calls = {
      "key=" => [blank, ->(c, k) { c.key = k }],
      "iv=" => [->(k) { blank.call(k).tap { |c| c.key = k } }, ->(c, _) { c.iv = nonce }],
      "update, final" => [keyed("gcm"), ->(c, _) { c.update("m" * 100) + c.final }],
      "update without the lock" => [keyed("gcm"), ->(c, _) { c.update("m" * 100_000) }],
      "final, decrypting" => [keyed("gcm", :decrypt), ->(c, _) { c.final rescue QUILLON::CipherError }], # rubocop:disable Style/RescueModifier
      # No keystream block came, so final makes E(K, J0) on its own.
      "final of an empty message" => [keyed("gcm"), ->(c, _) { c.final }],
      "AEAD seal and open" => [->(k) { QUILLON::AEAD.new("cast256-gcm", k) },
                               ->(a, _) { a.open(a.seal("m" * 100, "", nonce: nonce), "", nonce: nonce) }]
    }
    per_key = @keys.map do |key|
      _h, mask = QUILLON_RESIDUE.gcm_needles(key, nonce)
      empty = QUILLON::Cipher.new("cast256-gcm").tap { |c| c.key = key }.tap { |c| c.iv = nonce }
      empty.final
      assert_equal mask, empty.auth_tag, "the empty message's tag is E(K, J0): the probe computes it right"
      calls.transform_values { |prepare, call| stack_hits(key, prepare, call) }
    end
    found = calls.keys.to_h { |name| [name, per_key.map { |h| h[name] }.min_by(&:sum)] }.reject { |_, h| h == NONE }
    assert_empty found, "[words, rotation rows, key bytes] of GCM's calls, H and E(K, J0) among the words"
  ensure
    QUILLON_RESIDUE.gcm_needles(@keys[0], nil) if Probe.available?
  end

  def xor(one, other)
    one.bytes.zip(other.bytes).map { |a, b| a ^ b }.pack("C*")
  end

  # Doubling in GF(2^128), blocks big-endian: CMAC's and OCB's.
  def double(block)
    n = block.unpack1("H*").to_i(16) << 1
    n ^= 0x87 if n >= 2**128
    [(n & ((2**128) - 1)).to_s(16).rjust(32, "0")].pack("H*")
  end

  # The MACs' key material, computed by the probe's own CAST-256: L =
  # E(K, 0) and CMAC's K1, K2 (OCB's L_$ and L_0), OCB's L_1 to L_6 and
  # Offset_0 for the nonce "\1" * 12 and 16-byte tags, CCM's tag mask
  # E(K, A_0) for that nonce, EAX's N' for the nonce "\1" * 16, and SIV's
  # first S2V value CMAC(K1, 0). Whoever has one of them forges tags.
  def mac_needles(key)
    encrypt = ->(block) { QUILLON_RESIDUE.encrypt_blocks(key, block) }
    l = encrypt.call("\0" * 16)
    table = [double(l)]
    8.times { table << double(table.last) }
    ktop = encrypt.call("\0\0\0\1#{"\1" * 11}\0")
    stretch = (ktop + xor(ktop.byteslice(0, 8), ktop.byteslice(1, 8))).unpack1("H*").to_i(16)
    offset0 = [((stretch >> (192 - 128 - 1)) & ((2**128) - 1)).to_s(16).rjust(32, "0")].pack("H*")
    ccm_mask = encrypt.call("\2#{"\1" * 12}\0\0\0")
    eax_nonce = encrypt.call(xor(xor(l, "\1" * 16), table[0]))
    siv_start = encrypt.call(table[0])
    [l, *table, offset0, ccm_mask, eax_nonce, siv_start]
  end

  # Each call of EAX, CCM, OCB, SIV and CMAC, with the needles of
  # mac_needles among the words; SIV's traced key is K1, the MAC's.
  def test_the_macs_leave_no_subkey_offset_or_mask_on_the_stack
    other = Random.new(19).bytes(32)
    prepare = lambda do |mode, direction|
      lambda do |key|
        c = QUILLON::Cipher.new("cast256-#{mode}").public_send(direction)
        c.key = mode == "siv" ? key + other : key
        c.iv = "\1" * c.iv_len unless mode == "siv"
        c.ccm_data_len = 100 if mode == "ccm"
        c.auth_tag = "t" * 16 if direction == :decrypt && mode == "siv"
        c
      end
    end
    calls = {}
    %w[eax ccm ocb siv].each do |mode|
      calls["#{mode} key="] = [->(_) { QUILLON::Cipher.new("cast256-#{mode}") },
                               ->(c, key) { c.key = mode == "siv" ? key + other : key }]
      calls["#{mode} iv="] = [prepare.call(mode, :encrypt), ->(c, _) { c.iv = "\1" * c.iv_len }]
      calls["#{mode} auth_data="] = [prepare.call(mode, :encrypt), ->(c, _) { c.auth_data = "a" * 40 }]
      %i[encrypt decrypt].each do |direction|
        calls["#{mode} update and final, #{direction}"] =
          [prepare.call(mode, direction), lambda do |c, _|
            c.auth_tag = "t" * 16 if direction == :decrypt && mode != "siv"
            c.update("m" * 100) + c.final
          rescue QUILLON::CipherError
            nil
          end]
        next if %w[siv ccm].include?(mode)

        calls["#{mode} update without the lock, #{direction}"] =
          [prepare.call(mode, direction), ->(c, _) { c.update("m" * 70_000) }]
      end
      calls["#{mode} AEAD seal and open"] =
        [->(key) { QUILLON::AEAD.new("cast256-#{mode}", mode == "siv" ? key + other : key) },
         lambda do |a, _|
           nonce = "\1" * a.nonce_len
           a.open(a.seal("m" * 100, "", nonce: nonce), "", nonce: nonce)
         end]
    end
    require "quillon/cmac"
    calls["CMAC new"] = [->(_) {}, ->(_, key) { QUILLON::CMAC.new(key) }]
    calls["CMAC update, digest, verify"] = [->(key) { QUILLON::CMAC.new(key) },
                                            ->(m, _) { m.update("m" * 100).digest && m.verify("t" * 16) }]
    per_key = @keys.map do |key|
      QUILLON_RESIDUE.block_needles(mac_needles(key).join)
      calls.transform_values { |prep, call| stack_hits(key, prep, call) }
    end
    found = calls.keys.to_h { |name| [name, per_key.map { |h| h[name] }.min_by(&:sum)] }.reject { |_, h| h == NONE }
    assert_empty found, "[words, rotation rows, key bytes] with the MACs' subkeys, offsets and masks among the words"
  ensure
    QUILLON_RESIDUE.block_needles(nil) if Probe.available?
  end

  # The probe's needles are the ciphers' own values: an empty EAX message's
  # tag is N' ^ OMAC_1("") ^ OMAC_2(""), CCM's empty one E(K, A_0) ^ its
  # CBC-MAC; here the simplest, CMAC's first subkey, through QUILLON::CMAC
  # of one whole block of zeros: E(K, K1).
  def test_the_mac_needles_are_the_ciphers_values
    require "quillon/cmac"
    key = @keys[0]
    needles = mac_needles(key)
    assert_equal QUILLON_RESIDUE.encrypt_blocks(key, needles[1]), QUILLON::CMAC.digest(key, "\0" * 16)
    ocb = QUILLON::Cipher.new("cast256-ocb").tap { |c| c.key = key }.tap { |c| c.iv = "\1" * 12 }
    # An empty OCB message: Tag = E(K, Offset_0 ^ L_$), HASH of nothing 0.
    ocb.final
    assert_equal QUILLON_RESIDUE.encrypt_blocks(key, xor(needles[10], needles[1])), ocb.auth_tag
    ccm = QUILLON::Cipher.new("cast256-ccm").tap { |c| c.key = key }.tap { |c| c.iv = "\1" * 12 }
    ccm.ccm_data_len = 0
    ccm.final
    b0 = "\x3a#{"\1" * 12}\0\0\0" # flags: no data, 16-byte tag, L = 3
    assert_equal xor(QUILLON_RESIDUE.encrypt_blocks(key, b0), needles[11]), ccm.auth_tag
  end

  # The fewer hits of two keys, as fewest_hits takes them: about one run in
  # 70 found one word of the key's in the freed blocks, which a copy left
  # by the free function would not be (it is 40 and more, for each key: a
  # CTR cipher holds the encryption schedule alone).
  def test_a_freed_cipher_holds_no_key_material
    scans = @keys.map do |key|
      QUILLON_RESIDUE.free_and_scan(keyed("ctr").call(key).tap { |c| c.update("m" * 40) }, key)
    end
    scans.map(&:first).each { |live| assert_operator live[0], :>=, 40, "the live cipher's schedule" }
    assert_equal NONE, scans.map(&:last).min_by(&:sum), "[words, rotation rows, key bytes] after the free function"
  end

  # The copy that an update without the lock works on is wiped once it is
  # done: the heap holds the schedules once, as before the call.
  def test_a_large_update_leaves_no_copy_of_the_schedules
    # A key of its own: the other tests' garbage holds copies of theirs.
    key = Random.new(13).bytes(32)
    cipher = keyed("ctr").call(key)
    # A collection turns up words that were out of the scan's reach (as it
    # does without any update): one before each count.
    GC.start
    before = QUILLON_RESIDUE.heap_words(key, cipher)
    assert_operator before, :>=, 40, "the cipher's own schedule"
    cipher.update("m" * 100_000)
    GC.start
    # A collection may also overwrite a stray word of the key's in freed
    # memory: fewer is no fault; a copy of the schedule is 40 and more.
    assert_operator QUILLON_RESIDUE.heap_words(key, cipher), :<=, before,
                    "schedule words in the heap after a large update"
  end

  def test_static_storage_holds_no_key_material
    QUILLON.set_key(@keys[0])
    keyed("cbc").call(@keys[0]).update("m" * 40)
    words, rows, key_bytes, segments = QUILLON_RESIDUE.static_data(@keys[0])
    assert_operator segments, :>=, 3, "writable segments of quillon, quillon_modes and the scanner"
    assert_equal NONE, [words, rows, key_bytes], "key schedule words, rotation rows, key bytes"
    QUILLON_RESIDUE.static_control(@keys[0])
    assert_operator QUILLON_RESIDUE.static_data(@keys[0])[0], :>=, 8, "the scan must see the static control"
  end
end
