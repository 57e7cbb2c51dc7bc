#include "app/command_inventory.hpp"

#include <algorithm>

#include "app/adminops/adminops.hpp"
#include "app/agent_wiring.hpp"
#include "app/app_consumers.hpp"
#include "app/auditops/audit_cmd.hpp"
#include "app/cli/errors.hpp"
#include "app/completion.hpp"
#include "app/doctorops/doctor.hpp"
#include "app/execops/check_repo.hpp"
#include "app/execops/exec.hpp"
#include "app/execops/write_env.hpp"
#include "app/help.hpp"
#include "app/secretops/capture_cmd.hpp"
#include "app/secretops/import_cmd.hpp"
#include "app/secretops/init_cmd.hpp"
#include "app/secretops/redact_cmd.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/secretops/set_cmd.hpp"
#include "app/session_consumers.hpp"
#include "app/setupops/setup.hpp"
#include "app/telemetry_command.hpp"
#include "app/upgrade_command.hpp"
#include "app/version_command.hpp"
#include "app/wiring.hpp"
#include "base/text.hpp"
#include "mcp/server.hpp"

namespace velk::app {
namespace {

struct rowTemplate {
  const char* name;
  const char* summary;
  const char* group;
  bool hidden;
};

// Name, summary, group and hidden mark of every row, in table (and root help) order.
constexpr rowTemplate kRows[] = {
    {"init", "create the local vault", "utility", false},
    {"setup", "guided machine, repo, and agent setup", "daily", false},
    {"bootstrap", "configure a repo and an agent profile in one operator-focused flow", "utility",
     false},
    {"doctor", "diagnose daemon, vault, binding, hooks, and audit state", "daily", false},
    {"secret", "add, update, show/reveal/copy, expose, and hide vault items", "daily", false},
    {"app", "connect an app profile and run it with managed secrets", "daily", false},
    {"agent", "connect an agent once and let it pull through VELK", "daily", false},
    {"vault", "lock local vault/session material", "utility", false},
    {"project", "bind, inspect, unbind, or bulk-adopt repo boundaries", "utility", false},
    {"template", "alias for value-free project manifest targets", "daily", false},
    {"run", "run a repo-scoped command through the broker", "daily", false},
    {"inject", "run a command with env or file refs resolved by VELK", "daily", false},
    {"write-env", "write a convenience env file on explicit request", "utility", false},
    {"check-repo", "find managed values that leaked into a repo", "utility", false},
    {"proof", "run the brokered first-proof check (replaces the long quickstart one-liner)",
     "daily", false},
    {"export-backup", "write an encrypted backup", "utility", false},
    {"restore-backup", "restore an encrypted backup", "utility", false},
    {"mcp", "start the MCP server for agents", "utility", false},
    {"import", "import .env or JSON credentials", "utility", false},
    {"set", "add or replace one secret non-interactively", "utility", false},
    {"capture", "save a value and optionally bind it to a repo", "utility", false},
    {"daemon", "serve, start, stop, or inspect the local runtime", "utility", false},
    {"session", "open, resolve, or revoke broker sessions", "utility", false},
    {"lease", "list or revoke active broker leases", "utility", false},
    {"approval", "list broker approval requests", "utility", false},
    {"access", "inspect consumer-to-secret access grants", "utility", false},
    {"policy", "show, validate, or replace access policy rules", "utility", false},
    {"config", "show, get, or set daemon settings", "utility", false},
    {"telemetry", "inspect or change optional CLI telemetry", "utility", false},
    {"audit", "print the local audit log", "utility", false},
    {"status", "show vault and daemon state", "utility", false},
    {"ping", "check daemon reachability", "utility", false},
    {"tui", "deprecated: print a one-shot project snapshot (use `velk project status`)", "utility",
     false},
    {"version", "print the build version", "utility", false},
    {"completion", "emit a shell completion script", "utility", false},
    {"upgrade", "download and install a signed newer velk release", "utility", false},
    {"docs", "render every help topic as a markdown reference", "utility", false},
    {"redact", "stream-filter stdin and rewrite known managed values", "utility", true},
    {"__complete", "internal: emit completions for the given partial argv", "utility", true},
};

// Command families that print their own help: their rows have no help words.
bool answersOwnHelp(std::string_view name) {
  for (std::string_view own : {"secret", "app", "agent", "vault", "project", "daemon", "session",
                               "version", "redact", "__complete"}) {
    if (own == name) return true;
  }
  return false;
}

std::vector<std::string> subcommandsOf(std::string_view name) {
  if (name == "secret") {
    return {"add",  "classify", "copy",   "delete", "diff",   "expose", "get",
            "hide", "list",     "reveal", "rotate", "search", "show",   "update"};
  }
  if (name == "app") return {"connect", "disconnect", "install", "list", "run", "shell"};
  if (name == "agent") {
    return {"connect", "disconnect", "launch", "list", "list-supported", "mcp", "shell", "status"};
  }
  if (name == "vault") return {"lock", "forget-device"};
  if (name == "project") {
    return {"adopt",        "bind",   "doctor", "examples", "hooks", "init",
            "requirements", "status", "target", "targets",  "unbind"};
  }
  if (name == "template") return {"add", "doctor", "init", "list", "review"};
  if (name == "daemon") return {"http-key", "restart", "run", "serve", "start", "status", "stop"};
  if (name == "session") return {"grant-plaintext", "list", "open", "resolve", "revoke"};
  if (name == "lease") return {"list", "revoke"};
  if (name == "approval") return {"list"};
  if (name == "access") return {"matrix"};
  if (name == "policy") return {"set", "show", "validate"};
  if (name == "config") return {"get", "set", "show"};
  if (name == "telemetry") return {"disable", "enable", "forget", "preview", "status"};
  return {};
}

rootCommandHandler handlerOf(const std::string& name) {
  if (name == "daemon" || name == "ping" || name == "status") {
    using starterCommand = base::Error (*)(const base::Context&, const std::vector<std::string>&,
                                           std::ostream&, const starterPtr&);
    starterCommand run = name == "daemon" ? daemonCommand
                         : name == "ping" ? pingCommandWithArgs
                                          : statusCommandWithArgs;
    return [run](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
                 std::ostream& out, std::ostream&,
                 const starterPtr& st) { return run(ctx, args, out, st); };
  }
  if (name == "config" || name == "policy" || name == "lease" || name == "approval" ||
      name == "access") {
    using adminCommand = base::Error (*)(const base::Context&, const std::vector<std::string>&,
                                         std::ostream&, const adminops::Deps&);
    adminCommand run = name == "config"     ? adminops::ConfigCommand
                       : name == "policy"   ? adminops::PolicyCommand
                       : name == "lease"    ? adminops::LeaseCommand
                       : name == "approval" ? adminops::ApprovalCommand
                                            : adminops::AccessCommand;
    return [run](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
                 std::ostream& out, std::ostream&,
                 const starterPtr& st) { return run(ctx, args, out, defaultAdminDeps(st)); };
  }
  if (name == "doctor") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr& st) { return doctorops::doctorCommand(ctx, args, out, st); };
  }
  if (name == "proof") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr& st) { return doctorops::proofCommand(ctx, args, out, err, st); };
  }
  if (name == "setup") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return setupops::setupCommand(ctx, args, in, out, err); };
  }
  if (name == "bootstrap") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream&, const starterPtr&) {
      return bootstrapops::bootstrapCommandWithInputAndDeps(ctx, args, in, out,
                                                            defaultBootstrapDeps());
    };
  }
  if (name == "tui") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return tuiCommand(ctx, args, out, err); };
  }
  if (name == "version") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return versionCommand(ctx, args, out); };
  }
  if (name == "completion") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return completionCommand(ctx, args, out, err); };
  }
  if (name == "docs") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return docsCommand(ctx, args, out, err); };
  }
  if (name == "app") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err,
              const starterPtr& st) { return appConsumerCommand(ctx, args, in, out, err, st); };
  }
  if (name == "run") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr& st) { return execops::runCommand(ctx, args, out, err, st); };
  }
  if (name == "inject") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr& st) { return execops::injectCommand(ctx, args, out, err, st); };
  }
  if (name == "write-env") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr& st) { return execops::writeEnvCommand(ctx, args, out, err, st); };
  }
  if (name == "check-repo") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err, const starterPtr&) {
      execops::checkRepoDeps deps = execops::defaultCheckRepoDeps();
      deps.Stderr = &err;
      return execops::checkRepoCommandWithInput(ctx, args, in, out, deps);
    };
  }
  if (name == "init") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return secretops::initRootCommand(ctx, args, out, err); };
  }
  if (name == "set") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return secretops::setCommand(ctx, args, in, out, err); };
  }
  if (name == "capture") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err, const starterPtr& st) {
      return secretops::captureRootCommand(ctx, args, out, err, st);
    };
  }
  if (name == "vault") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr& st) { return vaultCommand(ctx, args, out, st); };
  }
  if (name == "session") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr& st) { return sessionCommand(ctx, args, out, st); };
  }
  if (name == "agent") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return agentConsumerCommand(ctx, args, in, out, err); };
  }
  if (name == "audit") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return auditops::auditCommandWithArgs(ctx, args, out); };
  }
  if (name == "mcp") {
    return [](const base::Context& ctx, const std::vector<std::string>&, std::istream& in,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return mcp::Serve(ctx, in, out); };
  }
  if (name == "redact") {
    return [](const base::Context& ctx, const std::vector<std::string>&, std::istream& in,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return secretops::redactCommand(ctx, in, out); };
  }
  if (name == "secret") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return secretCommand(ctx, args, in, out, err); };
  }
  if (name == "project") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return projectCommand(ctx, args, out, err); };
  }
  if (name == "template") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return templateRootCommand(ctx, args, out); };
  }
  if (name == "export-backup" || name == "restore-backup") {
    auto run = name == "export-backup" ? exportBackupCommand : restoreBackupCommand;
    return
        [run](const base::Context& ctx, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&, const starterPtr&) { return run(ctx, args, out); };
  }
  if (name == "import") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return secretops::importCommandWithInput(ctx, args, &in, out); };
  }
  if (name == "telemetry") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err,
              const starterPtr&) { return telemetryCommand(ctx, args, in, out, err); };
  }
  if (name == "upgrade") {
    return [](const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err, const starterPtr&) {
      return upgradeCommandWithDeps(ctx, args, in, out, err, defaultUpgradeDeps());
    };
  }
  if (name == "__complete") {
    return [](const base::Context&, const std::vector<std::string>& args, std::istream&,
              std::ostream& out, std::ostream&,
              const starterPtr&) { return completeCommand(args, out); };
  }
  return notAvailableYet(name);
}

