// `velk write-env` from outside: the built executable in a fresh home with a real git project, a
// real daemon started on demand and the real key derivation.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace write_env_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kValue[] = "e2e-write-env-value-0815";
constexpr char kPassword[] = "an e2e master password";

using Outcome = testing::VelkRun;
using testing::slurp;
using testing::VelkSandbox;

// Every test starts from a project sandbox that already holds one stored item, API_KEY, with a
// known value. The tests search the program's output for that value, so a leak shows up as a plain
// text match.
class WriteEnvE2E : public testing::ProjectSandbox {
 protected:
  WriteEnvE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    // The base set-up can skip or fail, and neither stops this function by itself; without the
    // check, secret add would run in a sandbox that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    Outcome add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
  }
};

TEST_F(WriteEnvE2E, WritesOnceThenRefusesOverwriteAndLinks) {
  const fs::path output = dir_ / "app.env";
  Outcome first =
      velk({"write-env", "--project-root", project_.string(), "--env", "KEY=@API_KEY", "--output",
            output.string(), "--grant-project", "session", "--grant-convenience", "once"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(slurp(output), std::string("KEY=") + kValue + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file holds the secret in plain text, so
  // nobody but the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first.out.find(kValue), std::string::npos);
  EXPECT_EQ(first.err.find(kValue), std::string::npos);

  // This call has neither --force nor any grant flag, and the expected answer is status 2 with the
  // overwrite message: the existing file is what gets reported, not the spent approval.
  Outcome again = velk({"write-env", "--project-root", project_.string(), "--env", "KEY=@API_KEY",
                        "--output", output.string()});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("refusing to overwrite existing " + output.string() +
                           "; pass --force to overwrite or --append to merge"),
            std::string::npos)
      << again.err;

  // The spent once approval does not block the next one for the same destination.
  Outcome renewed = velk({"write-env", "--project-root", project_.string(), "--env",
                          "KEY=@API_KEY", "--output", output.string(), "--force",
                          "--grant-project", "session", "--grant-convenience", "once"});
  EXPECT_EQ(renewed.status, 0) << renewed.err;

  // --force replaces a regular file but does not extend to a symlink. That refusal ends with
  // status 1, not the 2 of the overwrite refusal.
  const fs::path link = dir_ / "link.env";
  fs::create_symlink(output, link);
  Outcome linked = velk({"write-env", "--project-root", project_.string(), "--env", "KEY=@API_KEY",
                         "--output", link.string(), "--force"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("refusing to write output path " + link.string() +
                            " because it is a symlink; choose a regular file path"),
            std::string::npos)
      << linked.err;
  EXPECT_EQ(slurp(output), std::string("KEY=") + kValue + "\n");
}

// Under --json (taken by the global parser wherever it stands) stderr does not carry the note on
// the implicit project root; without it the note shows.
TEST_F(WriteEnvE2E, JSONKeepsStderrFreeOfNotes) {
  const std::vector<std::string> grants = {"--grant-project", "session", "--grant-convenience",
                                           "once"};
  // Builds a command without --project-root, so that the root has to be resolved implicitly. Each
  // call names its own output file and therefore needs no --force, and the extra words go last,
  // which places --json after the subcommand and its flags.
  auto args = [&](const std::string& file, std::vector<std::string> extra) {
    std::vector<std::string> words = {"write-env", "--env", "KEY=@API_KEY", "--output",
                                      (dir_ / file).string()};
    words.insert(words.end(), grants.begin(), grants.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  Outcome json = velk(args("json.env", {"--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  // The comparison is with the whole of stderr, so any other stray note would fail the test too.
  EXPECT_EQ(json.err, "");
  EXPECT_NE(json.out.find("\"entries\":1"), std::string::npos) << json.out;

  Outcome human = velk(args("human.env", {}));
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.err.find("[velk] project-root resolved to "), std::string::npos) << human.err;
}

}  // namespace write_env_e2e
}  // namespace velk
