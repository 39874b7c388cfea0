# frozen_string_literal: true

Gem::Specification.new do |spec|
  spec.name = "quillon"
  spec.version = "0.1.0"
  spec.summary = "The CAST-256 block cipher (RFC 2612) as a native extension"
  spec.description = <<~TEXT
    Key setup and single-block encryption and decryption with CAST-256, in C++17.
    For reading and writing data that other systems protect with CAST-256.
  TEXT
  spec.authors = ["The quillon developers"]
  spec.license = "MIT"
  spec.required_ruby_version = ">= 3.0"

  spec.files = Dir.chdir(__dir__) do
    Dir[
      "ext/quillon/extconf.rb",
      "ext/quillon/{cipher,binding}/*.{h,cpp}",
      "sig/*.rbs",
      "examples/*.rb",
      "README.md",
      "CHANGELOG.md",
      "LICENSE"
    ]
  end
  spec.require_paths = ["lib"]
  spec.extensions = ["ext/quillon/extconf.rb"]
  spec.metadata["rubygems_mfa_required"] = "true"

  spec.add_development_dependency "minitest", "~> 5.15"
  spec.add_development_dependency "rake", "~> 13.0"
  spec.add_development_dependency "rake-compiler", "~> 1.1"
  spec.add_development_dependency "rbs", "~> 2.1"
end
