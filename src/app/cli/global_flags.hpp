// The global switches of one invocation, carried in the request context.
//
// `parseGlobalFlags` takes the seven switches out of the argument words wherever the command
// line allows them; every command reads them back with `globalFlagsFromContext`. The record
// is built once per invocation and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::app::cli {

struct globalFlags {
  bool json = false;     // --json: machine-readable output; silences deprecation notices
  bool yes = false;      // --yes, -y: confirmations answered with yes
  bool quiet = false;    // --quiet, -q: quiet output; silences deprecation notices
  bool verbose = false;  // --verbose, -v: verbose output
  bool debug = false;    // --debug: the debug logger is installed for the run
  bool version = false;  // --version, -V (before the command word): print the version
  bool noColor = false;  // --no-color: turns off the tone colouring of badges

  friend bool operator==(const globalFlags&, const globalFlags&) = default;
};

struct parsedGlobalFlags {
  globalFlags flags;
  // The command word and everything the command receives.
  std::vector<std::string> rest;
};

// Takes the global switches out of `args`. The words after "--", and after the app name of
// `app run <name>` and `app shell <name>`, are left as they are. Errors:
//   "unknown global flag %q (place subcommand-specific flags after the command name)"
//   "invalid value for %s: %q"
base::Result<parsedGlobalFlags> parseGlobalFlags(const std::vector<std::string>& args);

// How many leading words of `args` are velk's own: the words from the first "--" on, and those
// after the app name of `app run <name>` and `app shell <name>`, belong to the child that the
// command starts. `parseGlobalFlags` leaves exactly those words alone.
size_t velkWordCount(const std::vector<std::string>& args);

struct splitFlag {
  std::string_view name;
  std::string_view value;
  bool hasValue = false;  // the word holds "="
};
// Splits a word at its first "=".
splitFlag splitGlobalFlag(std::string_view word);
// True without a value; else the value read as a boolean ("invalid value for %s: %q").
base::Result<bool> parseGlobalBool(std::string_view name, std::string_view value, bool hasValue);

// The child context that carries `flags`.
base::Context contextWithGlobalFlags(const base::Context& ctx, const globalFlags& flags);
// The flags stored in `ctx`, or all false when it holds none.
globalFlags globalFlagsFromContext(const base::Context& ctx);

}  // namespace velk::app::cli
