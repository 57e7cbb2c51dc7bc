/*
 * Runs the `velk agent` subcommands: AgentCommand picks a row from a constant table and calls its
 * handler with the remaining words. The handlers defined here reach the vault, the diagnostics and
 * the output through the Deps record. They share one course: parse and check the words, obtain the
 * data or make the change, then hand RenderJSONOrHuman both a JSON payload and a function that
 * prints the text form. Connect and disconnect also change the agent's files and its stored
 * record, and append an audit entry once that is done.
 */
#include "app/agentops/agent_command.hpp"

#include <fmt/format.h>

#include "app/agentops/render.hpp"
#include "app/agentops/session_env.hpp"
#include "app/cli/help_words.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/usage_line.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "profiles/profiles.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/errors.hpp"
#include "store/state.hpp"

namespace velk::app::agentops {

namespace {

base::OrderedJson consumersJSON(const std::vector<store::AgentConsumer>& consumers) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const store::AgentConsumer& c : consumers) list.push_back(store::ToJson(c));
  return list;
}

// backup_path and dropped_keys are written only when there is something to name, so a reader has
// to treat them as optional; the other members are present in every case.
base::OrderedJson outcomeJSON(const AgentSetupOutcome& o) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = o.ID;
  j["label"] = o.Label;
  j["config_path"] = o.ConfigPath;
  if (!o.BackupPath.empty()) j["backup_path"] = o.BackupPath;
  j["changed"] = o.Changed;
  if (!o.Dropped.empty()) j["dropped_keys"] = o.Dropped;
  return j;
}

// A free-form map as a record whose members keep the map's (ascending) order.
base::OrderedJson orderedCopy(const base::Json& value) {
  if (value.is_object()) {
    base::OrderedJson o = base::OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) o[it.key()] = orderedCopy(it.value());
    return o;
  }
  if (value.is_array()) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const base::Json& e : value) a.push_back(orderedCopy(e));
    return a;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // Tested before is_number, which is also true for integers; in the other order 3 would be copied
  // as a floating-point 3.0.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return value.get<double>();
  return nullptr;
}

// Text for the human status view: strings without quotes, null as nothing, and numbers, arrays and
// objects as encoded JSON.
std::string plainText(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return base::Encode(value);
}

// Called after the files and the stored record have changed, so a command that was refused leaves
// no entry. It hands nothing back, and callers go on to print their result.
void appendAudit(const base::Json& details, const base::Environment& env) {
  auditlog::Append("run", "user", details, env);
}

}  // namespace

namespace {

using Args = std::vector<std::string>;

// Runs one subcommand with the words after the subcommand word.
using subcommandHandler = base::Error (*)(const base::Context&, const Args&, std::istream&,
                                          std::ostream&, const Deps&, std::ostream&,
                                          const base::Environment&);

// A subcommand that writes to the output stream only.
template <auto F>
base::Error outputOnly(const base::Context& ctx, const Args& args, std::istream&, std::ostream& out,
                       const Deps& deps, std::ostream&, const base::Environment&) {
  // The handler is a template argument, not a captured value, so each instantiation is a plain
  // function that converts to subcommandHandler and can stand in a constexpr table. Handlers that
  // also need the input, the error stream or the environment have an adapter of their own.
  return F(ctx, args, out, deps);
}

base::Error runConnect(const base::Context& ctx, const Args& args, std::istream&, std::ostream& out,
                       const Deps& deps, std::ostream&, const base::Environment& env) {
  return agentConnectHandler(ctx, args, out, deps, env);
}

base::Error runListSupported(const base::Context& ctx, const Args& args, std::istream&,
                             std::ostream& out, const Deps& deps, std::ostream&,
                             const base::Environment& env) {
  return agentListSupportedHandler(ctx, args, out, deps, env);
}

base::Error runMCP(const base::Context& ctx, const Args& args, std::istream& in, std::ostream& out,
                   const Deps& deps, std::ostream&, const base::Environment& env) {
  return agentMCPHandler(ctx, args, in, out, deps, env);
}

// `launch` runs the agent; `shell` opens a shell with the agent's environment.
template <bool ShellMode>
base::Error runLaunch(const base::Context& ctx, const Args& args, std::istream& in,
                      std::ostream& out, const Deps& deps, std::ostream& err,
                      const base::Environment& env) {
  // ShellMode is fixed by the table row, which lets `launch` and `shell` share one handler and
  // differ in this last argument only.
  return agentLaunchHandler(ctx, args, in, out, deps, err, env, ShellMode);
}

// Every agent subcommand, in the order the help lists them.
constexpr cli::subcommandRow<subcommandHandler> kSubcommands[] = {
    {.name = "connect", .handler = runConnect, .positional = true},
    {.name = "disconnect", .handler = outputOnly<agentDisconnectHandler>, .positional = true},
    {.name = "status", .handler = outputOnly<agentStatusHandler>, .positional = true},
    {.name = "list", .handler = outputOnly<agentListHandler>},
    {.name = "list-supported", .handler = runListSupported},
    {.name = "mcp", .handler = runMCP, .positional = true},
    {.name = "launch", .handler = runLaunch<false>, .positional = true},
    {.name = "shell", .handler = runLaunch<true>, .positional = true},
};

}  // namespace

