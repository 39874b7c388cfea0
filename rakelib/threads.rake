# frozen_string_literal: true

# The Ruby tests again with every cipher on 7 threads pinned to two cores
# (where taskset can pin the process): more threads than cores, the pool's
# hardest case. test/test_threads.rb runs 2 and 7 in the plain run;
# QUILLON_TEST_THREADS=2 bundle exec rake test:ruby runs the suite on 2.
namespace :test do
  desc "Run the Ruby tests with threads= 7 on two cores"
  task threads: %i[compile test_extensions] do
    tests = FileList["test/test_*.rb"].map { |f| "require './#{f}'" }.join("; ")
    pin = system("taskset -c 0,1 true", out: File::NULL, err: File::NULL) ? "taskset -c 0,1 " : ""
    puts "test:threads: taskset is not usable here; 7 threads on every core" if pin.empty?
    sh({ "QUILLON_TEST_THREADS" => "7" }, "#{pin}#{RbConfig.ruby} -w -Ilib -Itest -e \"#{tests}\"")
  end
end
