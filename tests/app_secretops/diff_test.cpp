// `velk secret diff`: the vault's key-value secrets against a dotenv file, by name only.
#include <filesystem>
#include <fstream>

#include "base/environment.hpp"
#include "family_fixture.hpp"
#include "support/real_machine.hpp"

namespace velk::app::secretops {
namespace {

using testsupport::RealMachine;

using testing::CommandRun;

// Each test fills the vault with put, writes a dotenv file with envFile and runs the command on
// its path. A name goes to same or changed when both sides have it, to missing when only the vault
// does and to extra when only the file does.
class DiffTest : public testing::SecretFamilyTest {
 protected:
  // The kind defaults to "kv", the one that takes part in the comparison; pass "file" for a secret
  // the command should leave out.
  void put(const std::string& name, const std::string& value, const std::string& kind = "kv") {
    store::Handle h = open();
    ASSERT_TRUE(h.UpsertItem(name, kind, value, {}).has_value());
  }
  // The path is the same on each call, so a second call in one test replaces the first file. The
  // temporary stream closes at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string envFile(const std::string& text) {
    std::string path = base::JoinPath(dir_.path(), "test.env");
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(DiffTest, SortsNamesIntoTheFourListsIgnoringFileSecrets) {
  // FOO is equal on both sides and BAZ is absent from the file. BAR is in the vault as a file
  // secret only, so the file's BAR counts as extra, not changed. The comment, the blank line and
  // the "export" prefix do not disturb the parsing.
  put("FOO", "1");
  put("BAZ", "3");
  put("BAR", "file-bytes", "file");
  std::string path = envFile("# comment\n\nFOO=1\nexport BAR=2\n");
  CommandRun r = run({"diff", path, "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out,
            "{\"_schema\":1,\"same\":[\"FOO\"],\"changed\":[],\"missing\":[\"BAZ\"],"
            "\"extra\":[\"BAR\"]}\n");

  // Spaces around the path are trimmed, and the heading shows the trimmed path.
  CommandRun human = run({"diff", "  " + path + " "});
  ASSERT_FALSE(human.err) << human.err.message();
  // An empty list keeps its line and the space after the colon.
  EXPECT_EQ(human.out, "Secret diff vs " + path +
                           "\n"
                           "  same    (1): FOO\n"
                           "  changed (0): \n"
                           "  missing (1): BAZ\n"
                           "  extra   (1): BAR\n");
  EXPECT_TRUE(audits_.empty());
}

TEST_F(DiffTest, ComparesValuesByteForByteAndNamesWithCase) {
  // The quotes around "a b" are dropped on reading, so QUOTED matches. NEWLINE differs by the one
  // trailing newline that the vault's value has, and Case and CASE are two different names.
  put("QUOTED", "a b");
  put("NEWLINE", "v\n");
  put("Case", "x");
  put("B_TWO", "2");
  put("A_ONE", "1");
  std::string path = envFile("QUOTED=\"a b\"\nNEWLINE=v\nCASE=x\nA_ONE=9\nB_TWO=8\n");
  CommandRun r = run({"diff", path});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("  same    (1): QUOTED\n"), std::string::npos) << r.out;
  // B_TWO was stored before A_ONE, but the names come out sorted.
  EXPECT_NE(r.out.find("  changed (3): A_ONE, B_TWO, NEWLINE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  missing (1): Case\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  extra   (1): CASE\n"), std::string::npos) << r.out;
  // Not even a matching value may appear in the output.
  EXPECT_EQ(r.out.find("a b"), std::string::npos);
}

// The file's keys are the file's, not the vault's: one made of terminal controls is shown escaped
// in the human form and exactly in JSON.
TEST_F(DiffTest, KeysWithControlsAreShownEscaped) {
  put("PLAIN", "1");
  std::string path = envFile("PLAIN=1\n\x1b[31mRED\x1b[0m=1\nX\rY=2\n");
  CommandRun human = run({"diff", path});
  ASSERT_FALSE(human.err) << human.err.message();
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find('\r'), std::string::npos) << human.out;
  // In this raw string the backslashes are literal characters: the output must contain a backslash
  // and "x1b", not the control byte. Only names with controls are quoted; PLAIN below is printed
  // bare.
  EXPECT_NE(human.out.find(R"(  extra   (2): "\x1b[31mRED\x1b[0m", "X\rY")"), std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("  same    (1): PLAIN\n"), std::string::npos) << human.out;

  CommandRun json = run({"diff", path, "--json"});
  ASSERT_FALSE(json.err) << json.err.message();
  EXPECT_NE(json.out.find(R"("extra":["\u001b[31mRED\u001b[0m","X\rY"])"), std::string::npos)
      << json.out;
}

TEST_F(DiffTest, FileProblemsFailBeforeTheVaultIsOpened) {
  std::string missing = base::JoinPath(dir_.path(), "nope.env");
  std::string bad = envFile("GOOD=1\nno equals sign\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A blank path counts as no path. The last file exists but has no "=" in its second line, and
  // the message gives that line number.
  const std::vector<Case> cases = {
      {{"diff"}, "usage: velk secret diff <path> [--json]"},
      {{"diff", " "}, "usage: velk secret diff <path> [--json]"},
      {{"diff", "a", "b"}, "usage: velk secret diff <path> [--json]"},
      {{"diff", missing}, "open " + missing + ": no such file or directory"},
      {{"diff", bad}, "invalid env line 2: expected NAME=VALUE"},
  };
  for (const Case& c : cases) {
    CommandRun r = run(c.args);
    EXPECT_EQ(r.err.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(opens_, 0);
}

TEST_F(DiffTest, ATildeIsNotExpanded) {
  std::filesystem::path old = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the run,
  // before the checks on the result could end the test early.
  std::filesystem::current_path(dir_.path());
  ASSERT_FALSE(RealMachine().files.MkdirAll(base::JoinPath(dir_.path(), "~"), 0700));
  // A directory really named "~" holds the file, so the relative path opens only if the command
  // leaves the tilde alone.
  std::ofstream(base::JoinPath(dir_.path(), "~/x.env")) << "ONLY=1\n";
  CommandRun r = run({"diff", "~/x.env", "--json"});
  std::filesystem::current_path(old);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("\"extra\":[\"ONLY\"]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velk::app::secretops
