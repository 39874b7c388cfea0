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
end
