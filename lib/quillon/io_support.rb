# frozen_string_literal: true

# An inner part of the IO classes, no public interface: the gem's documentation
# leaves this file out.
module QUILLON
  class Cipher
    # Writer.open and Reader.open: wrap over the file of path, which is
    # closed if wrap raises.
    module OpenFile
      def self.wrapped(io_class, path, ...)
        file = File.open(path, io_class::MODE) # rubocop:disable Style/FileOpen -- what wrap returns holds it
        io_class.wrap(file, ...)
      rescue StandardError
        file.close if file && !file.closed?
        raise
      end
    end
  end
end
