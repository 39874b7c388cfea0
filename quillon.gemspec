# frozen_string_literal: true

# Read, not required: Bundler evaluates this file in every process it sets
# up, and QUILLON must hold nothing but what require "quillon" gives.
version = File.read(File.expand_path("lib/quillon/version.rb", __dir__))[/VERSION = "([^"]+)"/, 1]

Gem::Specification.new do |spec|
  spec.name = "quillon"
  spec.version = version
  spec.summary = "The CAST-256 block cipher (RFC 2612) as a native extension, with its standard modes"
  spec.description = <<~TEXT
    CAST-256 key setup and single-block encryption in C++17 (QUILLON.set_key,
    QUILLON.crypt_block), and ECB, CBC, CFB, OFB and CTR with an
    OpenSSL::Cipher-like interface (QUILLON::Cipher). For reading and writing
    data that other systems protect with CAST-256.
  TEXT
  spec.authors = ["The quillon developers"]
  spec.license = "MIT"
  # Tested on 3.1 and 3.3.
  spec.required_ruby_version = ">= 3.1"

  spec.files = Dir.chdir(__dir__) do
    Dir[
      "ext/quillon/**/{extconf.rb,depend,*.h,*.cpp}",
      "ext/quillon/build_settings.rb",
      "lib/**/*.rb",
      "sig/*.rbs",
      "examples/*.rb",
      "README.md",
      "CHANGELOG.md",
      "LICENSE"
    ]
  end
  spec.require_paths = ["lib"]
  spec.extensions = ["ext/quillon/extconf.rb", "ext/quillon/modes/extconf.rb"]
  spec.metadata = {
    "changelog_uri" => "https://www.rubydoc.info/gems/quillon/#{version}/file/CHANGELOG.md",
    "documentation_uri" => "https://www.rubydoc.info/gems/quillon/#{version}",
    "rubygems_mfa_required" => "true"
  }

  spec.add_development_dependency "minitest", ">= 5.15", "< 7"
  spec.add_development_dependency "rake", "~> 13.0"
  spec.add_development_dependency "rake-compiler", "~> 1.2"
  spec.add_development_dependency "rbs", ">= 2.8", "< 5"
  spec.add_development_dependency "rubocop", "~> 1.50"
end
