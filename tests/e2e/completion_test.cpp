// Shell completion exercised for real: the generated bash script is sourced in bash and its
// completion function called with COMP_WORDS/COMP_CWORD, asking the built velk for candidates;
// the zsh script is installed both ways the help advises and completed on a terminal.
#include <algorithm>
#include <filesystem>

#include "base/text.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk {
namespace completion_e2e {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

class CompletionE2E : public testing::VelkSandbox {
 protected:
  void SetUp() override {
    testing::VelkSandbox::SetUp();
    auto bash = base::LookPath("bash");
    if (!bash) GTEST_SKIP() << "bash is not installed";
    bash_ = *bash;
    testing::VelkRun script = velk({"completion", "bash"});
    ASSERT_EQ(script.status, 0) << script.err;
    scriptPath_ = dir_ / "velk.bash";
    std::ofstream(scriptPath_) << script.out;
  }

  // Sources the script, sets COMP_WORDS to `words` with the cursor on the last one, calls
  // the completion function and gives COMPREPLY, one entry per line.
  testing::VelkRun complete(const Words& words) {
    Words argv = {"bash",
                  "--norc",
                  "--noprofile",
                  "-c",
                  "source \"$1\" || exit 9; shift; COMP_WORDS=(\"$@\"); "
                  "COMP_CWORD=$(( $# - 1 )); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; "
                  "_velk_complete; rc=$?; "
                  "for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done; exit $rc",
                  "bash",
                  scriptPath_.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(bash_, argv);
  }

  static Words lines(const std::string& out) {
    Words result;
    for (const std::string& line : base::Split(out, "\n")) {
      if (!line.empty()) result.push_back(line);
    }
    return result;
  }

  std::string bash_;
  fs::path scriptPath_;
};

TEST_F(CompletionE2E, RegistersTheFunctionForVelk) {
  testing::VelkRun r =
      run(bash_, {"bash", "--norc", "--noprofile", "-c", "source \"$1\" && complete -p velk",
                  "bash", scriptPath_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _velk_complete velk\n");
}

TEST_F(CompletionE2E, CandidatesForTheWordUnderTheCursor) {
  const Words allRoots = lines(velk({"__complete"}).out);
  ASSERT_EQ(allRoots.size(), 37u);
  struct Case {
    std::string name;
    Words words;
    Words want;
  };
  const std::vector<Case> cases = {
      {"empty_first_word_lists_every_command", {"velk", ""}, allRoots},
      {"partial_first_word", {"velk", "sec"}, {"secret"}},
      {"partial_first_word_several",
       {"velk", "s"},
       {"secret", "session", "set", "setup", "status"}},
      {"hidden_commands_are_not_offered", {"velk", "redac"}, {}},
      {"internal_command_is_not_offered", {"velk", "__"}, {}},
      {"subcommands", {"velk", "vault", ""}, {"forget-device", "lock"}},
      {"partial_subcommand", {"velk", "secret", "r"}, {"reveal", "rotate"}},
      {"run_options",
       {"velk", "run", "--grant-"},
       {"--grant-project", "--grant-secret", "--grant-window"}},
      {"inject_options", {"velk", "inject", "--env", "A=@A", "--p"}, {"--project-root"}},
      {"no_options_for_other_commands", {"velk", "write-env", "--"}, {}},
      {"deeper_words_reuse_the_subcommands", {"velk", "secret", "get", "li"}, {"list"}},
      {"unknown_command", {"velk", "nosuch", ""}, {}},
  };
  for (const Case& c : cases) {
    testing::VelkRun r = complete(c.words);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(lines(r.out), c.want) << c.name;
  }
}

TEST_F(CompletionE2E, ProtocolOutputOfTheHiddenCommand) {
  testing::VelkRun roots = velk({"__complete"});
  EXPECT_EQ(roots.status, 0);
  const Words names = lines(roots.out);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "redact"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "__complete"), 0);

  EXPECT_EQ(velk({"__complete", "secret"}).out,
            "add\nclassify\ncopy\ndelete\ndiff\nexpose\nget\nhide\nlist\nreveal\nrotate\nsearch\n"
            "show\nupdate\n");
  EXPECT_EQ(velk({"__complete", "run", "--"}).out,
            "--dry-run\n--env\n--explain\n--explain-format\n--file\n--grant-project\n"
            "--grant-secret\n--grant-window\n--project-root\n--session-token\n");
  EXPECT_EQ(velk({"__complete", "st"}).out, "");
  EXPECT_EQ(velk({"__complete", "write-env", "--"}).out, "");
}

TEST_F(CompletionE2E, EveryScriptIsWellFormed) {
  testing::VelkRun bashCheck = run(bash_, {"bash", "-n", scriptPath_.string()});
  EXPECT_EQ(bashCheck.status, 0) << bashCheck.err;
  for (const std::string shell : {"zsh", "fish"}) {
    auto program = base::LookPath(shell);
    if (!program) continue;
    const fs::path path = dir_ / ("velk." + shell);
    std::ofstream(path) << velk({"completion", shell}).out;
    testing::VelkRun check = run(*program, {shell, "-n", path.string()});
    EXPECT_EQ(check.status, 0) << shell << ": " << check.err;
  }
  EXPECT_EQ(velk({"completion", "pwsh"}).out, velk({"completion", "powershell"}).out);
}

// The zsh script works installed either way: sourced into the shell, or written to a directory
// on $fpath as _velk (as `velk help completion` advises) and autoloaded by compinit. In a new
// interactive zsh on a terminal, the very first TAB completes, and so do the later ones; each
// completed line is echoed to standard output.
TEST_F(CompletionE2E, ZshCompletesFromTheFirstTabInBothInstallForms) {
  auto zsh = base::LookPath("zsh");
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  const fs::path functions = dir_ / "zsh-functions";
  fs::create_directories(functions);
  std::ofstream(functions / "_velk") << velk({"completion", "zsh"}).out;
  const std::map<std::string, std::string> installs = {
      {"fpath", "fpath=(" + functions.string() + " $fpath); autoload -U compinit; compinit -u -D"},
      {"sourced", "autoload -U compinit; compinit -u -D; source <(velk completion zsh)"},
  };
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> tabs = {
      {"velk tele", "velk telemetry"},
      {"velk secret rev", "velk secret reveal"},
      {"velk run --grant-p", "velk run --grant-project"},
  };
  std::map<std::string, std::string> env = env_;
  env["TERM"] = "dumb";
  for (const auto& [install, setup] : installs) {
    // The prompt is spelled apart in the typed line, so that only the shell's prompt shows it
    // whole. The keys after a TAB are read once the completion is over: go to the start of the
    // line and echo it.
    std::vector<testing::Step> steps = {{"", "PS1='RE''ADY> '; bindkey -e; " + setup + "\n"}};
    std::string want;
    for (const Case& c : tabs) {
      steps.push_back({"READY> ", c.typed + "\t\001echo GOT: \n"});
      want += "GOT: " + c.want + "\n";
    }
    steps.push_back({"READY> ", "exit\n"});
    testing::PtyRun r =
        testing::runOnTerminal(*zsh, {"zsh", "-f", "-i"}, testing::envList(env), dir_, steps);
    EXPECT_EQ(r.status, 0) << install << ": " << r.screen;
    EXPECT_EQ(r.out, want) << install << ": " << r.screen;
  }
}

}  // namespace completion_e2e
}  // namespace velk
