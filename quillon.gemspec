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
  # Tested on 3.1, 3.3 and 3.4.
  spec.required_ruby_version = ">= 3.1"

  # What git tracks of these, so that no stray file in a working tree ships;
  # where there is no git (an unpacked gem, a copy of the tree), Manifest.txt,
  # which the packaging test keeps equal to git's list.
  patterns = %w[
    ext/quillon/**/extconf.rb ext/quillon/**/depend ext/quillon/**/*.h ext/quillon/**/*.cpp
    ext/quillon/build_settings.rb lib/**/*.rb sig/*.rbs examples/*.rb exe/* README.md CHANGELOG.md LICENSE Manifest.txt
  ]
  tracked = begin
    if File.exist?(File.join(__dir__, ".git"))
      listed = IO.popen(["git", "-C", __dir__, "ls-files", "-z"], err: File::NULL, &:read)
      listed.split("\0").select { |f| File.file?(File.join(__dir__, f)) } if $?.success?
    end
  rescue SystemCallError
    nil
  end
  spec.files = if tracked
                 tracked.select { |f| patterns.any? { |p| File.fnmatch?(p, f, File::FNM_PATHNAME | File::FNM_EXTGLOB) } }
               else
                 File.readlines(File.join(__dir__, "Manifest.txt"), chomp: true)
               end
  spec.require_paths = ["lib"]
  spec.bindir = "exe"
  spec.executables = ["quillon"]
  spec.homepage = "https://www.rubydoc.info/gems/quillon"
  spec.extra_rdoc_files = %w[README.md CHANGELOG.md LICENSE]
  # The build leaves Makefiles and objects beside the sources that RDoc reads.
  # The command lines, mcrypt's format and the IO classes' inner parts are no public interface.
  left_out = %w[Makefile mkmf\\.log \\.o\\z depend\\z extconf\\.rb build_settings\\.rb] +
             %w[command_line mcrypt_command mcrypt_format io_support stream_layout].map { |name| "#{name}\\.rb" }
  spec.rdoc_options = ["--main", "README.md", "--title", "quillon: CAST-256 for Ruby", "--exclude", left_out.join("|")]
  spec.extensions = ["ext/quillon/extconf.rb", "ext/quillon/cipher/extconf.rb"]
  spec.metadata = {
    "changelog_uri" => "https://www.rubydoc.info/gems/quillon/#{version}/file/CHANGELOG.md",
    "homepage_uri" => "https://www.rubydoc.info/gems/quillon",
    "documentation_uri" => "https://www.rubydoc.info/gems/quillon/#{version}",
    "rubygems_mfa_required" => "true"
  }

  spec.add_development_dependency "minitest", ">= 5.15", "< 7"
  spec.add_development_dependency "rake", "~> 13.0"
  spec.add_development_dependency "rake-compiler", "~> 1.2"
  spec.add_development_dependency "rbs", ">= 2.8", "< 5"
  spec.add_development_dependency "rubocop", "~> 1.50"
end
