// Every command and subcommand of the root command table answers its help words with its help,
// through the built executable and in a fresh home, without doing anything: no home, vault or
// daemon socket is created. The tree is the table's own, so a new command is covered at once.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "../e2e/e2e_support.hpp"
#include "app/command_inventory.hpp"
#include "app/help.hpp"
#include "base/context.hpp"
#include "base/text.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The rows whose help words are answered: all but the completion engine, whose words are a
// partial command line (a help word there is a word to complete).
std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (row.name != "__complete") names.push_back(row.name);
  }
  return names;
}

class HelpTree : public testing::VelkSandbox, public ::testing::WithParamInterface<std::string> {
 protected:
  // Runs velk with `words`, killed when it is still running after ten seconds (a handler that
  // started serving instead of answering).
  testing::VelkRun velkWithin(const std::vector<std::string>& words) {
    base::SpawnOptions opts;
    opts.path = VELK_BINARY;
    opts.argv = {"velk"};
    opts.argv.insert(opts.argv.end(), words.begin(), words.end());
    opts.env = envList();
    opts.dir = dir_.string();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    testing::VelkRun r;
    auto res = base::RunCapture(ctx, opts, {});
    cancel();
    if (!res) {
      r.err = res.error().message();
      return r;
    }
    r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
    r.out = std::move(res->out);
    r.err = std::move(res->err);
    return r;
  }

  // The text expected for a command, or one of its subcommands: that subcommand's own topic when
  // it has one, else the command's; a hidden command without a topic shows its summary.
  static std::string expectedHelp(const rootCommandSpec& row, const std::string& sub) {
    if (std::string text = helpTopicText(row.name + " " + sub); !sub.empty() && !text.empty()) {
      return text;
    }
    if (std::string text = helpTopicText(row.name); !text.empty()) return text;
    return "velk " + row.name + "\n\n" + row.summary + "\n";
  }
};

TEST_P(HelpTree, EveryHelpWordAnswersWithoutSideEffects) {
  const rootCommandSpec* row = lookupRootCommand(GetParam());
  ASSERT_NE(row, nullptr);
  std::vector<std::string> subs = {""};
  for (const std::string& sub : subcommandWords(*row)) subs.push_back(sub);
  for (const std::string& sub : subs) {
    std::vector<std::string> helpWords = {"-h", "-help", "--help"};
    // A bare "help" after a subcommand may be its argument (a key or secret of that name).
    if (sub.empty()) helpWords.push_back("help");
    for (const std::string& word : helpWords) {
      std::vector<std::string> words = {row->name};
      if (!sub.empty()) words.push_back(sub);
      words.push_back(word);
      SCOPED_TRACE(base::Join(words, " "));
      testing::VelkRun r = velkWithin(words);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expectedHelp(*row, sub));
      EXPECT_EQ(r.err, "");
      ASSERT_FALSE(fs::exists(dir_ / "velk-home")) << "asking for help created the home";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpTree, ::testing::ValuesIn(commandNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace velk::app
