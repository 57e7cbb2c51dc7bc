// Every command and subcommand of the root command table, at every depth, answers its help words
// with its help, through the built executable and in a fresh home with a vault and a bound
// project, without doing anything: the help word may follow positional words (`velk project
// unbind . --help`), and no vault, daemon socket, binding or git hook changes. `velk help
// <words...>` prints the same topic. A subcommand that takes no positional words refuses any
// other word with its usage line. The tree, and whether a subcommand takes positional words, are
// the families' own declarations, so a new command or subcommand is covered at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/e2e_support.hpp"
#include "app/command_inventory.hpp"
#include "app/help.hpp"
#include "base/context.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct helpCase {
  std::vector<std::string> words;  // after "velk"
  std::string expected;            // the help text; for a stray word, how its usage line starts
  bool stray = false;              // a stray word: refused as misuse
};

// The text of a command path's help: its topic, or a hidden command's summary.
std::string expectedHelp(const rootCommandSpec& row, const std::vector<std::string>& path) {
  const std::vector<std::string> topic = commandPathHelpTopic(row, path);
  if (topic.empty()) return "velk " + row.name + "\n\n" + row.summary + "\n";
  return helpTopicText(base::Join(topic, " "));
}

// Every command path below `nodes`, each with whether a bare "help" after it asks for help.
void collectPaths(const std::vector<commandNode>& nodes, std::vector<std::string> prefix,
                  std::vector<std::pair<std::vector<std::string>, bool>>& paths) {
  for (const commandNode& node : nodes) {
    std::vector<std::string> path = prefix;
    path.push_back(node.word);
    paths.emplace_back(path, !node.positional);
    collectPaths(node.children, path, paths);
  }
}

// For every row but the completion engine's (its words are a partial command line), and every
// subcommand path at every depth: each help word right after the path and after a positional
// word, and `velk help <path>`.
std::vector<helpCase> helpCases() {
  std::vector<helpCase> cases;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (row.name == "__complete") continue;
    std::vector<std::pair<std::vector<std::string>, bool>> paths = {{{}, true}};
    collectPaths(subcommandTree(row), {}, paths);
    for (const auto& [path, bareHelp] : paths) {
      const std::string expected = expectedHelp(row, path);
      std::vector<std::string> base = {row.name};
      base.insert(base.end(), path.begin(), path.end());
      for (const char* word : {"-h", "-help", "--help", "--HELP"}) {
        for (bool positional : {false, true}) {
          std::vector<std::string> words = base;
          if (positional) words.push_back(".");
          words.push_back(word);
          cases.push_back({words, expected});
        }
      }
      // Right after the command word "help" asks for help; after a subcommand only where the
      // subcommand takes no positional word that it could be.
      if (path.empty()) cases.push_back({{row.name, "help"}, expected});
      if (!path.empty() && bareHelp) {
        cases.push_back({{base.begin(), base.end()}, expected});
        cases.back().words.push_back("help");
        cases.push_back({{base.begin(), base.end()}, expected});
        cases.back().words.insert(cases.back().words.end(), {"--json", "help"});
        // Any other word is misuse, whatever stands before it.
        for (const char* stray : {"stray-word", "."}) {
          cases.push_back({base, "usage: velk ", true});
          cases.back().words.push_back(stray);
        }
      }
      if (!path.empty() || !commandHelpTopic(row).empty()) {
        std::vector<std::string> words = {"help"};
        words.insert(words.end(), base.begin(), base.end());
        cases.push_back({words, expected});
      }
    }
  }
  return cases;
}

// Every file and directory under `dir` with its contents: what a command may not change.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[rel] = testing::slurp(e.path());
    } else {
      files[rel] = "dir";
    }
  }
  return files;
}

// One worker's fresh machine: an empty home, a velk home with a vault, and a git repository bound
// to it (hooks installed) as the working directory; the master password is set, so a command
// that ran would reach the vault and the binding.
struct sandbox {
  fs::path dir;
  fs::path project;
  std::vector<std::string> env;

  bool make() {
    dir = testing::makeScratchDir("velk-help-tree");
    if (dir.empty()) return false;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
    fs::create_symlink(VELK_BINARY, dir / "bin" / "velk");
    project = dir / "project";
    fs::create_directories(project);
    std::map<std::string, std::string> vars =
        testing::privateHomeEnv(dir, dir / "velk-home", (dir / "bin").string() + ":/usr/bin:/bin");
    vars["VELK_MASTER_PASSWORD"] = "help-tree-password-1";
    env = testing::envList(vars);
    testing::VelkRun git =
        testing::runCaptured("/usr/bin/git", {"git", "init", "-q", project.string()}, env, dir);
    if (git.status != 0) return false;
    for (const std::vector<std::string>& setup :
         {std::vector<std::string>{"velk", "init"},
          std::vector<std::string>{"velk", "project", "bind", "--project-root",
                                   project.string()}}) {
      testing::VelkRun r = testing::runCaptured(VELK_BINARY, setup, env, project);
      if (r.status != 0) {
        ADD_FAILURE() << base::Join(setup, " ") << ": " << r.err;
        return false;
      }
    }
    return true;
  }
};

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
  bool changed = false;
};

