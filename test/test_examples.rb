# frozen_string_literal: true

require "test_helper"
require "open3"
require "rbconfig"

EXAMPLES = File.expand_path("../examples", __dir__)
require File.join(EXAMPLES, "cbc_pkcs7")
require File.join(EXAMPLES, "ctr")

class TestExamples < Minitest::Test
  LIB = File.expand_path("../lib", __dir__)

  def run_example(name)
    Open3.capture2e(RbConfig.ruby, "-I", LIB, File.join(EXAMPLES, name))
  end

  def test_every_example_runs
    Dir.glob("*.rb", base: EXAMPLES).each do |name|
      output, status = run_example(name)
      assert status.success?, "#{name} failed:\n#{output}"
    end
    output, = run_example("demo.rb")
    assert_equal 3, output.scan("matches").size, output
  end

  def test_cbc_round_trips_and_refuses_bad_padding
    subkeys = QUILLON.set_key("c" * 32)
    ["", "a", "x" * 15, "y" * 16, "z" * 33].each do |text|
      sealed = CBCPKCS7.encrypt(subkeys, text)
      assert_equal 16 * ((text.bytesize / 16) + 2), sealed.bytesize
      assert_equal text, CBCPKCS7.decrypt(subkeys, sealed)
    end
    sealed = CBCPKCS7.encrypt(subkeys, "z" * 16)
    sealed.setbyte(-17, sealed.getbyte(-17) ^ 1) # flips a bit of the padding block
    assert_raises(ArgumentError) { CBCPKCS7.decrypt(subkeys, sealed) }
    assert_raises(ArgumentError) { CBCPKCS7.decrypt(subkeys, "short") }
  end

  def test_ctr_is_its_own_inverse
    subkeys = QUILLON.set_key("n" * 32)
    nonce = "8 bytes!"
    text = "not a whole number of blocks, on purpose"
    sealed = CTR.crypt(subkeys, nonce, text)
    assert_equal text.bytesize, sealed.bytesize
    assert_equal text, CTR.crypt(subkeys, nonce, sealed)
  end
end
