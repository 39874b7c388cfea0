# frozen_string_literal: true

desc "Write Manifest.txt: the gem's files as git tracks them, for builds without git"
task :manifest do
  files = (GEMSPEC.files | ["Manifest.txt"]).sort
  File.write(File.expand_path("../Manifest.txt", __dir__), "#{files.join("\n")}\n")
  puts "Manifest.txt: #{files.size} files"
end
