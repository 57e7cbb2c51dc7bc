/*
 * Prints shell scripts that call back into `velk __complete`, answers those calls, and writes the
 * markdown reference. For completion, the typed words go through completeCommand to Complete,
 * which picks root names, option names or a command's subcommands, mostly from the root command
 * table; the shell then narrows the list. For the reference, docsCommand hands its remaining words
 * to docsMarkdownCommand, which renders the whole page and writes it to the path given by --out.
 * Nothing is cached here: the candidates and the page are built anew on each call.
 */
#include "app/completion.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/cli/stream_write.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/command_inventory.hpp"
#include "app/help.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/version.hpp"

namespace velk::app {
namespace {

// A partly typed (or empty) first word is completed from the root command names: the scripts
// ask with no words at all and filter the names by the typed prefix.
constexpr std::string_view kBashScript = R"script(# bash completion for velk
_velk_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local -a words=()
  if [ "$COMP_CWORD" -gt 1 ]; then
    words=("${COMP_WORDS[@]:1:COMP_CWORD}")
  fi
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$(velk __complete "${words[@]}" 2>/dev/null)" -- "$cur"))
  return 0
}
complete -F _velk_complete velk
)script";

// CURRENT counts velk itself as word 1, so at `velk sec` it is 2, nothing is passed and the root
// names come back. At `velk secret li` it is 3 and "secret" and "li" are passed. The quoted (@)
// form keeps an empty last word, and compadd drops the candidates that do not match the typed
// prefix.
constexpr std::string_view kZshScript = R"script(#compdef velk
# zsh completion for velk
_velk_complete() {
  local -a passed candidates
  if (( CURRENT > 2 )); then
    passed=("${(@)words[2,-1]}")
  fi
  candidates=(${(f)"$(velk __complete "${passed[@]}" 2>/dev/null)"})
  compadd -a candidates
}
compdef _velk_complete velk
# Installed on $fpath, this file is the body of the function _velk that compinit autoloads on
# the first completion for velk: complete at once then, not only from the next TAB on.
if [[ "${funcstack[1]}" == _velk ]] && (( ${+compstate} )); then
  _velk_complete "$@"
fi
)script";

// The tokens before the cursor start with velk, which is erased; if none are left, the first word
// is still being typed and the root names are wanted. The current token is added only when it is
// not empty, so `velk secret ` sends just "secret", which is enough for Complete to find the
// subcommands.
constexpr std::string_view kFishScript = R"script(# fish completion for velk
function __velk_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -e tokens[1]
    if test (count $tokens) -eq 0
        velk __complete 2>/dev/null
        return
    end
    if test -n "$current"
        set tokens $tokens $current
    end
    velk __complete $tokens 2>/dev/null
end
complete -c velk -f -a '(__velk_complete)'
)script";

// A single word with a non-empty $wordToComplete is a first word still being typed, so `velk sec`
// sends no words and gets the root names. `velk secret ` also has one word, but $wordToComplete is
// empty, so "secret" is kept and its subcommands come back. A native completer must filter for
// itself, hence the StartsWith step.
constexpr std::string_view kPowerShellScript = R"script(# powershell completion for velk
Register-ArgumentCompleter -Native -CommandName velk -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($words.Count -eq 1 -and $wordToComplete -ne '') {
        $words = @()
    }
    velk __complete @words 2>$null | Where-Object { $_.StartsWith($wordToComplete) } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)script";

// The options that completion offers after `run` and `inject`.
base::FlagSet runCompletionFlagSet() {
  // Only the names matter: runFlagNames visits this set and nothing here parses with it, so the
  // defaults and the callbacks that accept any value never come into play. An option has to be
  // declared here to be offered.
  base::FlagSet flags("run");
  flags.String("project-root", ".", "project directory");
  flags.String("session-token", "", "reuse this daemon session");
  flags.String("grant-project", "", "project lease to mint");
  flags.String("grant-secret", "", "secret-use grant to mint");
  flags.Duration("grant-window", base::Duration{0}, "length of window grants");
  flags.Bool("explain", false, "print the plan before running");
  flags.Bool("dry-run", false, "print the plan and stop");
  flags.String("explain-format", "text", "text or json");
  flags.Func("env", "NAME=REFERENCE", [](std::string_view) { return base::Error{}; });
  flags.Func("file", "NAME=REFERENCE", [](std::string_view) { return base::Error{}; });
  return flags;
}

base::Error writeFileWhole(const std::string& path, std::string_view data) {
  // Mode 0644 applies only when the file is created, and the umask can narrow it; an existing file
  // keeps its mode and loses its old content at the open.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::PathError("open", path, errno);
  if (int e = base::WriteAll(fd.get(), data)) return base::PathError("write", path, e);
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (int e = fd.Close()) return base::PathError("close", path, e);
  return {};
}

}  // namespace

std::string completionScript(std::string_view shell) {
  const std::string word = base::ToLower(base::TrimSpace(shell));
  if (word == "bash") return std::string(kBashScript);
  if (word == "zsh") return std::string(kZshScript);
  if (word == "fish") return std::string(kFishScript);
  if (word == "powershell" || word == "pwsh") return std::string(kPowerShellScript);
  // The empty string is the mark for an unsupported shell, which completionCommand turns into its
  // error; a supported shell must therefore never have an empty script.
  return "";
}

