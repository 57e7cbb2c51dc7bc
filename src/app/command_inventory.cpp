/*
 * Declares the root commands once, in a constant table, and answers questions about them from it.
 * The first call to `rootCommandInventory` turns the table into `rootCommandSpec` rows, asking the
 * families for their subcommands, and keeps the rows for the rest of the process, so lookups can
 * return pointers into them. The subcommand tree joins the declared words with those found in help
 * topic keys; help detection and path resolving both walk that tree. The path they yield is then
 * matched to the deepest help topic that has text.
 */
#include "app/command_inventory.hpp"

#include <algorithm>

#include "app/adminops/adminops.hpp"
#include "app/agent_wiring.hpp"
#include "app/agentops/agent_command.hpp"
#include "app/app_consumers.hpp"
#include "app/appops/appops.hpp"
#include "app/auditops/audit_cmd.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/help_words.hpp"
#include "app/completion.hpp"
#include "app/doctorops/doctor.hpp"
#include "app/execops/check_repo.hpp"
#include "app/execops/exec.hpp"
#include "app/execops/write_env.hpp"
#include "app/help.hpp"
#include "app/projectops/projectops.hpp"
#include "app/runtimeops/runtimeops.hpp"
#include "app/secretops/capture_cmd.hpp"
#include "app/secretops/import_cmd.hpp"
#include "app/secretops/init_cmd.hpp"
#include "app/secretops/redact_cmd.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/secretops/secretops.hpp"
#include "app/secretops/set_cmd.hpp"
#include "app/session_consumers.hpp"
#include "app/sessionops/session_command.hpp"
#include "app/setupops/setup.hpp"
#include "app/telemetry_command.hpp"
#include "app/upgrade_command.hpp"
#include "app/vaultops/vault_command.hpp"
#include "app/version_command.hpp"
#include "app/wiring.hpp"
#include "base/text.hpp"
#include "mcp/server.hpp"