std::vector<rootCommandSpec> buildRootCommandInventory() {
  std::vector<rootCommandSpec> rows;
  rows.reserve(std::size(kRows));
  for (const rowTemplate& t : kRows) {
    rootCommandSpec row;
    row.name = t.name;
    row.summary = t.summary;
    row.group = t.group;
    row.hidden = t.hidden;
    if (!answersOwnHelp(row.name)) row.helpTopic = {row.name};
    row.subcommands = subcommandsOf(row.name);
    row.handler = handlerOf(row.name);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

const std::vector<rootCommandSpec>& rootCommandInventory() {
  static const std::vector<rootCommandSpec> rows = buildRootCommandInventory();
  return rows;
}

const rootCommandSpec* lookupRootCommand(std::string_view word) {
  std::string name = base::TrimSpace(word);
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::vector<rootCommandSpec> rootCommandsByGroup(std::string_view group) {
  std::vector<rootCommandSpec> rows;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (row.group == group) rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> subcommandWords(const rootCommandSpec& row) {
  std::vector<std::string> words = row.subcommands;
  const std::string prefix = row.name + " ";
  for (const std::string& key : helpTopicKeys()) {
    if (!base::HasPrefix(key, prefix)) continue;
    std::string word = key.substr(prefix.size());
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  return words;
}

std::vector<std::string> commandHelpTopic(const rootCommandSpec& row, std::string_view sub) {
  if (!sub.empty() && !helpTopicText(row.name + " " + std::string(sub)).empty()) {
    return {row.name, std::string(sub)};
  }
  if (!row.helpTopic.empty()) return row.helpTopic;
  if (!helpTopicText(row.name).empty()) return {row.name};
  return {};
}

rootCommandHandler notAvailableYet(std::string name) {
  return [name = std::move(name)](const base::Context&, const std::vector<std::string>&,
                                  std::istream&, std::ostream&, std::ostream&, const starterPtr&) {
    return newAppError(E_INTERNAL, "velk " + name + " is not available yet");
  };
}

}  // namespace velk::app
