#include "app/help.hpp"

#include <fmt/format.h>

#include "app/stream_write.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app {
namespace {

constexpr const char* kTopicKeys[] = {
    "init",
    "setup",
    "bootstrap",
    "doctor",
    "import",
    "set",
    "capture",
    "secret",
    "secret add",
    "secret update",
    "secret rotate",
    "secret delete",
    "secret get",
    "secret retrieve",
    "secret show",
    "secret reveal",
    "secret copy",
    "secret list",
    "secret diff",
    "secret expose",
    "secret hide",
    "secret classify",
    "app",
    "app connect",
    "app run",
    "app install",
    "app shell",
    "app disconnect",
    "app list",
    "agent",
    "agent connect",
    "agent status",
    "agent mcp",
    "agent launch",
    "agent shell",
    "agent disconnect",
    "agent list",
    "agent list-supported",
    "project",
    "template",
    "run",
    "inject",
    "write-env",
    "check-repo",
    "proof",
    "daemon",
    "session",
    "session grant-plaintext",
    "session grant-mutation",
    "lease",
    "lease list",
    "lease revoke",
    "approval",
    "approval list",
    "access",
    "access matrix",
    "policy",
    "policy show",
    "policy set",
    "policy validate",
    "config",
    "config show",
    "config get",
    "config set",
    "telemetry",
    "vault",
    "vault lock",
    "vault forget-device",
    "vault rekey",
    "status",
    "ping",
    "audit",
    "audit export",
    "audit recover",
    "audit tail",
    "export-backup",
    "restore-backup",
    "mcp",
    "tui",
    "version",
    "completion",
    "upgrade",
    "docs",
    "internals",
    "exit-codes",
};

}  // namespace

bool isHelpArg(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  return w == "-h" || w == "help" || w == "--help";
}

std::vector<std::string> normalizeHelpArgs(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    if (isHelpArg(word)) continue;
    std::string w = base::ToLower(base::TrimSpace(word));
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

void writeRootHelpCommandSection(std::string& out, std::string_view heading,
                                 const std::vector<rootCommandSpec>& rows) {
  out += heading;
  out += '\n';
  for (const rootCommandSpec& row : rows) {
    if (row.hidden) continue;
    out += fmt::format("  {} {}\n", base::PadRight(row.name, 17), row.summary);
  }
}

std::string renderRootHelpText() {
  std::string out =
      "velk keeps secrets in one local vault and hands them to your apps, agents, and "
      "repo-scoped commands without leaving raw values in source control.\n"
      "\n"
      "Core concepts\n"
      "  vault    encrypted local store of named secrets under VELK_HOME\n"
      "  repo     a project root you bind so commands run inside it can pull secrets\n"
      "  target   a repo-declared delivery subset; never an authority by itself\n"
      "  agent    a connected app or coding agent that gets brokered access\n"
      "  grant    short-lived, scoped permission to deliver a secret to one run\n"
      "\n"
      "Start here\n"
      "  velk setup\n"
      "  velk secret add\n"
      "  velk agent connect <profile> --project-root .\n"
      "  velk proof --secret <name-or-alias>\n"
      "\n"
      "For lower-level vocabulary (operator/integrator surface) see: velk help internals\n";
  writeRootHelpCommandSection(out, "Daily commands", rootCommandsByGroup("daily"));
  out +=
      "\n"
      "Help topics\n"
      "  velk help setup\n"
      "  velk help secret\n"
      "  velk help secret add\n"
      "  velk help app\n"
      "  velk help app connect\n"
      "  velk help agent\n"
      "  velk help agent connect\n"
      "  velk help run\n"
      "  velk help inject\n"
      "  velk help doctor\n"
      "\n"
      "Advanced and automation\n"
      "  velk help internals\n"
      "  velk help check-repo\n"
      "  velk help write-env\n"
      "  velk help completion\n"
      "  velk help docs\n"
      "  velk help upgrade\n"
      "  velk help telemetry\n"
      "\n"
      "Output\n"
      "  --json    machine-readable output on stdout for status, list, and mutation commands.\n"
      "            errors are emitted as a single JSON envelope on stderr with stable\n"
      "            error codes (E_USER_INPUT, E_PERMISSION, E_DAEMON_UNREACHABLE, ...).\n"
      "            commands that have no JSON form ignore the flag rather than erroring.\n"
      "            See: velk help exit-codes for the bucket table.\n";
  return out;
}

const std::vector<std::string>& helpTopicKeys() {
  static const std::vector<std::string> keys(std::begin(kTopicKeys), std::end(kTopicKeys));
  return keys;
}

// Until the full topic texts are written, a topic shows its title and the summary of the
// command it belongs to.
std::string helpTopicText(std::string_view key) {
  const auto& keys = helpTopicKeys();
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) return "";
  std::string title = key == "internals" || key == "exit-codes" ? "velk help " + std::string(key)
                      : key == "secret retrieve"                ? "velk secret get"
                                                                : "velk " + std::string(key);
  std::string text = title + "\n\n";
  std::string_view command = key.substr(0, key.find(' '));
  if (const rootCommandSpec* row = lookupRootCommand(command)) {
    text += row->summary + "\n";
  } else {
    text += "This topic is not written yet; velk help lists the commands.\n";
  }
  return text;
}

base::Error printHelpTopic(std::ostream& out, const std::vector<std::string>& words) {
  std::string key = base::Join(normalizeHelpArgs(words), " ");
  if (key.empty()) return writeString(out, renderRootHelpText());
  std::string text = helpTopicText(key);
  if (!text.empty()) return writeString(out, text);
  if (auto match = closestMatch(key, helpTopicKeys())) {
    return base::NewError("unknown help topic {}; did you mean: {}?", base::Quote(key), *match);
  }
  return base::NewError("unknown help topic {}", base::Quote(key));
}

}  // namespace velk::app
