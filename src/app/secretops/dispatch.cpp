#include <algorithm>
#include <functional>

#include "app/cli/command_helpers.hpp"
#include "app/cli/help_words.hpp"
#include "app/cmddispatch/hooks.hpp"
#include "app/secretops/secretops.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {
namespace {

using Handler =
    std::function<base::Error(const base::Context&, const std::vector<std::string>&, std::istream&,
                              std::ostream&, const Deps&, std::ostream&)>;

// A reading word's handler.
Handler reading(secretGetMode mode) {
  return [mode](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
                std::ostream& out, const Deps& deps, std::ostream& err) {
    return secretGetWithMode(mode, ctx, args, in, out, deps, err);
  };
}

// A handler that writes to the output stream only.
using OutputOnlyHandler = base::Error (*)(const base::Context&, const std::vector<std::string>&,
                                          std::ostream&, const Deps&);
Handler outputOnly(OutputOnlyHandler h) {
  return
      [h](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
          std::ostream& out, const Deps& deps, std::ostream&) { return h(ctx, args, out, deps); };
}

// The handler of an exact (case-sensitive) subcommand word, or none.
std::optional<Handler> handlerFor(std::string_view word) {
  if (word == "add") return Handler(secretAddCommand);
  if (word == "update") return Handler(secretUpdateCommand);
  if (word == "rotate") return Handler(secretRotateCommand);
  if (word == "expose") return Handler(secretExposeCommand);
  if (word == "hide") return Handler(secretHideCommand);
  if (word == "list") return outputOnly(secretListCommand);
  if (word == "search") return outputOnly(secretSearchCommand);
  if (word == "diff") return outputOnly(secretDiffCommand);
  if (word == "classify") return outputOnly(secretClassifyCommand);
  if (word == "delete") return Handler(secretDeleteCommand);
  if (word == "get" || word == "retrieve") return reading(secretGetMode::get);
  if (word == "show") return reading(secretGetMode::show);
  if (word == "reveal") return reading(secretGetMode::reveal);
  if (word == "copy") return reading(secretGetMode::copy);
  return std::nullopt;
}

base::Error printHelp(std::ostream& out, const Deps& deps, const std::vector<std::string>& words) {
  if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, words);
  if (cmddispatch::HelpPrinterInstalled()) return cmddispatch::PrintHelpTopic(out, words);
  return printSecretHelp(out);
}

}  // namespace

const std::vector<std::string>& secretSubcommandWords() {
  static const std::vector<std::string> words = {"add",  "update", "rotate", "delete",  "get",
                                                 "show", "reveal", "copy",   "list",    "search",
                                                 "diff", "expose", "hide",   "classify"};
  return words;
}

base::Error printSecretHelp(std::ostream& out) {
  out << "Usage: velk secret <subcommand>\n\nSubcommands: "
      << base::Join(secretSubcommandWords(), ", ") << "\n";
  out.flush();
  if (!out) return base::NewError("write help: output stream failed");
  return {};
}

base::Error SecretCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::istream& in, std::ostream& out, const Deps& deps,
                          std::ostream& err) {
  auto isHelp = [&](std::string_view word) {
    return deps.IsHelpArg ? deps.IsHelpArg(word) : isHelpArgFallback(word);
  };
  if (args.empty() || isHelp(args[0])) return printHelp(out, deps, {"secret"});
  if (args.size() > 1 && isHelp(args[1])) return printHelp(out, deps, {"secret", args[0]});

  std::optional<Handler> handler = handlerFor(args[0]);
  if (!handler) {
    if (auto suggestion = closestMatch(args[0], secretSubcommandWords())) {
      return base::NewError("unknown secret subcommand {}; did you mean: {}?", base::Quote(args[0]),
                            *suggestion);
    }
    return base::NewError("unknown secret subcommand {}", base::Quote(args[0]));
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return (*handler)(ctx, rest, in, out, deps, err);
}

}  // namespace velk::app::secretops
