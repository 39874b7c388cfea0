# frozen_string_literal: true

# The newcomer's test command (bin/test) on a second Ruby and compiler: a
# Debian 13 root (Ruby 3.3, g++ 14) made by debootstrap from Debian's own
# packages, kept in tmp/debian13 between runs, with a clean copy of the tree
# (the files git tracks or would add) put in it afresh every time. As root:
# debootstrap and chroot need it.
module Debian13
  ROOT = File.expand_path(ENV.fetch("DEBIAN13_ROOT", "tmp/debian13/root"), Rake.application.original_dir)
  MIRROR = ENV.fetch("DEBIAN_MIRROR", "http://deb.debian.org/debian")
  PACKAGES = %w[ruby ruby-dev g++ make rake ruby-minitest bundler libgtest-dev ca-certificates].freeze
  READY = File.join(ROOT, ".quillon-root-ready")
  TREE = "/work/quillon"

  def self.tree_files
    `git ls-files -z --cached --others --exclude-standard`.split("\0").select { |f| File.file?(f) }
  end
end

namespace :test do
  desc "Run bin/test in a Debian 13 root (Ruby 3.3, g++ 14), as root"
  task :debian13 do
    abort "test:debian13 needs root (debootstrap, chroot, mount)" unless Process.uid.zero?
    unless File.exist?(Debian13::READY)
      rm_rf Debian13::ROOT
      mkdir_p File.dirname(Debian13::ROOT)
      sh "debootstrap --variant=minbase --include=#{Debian13::PACKAGES.join(",")} trixie #{Debian13::ROOT} " \
         "#{Debian13::MIRROR} > #{Debian13::ROOT}.log 2>&1" do |ok, _|
        abort "debootstrap failed; its log: #{Debian13::ROOT}.log" unless ok
      end
      touch Debian13::READY
    end
    # Name resolution and the host's CA bundle, for Bundler.
    cp "/etc/resolv.conf", "#{Debian13::ROOT}/etc/resolv.conf"
    cp "/etc/ssl/certs/ca-certificates.crt", "#{Debian13::ROOT}/etc/ssl/certs/ca-certificates.crt"
    tree = File.join(Debian13::ROOT, Debian13::TREE)
    rm_rf tree
    mkdir_p tree
    IO.popen(["tar", "-cf", "-", "--null", "-T", "-"], "r+") do |tar|
      tar.write(Debian13.tree_files.join("\0"))
      tar.close_write
      IO.popen(["tar", "-xf", "-", "-C", tree], "w") { |untar| IO.copy_stream(tar, untar) }
    end
    proc_dir = "#{Debian13::ROOT}/proc"
    sh "mount -t proc proc #{proc_dir}"
    begin
      env = "env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8"
      sh "chroot #{Debian13::ROOT} #{env} sh -c 'cd #{Debian13::TREE} && ruby --version && g++ --version | head -1 " \
         "&& bin/test'"
    ensure
      sh "umount #{proc_dir}"
    end
  end
end
