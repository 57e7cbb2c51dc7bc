// The command-line application: the one entry of the command line into `app`.
//
// Streams: commands write results to `out` and prompts, notices and errors to `err`. The entry
// point passes std::cin, std::cout and std::cerr; tests pass string streams.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/starter.hpp"
#include "app/command_inventory.hpp"
#include "app/ui/settings.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app {

// The executable's entry: runs the command line `argv` in `env` with `settings` and ends the
// process with the exit status (a failed command's error on standard error). No other process
// of this user may read this one's memory; SIGTERM cancels the run.
[[noreturn]] void Main(int argc, char** argv, const base::Environment& env,
                       const ui::Settings& settings);

// Counts a successful root command for the opt-in usage telemetry and sends the daily ping when
// it is due (never after `telemetry` itself) to the endpoint of `settings`. Both are silent and
// cannot fail the command.
void countRootCommandAndPing(const base::Context& ctx, const std::string& name,
                             const base::Environment& env, const ui::Settings& settings);

// The steps of one invocation that a caller may replace; each starts as the real one.
struct runSteps {
  // Builds the daemon starter `Run` hands to the command, in the run's environment.
  cli::newStarterFunc NewStarter = cli::newRuntimeStarter;
  // Called after a root command succeeded, with the context, the row's name, the environment and
  // the settings.
  std::function<void(const base::Context& ctx, const std::string& name,
                     const base::Environment& env, const ui::Settings& settings)>
      OnRootCommandSucceeded = countRootCommandAndPing;
};

// Runs one invocation with the argument words after the program name in `env` with `settings`:
// clears the audit key of `env`, binds `env` to the three streams for the length of the run,
// builds the daemon starter, then `runWithStarter`.
base::Error Run(const base::Context& ctx, const base::Environment& env,
                const ui::Settings& settings, const std::vector<std::string>& args,
                std::istream& in, std::ostream& out, std::ostream& err, const runSteps& steps = {});

// Help and version requests, the global switches, the root word lookup (with confusion
// repair and typo hints) and the handler run.
base::Error runWithStarter(const base::Context& ctx, const base::Environment& env,
                           const ui::Settings& settings, const std::vector<std::string>& args,
                           std::istream& in, std::ostream& out, std::ostream& err,
                           const cli::starterPtr& st, const runSteps& steps = {});

// Runs a row's handler, or prints the help its words ask for (a help word after the command
// word, or a dashed one after a subcommand word) without running it. The handler's invocation
// carries `env`, `settings` and the help printer.
base::Error dispatchRootCommand(const base::Context& ctx, const base::Environment& env,
                                const ui::Settings& settings, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const rootCommandSpec& row,
                                std::ostream& err, const cli::starterPtr& st);

// The error model offered to the entry point.
bool ArgsRequestJSON(const std::vector<std::string>& args);
void WriteCLIError(std::ostream* out, const base::Error& err, bool json);
int AppErrorExitCode(const base::Error& err);

}  // namespace velk::app
