// One run of a root command: the single shape every root command's handler takes.
//
// The command line builds one invocation per dispatched command and hands it to the row's
// handler. The referenced objects outlive the call; an invocation is used on the calling thread
// only and is never kept.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "daemonclient/starter.hpp"

namespace velk::app::ui {

struct Settings;  // app/ui/settings.hpp

// Writes the help topic named by the words (the root help for none) to `out`.
using HelpPrinter = base::Error (*)(std::ostream& out, const std::vector<std::string>& words);

struct Invocation {
  const base::Context& ctx;              // carries the global flags and cancellation
  const std::vector<std::string>& args;  // the words after the command word
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // The way to the daemon; empty where the caller reaches none (a command that needs the daemon
  // then reports it unreachable).
  const daemonclient::StarterPtr& starter;
  // Files, clock, randomness and processes as this run sees them.
  const base::Environment& env;
  // The release and telemetry settings the run was started with.
  const Settings& settings;
  // The command line's help printer, for the families that print a help topic.
  HelpPrinter printHelp;
};

// Runs one root command.
using RootHandler = base::Error (*)(const Invocation& call);

}  // namespace velk::app::ui
