# frozen_string_literal: true

require_relative "support/build"

# mkmf's depend files, one per extension: which headers each object
# includes, so that make rebuilds it when one changes. Made by the compiler;
# test:depend fails when one is out of date.
module Depend
  INCLUDES = %w[ext/quillon/engine ext/quillon/binding ext/quillon/cipher].freeze
  # extension folder => the sources its extconf.rb builds
  EXTENSIONS = {
    "ext/quillon" => FileList["ext/quillon/binding/*.cpp",
                              "ext/quillon/engine/{block_transform,key_schedule,secure_wipe}.cpp"],
    "ext/quillon/cipher" => FileList["ext/quillon/{engine,cipher}/*.cpp", "ext/quillon/binding/arguments.cpp"],
    "test/ext/residue" => FileList["test/ext/residue/*.cpp"],
    # The floor builds the whole engine (its extconf.rb).
    "benchmark/floor" => FileList["benchmark/floor/*.cpp", "ext/quillon/engine/*.cpp"]
  }.freeze

  module_function

  def rules(dir)
    flags = "-std=c++17 #{INCLUDES.map { |i| "-I#{i}" }.join(" ")} #{Build::RUBY_INCLUDES}"
    EXTENSIONS.fetch(dir).sort.map do |source|
      object = "#{File.basename(source, ".cpp")}.o"
      deps = `#{Build::CXX} #{flags} -MM -MT #{object} #{source}`
      raise "#{Build::CXX} -MM failed on #{source}" unless $?.success?

      files = deps.gsub("\\\n", " ").split.drop(1).map { |f| File.expand_path(f, Build::ROOT) }
      relative = files.map { |f| "$(srcdir)/#{Pathname(f).relative_path_from(Pathname(File.join(Build::ROOT, dir)))}" }
      "#{object}: #{relative.uniq.join(" ")}\n"
    end.join
  end

  def contents(dir)
    extra = File.exist?(extra_file(dir)) ? File.read(extra_file(dir)) : ""
    "# Made by rake depend from the compiler's -MM output; do not edit.\n#{rules(dir)}#{extra}"
  end

  # Lines kept beside the generated ones (per-object flags).
  def extra_file(dir)
    File.join(dir, "depend.in")
  end
end

desc "Write the depend files of every extension"
task :depend do
  require "pathname"
  Depend::EXTENSIONS.each_key { |dir| File.write(File.join(dir, "depend"), Depend.contents(dir)) }
end

namespace :test do
  desc "Check that every extension's depend file is up to date"
  task :depend do
    require "pathname"
    stale = Depend::EXTENSIONS.each_key.reject do |dir|
      path = File.join(dir, "depend")
      File.exist?(path) && File.read(path) == Depend.contents(dir)
    end
    abort "out of date depend files (run rake depend): #{stale.join(", ")}" unless stale.empty?
    puts "depend files: up to date"
  end
end
