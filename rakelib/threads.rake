# frozen_string_literal: true

# The Ruby tests again with every cipher on threads: 7 of them on two
# cores (where taskset can pin the process), then 2 on any.
namespace :test do
  desc "Run the Ruby tests with threads= 7 on two cores, then with threads= 2"
  task threads: %i[compile test_extensions] do
    tests = FileList["test/test_*.rb"].map { |f| "require './#{f}'" }.join("; ")
    pin = system("taskset -c 0,1 true", out: File::NULL, err: File::NULL) ? "taskset -c 0,1 " : ""
    puts "test:threads: taskset is not usable here; 7 threads on every core" if pin.empty?
    sh({ "QUILLON_TEST_THREADS" => "7" }, "#{pin}#{RbConfig.ruby} -w -Ilib -Itest -e \"#{tests}\"")
    sh({ "QUILLON_TEST_THREADS" => "2" }, "#{RbConfig.ruby} -w -Ilib -Itest -e \"#{tests}\"")
  end
end