std::vector<cli::subcommandWord> agentSubcommands() {
  return cli::subcommandDeclarations(kSubcommands);
}

// Fallback for when Deps has no PrintHelpTopic. The names are joined from the table, so the text
// follows a row that is added. The stream is tested after writing, because a failed `<<` returns
// no error of its own.
base::Error printAgentHelp(std::ostream& out) {
  out << fmt::format("Usage: velk agent <subcommand>\n\nSubcommands: {}\n",
                     base::Join(cli::subcommandNames(kSubcommands, false), ", "));
  if (!out) return base::NewError("write help: output error");
  return {};
}

// Help is settled before dispatch and looks at the first two words only: `velk agent --help` asks
// for the topic {"agent"}, `velk agent connect --help` for {"agent", "connect"}. A help word
// further on, as in `velk agent connect x --help`, is passed to the handler.
base::Error AgentCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                         const base::Environment& env) {
  auto printHelp = [&](const std::vector<std::string>& words) {
    if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, words);
    return printAgentHelp(out);
  };
  if (args.empty() || cli::isHelpArg(args[0])) return printHelp({"agent"});
  if (args.size() > 1 && cli::isHelpArg(args[1])) return printHelp({"agent", args[0]});
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const auto* row = cli::findSubcommand(kSubcommands, word)) {
    return row->handler(ctx, rest, in, out, deps, err, env);
  }
  return base::NewError("unknown agent subcommand {}", base::Quote(word));
}

base::Error agentListHandler(const base::Context& ctx, const std::vector<std::string>& args,
                             std::ostream& out, const Deps& deps) {
  base::FlagSet flags = newFlagSet("agent list");
  bool* json = flags.Bool("json", false, "print JSON output");
  if (base::Error err = flags.Parse(args)) return err;
  if (base::Error err = cli::refuseStrayWords("agent list", flags)) return err;
  if (!deps.OpenVault) return notConfigured("OpenVault");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  std::vector<store::AgentConsumer> agents = handle->ListAgentConsumers();
  base::OrderedJson payload = base::OrderedJson::object();
  payload["consumers"] = consumersJSON(agents);
  // The callback captures locals by reference, so it is valid only while this function runs. The
  // same holds for the other handlers.
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return renderAgentConsumerList(w, agents);
  });
}

