# frozen_string_literal: true

# Crypto++ and Botan, where the machine has them (Debian: libcrypto++-dev,
# libbotan-2-dev), as black-box peers for the benchmark; never part of the gem.
require "mkmf"

$CXXFLAGS << " -std=c++17 -O2 -fvisibility=hidden -Wall -Wno-unused-parameter"
$defs << "-DHAVE_CRYPTOPP" if have_library("crypto++")
$defs << "-DHAVE_BOTAN" if pkg_config("botan-2")
create_makefile("quillon_peers")
