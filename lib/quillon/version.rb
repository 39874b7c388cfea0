# frozen_string_literal: true

module QUILLON
  # The gem's version. Loaded on its own (require "quillon/version"), so that
  # require "quillon" defines nothing but the module's two functions and two
  # constants.
  VERSION = "0.2.0"
end
