
/*
 * Routes the words after `velk secret` to the function that carries out the subcommand. One
 * constant table drives the lookup, the help text, the suggestions and the declarations given to
 * the command line, so a new subcommand is added by adding a row. The subcommand functions take
 * different parameters, and small templates adapt them to the one handler signature the table
 * stores. Help is settled first, then the row is looked up, and the handler gets the remaining
 * words.
 */
#include "app/cli/command_helpers.hpp"
#include "app/cli/help_words.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/secretops/secretops.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {
namespace {

using Args = std::vector<std::string>;

// Runs one subcommand with the words after the subcommand word.
using Handler = base::Error (*)(const base::Context&, const Args&, std::istream&, std::ostream&,
                                const Deps&, std::ostream&, const base::Environment&);

// A reading word's handler.
template <secretGetMode Mode>
base::Error reading(const base::Context& ctx, const Args& args, std::istream& in, std::ostream& out,
                    const Deps& deps, std::ostream& err, const base::Environment&) {
  // The mode is a template argument because the table holds plain function pointers, which cannot
  // carry a bound value. Each mode thus gets its own function with the common signature.
  return secretGetWithMode(Mode, ctx, args, in, out, deps, err);
}

// A handler that reaches the machine through the family's record only.
template <auto F>
base::Error recordOnly(const base::Context& ctx, const Args& args, std::istream& in,
                       std::ostream& out, const Deps& deps, std::ostream& err,
                       const base::Environment&) {
  // The environment is dropped here. A function that needs it as well, such as `secretAddCommand`,
  // already has the full signature and goes into the table without an adapter.
  return F(ctx, args, in, out, deps, err);
}

// A handler that writes to the output stream only.
template <auto F>
base::Error outputOnly(const base::Context& ctx, const Args& args, std::istream&, std::ostream& out,
                       const Deps& deps, std::ostream&, const base::Environment&) {
  // A command wrapped this way receives neither the input nor the error stream, so it cannot ask a
  // question through them.
  return F(ctx, args, out, deps);
}

// A handler that writes to the output stream only and reads files through the environment.
template <auto F>
base::Error outputWithEnvironment(const base::Context& ctx, const Args& args, std::istream&,
                                  std::ostream& out, const Deps& deps, std::ostream&,
                                  const base::Environment& env) {
  return F(ctx, args, out, deps, env);
}

// Every secret subcommand, in the order the family's help lists them; "retrieve" is another word
// for "get" that the help and completion leave out.
constexpr cli::subcommandRow<Handler> kSubcommands[] = {
    {.name = "add", .handler = secretAddCommand, .positional = true},
    {.name = "update", .handler = recordOnly<secretUpdateCommand>, .positional = true},
    {.name = "rotate", .handler = recordOnly<secretRotateCommand>, .positional = true},
    {.name = "delete", .handler = recordOnly<secretDeleteCommand>, .positional = true},
    {.name = "get", .handler = reading<secretGetMode::get>, .positional = true},
    {.name = "retrieve",
     .handler = reading<secretGetMode::get>,
     .offered = false,
     .positional = true},
    {.name = "show", .handler = reading<secretGetMode::show>, .positional = true},
    {.name = "reveal", .handler = reading<secretGetMode::reveal>, .positional = true},
    {.name = "copy", .handler = reading<secretGetMode::copy>, .positional = true},
    {.name = "list", .handler = outputOnly<secretListCommand>},
    {.name = "search", .handler = outputOnly<secretSearchCommand>, .positional = true},
    {.name = "diff", .handler = outputWithEnvironment<secretDiffCommand>, .positional = true},
    {.name = "expose", .handler = secretExposeCommand, .positional = true},
    {.name = "hide", .handler = secretHideCommand, .positional = true},
    {.name = "classify", .handler = outputOnly<secretClassifyCommand>, .positional = true},
};

base::Error printHelp(std::ostream& out, const Deps& deps, const std::vector<std::string>& words) {
  // An empty function in the record is allowed and selects the family's own text, where `words`
  // plays no part.
  if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, words);
  return printSecretHelp(out);
}

}  // namespace

std::vector<cli::subcommandWord> secretSubcommands() {
  return cli::subcommandDeclarations(kSubcommands);
}

const std::vector<std::string>& secretSubcommandWords() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid for callers.
  static const std::vector<std::string> words = cli::subcommandNames(kSubcommands, true);
  return words;
}

base::Error printSecretHelp(std::ostream& out) {
  out << "Usage: velk secret <subcommand>\n\nSubcommands: "
      << base::Join(secretSubcommandWords(), ", ") << "\n";
  // Flushing before the test brings out a write failure that buffering would otherwise hide.
  out.flush();
  if (!out) return base::NewError("write help: output stream failed");
  return {};
}

base::Error SecretCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                          const base::Environment& env) {
  // The empty test must come first, since it guards `args[0]`. A bare `velk secret` therefore
  // prints help and is not an error.
  if (args.empty() || cli::isHelpArgFallback(args[0])) return printHelp(out, deps, {"secret"});
  // Only the word right after the subcommand is tested; a help word further on is left to the
  // handler. This runs before the lookup, so the first word may be one the table does not hold.
  if (args.size() > 1 && cli::isHelpArgFallback(args[1])) {
    return printHelp(out, deps, {"secret", args[0]});
  }

  const cli::subcommandRow<Handler>* row = cli::findSubcommand(kSubcommands, args[0]);
  if (row == nullptr) {
    // A suggestion comes from the listed words, so the user is never pointed to a word the list
    // leaves out.
    if (auto suggestion = cli::closestMatch(args[0], secretSubcommandWords())) {
      return base::NewError("unknown secret subcommand {}; did you mean: {}?", base::Quote(args[0]),
                            *suggestion);
    }
    return base::NewError("unknown secret subcommand {}", base::Quote(args[0]));
  }
  // The empty case returned above, so skipping one element is valid. Handlers see their own
  // arguments only, without the subcommand word.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return row->handler(ctx, rest, in, out, deps, err, env);
}

}  // namespace velk::app::secretops
