# frozen_string_literal: true

desc "Check the Ruby style with RuboCop"
task :style do
  sh RbConfig.ruby, "-S", "rubocop", "--format", "quiet"
end
