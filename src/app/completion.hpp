// Shell completion and the generated markdown reference.
//
// The completion scripts are fixed texts that ask the program itself for candidates
// (`velk __complete <words...>`), so completion always follows the live root command table.
// The docs page holds the root help and every help topic verbatim.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app {

// `velk completion <bash|zsh|fish|powershell|pwsh>`: writes the shell's script.
base::Error completionCommand(const ui::Invocation& call);
// The script for a shell word (trimmed, any case); "" for an unsupported shell.
std::string completionScript(std::string_view shell);

// The __complete protocol: the words typed after the program name in, the candidates out
// (not filtered by the word being completed; the scripts do that).
std::vector<std::string> Complete(const std::vector<std::string>& words);
// `velk __complete`: one candidate per line; the first write error stops and is returned.
base::Error completeCommand(const std::vector<std::string>& args, std::ostream& out);

// Every row with a subcommand list mapped to a sorted copy of it.
std::map<std::string, std::vector<std::string>> subcommandMap();
// The option names of run (and inject) with "--" in front, sorted.
std::vector<std::string> runFlagNames();

// `velk docs <markdown> [--out <path>]`.
base::Error docsCommand(const ui::Invocation& call);
// `velk docs markdown --out <path>`: writes the page (mode 0644 when new); prints nothing.
base::Error docsMarkdownCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const base::Environment& env);
// The markdown page: build line (the version as `env` gives it), root help and every topic in
// fenced code blocks.
std::string renderDocsMarkdown(const base::Environment& env);

}  // namespace velk::app
