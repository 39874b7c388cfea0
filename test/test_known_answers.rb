# frozen_string_literal: true

require "test_helper"
require "quillon/cipher"

# Every record of every mode's file (test/fixtures/<mode>.txt) both ways,
# whole and in random chunks, the additional data in random pieces where
# the mode takes it so. The modes are the table's, so a new mode is run as
# soon as it has its row and its file.
class TestKnownAnswers < Minitest::Test
  include SeededChunks

  # Records the peers take and this library refuses on purpose, with the
  # test that holds the refusal.
  REFUSED = {
    "cast256-xts" => lambda { |r| # test_xts: XTS with equal halves
      half = r[:key].bytesize / 2
      r[:key].byteslice(0, half) == r[:key].byteslice(half, half)
    }
  }.freeze

  def run_record(name, record, direction, chunks)
    r = record
    from, to = direction == :encrypt ? [r[:pt], r[:ct]] : [r[:ct], r[:pt]]
    c = record_cipher(name, r, direction)
    give_aad(name, c, r[:aad]) if r.key?(:aad)
    c.auth_tag = r[:tag] if direction == :decrypt && r.key?(:tag)
    out = chunks ? in_chunks(c, from) : c.update(from) + c.final
    out += c.auth_tag(r[:tag].bytesize) if direction == :encrypt && r.key?(:tag)
    [out, direction == :encrypt && r.key?(:tag) ? to + r[:tag] : to]
  end

  def test_every_record_of_every_mode_both_ways_whole_and_in_chunks
    puts "\n#{self.class}: chunks and pieces from seed #{@seed} (QUILLON_SEED=#{@seed} repeats it)"
    Modes.names.each do |name|
      records = Fixtures.of(name).reject { |r| REFUSED[name]&.call(r) }
      refute_empty records, "#{name}: no known answers in test/fixtures"
      whole_only = Modes.facts(name)[:whole_message]
      records.each do |r|
        [false, !whole_only].uniq.each do |chunks|
          %i[encrypt decrypt].each do |direction|
            got, expected = run_record(name, r, direction, chunks)
            label = "#{name}: #{r[:line]} #{direction}#{" in chunks" if chunks} (QUILLON_SEED=#{@seed})"
            assert_equal expected.unpack1("H*"), got.unpack1("H*"), label
          end
        end
      end
    end
  end

  # What an authenticated mode makes from its key (GCM's H, OCB's L, the
  # MACs' subkeys) is held across nonces: one object per mode, direction,
  # tag length (which comes before the key) and nonce or none through all
  # its records, a new key and nonce for each, must give each record's
  # answer. A record under the key and nonce that the object last sealed
  # with is left to the test above, since sealing under them again is
  # refused.
  def test_one_held_object_through_every_record_of_an_authenticated_mode
    Modes.names.select { |name| Modes.facts(name)[:authenticated] }.each do |name|
      %i[encrypt decrypt].each do |direction|
        held = {}
        Fixtures.of(name).each do |r|
          attributes = Fixtures.attributes(name, r, r[:pt].bytesize)
          slot = [r[:tag].bytesize, attributes.key?(:iv)] # SIV without a nonce has no iv= to undo one
          c, last = held[slot]
          next if direction == :encrypt && last == [r[:key], r[:iv]]

          if c
            attributes.delete(:auth_tag_len)
          else
            c = QUILLON::Cipher.new(name).public_send(direction)
          end
          held[slot] = [c, [r[:key], r[:iv]]]
          attributes.each { |attribute, value| c.public_send(:"#{attribute}=", value) }
          give_aad(name, c, r[:aad]) if r.key?(:aad)
          c.auth_tag = r[:tag] if direction == :decrypt
          from, to = direction == :encrypt ? [r[:pt], r[:ct]] : [r[:ct], r[:pt]]
          out = c.update(from) + c.final
          out += c.auth_tag(r[:tag].bytesize) if direction == :encrypt
          expected = direction == :encrypt ? to + r[:tag] : to
          assert_equal expected.unpack1("H*"), out.unpack1("H*"), "#{name}: #{r[:line]} #{direction}, one object"
        end
      end
    end
  end
end