namespace velk::app {
namespace {

using Args = std::vector<std::string>;

// The runtime and vault root handlers with the families' own entries (tests pass others).
template <base::Error (*F)(const ui::Invocation&, const familyEntries&)>
base::Error withFamilyEntries(const ui::Invocation& call) {
  // `F` is a template argument, so each instantiation has the plain one-argument form that the
  // table's handler field takes.
  return F(call, familyEntries{});
}

// The commands whose call needs more than handing on streams.

base::Error runBootstrap(const ui::Invocation& call) {
  return bootstrapops::bootstrapCommandWithInputAndDeps(call.ctx, call.args, call.in, call.out,
                                                        defaultBootstrapDeps(call.env), call.env);
}

base::Error runCheckRepo(const ui::Invocation& call) {
  execops::checkRepoDeps deps = execops::defaultCheckRepoDeps();
  // The command's signature has no parameter for the error stream, so it travels in the deps
  // record. The pointer is to this invocation's stream and must not be kept beyond the call.
  deps.Stderr = &call.err;
  return execops::checkRepoCommandWithInput(call.ctx, call.args, call.in, call.out, deps, call.env);
}

// The MCP server ignores the words after the command word.
base::Error runMCP(const ui::Invocation& call) {
  return mcp::Serve(call.ctx, call.in, call.out, call.env);
}

// The redaction filter ignores the words after the command word.
base::Error runRedact(const ui::Invocation& call) {
  return secretops::redactCommand(call.ctx, call.in, call.out, call.env);
}

base::Error runImport(const ui::Invocation& call) {
  return secretops::importCommandWithInput(call.ctx, call.args, &call.in, call.out, call.env);
}

base::Error runUpgrade(const ui::Invocation& call) {
  // The default deps are built from the invocation's own environment on each call, so nothing
  // carries over from one run to the next.
  return upgradeCommandWithDeps(call, defaultUpgradeDeps(call.env));
}

// Completion works from the partial words alone; it gets neither the context nor the environment
// of the call.
base::Error runComplete(const ui::Invocation& call) { return completeCommand(call.args, call.out); }

// The subcommands of a command word: the family's own table's.
using subcommandList = std::vector<cli::subcommandWord> (*)();

// The group names the rows use. `rootCommandsByGroup` compares them as text, so a name spelt
// differently there selects no rows.
constexpr std::string_view kDaily = "daily";
constexpr std::string_view kUtility = "utility";

// One root command, declared once.
struct commandRow {
  // The word typed after "velk". It is also the first word of the command's help topic keys, so
  // renaming a command means renaming those keys too.
  std::string_view name;
  std::string_view summary;
  // Either `kDaily` or `kUtility`.
  std::string_view group;
  // When false, the inventory sets the command's help topic to its name. When true, that topic
  // stays empty and `commandHelpTopic` uses the name only if a text exists for it.
  bool ownHelp = false;                  // the family answers its help words itself
  // A function instead of a list, because the table is `constexpr` and the words are held in
  // vectors; it is called while the inventory is built.
  subcommandList subcommands = nullptr;  // none when null
  // Only a mark copied into the inventory row: `lookupRootCommand` and `rootCommandsByGroup` still
  // return hidden commands, so a caller that lists commands has to test it.
  bool hidden = false;                   // left out of help, completion and typo hints
  rootCommandHandler handler = nullptr;
};

// Every root command, in table (and root help) order.
constexpr commandRow kCommands[] = {
    {.name = "init",
     .summary = "create the local vault",
     .group = kUtility,
     .handler = secretops::initRootCommand},
    {.name = "setup",
     .summary = "guided machine, repo, and agent setup",
     .group = kDaily,
     .handler = setupops::setupCommand},
    {.name = "bootstrap",
     .summary = "configure a repo and an agent profile in one operator-focused flow",
     .group = kUtility,
     .subcommands = bootstrapops::bootstrapSubcommands,
     .handler = runBootstrap},
    {.name = "doctor",
     .summary = "diagnose daemon, vault, binding, hooks, and audit state",
     .group = kDaily,
     .handler = doctorops::doctorCommand},
    {.name = "secret",
     .summary = "add, update, show/reveal/copy, expose, and hide vault items",
     .group = kDaily,
     .ownHelp = true,
     .subcommands = secretops::secretSubcommands,
     .handler = secretCommand},
    {.name = "app",
     .summary = "connect an app profile and run it with managed secrets",
     .group = kDaily,
     .ownHelp = true,
     .subcommands = appops::appSubcommands,
     .handler = appConsumerCommand},
    {.name = "agent",
     .summary = "connect an agent once and let it pull through VELK",
     .group = kDaily,
     .ownHelp = true,
     .subcommands = agentops::agentSubcommands,
     .handler = agentConsumerCommand},
    {.name = "vault",
     .summary = "lock local vault/session material",
     .group = kUtility,
     .ownHelp = true,
     .subcommands = vaultops::vaultSubcommands,
     .handler = withFamilyEntries<vaultCommand>},
    {.name = "project",
     .summary = "bind, inspect, unbind, or bulk-adopt repo boundaries",
     .group = kUtility,
     .ownHelp = true,
     .subcommands = projectops::projectSubcommands,
     .handler = projectCommand},
    {.name = "template",
     .summary = "alias for value-free project manifest targets",
     .group = kDaily,
     .subcommands = projectops::templateSubcommands,
     .handler = templateRootCommand},
    {.name = "run",
     .summary = "run a repo-scoped command through the broker",
     .group = kDaily,
     .handler = execops::runCommand},
    {.name = "inject",
     .summary = "run a command with env or file refs resolved by VELK",
     .group = kDaily,
     .handler = execops::injectCommand},
    {.name = "write-env",
     .summary = "write a convenience env file on explicit request",
     .group = kUtility,
     .handler = execops::writeEnvCommand},
    {.name = "check-repo",
     .summary = "find managed values that leaked into a repo",
     .group = kUtility,
     .handler = runCheckRepo},
    {.name = "proof",
     .summary = "run the brokered first-proof check (replaces the long quickstart one-liner)",
     .group = kDaily,
     .handler = doctorops::proofCommand},
    {.name = "export-backup",
     .summary = "write an encrypted backup",
     .group = kUtility,
     .handler = withFamilyEntries<exportBackupCommand>},
    {.name = "restore-backup",
     .summary = "restore an encrypted backup",
     .group = kUtility,
     .handler = withFamilyEntries<restoreBackupCommand>},
    {.name = "mcp",
     .summary = "start the MCP server for agents",
     .group = kUtility,
     .handler = runMCP},
    {.name = "import",
     .summary = "import .env or JSON credentials",
     .group = kUtility,
     .handler = runImport},
    {.name = "set",
     .summary = "add or replace one secret non-interactively",
     .group = kUtility,
     .handler = secretops::setCommand},
    {.name = "capture",
     .summary = "save a value and optionally bind it to a repo",
     .group = kUtility,
     .handler = secretops::captureRootCommand},
    {.name = "daemon",
     .summary = "serve, start, stop, or inspect the local runtime",
     .group = kUtility,
     .ownHelp = true,
     .subcommands = runtimeops::daemonSubcommands,
     .handler = withFamilyEntries<daemonCommand>},
    {.name = "session",
     .summary = "open, resolve, or revoke broker sessions",
     .group = kUtility,
     .ownHelp = true,
     .subcommands = sessionops::sessionSubcommands,
     .handler = sessionCommand},
    {.name = "lease",
     .summary = "list or revoke active broker leases",
     .group = kUtility,
     .subcommands = adminops::leaseSubcommands,
     .handler = adminops::LeaseCommand},
    {.name = "approval",
     .summary = "list broker approval requests",
     .group = kUtility,
     .subcommands = adminops::approvalSubcommands,
     .handler = adminops::ApprovalCommand},
    {.name = "access",
     .summary = "inspect consumer-to-secret access grants",
     .group = kUtility,
     .subcommands = adminops::accessSubcommands,
     .handler = adminops::AccessCommand},
    {.name = "policy",
     .summary = "show, validate, or replace access policy rules",
     .group = kUtility,
     .subcommands = adminops::policySubcommands,
     .handler = adminops::PolicyCommand},
    {.name = "config",
     .summary = "show, get, or set daemon settings",
     .group = kUtility,
     .subcommands = adminops::configSubcommands,
     .handler = adminops::ConfigCommand},
    {.name = "telemetry",
     .summary = "inspect or change optional CLI telemetry",
     .group = kUtility,
     .subcommands = telemetrySubcommands,
     .handler = telemetryCommand},
    {.name = "audit",
     .summary = "print the local audit log",
     .group = kUtility,
     .subcommands = auditops::auditSubcommands,
     .handler = auditops::auditCommandWithArgs},
    {.name = "status",
     .summary = "show vault and daemon state",
     .group = kUtility,
     .handler = withFamilyEntries<statusCommandWithArgs>},
    {.name = "ping",
     .summary = "check daemon reachability",
     .group = kUtility,
     .handler = withFamilyEntries<pingCommandWithArgs>},
    {.name = "tui",
     .summary = "deprecated: print a one-shot project snapshot (use `velk project status`)",
     .group = kUtility,
     .handler = withFamilyEntries<tuiCommand>},
    {.name = "version",
     .summary = "print the build version",
     .group = kUtility,
     .ownHelp = true,
     .handler = versionCommand},
    {.name = "completion",
     .summary = "emit a shell completion script",
     .group = kUtility,
     .handler = completionCommand},
    {.name = "upgrade",
     .summary = "download and install a signed newer velk release",
     .group = kUtility,
     .handler = runUpgrade},
    {.name = "docs",
     .summary = "render every help topic as a markdown reference",
     .group = kUtility,
     .handler = docsCommand},
    {.name = "redact",
     .summary = "stream-filter stdin and rewrite known managed values",
     .group = kUtility,
     .ownHelp = true,
     .hidden = true,
     .handler = runRedact},
    {.name = "__complete",
     .summary = "internal: emit completions for the given partial argv",
     .group = kUtility,
     .ownHelp = true,
     .hidden = true,
     .handler = runComplete},
};

// Matches exactly, with no trimming or folding of case. The pointer leads into `nodes` and is
// valid only while that vector lives unchanged.
const commandNode* childNamed(const std::vector<commandNode>& nodes, std::string_view word) {
  for (const commandNode& node : nodes) {
    if (node.word == word) return &node;
  }
  return nullptr;
}

// The nodes of a family's subcommands, at every depth, as the family declares them.
std::vector<commandNode> nodesOf(const std::vector<cli::subcommandWord>& words) {
  // `offered` is not carried over, so aliases and operator-only words are in the tree as well:
  // they are left out of completion, but help for them still works. The recursion ends at words
  // without children.
  std::vector<commandNode> nodes;
  for (const cli::subcommandWord& word : words) {
    nodes.push_back(commandNode{word.name, word.positional, nodesOf(word.children)});
  }
  return nodes;
}

// A help word wherever it stands before "--": the dashed forms, in any case.
bool isDashedHelpWord(std::string_view word) {
  // `isHelpArgFallback` covers the bare word too, which is taken out here because "help" can also
  // be an ordinary value, such as a name; `requestedHelpPath` accepts it only in certain places.
  return cli::isHelpArgFallback(word) && base::ToLower(base::TrimSpace(word)) != "help";
}

bool isBareHelpWord(std::string_view word) {
  return base::ToLower(base::TrimSpace(word)) == "help";
}

// Turns the constant rows into the form the rest of the program uses, keeping the table order.
// Each row ends up with two subcommand lists: the full declarations for the tree and the sorted,
// offered names for completion.
std::vector<rootCommandSpec> buildRootCommandInventory() {
  std::vector<rootCommandSpec> rows;
  rows.reserve(std::size(kCommands));
  for (const commandRow& c : kCommands) {
    rootCommandSpec row;
    row.name = c.name;
    row.summary = c.summary;
    row.group = c.group;
    // The topic is set without checking that it has a text.
    if (!c.ownHelp) row.helpTopic = {row.name};
    if (c.subcommands != nullptr) {
      row.declaredSubcommands = c.subcommands();
      // In the order completion offers them; the family's table keeps its help order.
      for (const cli::subcommandWord& word : row.declaredSubcommands) {
        if (word.offered) row.subcommands.push_back(word.name);
      }
      // Only the list of names is sorted; `declaredSubcommands` stays as the family gave it.
      std::sort(row.subcommands.begin(), row.subcommands.end());
    }
    row.hidden = c.hidden;
    row.handler = c.handler;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The local static is built once, on first use, and C++ makes that safe when several threads
// arrive together. The rows never change afterwards, so references and pointers to them stay valid
// until the process ends.
const std::vector<rootCommandSpec>& rootCommandInventory() {
  static const std::vector<rootCommandSpec> rows = buildRootCommandInventory();
  return rows;
}

const rootCommandSpec* lookupRootCommand(std::string_view word) {
  // White space around the word is ignored but case counts: " vault " finds the vault row, "Vault"
  // gives null.
  std::string name = base::TrimSpace(word);
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Returns copies in table order, hidden commands included; an unknown group gives an empty list.
std::vector<rootCommandSpec> rootCommandsByGroup(std::string_view group) {
  std::vector<rootCommandSpec> rows;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (row.group == group) rows.push_back(row);
  }
  return rows;
}

// Starts with the offered names, already sorted, and appends words that appear only in help topic
// keys, in the order of those keys. The result as a whole is therefore not sorted.
std::vector<std::string> subcommandWords(const rootCommandSpec& row) {
  std::vector<std::string> words = row.subcommands;
  // The space at the end keeps command names apart: for "app", a key such as "approval list" does
  // not match.
  const std::string prefix = row.name + " ";
  for (const std::string& key : helpTopicKeys()) {
    if (!base::HasPrefix(key, prefix)) continue;
    std::string word = key.substr(prefix.size());
    // The search keeps a word that is both offered and has a topic from being listed twice.
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  return words;
}

std::vector<commandNode> subcommandTree(const rootCommandSpec& row) {
  // The declared nodes go in first so that they keep their children and their `positional` flag; a
  // topic of the same name then adds nothing.
  std::vector<commandNode> nodes = nodesOf(row.declaredSubcommands);
  // A word known only from a help topic of its own is not declared by its family: nothing says
  // it takes no positional words.
  for (const std::string& word : subcommandWords(row)) {
    // With `positional` true, a later bare "help" is left to the handler as a value, while the
    // dashed forms still ask for help.
    if (childNamed(nodes, word) == nullptr) nodes.push_back(commandNode{word, true, {}});
  }
  return nodes;
}

// Without a value, no help was asked for and the command should run. An empty path is a different
// answer: help for the root command itself. For a declared subcommand "x", the words "x --help"
// give the path {"x"}.
std::optional<std::vector<std::string>> requestedHelpPath(const rootCommandSpec& row,
                                                          const std::vector<std::string>& args) {
  // The words of this command are a partial command line to complete, so a "--help" among them is
  // input and not a request.
  if (row.name == "__complete") return std::nullopt;
  const std::vector<commandNode> tree = subcommandTree(row);
  // `level` and `current` point into `tree`, which has to stay alive and unchanged during the
  // walk; only copied words leave the function.
  const std::vector<commandNode>* level = &tree;
  const commandNode* current = nullptr;
  std::vector<std::string> path;
  bool atSubcommandWord = true;  // no other word has come since the last command word
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words after "--" are not velk's to read: in "run -- tool --help" the help word belongs to
    // the tool.
    if (word == "--") break;
    if (isDashedHelpWord(word)) return path;
    // A bare "help" counts as the first word, or after a subcommand that takes no positional
    // words, even with flags in between. After one that does take them it may be a value and is
    // passed over. This test comes before the child lookup, so a leading "help" is never taken as
    // a subcommand.
    if (isBareHelpWord(word) && (i == 0 || (current != nullptr && !current->positional))) {
      return path;
    }
    // The path grows only while the words follow one another as commands. In "--json x --help" the
    // flag ends that run, so "x" is not added and the path is empty.
    if (atSubcommandWord) {
      if (const commandNode* child = childNamed(*level, word)) {
        path.push_back(word);
        current = child;
        level = &child->children;
        continue;
      }
    }
    atSubcommandWord = false;
  }
  return std::nullopt;
}

std::vector<std::string> commandPathHelpTopic(const rootCommandSpec& row,
                                              const std::vector<std::string>& path) {
  // Shortens the path from its end until a topic has text. For "agent" with the path {"a", "b"} it
  // tries "agent a b", then "agent a", and then falls back to the command's own topic.
  for (size_t depth = path.size(); depth > 0; --depth) {
    std::vector<std::string> key = {row.name};
    key.insert(key.end(), path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    if (!helpTopicText(base::Join(key, " ")).empty()) return key;
  }
  return commandHelpTopic(row);
}

// Stricter than `requestedHelpPath`: every word has to name a command at its level, and one
// unknown word gives no value. A single root command word gives its row with an empty path.
std::optional<std::pair<const rootCommandSpec*, std::vector<std::string>>> commandPathOfWords(
    const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  // The lookup trims this first word; the words after it must match exactly.
  const rootCommandSpec* row = lookupRootCommand(words[0]);
  if (row == nullptr || row->name == "__complete") return std::nullopt;
  const std::vector<commandNode> tree = subcommandTree(*row);
  const std::vector<commandNode>* level = &tree;
  std::vector<std::string> path;
  for (size_t i = 1; i < words.size(); ++i) {
    const commandNode* child = childNamed(*level, words[i]);
    if (child == nullptr) return std::nullopt;
    path.push_back(words[i]);
    level = &child->children;
  }
  // The row pointer leads into the lasting inventory, and the path holds copies, so neither
  // depends on the local tree.
  return std::make_pair(row, std::move(path));
}

// Tries the subcommand's topic first, then the topic set in the row, then the command's name if it
// has a text. An empty `sub` skips the first step, and a `sub` without a text falls through to the
// others. An empty result means that no topic was found.
std::vector<std::string> commandHelpTopic(const rootCommandSpec& row, std::string_view sub) {
  if (!sub.empty() && !helpTopicText(row.name + " " + std::string(sub)).empty()) {
    return {row.name, std::string(sub)};
  }
  if (!row.helpTopic.empty()) return row.helpTopic;
  // Reached by commands that answer their own help words, since their rows carry no topic.
  if (!helpTopicText(row.name).empty()) return {row.name};
  return {};
}

}  // namespace velk::app
