# frozen_string_literal: true

desc "Every path many times (SOAK_CALLS a path, default 200000), failing where memory grows per call"
task soak: %i[compile test_extensions] do
  ruby "-Ilib test/soak.rb #{File.dirname(RESIDUE_EXT)} #{ENV.fetch("SOAK_CALLS", "200000")}"
end