// Order matters here. The project is checked and the wiring planned first; then the binding, the
// agent's files and the stored record are written in that order, and the audit entry and output
// follow. A failing step returns before the next one begins.
base::Error agentConnectHandler(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const Deps& deps,
                                const base::Environment& callerEnv) {
  auto [rawID, rest] = splitAgentID(args);
  base::FlagSet flags = newFlagSet("agent connect");
  bool* json = flags.Bool("json", false, "print JSON output");
  std::string* projectRoot = flags.String("project-root", "", "project to bind the agent to");
  if (base::Error err = flags.Parse(rest)) return err;
  const std::string id = base::TrimSpace(rawID);
  if (id.empty() || flags.NArg() > 0) {
    return base::NewError("usage: velk agent connect <agent-id> [--project-root <path>]");
  }
  std::string rootValue = base::TrimSpace(*projectRoot);
  // Expanded with the caller's environment, because the vault is not open yet; once it is, the
  // store's own `env` is used instead.
  auto expanded = cli::expandUserPath(rootValue, callerEnv);
  if (!expanded) return base::Errorf(expanded.error(), "--project-root: {}", expanded.error());
  rootValue = *expanded;
  if (!deps.OpenVault) return notConfigured("OpenVault");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  const base::Environment& env = handle->store().env();
  // Everything that can refuse the command is checked before anything is written: the project
  // is bound, and the agent's files written, only for a connect that will go through.
  std::string canonical;
  // Without --project-root nothing is bound and `canonical` stays empty, so the consumer is saved
  // with an empty ProjectRoot.
  const bool bind = !base::TrimSpace(rootValue).empty();
  if (bind) {
    auto resolved = projectContextOf(ctx, rootValue, env);
    if (!resolved) return resolved.error();
    // The resolved root replaces the typed path from here on: it is what gets checked, bound and
    // saved.
    canonical = resolved->Root;
    if (base::Error err = projectcontext::CheckExplicit(ctx, *handle, canonical,
                                                        projectcontext::commandLineDeps(env))) {
      return err;
    }
  }
  auto home = agentHome(env);
  if (!home) return home.error();
  auto plan = planAgentWiring(id, *home, env);
  if (!plan) return plan.error();
  if (bind) {
    auto bound = projectcontext::EnsureExplicit(ctx, *handle, canonical,
                                                projectcontext::commandLineDeps(env));
    if (!bound) return bound.error();
  }
  auto outcome = applyAgentWiring(*plan, env);
  if (!outcome) return outcome.error();
  store::AgentConsumer consumer;
  // Name and AgentID both take the id. Disconnect uses them separately: AgentID to remove the
  // configuration, Name to delete the record and label the audit entry.
  consumer.Name = id;
  consumer.AgentID = id;
  consumer.ProjectRoot = canonical;
  // Known only once the wiring is applied; it is saved so that disconnect can pass the same path
  // to removeAgentConfig.
  consumer.ConfigPath = outcome->ConfigPath;
  auto stored = handle->UpsertAgentConsumer(consumer);
  if (!stored) return stored.error();
  appendAudit(base::Json{{"action", "consumer.agent.connect"},
                         {"consumer_type", "agent"},
                         {"consumer_name", stored->Name},
                         {"project_root", stored->ProjectRoot},
                         {"config_path", stored->ConfigPath},
                         {"outcome", "configured"}},
              env);
  base::OrderedJson payload = base::OrderedJson::object();
  payload["consumer"] = store::ToJson(*stored);
  payload["config"] = outcomeJSON(*outcome);
  payload["configuration"] = "installed";
  payload["connection"] = "not_observed";
  payload["process_protection"] = "not_checked";
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return renderAgentConsumerSummary(
        w, "Agent configured",
        "Saved the client configuration. Restart the client and call velk_status to verify its "
        "MCP connection. Use velk agent launch to protect its shell tools.",
        *stored, *outcome);
  });
}

base::Error agentDisconnectHandler(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::ostream& out, const Deps& deps) {
  auto [rawID, rest] = splitAgentID(args);
  base::FlagSet flags = newFlagSet("agent disconnect");
  bool* json = flags.Bool("json", false, "print JSON output");
  if (base::Error err = flags.Parse(rest)) return err;
  const std::string id = base::TrimSpace(rawID);
  if (id.empty() || flags.NArg() > 0)
    return base::NewError("usage: velk agent disconnect <agent-id>");
  if (!deps.OpenVault) return notConfigured("OpenVault");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  // The record is looked up first, because it holds the configuration path; a failed lookup ends
  // the command with nothing changed.
  auto consumer = deps.StoreGetAgent(*handle, id);
  if (!consumer) return consumer.error();
  const base::Environment& env = handle->store().env();
  // The configuration goes before the record: if removing it fails, the record is still there and
  // the command can be run again. Deleting the record first would lose the path needed for the
  // clean-up.
  if (base::Error err = removeAgentConfig(consumer->AgentID, consumer->ConfigPath, env)) {
    return err;
  }
  if (base::Error err = handle->DeleteAgentConsumer(consumer->Name)) return err;
  appendAudit(base::Json{{"action", "consumer.agent.disconnect"},
                         {"consumer_type", "agent"},
                         {"consumer_name", consumer->Name},
                         {"config_path", consumer->ConfigPath},
                         {"outcome", "disconnected"}},
              env);
  base::OrderedJson payload = base::OrderedJson::object();
  payload["consumer_name"] = consumer->Name;
  payload["outcome"] = "disconnected";
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return deps.RenderSimpleAction(ctx, w, "Agent disconnected", "Removed the saved agent.",
                                   {{"Name", consumer->Name}, {"Outcome", "disconnected"}});
  });
}

// Opens no vault itself. The report comes from Deps and is shown as found, so missing protection
// is a value in the output and not an error of the command.
base::Error agentStatusHandler(const base::Context& ctx, const std::vector<std::string>& args,
                               std::ostream& out, const Deps& deps) {
  auto [rawID, rest] = splitAgentID(args);
  base::FlagSet flags = newFlagSet("agent status");
  bool* json = flags.Bool("json", false, "print JSON output");
  if (base::Error err = flags.Parse(rest)) return err;
  const std::string id = base::TrimSpace(rawID);
  if (id.empty() || flags.NArg() > 0) {
    return base::NewError("usage: velk agent status <agent-id> [--json]");
  }
  if (!deps.AgentStatus) return base::NewError("agent status diagnostics are unavailable");
  auto report = deps.AgentStatus(ctx, rawID);
  if (!report) return report.error();
  const base::OrderedJson payload = orderedCopy(*report);
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    LabelValues pairs;
    // This list sets both the order and the choice of lines in the text view. Keys that the report
    // lacks are skipped, such as session_consumer when no session was found; others, such as
    // session_id and wrapper_path, appear in the JSON only.
    for (std::string_view key :
         {"agent_id", "client_installed", "configuration", "config_path", "wrapper", "connection",
          "process_protection", "process_scope", "session_consumer", "project_plaintext_policy",
          "repair", "protected_launch"}) {
      auto it = report->find(std::string(key));
      if (it != report->end()) pairs.emplace_back(std::string(key), plainText(*it));
    }
    return deps.RenderSimpleAction(
        ctx, w, "Agent status",
        "Installation and the current command's protection are checked separately. Run this "
        "command through the client's shell tool to inspect that process tree.",
        pairs);
  });
}

