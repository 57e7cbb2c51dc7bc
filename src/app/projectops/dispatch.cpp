// The `project`, `template` and `project target` dispatchers.
#include <iterator>

#include "app/cli/help_words.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/projectops/commands.hpp"
#include "app/projectops/projectops.hpp"
#include "base/quote.hpp"

namespace velk::app::projectops {
namespace {

// Routes the words after `project` and `template` to their handlers. Both entry points print a
// help topic when the first word is absent or asks for help; otherwise they look it up in a
// constexpr table and pass the remaining arguments on. `project target` is itself a handler in the
// first table and repeats the lookup in a table of its own. The same tables produce the subcommand
// word lists, so a new row reaches dispatch and declarations together.
constexpr cli::subcommandRow<projectHandler> kProjectWords[] = {
    {"bind", projectBindCommand},
    {"init", projectManifestInitCommand},
    {"adopt", projectAdoptCommand},
    {"hooks", projectHooksCommand},
    {.name = "target", .handler = projectTargetCommand, .positional = true},
    {"unbind", projectUnbindCommand},
    {"doctor", projectManifestDoctorCommand},
    {"status", projectStatusCommand},
    {"targets", projectTargetsCommand},
    {"examples", projectExamplesCommand},
    {"requirements", projectRequirementsCommand},
};

// "ls" is another word for "list" that completion leaves out.
constexpr cli::subcommandRow<projectHandler> kTemplateWords[] = {
    {"ls", projectTargetsCommand, false},
    {"list", projectTargetsCommand},
    {.name = "add", .handler = projectTargetAddCommand, .positional = true},
    {"init", projectManifestInitCommand},
    {"doctor", projectManifestDoctorCommand},
    {.name = "review", .handler = projectTargetReviewCommand, .positional = true},
};

// The words of `project target`; each takes the target's name.
constexpr cli::subcommandRow<projectHandler> kTargetWords[] = {
    {.name = "add", .handler = projectTargetAddCommand, .positional = true},
    {.name = "review", .handler = projectTargetReviewCommand, .positional = true},
};

// `args` must not be empty, since stepping past the start of an empty vector is undefined; the
// callers test that first. For `project target add web`, {"target", "add", "web"} becomes {"add",
// "web"} here, and {"web"} in the second dispatch.
std::vector<std::string> rest(const std::vector<std::string>& args) {
  return std::vector<std::string>(std::next(args.begin()), args.end());
}

// Without a help hook nothing is printed and a default Error is returned.
base::Error printTopic(const projectDeps& deps, std::ostream& out, std::string topic) {
  if (!deps.PrintHelpTopic) return {};
  return deps.PrintHelpTopic(out, {std::move(topic)});
}

}  // namespace

base::Error projectCommandWithStderr(const base::Context& ctx, const std::vector<std::string>& args,
                                     std::ostream& out, std::ostream* err, const projectDeps& deps,
                                     const base::Environment& env) {
  if (args.empty() || cli::isHelpArg(args[0])) return printTopic(deps, out, "project");
  const auto* row = cli::findSubcommand(kProjectWords, args[0]);
  if (row == nullptr) {
    return base::NewError("unknown project subcommand {}", base::Quote(args[0]));
  }
  // The note goes to `err` so that it stays out of what the handler writes to `out`. A null `err`
  // drops the note; bind runs either way.
  if (args[0] == "bind" && err != nullptr) {
    *err << "[velk] velk project bind still works; 'velk setup' is the canonical setup surface.\n";
  }
  return row->handler(ctx, rest(args), out, env);
}

// Shares its handlers with the project family: `template add web` calls the same function with
// {"web"} as `project target add web` does.
base::Error templateCommand(const base::Context& ctx, const std::vector<std::string>& args,
                            std::ostream& out, const projectDeps& deps,
                            const base::Environment& env) {
  if (args.empty() || cli::isHelpArg(args[0])) return printTopic(deps, out, "template");
  const auto* row = cli::findSubcommand(kTemplateWords, args[0]);
  if (row == nullptr) {
    return base::NewError("unknown template subcommand {}", base::Quote(args[0]));
  }
  return row->handler(ctx, rest(args), out, env);
}

std::vector<cli::subcommandWord> projectSubcommands() {
  std::vector<cli::subcommandWord> words = cli::subcommandDeclarations(kProjectWords);
  for (cli::subcommandWord& word : words) {
    // Nested words are attached by name, so renaming the "target" row without changing this
    // comparison would lose them from the list.
    if (word.name == "target") word.children = cli::subcommandDeclarations(kTargetWords);
  }
  return words;
}

std::vector<cli::subcommandWord> templateSubcommands() {
  return cli::subcommandDeclarations(kTemplateWords);
}

base::Error projectTargetCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out, const base::Environment& env) {
  if (args.empty() || cli::isHelpArg(args[0])) {
    // The handler signature carries no projectDeps, so no help topic can be printed here; even a
    // request for help returns the usage line as an error.
    return base::Error::New("usage: velk project target add|review <name> [flags]");
  }
  if (const auto* row = cli::findSubcommand(kTargetWords, args[0])) {
    return row->handler(ctx, rest(args), out, env);
  }
  return base::NewError("unknown project target subcommand {}", base::Quote(args[0]));
}

}  // namespace velk::app::projectops
