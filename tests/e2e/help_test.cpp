// velk help, per-command help words and the generated docs, run through the built executable.
#include <filesystem>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace help_e2e {

namespace fs = std::filesystem;
using HelpE2E = testing::VelkSandbox;

// Checks what the executable prints against the text files under assets/help in the source tree.
// The topic list and each topic's text come from there at run time, so a reworded help text needs
// no edit here unless a test quotes it. Most tests pass a topic's words to velk and compare
// standard output with its file; the error cases spell out their messages and exit statuses in
// full.
const fs::path kHelpAssets = fs::path(VELK_SOURCE_DIR) / "assets" / "help";

std::vector<std::string> topicKeys() {
  std::vector<std::string> keys;
  for (const std::string& line : base::Split(HelpE2E::slurp(kHelpAssets / "topics.txt"), "\n")) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

// A key's file name has underscores for spaces: "secret add" is read from secret_add.txt. A file
// that cannot be read gives an empty string, not an error.
std::string assetText(const std::string& key) {
  std::string name = key;
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return HelpE2E::slurp(kHelpAssets / (name + ".txt"));
}

TEST_F(HelpE2E, EveryTopicPrintsItsTextVerbatim) {
  const std::vector<std::string> keys = topicKeys();
  // The fixed count keeps the loop below from passing over an empty or shortened list; adding or
  // removing a topic means changing it.
  ASSERT_EQ(keys.size(), 85u);
  for (const std::string& key : keys) {
    std::vector<std::string> args = {"help"};
    for (const std::string& word : base::Split(key, " ")) args.push_back(word);
    testing::VelkRun r = velk(args);
    EXPECT_EQ(r.status, 0) << key;
    EXPECT_EQ(r.out, assetText(key)) << key;
    EXPECT_EQ(r.err, "") << key;
  }
}

TEST_F(HelpE2E, TopicWordsAreNormalised) {
  testing::VelkRun upper = velk({"help", "SECRET", " ADD"});
  EXPECT_EQ(upper.status, 0);
  EXPECT_EQ(upper.out, assetText("secret add"));

  // "retrieve" is answered with the text of "secret get", so the heading names the other command.
  testing::VelkRun retrieve = velk({"help", "secret", "retrieve"});
  EXPECT_TRUE(base::HasPrefix(retrieve.out, "velk secret get\n\n")) << retrieve.out;

  // Flags on either side of the word help are not part of the topic; only "exit-codes" is left.
  testing::VelkRun dropped = velk({"--json", "help", "--help", "exit-codes"});
  EXPECT_EQ(dropped.out, assetText("exit-codes"));
}

TEST_F(HelpE2E, HelpWordAfterACommandPrintsItsTopic) {
  for (const char* command : {"docs", "completion", "check-repo", "telemetry"}) {
    for (const char* word : {"--help", "-h", "HELP"}) {
      testing::VelkRun r = velk({command, word});
      EXPECT_EQ(r.status, 0) << command << " " << word;
      EXPECT_EQ(r.out, assetText(command)) << command << " " << word;
    }
  }
}

TEST_F(HelpE2E, UnknownTopicsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"help", "grant"}, "unknown help topic \"grant\"\n"},
      {{"help", "__complete"}, "unknown help topic \"__complete\"\n"},
      {{"help", "agent", "lst"}, "unknown help topic \"agent lst\"; did you mean: agent list?\n"},
  };
  for (const Case& c : cases) {
    testing::VelkRun r = velk(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(HelpE2E, DocsMarkdownWritesEveryTopic) {
  // No shell runs here, so velk itself has to expand the tilde, using the sandbox's HOME.
  testing::VelkRun r = velk({"docs", "markdown", "--out", "~/docs.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string page = slurp(dir_ / "home" / "docs.md");
  EXPECT_TRUE(base::HasPrefix(page, "# VELK CLI reference\n\nBuild: ")) << page.substr(0, 60);
  for (const std::string& key : topicKeys()) {
    EXPECT_NE(page.find("## velk " + key + "\n\n```\n" + assetText(key) + "```\n"),
              std::string::npos)
        << key;
  }
  EXPECT_NE(page.find("## velk secret retrieve\n\n```\nvelk secret get\n"), std::string::npos);
  EXPECT_FALSE(base::HasSuffix(page, "\n\n"));
}

TEST_F(HelpE2E, UsageErrorsAndTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 goes with missing or surplus arguments, 1 with a word velk does not support.
  const std::vector<Case> cases = {
      {{"docs"}, 2, "usage: velk docs <markdown> [--out <path>]\n"},
      {{"docs", "markdown"}, 2, "usage: velk docs markdown --out <path>\n"},
      {{"docs", "markdown", "--out", "x.md", "extra"},
       2,
       "usage: velk docs markdown --out <path>\n"},
      {{"docs", "html"}, 1, "unknown docs subcommand \"html\" (supported: markdown)\n"},
      {{"completion"}, 2, "usage: velk completion <bash|zsh|fish|powershell>\n"},
      {{"completion", "tcsh"},
       1,
       "unsupported shell \"tcsh\" (want bash, zsh, fish, or powershell)\n"},
  };
  for (const Case& c : cases) {
    testing::VelkRun r = velk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Commands run in dir_ while cwd_ is empty, so the relative x.md of the refused command would
  // have appeared here.
  EXPECT_FALSE(fs::exists(dir_ / "x.md"));
}

}  // namespace help_e2e
}  // namespace velk
