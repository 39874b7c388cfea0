# frozen_string_literal: true

require_relative "support/build"

# The residue test against both libraries built at other optimisation
# levels than the gem's -O2: what a distribution or QUILLON_CXXFLAGS may
# choose, and where spills and stack use differ.
module Residue
  LEVELS = %w[-O3 -Os].freeze

  def self.dir(level)
    "tmp/residue/#{level.delete("-")}"
  end

  def self.libs(level)
    env = { "QUILLON_CXXFLAGS" => level }
    [Build.side_extension("quillon", "ext/quillon", "#{dir(level)}/quillon", env: env),
     Build.side_extension("quillon_modes", "ext/quillon/cipher", "#{dir(level)}/modes", env: env)]
  end
end

desc "Run the residue test against builds at #{Residue::LEVELS.join(" and ")}"
task residue: :test_extensions
Residue::LEVELS.each do |level|
  quillon, modes = Residue.libs(level)
  task residue: [quillon, modes] do
    lib = "#{Residue.dir(level)}/lib"
    mkdir_p "#{lib}/quillon"
    cp quillon, lib
    cp modes, "#{lib}/quillon"
    puts "residue at #{level}"
    ruby "-I#{lib}", "-Ilib", "-Itest", "test/test_residue.rb"
  end
end