// How a person connects the agent of a row: `velk agent connect <id>` for a shipped profile (its
// own command is the MCP server that the configuration written by connect starts); the generic
// row's command as it is.
namespace {
std::string connectHint(const AgentSupportedProfileView& row) {
  if (row.ID != "generic") return "velk agent connect " + row.ID;
  return base::Join(row.ConnectCommand.value_or(std::vector<std::string>{}), " ");
}
}  // namespace

// Needs no vault. It joins two sources by profile id, the support statuses and the map of
// configuration paths, and turns each profile into a row used by both output forms.
base::Error agentListSupportedHandler(const base::Context& ctx,
                                      const std::vector<std::string>& args, std::ostream& out,
                                      const Deps& deps, const base::Environment& env) {
  base::FlagSet flags = newFlagSet("agent list-supported");
  bool* json = flags.Bool("json", false, "print JSON output");
  if (base::Error err = flags.Parse(args)) return err;
  if (flags.NArg() > 0) return base::NewError("usage: velk agent list-supported [--json]");
  if (!deps.AgentLoadSupportStatuses) return notConfigured("AgentLoadSupportStatuses");
  auto statuses = deps.AgentLoadSupportStatuses();
  if (!statuses) return statuses.error();
  if (!deps.AgentConfigPaths) return notConfigured("AgentConfigPaths");
  const std::map<std::string, std::string> configPaths = deps.AgentConfigPaths();
  std::vector<AgentSupportedProfileView> rows;
  for (const profiles::SupportStatus& s : *statuses) {
    AgentSupportedProfileView row;
    row.ID = s.Profile.ID;
    row.Name = s.Profile.Name;
    row.SupportTier = s.SupportTier;
    row.CompatibilityLabel = s.CompatibilityLabel;
    row.FirstClass = s.FirstClass;
    // Only a guide that is there to read is named.
    if (!s.Profile.DocsPath.empty()) {
      // The path is resolved only to see whether something is there; the row keeps the path as the
      // profile writes it. A failed resolution leaves DocsPath at its default and does not fail
      // the command.
      auto docs = profiles::ResolveRepoPath(s.Profile.DocsPath, env);
      if (docs && env.files.Lstat(*docs)) row.DocsPath = s.Profile.DocsPath;
    }
    if (auto it = configPaths.find(s.Profile.ID); it != configPaths.end())
      row.ConfigPath = it->second;
    row.ReleaseGate = s.ReleaseGate;
    if (auto it = s.Proof.find("evals"); it != s.Proof.end()) row.Evals = it->second;
    if (auto it = s.Proof.find("benchmarks"); it != s.Proof.end()) row.Benchmarks = it->second;
    row.ConnectCommand = s.Profile.Command;
    row.Proof = s.Proof;
    rows.push_back(std::move(row));
  }
  // Added after the loop, so the generic row is last and is listed even when no statuses were
  // returned.
  rows.push_back(genericAgentSupportedProfileView());
  base::OrderedJson list = base::OrderedJson::array();
  for (const AgentSupportedProfileView& row : rows) list.push_back(ToJson(row));
  base::OrderedJson payload = base::OrderedJson::object();
  payload["profiles"] = std::move(list);
  // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
  // from.
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) -> base::Error {
    std::string table;
    base::TabWriter tw(table, 0, 2, 2, ' ');
    tw.Write("profile\ttier\tcompatibility\tdocs\tconnect\n");
    for (const AgentSupportedProfileView& row : rows) {
      tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", row.ID, row.SupportTier, row.CompatibilityLabel,
                           row.DocsPath, connectHint(row)));
    }
    // Column widths depend on the rows still to come, so the text in `table` is complete only
    // after Flush, which must precede the write to `w`.
    tw.Flush();
    w << table;
    if (!w) return base::NewError("write supported agents: output error");
    return {};
  });
}

}  // namespace velk::app::agentops
