#include "app/cli/global_flags.hpp"

#include <any>
#include <array>

#include "base/quote.hpp"

namespace velk::app::cli {
namespace {

// The context key under which the record is stored.
constexpr std::string_view globalFlagsCtxKey = "velk.app.globalFlags";

enum class switchKind { json, yes, quiet, verbose, debug, noColor, version, help, none };

switchKind classify(std::string_view name) {
  struct Row {
    std::string_view name;
    switchKind kind;
  };
  static constexpr std::array<Row, 20> table = {{
      {"-json", switchKind::json},
      {"--json", switchKind::json},
      {"-y", switchKind::yes},
      {"-yes", switchKind::yes},
      {"--yes", switchKind::yes},
      {"-q", switchKind::quiet},
      {"-quiet", switchKind::quiet},
      {"--quiet", switchKind::quiet},
      {"-v", switchKind::verbose},
      {"-verbose", switchKind::verbose},
      {"--verbose", switchKind::verbose},
      {"-debug", switchKind::debug},
      {"--debug", switchKind::debug},
      {"-no-color", switchKind::noColor},
      {"--no-color", switchKind::noColor},
      {"-V", switchKind::version},
      {"-version", switchKind::version},
      {"--version", switchKind::version},
      {"-h", switchKind::help},
      {"--help", switchKind::help},
  }};
  for (const Row& row : table) {
    if (row.name == name) return row.kind;
  }
  return switchKind::none;
}

bool* fieldFor(globalFlags& flags, switchKind kind) {
  switch (kind) {
    case switchKind::json:
      return &flags.json;
    case switchKind::yes:
      return &flags.yes;
    case switchKind::quiet:
      return &flags.quiet;
    case switchKind::verbose:
      return &flags.verbose;
    case switchKind::debug:
      return &flags.debug;
    case switchKind::noColor:
      return &flags.noColor;
    case switchKind::version:
      return &flags.version;
    default:
      return nullptr;
  }
}

// Whether the words kept so far are `app run <name>` or `app shell <name>`: what follows is the
// app's own argument list (a launcher passes its arguments there as the user typed them), so
// none of it is taken as a switch of velk's.
bool endsWithAppName(const std::vector<std::string>& kept) {
  return kept.size() == 3 && kept[0] == "app" && (kept[1] == "run" || kept[1] == "shell");
}

}  // namespace

splitFlag splitGlobalFlag(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return {word, {}, false};
  return {word.substr(0, eq), word.substr(eq + 1), true};
}

base::Result<bool> parseGlobalBool(std::string_view name, std::string_view value, bool hasValue) {
  if (!hasValue) return true;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return base::Fail(base::NewError("invalid value for {}: {}", name, base::Quote(value)));
}

namespace {

// One pass over the argument words: the switches velk takes out of them, the words kept for the
// command, where the words that belong to a child begin, and the first error met. The pass goes
// on after an error, so that the child's words are told apart on any command line.
struct globalFlagScan {
  parsedGlobalFlags parsed;
  size_t childWords = 0;  // index of the first word that is not velk's
  base::Error err;
};

globalFlagScan scanGlobalFlags(const std::vector<std::string>& args) {
  globalFlagScan scan;
  parsedGlobalFlags& out = scan.parsed;
  auto fail = [&](base::Error e) {
    if (!scan.err) scan.err = std::move(e);
  };
  auto handOver = [&](size_t from) {
    scan.childWords = from;
    out.rest.insert(out.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  bool sawCommand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      handOver(i);
      return scan;
    }
    if (word.empty() || word[0] != '-') {
      out.rest.push_back(word);
      sawCommand = true;
      if (endsWithAppName(out.rest)) {
        handOver(i + 1);
        return scan;
      }
      continue;
    }
    splitFlag split = splitGlobalFlag(word);
    switchKind kind = classify(split.name);
    if (kind == switchKind::help) {
      out.rest.push_back(word);
      sawCommand = true;
      continue;
    }
    // After the command word the version switch belongs to the command (e.g. upgrade).
    if (kind == switchKind::version && sawCommand) {
      out.rest.push_back(word);
      continue;
    }
    if (bool* field = fieldFor(out.flags, kind)) {
      auto value = parseGlobalBool(split.name, split.value, split.hasValue);
      if (value) {
        *field = *value;
      } else {
        fail(value.error());
      }
      continue;
    }
    if (sawCommand) {
      out.rest.push_back(word);
      continue;
    }
    fail(base::NewError(
        "unknown global flag {} (place subcommand-specific flags after the command name)",
        base::Quote(word)));
  }
  scan.childWords = args.size();
  return scan;
}

}  // namespace

base::Result<parsedGlobalFlags> parseGlobalFlags(const std::vector<std::string>& args) {
  globalFlagScan scan = scanGlobalFlags(args);
  if (scan.err) return base::Fail(scan.err);
  return std::move(scan.parsed);
}

size_t velkWordCount(const std::vector<std::string>& args) {
  return scanGlobalFlags(args).childWords;
}

base::Context contextWithGlobalFlags(const base::Context& ctx, const globalFlags& flags) {
  return base::Context::WithValue(ctx, std::string(globalFlagsCtxKey), std::any(flags));
}

globalFlags globalFlagsFromContext(const base::Context& ctx) {
  if (const std::any* value = ctx.Value(globalFlagsCtxKey)) {
    if (const auto* flags = std::any_cast<globalFlags>(value)) return *flags;
  }
  return {};
}

}  // namespace velk::app::cli
