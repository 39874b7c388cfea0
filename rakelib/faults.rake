# frozen_string_literal: true

require_relative "support/build"

# Plants each fault of test/faults/faults.rb in a clone of its own under
# tmp/faults, runs every check there, and writes which caught it to
# tmp/faults/report.md. FAULTS_JOBS clones run at once (default 4); FAULTS
# picks some by number (FAULTS=1,5), FAULTS_CHECKS some checks
# (FAULTS_CHECKS=test,soak). The s390x root of cross[s390x] is shared.
module Faults
  CHECKS = %w[test sanitize residue constant_flow soak cross[s390x]].freeze
  DIR = File.join(Build::ROOT, "tmp/faults")

  module_function

  def plant(clone, file, original, replacement)
    path = File.join(clone, file)
    text = File.read(path)
    count = text.scan(original).size
    raise "#{file}: #{original.inspect} occurs #{count} times" unless count == 1

    File.write(path, text.sub(original) { replacement })
  end

  def run(index, fault)
    name, file, from, to = fault
    clone = File.join(DIR, index.to_s)
    FileUtils.rm_rf(clone)
    system("git", "clone", "-q", "--local", Build::ROOT, clone, exception: true)
    # Only the root: each clone builds its own libraries.
    FileUtils.mkdir_p(File.join(clone, "tmp/cross/s390x"))
    root = File.join(Build::ROOT, "tmp/cross/s390x/root")
    FileUtils.ln_s(root, File.join(clone, "tmp/cross/s390x/root")) if Dir.exist?(root)
    plant(clone, file, from, to)
    checks = ENV["FAULTS_CHECKS"]&.split(",") || CHECKS
    caught = checks.reject do |check|
      log = File.join(DIR, "#{index}.#{check}.log")
      system("timeout", "900", "bundle", "exec", "rake", check, chdir: clone, out: log, err: %i[child out])
    end
    FileUtils.rm_rf(clone)
    [index, name, caught]
  end
end

desc "Plant each fault of test/faults/faults.rb in a clone and run every check on it"
task :faults do
  load File.join(Build::ROOT, "test/faults/faults.rb")
  wanted = ENV["FAULTS"]&.split(",")&.map(&:to_i)
  faults = FAULTS.each_with_index.map { |f, i| [i + 1, f] }.select { |i, _| wanted.nil? || wanted.include?(i) }
  mkdir_p Faults::DIR
  queue = Queue.new
  faults.each { |f| queue << f }
  results = Array.new(Integer(ENV.fetch("FAULTS_JOBS", "4"))) do
    Thread.new do
      done = []
      until queue.empty?
        index, fault = begin
          queue.pop(true)
        rescue ThreadError
          break
        end
        done << Faults.run(index, fault)
        puts "fault #{index}: #{fault[0]}: caught by #{done.last[2].join(", ").then { |c| c.empty? ? "nothing" : c }}"
      end
      done
    end
  end.flat_map(&:value).sort
  report = ["| # | fault | caught by |", "|---|---|---|"] +
           results.map { |i, name, caught| "| #{i} | #{name} | #{caught.empty? ? "**nothing**" : caught.join(", ")} |" }
  File.write(File.join(Faults::DIR, "report.md"), "#{report.join("\n")}\n")
  puts report
end
