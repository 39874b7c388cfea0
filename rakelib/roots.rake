# frozen_string_literal: true

require_relative "support/build"

# The gem on other Debian systems, each a root made by debootstrap from
# Debian's own packages and kept in tmp/NAME/root between runs, with a clean
# copy of the tree (the files git tracks or would add) put in it afresh every
# time, and the tests run in it under chroot. As root: debootstrap and chroot
# need it.
module Roots
  MIRROR = Build::DEBIAN_MIRROR
  TREE = "/work/quillon"
  # What bin/setup would install, so that it finds nothing missing.
  PACKAGES = %w[ruby ruby-dev g++ make rake rake-compiler ruby-minitest bundler libgtest-dev ca-certificates].freeze
  # The mirror's Release files look expired to this machine's clock.
  APT = "apt-get -qq -o Acquire::Check-Valid-Until=false"

  # name: the task's and the folder's; setup: shell commands run once in the
  # new root; command: what runs in the tree; personality: setarch's.
  Root = Struct.new(:name, :suite, :arch, :packages, :setup, :command, :personality, keyword_init: true) do
    def root = File.expand_path(ENV.fetch("#{name.upcase}_ROOT", "tmp/#{name}/root"), Rake.application.original_dir)
    def ready = File.join(root, ".quillon-root-ready")
  end

  ROOTS = [
    # The newcomer's command on a second Ruby and compiler: Ruby 3.3, g++ 14.
    Root.new(name: "debian13", suite: "trixie", arch: "amd64", packages: PACKAGES,
             command: "ruby --version && g++ --version | head -1 && bin/test"),
    # A 32-bit machine: Ruby 3.1 and g++ 12 for i386, where a C long is 32
    # bits.
    Root.new(name: "i386", suite: "bookworm", arch: "i386", packages: PACKAGES, personality: "i686",
             command: "ruby -e 'puts RUBY_DESCRIPTION' && g++ --version | head -1 && bin/test"),
    # Ruby 3.4 (from experimental) with g++ 16 on Debian sid. Bundler 4 there
    # installs the locked gems but then cannot find them (it switches to the
    # lock's Bundler 2.3, or with BUNDLE_VERSION=system reports them missing),
    # so Debian's own rake, rake-compiler and minitest run the Ruby and engine
    # tests, without Bundler; the type and style checks need the locked gems
    # and are left to the other runs.
    Root.new(name: "ruby34", suite: "sid", arch: "amd64",
             packages: PACKAGES - %w[ruby ruby-dev bundler],
             setup: ["echo 'deb #{MIRROR} experimental main' > /etc/apt/sources.list.d/experimental.list",
                     "#{APT} update",
                     "DEBIAN_FRONTEND=noninteractive #{APT} install -y --no-install-recommends -t experimental " \
                     "ruby3.4 ruby3.4-dev"],
             command: "ruby3.4 --version && g++ --version | head -1 && rake3.4 test:ruby test:engine")
  ].to_h { |r| [r.name, r] }.freeze

  module_function

  def tree_files
    `git ls-files -z --cached --others --exclude-standard`.split("\0").select { |f| File.file?(f) }
  end

  # A fresh copy of those files in destination.
  def copy_tree(destination)
    FileUtils.rm_rf(destination)
    FileUtils.mkdir_p(destination)
    IO.popen(["tar", "-cf", "-", "--null", "-T", "-"], "r+") do |tar|
      tar.write(tree_files.join("\0"))
      tar.close_write
      IO.popen(["tar", "-xf", "-", "-C", destination], "w") { |untar| IO.copy_stream(tar, untar) }
    end
  end

  # Name resolution and the host's CA bundle, for apt and Bundler.
  def copy_network(root)
    FileUtils.cp("/etc/resolv.conf", "#{root.root}/etc/resolv.conf")
    FileUtils.cp("/etc/ssl/certs/ca-certificates.crt", "#{root.root}/etc/ssl/certs/ca-certificates.crt")
  end

  def in_root(root, command)
    env = "env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8"
    personality = root.personality ? "setarch #{root.personality} " : ""
    "#{personality}chroot #{root.root} #{env} sh -c #{Shellwords.escape(command)}"
  end
end

require "fileutils"
require "shellwords"

namespace :test do
  Roots::ROOTS.each_value do |r|
    file r.ready do
      abort "test:#{r.name} needs root (debootstrap, chroot, mount)" unless Process.uid.zero?
      start = Time.now
      Build.debootstrap(r.root, r.suite, "--arch=#{r.arch} --variant=minbase --include=#{r.packages.join(",")}")
      Roots.copy_network(r)
      (r.setup || []).each { |command| sh "#{Roots.in_root(r, command)} >> #{r.root}.log 2>&1" }
      touch r.ready
      puts "test:#{r.name}: made #{r.root} in #{(Time.now - start).round} s"
    end

    desc "Run #{r.command[/[^&]*\z/].strip} in a Debian #{r.suite} #{r.arch} root, as root"
    task r.name => r.ready do
      abort "test:#{r.name} needs root (chroot, mount)" unless Process.uid.zero?
      Roots.copy_network(r)
      Roots.copy_tree(File.join(r.root, Roots::TREE))
      proc_dir = "#{r.root}/proc"
      sh "mount -t proc proc #{proc_dir}"
      begin
        sh Roots.in_root(r, "cd #{Roots::TREE} && #{r.command}")
      ensure
        sh "umount #{proc_dir}"
      end
    end
  end
end

# The whole suite built by clang: a copy of the tree, so that no object of
# another compiler's is reused, with CXX=clang++, which extconf.rb and the
# rake tasks both take.
namespace :test do
  desc "Run the whole suite (bundle exec rake) in a copy of the tree built by clang++"
  task :clang do
    clang = ENV.fetch("QUILLON_CLANG", "clang++")
    abort "test:clang needs #{clang} (apt-get install clang)" unless system("#{clang} --version > /dev/null 2>&1")
    tree = File.expand_path("tmp/clang/tree", Rake.application.original_dir)
    Roots.copy_tree(tree)
    sh "#{clang} --version | head -1"
    sh({ "CXX" => clang }, "bundle exec rake", chdir: tree)
    %w[lib/quillon.so lib/quillon/quillon_modes.so].each do |library|
      comment = `readelf -p .comment #{File.join(tree, library)}`
      abort "#{library} was not built by clang:\n#{comment}" unless comment.include?("clang version")
    end
    puts "test:clang: both libraries built by #{clang}"
  end
end

desc "Make every Debian root that the CI tasks use that is missing, all at once (as root)"
multitask roots: [*Roots::ROOTS.each_value.map(&:ready), *Cross::ARCHES.each_key.map { |a| Cross.target(a).ready }]