base::Error completionCommand(const ui::Invocation& call) {
  const std::vector<std::string>& args = call.args;
  std::ostream& out = call.out;
  if (args.empty()) return base::Error::New("usage: velk completion <bash|zsh|fish|powershell>");
  std::string script = completionScript(args[0]);
  if (script.empty()) {
    // The word is shown as it was compared, so " TCSH " is reported as "tcsh".
    return base::NewError("unsupported shell {} (want bash, zsh, fish, or powershell)",
                          base::Quote(base::ToLower(base::TrimSpace(args[0]))));
  }
  return cli::writeString(out, script);
}

std::map<std::string, std::vector<std::string>> subcommandMap() {
  std::map<std::string, std::vector<std::string>> m;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    // A command without subcommands gets no key, so the lookup in Complete misses and offers
    // nothing after it.
    if (row.subcommands.empty()) continue;
    // The table is shared and constant, so a copy is sorted.
    std::vector<std::string> sorted = row.subcommands;
    std::sort(sorted.begin(), sorted.end());
    m[row.name] = std::move(sorted);
  }
  return m;
}

std::vector<std::string> runFlagNames() {
  std::vector<std::string> names;
  runCompletionFlagSet().VisitAll(
      [&](const base::Flag& flag) { names.push_back("--" + flag.Name); });
  std::sort(names.begin(), names.end());
  return names;
}

// Only the first word and, for options, the last one decide the result. {"secret", "li"} returns
// every subcommand listed for secret, not just those starting with "li"; {"run", "--ex"} returns
// all the option names of run; an unknown first word returns nothing.
std::vector<std::string> Complete(const std::vector<std::string>& words) {
  if (words.empty()) {
    std::vector<std::string> names;
    for (const rootCommandSpec& row : rootCommandInventory()) {
      if (!row.hidden) names.push_back(row.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // At least two words are needed because options belong to a command; a lone "--x" falls through
  // to the subcommand lookup instead.
  if (words.size() >= 2 && base::HasPrefix(words.back(), "--")) {
    if (words[0] == "run" || words[0] == "inject") return runFlagNames();
    // Returning here keeps subcommands from being offered where an option is being typed.
    return {};
  }
  auto subs = subcommandMap();
  auto it = subs.find(words[0]);
  return it == subs.end() ? std::vector<std::string>{} : it->second;
}

base::Error completeCommand(const std::vector<std::string>& args, std::ostream& out) {
  for (const std::string& candidate : Complete(args)) {
    // The newline is the separator the scripts split on, so a candidate must not contain one.
    if (base::Error err = cli::writeString(out, candidate + "\n")) return err;
  }
  return {};
}

std::string renderDocsMarkdown(const base::Environment& env) {
  std::string page = "# VELK CLI reference\n\n";
  page += fmt::format("Build: {} ({})\n\n", daemonclient::VersionString(env),
                      daemonclient::CommitString());
  page +=
      "Generated by `velk docs markdown`. Every help topic is rendered\n"
      "verbatim inside a fenced code block so leading whitespace and\n"
      "table characters survive the markdown round-trip.\n\n";
  page += "## Root help\n\n```\n" + renderRootHelpText() + "```\n\n";
  for (const std::string& key : helpTopicKeys()) {
    std::string text = helpTopicText(key);
    // Without a final newline the closing fence would land on the last line of the topic and the
    // code block would not end.
    if (!base::HasSuffix(text, "\n")) text += '\n';
    page += fmt::format("## velk {}\n\n```\n{}```\n\n", key, text);
  }
  while (!page.empty() && page.back() == '\n') page.pop_back();
  // The last section leaves a blank line at the end; the trailing newlines are stripped and one is
  // put back, so the page ends in exactly one.
  page += '\n';
  return page;
}

base::Error docsMarkdownCommand(const base::Context&, const std::vector<std::string>& args,
                                std::ostream&, const base::Environment& env) {
  base::FlagSet flags("docs markdown");
  std::string* outPath = flags.String("out", "", "destination file");
  if (base::Error err = flags.Parse(args)) return err;
  const std::string trimmed = base::TrimSpace(*outPath);
  // A value of only spaces counts as no path, and leftover positional words are refused rather
  // than ignored.
  if (trimmed.empty() || flags.NArg() > 0) {
    return base::Error::New("usage: velk docs markdown --out <path>");
  }
  auto path = cli::expandUserPath(trimmed, env);
  if (!path) return base::Wrap(path.error(), "--out");
  // The page is complete in memory before writeFileWhole opens the path, so the old content is not
  // cut off until there is something to replace it with.
  if (base::Error err = writeFileWhole(*path, renderDocsMarkdown(env))) {
    return base::Wrap(err, "write " + *path);
  }
  return {};
}

base::Error docsCommand(const ui::Invocation& call) {
  const base::Context& ctx = call.ctx;
  const std::vector<std::string>& args = call.args;
  std::ostream& out = call.out;
  if (args.empty()) return base::Error::New("usage: velk docs <markdown> [--out <path>]");
  if (args[0] == "markdown") {
    return docsMarkdownCommand(ctx, std::vector<std::string>(args.begin() + 1, args.end()), out,
                               call.env);
  }
  return base::NewError("unknown docs subcommand {} (supported: markdown)", base::Quote(args[0]));
}

}  // namespace velk::app
