/*
 * Turns help words into printed text. The words are normalized and joined with single blanks into
 * a key, which is looked up in a table over the compiled-in topics. printHelpWords may first swap
 * the words for the topic of the command path they name, then hands over to printHelpTopic, which
 * prints the root help for an empty key and fails for an unknown one. The key list and the table
 * are separate statics, because the map orders by key while the list keeps the order of the
 * assets.
 */
#include "app/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/cli/stream_write.hpp"
#include "app/help_assets.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app {
namespace {

// The topic table, keyed by topic, built once on first use and only read afterwards.
const std::map<std::string_view, std::string_view>& topicTable() {
  static const std::map<std::string_view, std::string_view> table = [] {
    std::map<std::string_view, std::string_view> t;
    // The map holds views into the asset texts, not copies, so those texts must live as long as
    // the program. If a key occurred twice, emplace would keep the first entry.
    for (const helpTopicAsset& topic : helpTopicAssets()) t.emplace(topic.key, topic.text);
    return t;
  }();
  return table;
}

}  // namespace

void writeRootHelpCommandSection(std::string& out, std::string_view heading,
                                 const std::vector<rootCommandSpec>& rows) {
  out += heading;
  out += '\n';
  for (const rootCommandSpec& row : rows) {
    if (row.hidden) continue;
    // The name is padded to 17 columns so the summaries line up: for "run" that is two blanks, the
    // name, 14 blanks of padding, one blank, then the summary.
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
  // The section above ends with the newline of its last row, so this text has to bring its own
  // blank line.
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
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const helpTopicAsset& topic : helpTopicAssets()) k.emplace_back(topic.key);
    return k;
  }();
  return keys;
}

std::string helpTopicText(std::string_view key) {
  const auto& table = topicTable();
  auto it = table.find(key);
  // The text is copied out of the table. printHelpWords reads an empty result as "no such topic".
  return it == table.end() ? std::string() : std::string(it->second);
}

base::Error printHelpWords(std::ostream& out, const std::vector<std::string>& words) {
  const std::vector<std::string> normalized = cli::normalizeHelpArgs(words);
  // A topic with exactly these words wins; the command path is tried only when there is none.
  // Without words the lookup is skipped and the printer below gives the root help.
  if (!normalized.empty() && helpTopicText(base::Join(normalized, " ")).empty()) {
    if (auto found = commandPathOfWords(normalized)) {
      std::vector<std::string> topic = commandPathHelpTopic(*found->first, found->second);
      if (!topic.empty()) return printHelpTopic(out, topic);
    }
  }
  // The original words are passed on, since printHelpTopic normalizes them itself.
  return printHelpTopic(out, words);
}

base::Error printHelpTopic(std::ostream& out, const std::vector<std::string>& words) {
  std::string key = base::Join(cli::normalizeHelpArgs(words), " ");
  if (key.empty()) return cli::writeString(out, renderRootHelpText());
  const auto& table = topicTable();
  if (auto it = table.find(key); it != table.end()) return cli::writeString(out, it->second);
  // A close match is only named in the error. The call still fails and does not print the
  // suggested topic.
  if (auto match = cli::closestMatch(key, helpTopicKeys())) {
    return base::NewError("unknown help topic {}; did you mean: {}?", base::Quote(key), *match);
  }
  return base::NewError("unknown help topic {}", base::Quote(key));
}

}  // namespace velk::app