// Runs velk with `words`, killed when it is still running after ten seconds (a handler that
// started serving instead of answering).
outcome runHelp(const sandbox& box, const std::map<std::string, std::string>& before,
                const std::vector<std::string>& words) {
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk"};
  opts.argv.insert(opts.argv.end(), words.begin(), words.end());
  opts.env = box.env;
  opts.dir = box.project.string();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  outcome r;
  auto res = base::RunCapture(ctx, opts, {});
  cancel();
  if (!res) {
    r.err = res.error().message();
  } else {
    r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
    r.out = std::move(res->out);
    r.err = std::move(res->err);
  }
  r.changed = snapshot(box.dir) != before;
  return r;
}

TEST(HelpTree, EveryCommandPathAnswersEveryHelpWordWithoutSideEffects) {
  const std::vector<helpCase> cases = helpCases();
  // Deep paths are there: the walk covers more than the first level.
  const auto deep = std::find_if(cases.begin(), cases.end(), [](const helpCase& c) {
    return c.words == std::vector<std::string>{"project", "target", "add", "--help"};
  });
  ASSERT_NE(deep, cases.end());

  // As many workers as this process may run on (a pinned run gets fewer), two to eight.
  const unsigned workers =
      std::max(2u, std::min(8u, static_cast<unsigned>(base::AvailableProcessors())));
  std::vector<outcome> outcomes(cases.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> setupFailed{false};
  std::vector<std::jthread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      sandbox box;
      if (!box.make()) {
        setupFailed = true;
        return;
      }
      std::map<std::string, std::string> before = snapshot(box.dir);
      for (size_t i = next++; i < cases.size(); i = next++) {
        outcomes[i] = runHelp(box, before, cases[i].words);
        // A changed sandbox would blame the next command too: start again from a fresh one.
        if (outcomes[i].changed) {
          fs::remove_all(box.dir);
          if (!box.make()) {
            setupFailed = true;
            return;
          }
          before = snapshot(box.dir);
        }
      }
      fs::remove_all(box.dir);
    });
  }
  pool.clear();
  ASSERT_FALSE(setupFailed) << "could not make a sandbox";

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("velk " + base::Join(cases[i].words, " "));
    EXPECT_FALSE(outcomes[i].changed) << "the command changed the home or the repository";
    if (cases[i].stray) {
      EXPECT_EQ(outcomes[i].status, 2) << outcomes[i].err;
      EXPECT_EQ(outcomes[i].out, "");
      // The usage line is the error; a notice the family always writes may come first.
      const std::string& err = outcomes[i].err;
      EXPECT_TRUE(base::HasPrefix(err, cases[i].expected) ||
                  err.find("\n" + cases[i].expected) != std::string::npos)
          << err;
      continue;
    }
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    EXPECT_EQ(outcomes[i].out, cases[i].expected);
    EXPECT_EQ(outcomes[i].err, "");
  }
}

// The secret family reads a bare "help" right after any of its subcommands as a request for
// help: a subcommand without a topic of its own prints the family's, as its dashed help does.
TEST(HelpTree, SecretSubcommandsAnswerABareHelpWithTheirNearestTopic) {
  sandbox box;
  ASSERT_TRUE(box.make());
  const std::map<std::string, std::string> before = snapshot(box.dir);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"secret", "search", "help"}, "secret"},
      {{"secret", "search", "--help"}, "secret"},
      {{"secret", "add", "help"}, "secret add"},
      {{"secret", "retrieve", "HELP"}, "secret retrieve"},
  };
  for (const auto& [words, topic] : cases) {
    SCOPED_TRACE("velk " + base::Join(words, " "));
    outcome r = runHelp(box, before, words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, helpTopicText(topic));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.changed);
  }
  fs::remove_all(box.dir);
}

// After "--" the words are the child's: the help word is not velk's.
TEST(HelpTree, HelpWordsAfterTheSeparatorBelongToTheChild) {
  sandbox box;
  ASSERT_TRUE(box.make());
  const std::map<std::string, std::string> before = snapshot(box.dir);
  outcome r = runHelp(box, before, {"run", "--", "echo", "--help"});
  EXPECT_NE(r.out, helpTopicText("run"));
  outcome app = runHelp(box, before, {"app", "run", "myapp", "--", "--help"});
  EXPECT_NE(app.out, helpTopicText("app run"));
  fs::remove_all(box.dir);
}

}  // namespace
}  // namespace velk::app
