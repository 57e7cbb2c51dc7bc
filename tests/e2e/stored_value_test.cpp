// Stored values and names from outside: a value kept with the newline of the file it came from
// is still found where it appears without it, and a name can hold neither terminal controls
// nor a value.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace velk {
namespace stored_value_e2e {

namespace fs = std::filesystem;
using testing::VelkRun;

constexpr char kPassword[] = "a stored-value e2e password";
constexpr char kToken[] = "TOKEN-from-file-7781";

class StoredValueE2E : public testing::ProjectSandbox {
 protected:
  StoredValueE2E() : ProjectSandbox(kPassword) {}

  VelkRun git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    return run("/usr/bin/git", args);
  }
};

TEST_F(StoredValueE2E, ValueFromAFileWithItsNewlineIsFoundWithoutIt) {
  const fs::path file = dir_ / "token.txt";
  std::ofstream(file) << kToken << "\n";
  VelkRun add = velk({"secret", "add", "T", "--from-file", file.string(), "--expose=always"});
  ASSERT_EQ(add.status, 0) << add.err;

  // Output: the child prints the value without its newline, raw and encoded.
  VelkRun run = velk({"run", "--env", "KEY=@T", "--grant-project", "once", "--", "sh", "-c",
                      "v=$(printf %s \"$KEY\"); echo \"a${v}b\"; printf %s \"$v\" | base64"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "a[REDACTED]b\n[REDACTED_B64]\n");

  // The leak scan and the pre-commit hook: the value inside a line of a staged file.
  std::ofstream(project_ / "settings.ini") << "token=" << kToken << ";\n";
  ASSERT_EQ(git({"add", "settings.ini"}).status, 0);
  VelkRun staged = velk({"check-repo", "--staged"});
  EXPECT_EQ(staged.status, 5) << staged.out << staged.err;
  VelkRun commit = git({"-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid", "commit",
                        "-q", "-m", "settings"});
  EXPECT_NE(commit.status, 0) << commit.out << commit.err;
  EXPECT_EQ(commit.out.find(kToken), std::string::npos);
  EXPECT_EQ(commit.err.find(kToken), std::string::npos);
}

TEST_F(StoredValueE2E, NamesWithControlsOrAValueAreRefused) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"EVIL\x1b]0;owned\x07", "item name must not contain control characters"},
      {"TWO\nLINES", "item name must not contain control characters"},
      {"API_KEY=sk-live-93a1",
       "refusing secret value on argv: use interactive prompt, --from-stdin, or --from-file "
       "(value visible in ps/history)"},
  };
  for (const Case& c : cases) {
    VelkRun add = velk({"secret", "add", c.name, "--from-stdin", "--vault-only"}, "value-1234");
    EXPECT_NE(add.status, 0) << add.out;
    EXPECT_NE(add.err.find(c.message), std::string::npos) << add.err;
  }
  // Typed at the prompt instead.
  VelkRun prompted = velk({"secret", "add", "--vault-only"}, "API_KEY=sk-live-93a1\nv\nno\n");
  EXPECT_NE(prompted.status, 0);
  EXPECT_NE(prompted.err.find("item name must not contain \"=\""), std::string::npos)
      << prompted.err;

  VelkRun list = velk({"secret", "list"});
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("sk-live-93a1"), std::string::npos) << list.out;
  const std::string audit = slurp(dir_ / "velk-home" / "audit.jsonl");
  EXPECT_EQ(audit.find("sk-live-93a1"), std::string::npos);
  EXPECT_EQ(audit.find("EVIL"), std::string::npos);
}

}  // namespace stored_value_e2e
}  // namespace velk
