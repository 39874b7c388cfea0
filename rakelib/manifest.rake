# frozen_string_literal: true

desc "Write Manifest.txt: the gem's files as git tracks them, for builds without git"
task :manifest do
  spec = Gem::Specification.load(File.expand_path("../quillon.gemspec", __dir__))
  File.write(File.expand_path("../Manifest.txt", __dir__), "#{(spec.files | ["Manifest.txt"]).sort.join("\n")}\n")
  puts "Manifest.txt: #{spec.files.size} files"
end
