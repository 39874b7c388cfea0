# frozen_string_literal: true

desc "Many calls on every path (SOAK_CALLS to change), failing on memory that grows per call"
task soak: :compile do
  ruby "-Ilib test/soak.rb #{ENV.fetch("SOAK_CALLS", "1000000")}"
end
