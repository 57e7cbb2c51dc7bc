// The write-env command in process: a scratch home with a cheap vault, a real git project and a
// daemon server in this process.
#include "app/execops/write_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../app_exec/brokered_project_fixture.hpp"
#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "audit/log.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app::execops {
namespace {

using testsupport::RealMachine;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Distinctive enough that finding it in output or in an error message can only mean the secret
// leaked there.
constexpr char kValue[] = "s3cr3t-value-123";
// Differs from kValue so that a file's content shows which item each line was filled from.
constexpr char kGatedValue[] = "gated-value-456";

// Everything one in-process run gives back. The two streams are kept apart because the warning
// belongs on standard error and the result on standard output.
struct Outcome {
  base::Error err;
  std::string out, errText;
};

// A file that cannot be read gives "<missing>" instead of failing here, so the caller's comparison
// fails and prints that word next to the expected content.
std::string readFile(const std::string& path) {
  auto data = RealMachine().files.ReadFile(path);
  return data ? *data : "<missing>";
}

// Replaces any earlier content. The inner block closes the stream, which flushes it, before the
// mode is set; chmod is used because the mode of a newly created file is subject to the umask.
void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  { std::ofstream(path, std::ios::binary) << data; }
  ::chmod(path.c_str(), mode);
}

// Keeps the nine permission bits and drops the file type. If stat fails, the zeroed struct makes
// this return 0, which no expected mode equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Adds seeded items, a scratch output directory and helpers around the command. Runs within one
// test share the vault, so leases and approvals from one run are still there for the next, and
// several tests depend on that.
class WriteEnvCommandTest : public BrokeredProjectTest {
 protected:
  WriteEnvCommandTest() : BrokeredProjectTest("velk-writeenv") {}
  // Three items for three behaviours: API_KEY needs no secret grant, MULTI holds a line break that
  // a line-based file cannot carry, and GATED has the session policy and needs a secret grant as
  // well.
  void SeedVault(store::Handle& h) override {
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", kValue, {}));
    ASSERT_TRUE(h.UpsertItem("MULTI", "kv", "line1\r\nline2", {}));
    store::ItemMetadata perSession;
    perSession.Policy = "session";
    ASSERT_TRUE(h.UpsertItem("GATED", "kv", kGatedValue, perSession));
    // The binding gives each item an alias, so @API_KEY and secret_01 name the same item. Tests
    // use the pair to write two entries from one secret.
    auto b = h.UpsertBinding(
        base::Background(), project_,
        {{"secret_01", "API_KEY"}, {"multi_01", "MULTI"}, {"gated_01", "GATED"}}, "auto", false);
    ASSERT_TRUE(b) << b.error().message();
  }
  void SetUp() override {
    BrokeredProjectTest::SetUp();
    // A fatal assertion in the base setup returns from that function alone, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    outDir_ = dir_ + "/out";
    fs::create_directories(outDir_);
  }

  Outcome Run(std::vector<std::string> args) {
    return RunWith(std::move(args), defaultExecDeps(machine_));
  }

  // Supplies the fixture's project unless the test names its own. Tests that replace deps come in
  // here directly, the others go through Run with the default ones.
  Outcome RunWith(std::vector<std::string> args, const execDeps& deps) {
    if (std::find(args.begin(), args.end(), "--project-root") == args.end()) {
      args.insert(args.begin(), {"--project-root", project_});
    }
    std::ostringstream out, err;
    cli::clearAuditHMACKey(machine_);  // as every command-line process starts
    Outcome o;
    o.err = writeEnvCommandWithDeps(base::Background(), args, out, err, starter_, deps, machine_);
    o.out = out.str();
    o.errText = err.str();
    return o;
  }

  // Returns the command's own events of a type. A failed read is reported and then treated as an
  // empty list, so the caller's count check fails too instead of dereferencing an error.
  std::vector<audit::Event> Events(std::string_view type) {
    auto events = audit::NewForPaths(paths_, machine_)->Events();
    EXPECT_TRUE(events);
    std::vector<audit::Event> out;
    for (auto& e : events ? *events : std::vector<audit::Event>{}) {
      // The vault's own grant events share the type; the command's event counts the entries.
      if (e.Type == type && e.Details.contains("entries")) out.push_back(e);
    }
    return out;
  }

  // A fresh handle's view of the vault (the command's handle is gone).
  base::Result<store::Handle> Vault() {
    return store::Store::New(machine_)->OpenWithPassword(base::Background(), kPassword);
  }

  // Counts events of all types, grant events included. An equal count before and after a run
  // therefore shows that nothing was granted as well as that nothing was written.
  size_t EventCount() {
    auto events = audit::NewForPaths(paths_, machine_)->Events();
    return events ? events->size() : 0;
  }

  // How many once leases, secret grants and convenience approvals of the vault are spent.
  size_t SpentOnceGrants() {
    auto h = Vault();
    EXPECT_TRUE(h);
    if (!h) return 0;
    size_t n = 0;
    // Generic because the three tables hold different grant types, which share the Scope and
    // UsedAt members. The condition is added as 0 or 1, so window and session grants never count.
    auto count = [&n](const auto& table) {
      for (const auto& [key, g] : table) n += g.Scope == "once" && g.UsedAt.has_value();
    };
    count(h->state().project_leases);
    count(h->state().secret_grants);
    count(h->state().convenience_grants);
    return n;
  }

  std::string outDir_;
};

// Follows one destination through three runs: a first write that succeeds, a forced rewrite that
// lacks an approval, and an approved rewrite that lacks --force.
TEST_F(WriteEnvCommandTest, WritesAPrivateFileAuditsAndRefusesToOverwrite) {
  const std::string output = outDir_ + "/app.env";
  Outcome o = Run({"--env", "KEY=@API_KEY", "--output", output, "--grant-project", "session",
                   "--grant-convenience", "once", "--json"});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(readFile(output), std::string("KEY=") + kValue + "\n");
  EXPECT_EQ(modeOf(output), 0600u);
  EXPECT_EQ(o.errText, "");
  auto payload = base::Parse(o.out);
  ASSERT_TRUE(payload) << o.out;
  EXPECT_EQ((*payload)["output_path"], output);
  EXPECT_EQ((*payload)["entries"], 1);
  EXPECT_EQ((*payload)["warning"], "");
  // The target field is left out, not left empty, when the mapping came from --env.
  EXPECT_FALSE(payload->contains("target"));
  // The JSON result describes the write but must not repeat the secret itself.
  EXPECT_EQ(o.out.find(kValue), std::string::npos);

  auto events = Events("write_env");
  ASSERT_EQ(events.size(), 1u);
  // The audit event carries the destination, the project and the number of entries, which is
  // enough to trace a write without recording a value.
  EXPECT_EQ(events[0].Details["output_path"], output);
  EXPECT_EQ(events[0].Details["project_root"], project_);
  EXPECT_EQ(events[0].Details["entries"], 1);
  EXPECT_EQ(events[0].Details["warning"], "");

  // The once convenience approval was used up: without a new one the write is refused.
  Outcome again =
      Run({"--env", "KEY=@API_KEY", "--output", output, "--force", "--grant-project", "session"});
  // The file already exists, but --force rules out the overwrite refusal, so the missing approval
  // is the one reason left.
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.message(), "convenience approval required for write-env");

  // The mirror image of the run before: approved this time but without --force, so the existing
  // file is what stops it. This counts as a usage error with exit code 2.
  Outcome exists = Run({"--env", "KEY=@API_KEY", "--output", output, "--grant-project", "session",
                        "--grant-convenience", "once"});
  ASSERT_TRUE(exists.err);
  EXPECT_EQ(exists.err.message(), "refusing to overwrite existing " + output +
                                      "; pass --force to overwrite or --append to merge");
  EXPECT_EQ(cli::appErrorExitCode(exists.err), 2);
  EXPECT_EQ(readFile(output), std::string("KEY=") + kValue + "\n");
}

// With --force nothing of the old file survives, neither its two lines nor its mode: it starts as
// 0644 and must end as 0600, since it now holds a secret.
TEST_F(WriteEnvCommandTest, ForceReplacesAWholeFileWithAPrivateOne) {
  const std::string output = outDir_ + "/app.env";
  writeFile(output, "OLD=1\nOTHER=2\n", 0644);
  Outcome o = Run({"--env", "KEY=secret_01", "--output", output, "--force", "--grant-project",
                   "once", "--grant-convenience", "once"});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(readFile(output), std::string("KEY=") + kValue + "\n");
  EXPECT_EQ(modeOf(output), 0600u);
  EXPECT_NE(o.out.find("Env file written"), std::string::npos) << o.out;
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outDir_), fs::directory_iterator{}), 1);
}

// The lines before and after the markers belong to the user and must come through unchanged, while
// OLD=x between them is replaced.
TEST_F(WriteEnvCommandTest, AppendReplacesOnlyTheMarkedBlock) {
  const std::string output = outDir_ + "/app.env";
  writeFile(output, "# mine\nA=1\n# --- velk begin ---\nOLD=x\n# --- velk end ---\nB=2\n", 0644);
  // A once approval cannot be issued twice for the same destination and set: the second write
  // takes a window.
  for (const char* grant : {"once", "10m"}) {
    Outcome o = Run({"--env", "KEY=@API_KEY", "--output", output, "--append", "--grant-project",
                     "session", "--grant-convenience", grant});
    ASSERT_FALSE(o.err) << o.err.message();
    // Both rounds expect the same text. The second starts from the file the first one wrote, so it
    // also shows that repeating an append neither adds a second block nor moves the lines around
    // it.
    EXPECT_EQ(readFile(output), std::string("# mine\nA=1\n# --- velk begin ---\nKEY=") + kValue +
                                    "\n# --- velk end ---\nB=2\n");
    EXPECT_EQ(modeOf(output), 0600u);
  }
}

// The destination and its temporary sibling are both checked for links. Following either one would
// put the secret into real.env, a file the user did not name.
TEST_F(WriteEnvCommandTest, SymlinksAreRefusedBeforeAnyGrant) {
  const std::string real = outDir_ + "/real.env";
  writeFile(real, "KEEP=1\n", 0644);
  const std::string link = outDir_ + "/link.env";
  fs::create_symlink(real, link);
  const std::string target = outDir_ + "/t.env";
  // The target itself does not exist; only target.tmp is a link. A check limited to the final path
  // would miss this case.
  fs::create_symlink(real, target + ".tmp");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"link",
       {"--output", link},
       "refusing to write output path " + link +
           " because it is a symlink; choose a regular file path"},
      {"link with force",
       {"--output", link, "--force"},
       "refusing to write output path " + link +
           " because it is a symlink; choose a regular file path"},
      {"tmp link with append",
       {"--output", target, "--append"},
       "refusing to write temporary output path " + target +
           ".tmp because it is a symlink; choose a regular file path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken for each case, so the comparison below covers that case's run alone.
    const size_t before = EventCount();
    // The grants asked for here would be enough for a write and would leave events behind, which
    // is what makes the unchanged event count meaningful.
    std::vector<std::string> args = {"--env",
                                     "KEY=@API_KEY",
                                     "--grant-project",
                                     "session",
                                     "--grant-convenience",
                                     "window",
                                     "--grant-window",
                                     "10m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Run(args);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.message(), c.want);
    EXPECT_EQ(cli::appErrorExitCode(o.err), 1);
    EXPECT_EQ(EventCount(), before);  // nothing minted, nothing audited
    // Reading the file behind the links shows that no write went through them.
    EXPECT_EQ(readFile(real), "KEEP=1\n");
  }
  EXPECT_FALSE(fs::exists(target));
}

// The rows ask for more and more approvals, and the message names the first one still missing.
// They share a vault, so the row without any grant runs before a lease or an approval has been
// asked for.
TEST_F(WriteEnvCommandTest, AuthorizationRefusals) {
  const std::string output = outDir_ + "/app.env";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantMessage;
    std::string wantCode;
  };
  const Case cases[] = {
      {"no lease, no approval",
       {"--env", "KEY=@API_KEY"},
       "project lease required for write-env",
       std::string(cli::E_INTERNAL)},
      {"no approval",
       {"--env", "KEY=@API_KEY", "--grant-project", "session"},
       "convenience approval required for write-env",
       std::string(cli::E_INTERNAL)},
      {"session item without a secret grant",
       {"--env", "G=gated_01", "--grant-project", "session", "--grant-convenience", "once"},
       "secret approval required for write-env: secret_session_grant_required (item \"GATED\")",
       std::string(cli::E_GRANT_DENIED)},
      {"line break in a value",
       {"--env", "MULTI_VALUE=multi_01", "--grant-project", "session", "--grant-convenience",
        "once"},
       "secret \"MULTI_VALUE\" contains a newline and cannot be delivered via a line-based "
       "env/xcconfig file; use file delivery instead",
       std::string(cli::E_INTERNAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", output});
    Outcome o = Run(args);
    ASSERT_TRUE(o.err);
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(o.err.message(), c.wantMessage);
    }
    // A lease or approval missing for the whole command classifies as internal, while a refusal
    // that names an item classifies as a denied grant. The code is therefore checked as well as
    // the text.
    auto classified = cli::classifyAppError(o.err);
    ASSERT_TRUE(classified);
    EXPECT_EQ(classified->Code, c.wantCode);
    EXPECT_FALSE(fs::exists(output));
    // An error that explains a refusal must not quote the value it refused to deliver.
    EXPECT_EQ(o.err.message().find(kValue), std::string::npos);
  }
  // Checked after all rows: a refused write leaves no write_env event.
  EXPECT_TRUE(Events("write_env").empty());
}

TEST_F(WriteEnvCommandTest, OneOnceApprovalCoversEveryEntryOfAWrite) {
  const std::string output = outDir_ + "/app.env";
  // The order matters: the last two elements are the convenience grant, and the unapproved run
  // below is made by cutting them off.
  const std::vector<std::string> args = {
      "--env",   "A=@API_KEY",      "--env",   "B=secret_01",         "--output", output,
      "--force", "--grant-project", "session", "--grant-convenience", "once"};
  Outcome o = Run(args);
  ASSERT_FALSE(o.err) << o.err.message();
  // Both references lead to API_KEY, so the value appears twice, under two names.
  const std::string want = std::string("A=") + kValue + "\nB=" + kValue + "\n";
  EXPECT_EQ(readFile(output), want);
  EXPECT_EQ(modeOf(output), 0600u);
  {
    auto h = Vault();
    ASSERT_TRUE(h);
    const auto& approvals = h->state().convenience_grants;
    // Two entries were written, yet a single approval exists and is marked used: the approval
    // covers the write as a whole and is not counted per entry.
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_TRUE(approvals.begin()->second.UsedAt.has_value());
  }

  // Without a new approval the used once grant serves no second write.
  std::vector<std::string> unapproved(args.begin(), args.end() - 2);
  Outcome refused = Run(unapproved);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), "convenience approval required for write-env");
  // Still the one event of the first write. The refused run added none.
  EXPECT_EQ(Events("write_env").size(), 1u);

  // The same write with a new once approval: the spent grant of this destination and
  // reference set never blocks it.
  Outcome again = Run(args);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(readFile(output), want);
  EXPECT_EQ(Events("write_env").size(), 2u);
}

// Three runs against one vault: an unknown reference, a gated item without its grant, and the
// corrected command. The checks in between show which grants each refusal leaves behind.
TEST_F(WriteEnvCommandTest, ARefusedEntrySpendsNothingAndWritesNothing) {
  const std::string output = outDir_ + "/app.env";
  // An unknown reference among three: nothing is minted or written.
  Outcome unknown =
      Run({"--env", "A=@API_KEY", "--env", "B=@NOPE", "--env", "C=secret_01", "--output", output,
           "--grant-project", "once", "--grant-convenience", "once"});
  ASSERT_TRUE(unknown.err);
  EXPECT_FALSE(fs::exists(output));
  {
    auto h = Vault();
    ASSERT_TRUE(h);
    // Not even the once lease that was asked for may exist, because the references are resolved
    // before grants are issued.
    EXPECT_TRUE(h->ListProjectLeases().empty());
  }

  // A session item without its grant: the once lease and the once approval stay unused.
  const std::vector<std::string> base = {
      "--env", "Z=@API_KEY",      "--env", "G=gated_01",          "--output",
      output,  "--grant-project", "once",  "--grant-convenience", "once"};
  Outcome refused = Run(base);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(),
            "secret approval required for write-env: secret_session_grant_required (item "
            "\"GATED\")");
  EXPECT_FALSE(fs::exists(output));
  {
    auto h = Vault();
    ASSERT_TRUE(h);
    auto leases = h->ListProjectLeases();
    // Here the lease was issued before the refusal, so it is in the vault, but it must be unused.
    // Otherwise the refused attempt would have cost the user an approval.
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_FALSE(leases[0].UsedAt.has_value());
  }

  // The corrected retry (a new session, whose lease serves both entries) is served by the once
  // approval still in the vault.
  std::vector<std::string> retry = base;
  // Index 7 is the value after --grant-project. A once lease would serve just one of the two
  // entries, so the retry asks for a session lease.
  retry[7] = "session";
  retry.insert(retry.end(), {"--grant-secret", "once"});
  Outcome ok = Run(retry);
  ASSERT_FALSE(ok.err) << ok.err.message();
  // G comes before Z although Z was given first on the command line: the file follows the order of
  // the names, not that of the flags.
  EXPECT_EQ(readFile(output), std::string("G=") + kGatedValue + "\nZ=" + kValue + "\n");
  auto h = Vault();
  ASSERT_TRUE(h);
  auto grants = h->ListSecretGrants();
  ASSERT_EQ(grants.size(), 1u);
  // The gated item had one entry, so its once grant is spent by this write.
  EXPECT_TRUE(grants[0].UsedAt.has_value());
}

// Each entry is one use of the grants it needs: a once lease or a once secret grant serves one
// entry, and a second entry that needs the same once grant is refused before the file is touched,
// spending nothing. Session and window grants serve every entry. A convenience approval is not
// kept per session, so the scope session is refused for it before anything is granted.
TEST_F(WriteEnvCommandTest, EachEntryIsOneUseOfAOnceGrant) {
  // Put in place before each case. A refused write must leave exactly this text, and an accepted
  // one must leave none of it.
  const std::string kOld = "OLD=1\n";
  const std::string two = std::string("A=") + kValue + "\nB=" + kValue + "\n";
  const std::string gatedTwice = std::string("G1=") + kGatedValue + "\nG2=" + kGatedValue + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantFile;  // the old content when refused
    std::string wantMessage;
    std::string wantCode;  // empty when written
    std::string wantHint;
  };
  // Two kinds of pair: ab reaches the plain item by its name and by its alias, and gg asks for the
  // gated item twice, so both entries of a pair compete for the same once grant.
  const std::vector<std::string> ab = {"--env", "A=@API_KEY", "--env", "B=secret_01"};
  const std::vector<std::string> gg = {"--env", "G1=gated_01", "--env", "G2=gated_01"};
  // Takes both lists by value, so ab and gg stay as they are for the rows that reuse them.
  auto with = [](std::vector<std::string> entries, std::vector<std::string> grants) {
    entries.insert(entries.end(), grants.begin(), grants.end());
    return entries;
  };
  // Take the row with a once lease and two entries: A would use up the lease and B then finds
  // none, so the whole write is refused and kOld stays. With a session or window lease the same
  // two entries are written. The hint names the flag to change, --grant-project for a lease and
  // --grant-secret for a secret grant.
  const Case cases[] = {
      {"once lease, one entry",
       with({"--env", "A=@API_KEY"}, {"--grant-project", "once", "--grant-convenience", "once"}),
       std::string("A=") + kValue + "\n", "", "", ""},
      {"once lease, two entries",
       with(ab, {"--grant-project", "once", "--grant-convenience", "once"}), kOld,
       "project lease required for write-env: project_lease_required (item \"API_KEY\")",
       std::string(cli::E_GRANT_DENIED),
       "a once approval serves only the first entry that uses it; retry the same command with "
       "--grant-project session, or --grant-project window --grant-window 15m, after approving "
       "this operation"},
      {"session lease, two entries",
       with(ab, {"--grant-project", "session", "--grant-convenience", "once"}), two, "", "", ""},
      {"window lease, two entries",
       with(ab, {"--grant-project", "10m", "--grant-convenience", "once"}), two, "", "", ""},
      {"once secret grant, two entries of one item",
       with(gg, {"--grant-project", "session", "--grant-secret", "once", "--grant-convenience",
                 "once"}),
       kOld,
       "secret approval required for write-env: secret_session_grant_required (item "
       "\"GATED\")",
       std::string(cli::E_GRANT_DENIED),
       "a once approval serves only the first entry that uses it; retry the same command with "
       "--grant-secret session, or --grant-secret window --grant-window 15m, after approving "
       "this operation"},
      {"session secret grant, two entries of one item",
       with(gg, {"--grant-project", "session", "--grant-secret", "session", "--grant-convenience",
                 "once"}),
       gatedTwice, "", "", ""},
      {"window convenience approval, two entries",
       with(ab, {"--grant-project", "session", "--grant-convenience", "window", "--grant-window",
                 "10m"}),
       two, "", "", ""},
      {"session convenience approval",
       with(ab, {"--grant-project", "session", "--grant-convenience", "session"}), kOld,
       "unsupported grant value \"session\" for --grant-convenience: expected "
       "once|window|<duration>",
       std::string(cli::E_USER_INPUT), ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A destination of its own: approvals are kept per destination and reference set.
    const std::string output = outDir_ + "/entries" + std::to_string(i++) + ".env";
    writeFile(output, kOld);
    // Measured again for each row because earlier accepted rows have spent once grants of their
    // own in the same vault.
    const size_t spent = SpentOnceGrants();
    const size_t events = EventCount();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", output, "--force"});
    Outcome o = Run(args);
    // Checked before the outcome is looked at, as it holds for refused and accepted rows alike.
    EXPECT_EQ(readFile(output), c.wantFile);
    // An empty code marks a row that must succeed. The refusal checks below do not apply to it.
    if (c.wantCode.empty()) {
      EXPECT_FALSE(o.err) << o.err.message();
      continue;
    }
    EXPECT_TRUE(o.err);
    // Skips the rest of this row instead of ending the test, so the remaining rows still run.
    if (!o.err) continue;
    EXPECT_EQ(o.err.message(), c.wantMessage);
    auto classified = cli::classifyAppError(o.err);
    ASSERT_TRUE(classified);
    EXPECT_EQ(classified->Code, c.wantCode);
    EXPECT_EQ(classified->Hint, c.wantHint);
    EXPECT_EQ(SpentOnceGrants(), spent) << "a refused write spends no once grant";
    // An unsupported scope is found while the arguments are read, so not even a grant event may
    // appear. The other refusals may have issued grants first and are held to the count of spent
    // ones alone.
    if (c.wantCode == cli::E_USER_INPUT) {
      EXPECT_EQ(EventCount(), events) << "refused before anything was granted";
    }
  }
}

// The same command runs three times under agent protection: without a session token, with a token
// and a one-time plaintext grant, and again after that grant is spent. The refusal text changes
// with what is missing.
TEST_F(WriteEnvCommandTest, AgentProtectedContextNeedsAPlaintextGrantPerItem) {
  execDeps deps = defaultExecDeps(machine_);
  // An empty lookup is a successful answer that found no session. Using it for both lookups keeps
  // the result independent of the process that started the tests, which may itself run under an
  // agent.
  auto notFound = [](const base::Context&) -> base::Result<secretops::secretSessionLookup> {
    return secretops::secretSessionLookup{};
  };
  deps.PlaintextGate.SessionFromProcessTree = notFound;
  deps.PlaintextGate.SessionFromEnv = notFound;
  env_->Set("VELK_AGENT_SAFE_MODE", "1");
  env_->Set("VELK_SESSION_TOKEN", std::nullopt);
  const std::string output = outDir_ + "/app.env";
  // The lease and the window approval cover repeated writes, so in all three runs the plaintext
  // check is the one thing left that can refuse.
  const std::vector<std::string> args = {
      "--env",   "A=@API_KEY",      "--env",   "B=secret_01",         "--output", output,
      "--force", "--grant-project", "session", "--grant-convenience", "window",   "--grant-window",
      "10m"};

  Outcome launch = RunWith(args, deps);
  ASSERT_TRUE(launch.err);
  // Without a session there is nothing to attach a grant to, so the message tells the user how to
  // start one and does not mention granting.
  EXPECT_EQ(launch.err.message(),
            "plaintext secret access is blocked in agent-safe mode; launch the agent through "
            "'velk agent launch' or 'velk agent shell' so VELK can attach a broker-held "
            "approval grant");
  EXPECT_FALSE(fs::exists(output));
  {
    auto h = Vault();
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->ListProjectLeases().empty());  // refused before anything was minted
  }

  const std::string token = "agent-session-token";
  env_->Set("VELK_SESSION_TOKEN", token);
  {
    auto h = Vault();
    ASSERT_TRUE(h);
    // One grant for one item. Entries A and B both read API_KEY, so this single once grant has to
    // serve both: it is used per item and not per entry.
    ASSERT_TRUE(h->GrantPlaintextUse(token, "API_KEY", "reveal", "user", "once", 60s));
  }
  Outcome granted = RunWith(args, deps);
  ASSERT_FALSE(granted.err) << granted.err.message();
  EXPECT_EQ(readFile(output), std::string("A=") + kValue + "\nB=" + kValue + "\n");

  Outcome spent = RunWith(args, deps);
  // The arguments and the token are unchanged; only the plaintext grant has been used up. As a
  // session now exists, the message names the item and the command that grants access to it.
  ASSERT_TRUE(spent.err);
  EXPECT_EQ(spent.err.message(),
            "plaintext secret access is blocked in agent-safe mode; ask the local operator to "
            "grant one-time access with velk session grant-plaintext --item API_KEY --action "
            "reveal for the current protected session");
}

// A destination inside the project is allowed, but the user is warned and the same warning goes
// into the audit event, so the log shows which writes landed there.
TEST_F(WriteEnvCommandTest, OutputInsideTheProjectIsWrittenWithAWarning) {
  const std::string output = project_ + "/sub/.env";
  fs::create_directories(project_ + "/sub");
  Outcome o = Run({"--env", "KEY=@API_KEY", "--output", output, "--grant-project", "session",
                   "--grant-convenience", "once"});
  ASSERT_FALSE(o.err) << o.err.message();
  const std::string warning =
      "destination is inside the bound project and outside the agent-safe guarantee";
  // Looks for the sentence together with its line feed, leaving room for a prefix before it.
  EXPECT_NE(o.errText.find(warning + "\n"), std::string::npos) << o.errText;
  auto events = Events("write_env");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Details["warning"], warning);
  EXPECT_TRUE(fs::exists(output));
}

// These mistakes are found from the arguments alone. The helper adds --project-root to each row,
// so a missing project is not what the usage rows complain about.
TEST_F(WriteEnvCommandTest, ArgumentErrors) {
  const std::string usage =
      "usage: velk write-env --project-root <path> [--target <name>|--env NAME=REF] "
      "[--session-token <token>] --output <file> [--append] [--force] [--grant-project "
      "once|session|window|<duration>] [--grant-secret once|session|window|<duration>] "
      "[--grant-convenience once|window|<duration>]";
  const std::string output = outDir_ + "/x.env";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
    int wantExit;
  };
  // A missing required flag or an unknown one exits with 2, while well-formed flags that
  // contradict each other or hold a bad value exit with 1. The bad grant message still lists
  // session because "forever" is no scope at all; a valid scope that the flag does not support
  // gets a text of its own.
  const Case cases[] = {
      {"no output", {"--env", "KEY=@API_KEY"}, usage, 2},
      {"no mapping", {"--output", output}, usage, 2},
      {"force and append",
       {"--env", "KEY=@API_KEY", "--output", output, "--force", "--append"},
       "--force and --append are mutually exclusive",
       1},
      {"target with env",
       {"--target", "web", "--env", "KEY=@API_KEY", "--output", output},
       "--target cannot be combined with explicit --env mappings",
       1},
      {"bad grant",
       {"--env", "KEY=@API_KEY", "--output", output, "--grant-convenience", "forever"},
       "unrecognized grant value \"forever\": expected once|session|window|<duration>",
       1},
      {"unknown flag", {"--bogus"}, "flag provided but not defined: -bogus", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.message(), c.want);
    EXPECT_EQ(cli::appErrorExitCode(o.err), c.wantExit);
  }
  EXPECT_FALSE(fs::exists(output));
}

// A destination name is the left-hand side of a line: one holding a blank or a line break would
// write lines of its own (a second variable, or an end marker that leaves a value outside the
// managed block). Such names are refused as run refuses them, before anything is granted or
// written.
TEST_F(WriteEnvCommandTest, DestinationNamesMustBeEnvironmentNames) {
  // Already holds a managed block, so the append rows would have something to rewrite if the bad
  // name were accepted.
  const std::string existing = "# mine\n# --- velk begin ---\nOLD=x\n# --- velk end ---\n";
  struct Case {
    const char* name;
    // The whole NAME=REF argument, with real control characters in the name.
    std::string mapping;
    bool append;
    std::string want;
  };
  // The expected texts are raw strings, so \n in them is a backslash and a letter: the message
  // shows the name escaped and stays on one line. For "X\nPATH=@API_KEY" the name is all that
  // stands before the equals sign, both halves of the broken line.
  const Case cases[] = {
      {"line break", "X\nPATH=@API_KEY", false, R"(invalid environment name "X\nPATH" in env)"},
      {"carriage return", "X\rY=@API_KEY", false, R"(invalid environment name "X\rY" in env)"},
      {"blank", "A B=@API_KEY", false, R"(invalid environment name "A B" in env)"},
      {"end marker", "# --- velk end ---\nX=@API_KEY", true,
       R"(invalid environment name "# --- velk end ---\nX" in env)"},
      {"leading digit", "1KEY=@API_KEY", true, R"(invalid environment name "1KEY" in env)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = outDir_ + "/names.env";
    // The rows share one path, so a file left by an append row must not be there when a later row
    // expects none. Removing a file that does not exist is no error here.
    fs::remove(output);
    if (c.append) writeFile(output, existing);
    const size_t events = EventCount();
    // The first mapping is good and the second is the one under test, so a single bad name has to
    // refuse the whole set.
    std::vector<std::string> args = {"--env",           "KEY=@API_KEY", "--env",
                                     c.mapping,         "--output",     output,
                                     "--grant-project", "session",      "--grant-convenience",
                                     "once"};
    if (c.append) args.push_back("--append");
    Outcome o = Run(args);
    EXPECT_TRUE(o.err);
    EXPECT_EQ(o.err.message(), c.want);
    if (c.append) {
      EXPECT_EQ(readFile(output), existing);
    } else {
      EXPECT_FALSE(fs::exists(output));
    }
    // An unchanged count and, below, an empty lease list show that the names are checked before
    // the requested grants are issued.
    EXPECT_EQ(EventCount(), events);
    auto h = Vault();
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->ListProjectLeases().empty());
  }
}

TEST_F(WriteEnvCommandTest, XCConfigTargetWritesItsOneOutputAfterReview) {
  // Target ios has one output and target two has two. WriteFile returns an error object, so false
  // means that the manifest was written.
  ASSERT_FALSE(RealMachine().files.WriteFile(project_ + "/.velk.manifest.json", R"({
    "version": "v1",
    "references": [{"alias": "secret_01", "item": "API_KEY"}],
    "requirements": [{"ref": "secret_01", "kind": "kv", "required": true,
                      "classification": "secret"}],
    "targets": [{"name": "ios",
                 "delivery": [{"as": "xcconfig", "name": "KEY", "ref": "secret_01",
                               "output": "Config/Secrets.xcconfig"}]},
                {"name": "two",
                 "delivery": [{"as": "xcconfig", "name": "A", "ref": "secret_01",
                               "output": "a.xcconfig"},
                              {"as": "xcconfig", "name": "B", "ref": "secret_01",
                               "output": "b.xcconfig"}]}]
  })",
                                             0600));
  fs::create_directories(project_ + "/Config");
  const std::vector<std::string> grants = {"--grant-project", "session", "--grant-convenience",
                                           "once"};
  // Adds full grants to each run, so a refusal can only come from the target itself.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), grants.begin(), grants.end());
    return Run(args);
  };

  Outcome two = with({"--target", "two"});
  ASSERT_TRUE(two.err);
  // Neither target has been reviewed yet, but this one is refused for its two outputs first: a
  // command that writes one file cannot choose between them.
  EXPECT_EQ(two.err.message(), "target \"two\" must declare exactly one output for write-env");

  Outcome unreviewed = with({"--target", "ios"});
  ASSERT_TRUE(unreviewed.err);
  EXPECT_EQ(unreviewed.err.message(),
            "manifest target \"ios\" requires local review; inspect the value-free target "
            "shape, then run `velk project target review ios`");
  const std::string output = project_ + "/Config/Secrets.xcconfig";
  EXPECT_FALSE(fs::exists(output));

  {
    auto h = store::Store::New(machine_)->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(h);
    // The review is recorded for the expanded target, the same shape the command works out from
    // the manifest. This stands in for the user running the review command.
    auto t = store::ExpandManifestTarget(project_, "ios", machine_);
    ASSERT_TRUE(t);
    ASSERT_FALSE(h->RecordManifestTargetReview(project_, *t));
  }
  Outcome o = with({"--target", "ios", "--json"});
  ASSERT_FALSE(o.err) << o.err.message();
  // The xcconfig form has blanks around the equals sign, where an env file has none.
  EXPECT_EQ(readFile(output), std::string("KEY = ") + kValue + "\n");
  auto payload = base::Parse(o.out);
  ASSERT_TRUE(payload) << o.out;
  EXPECT_EQ((*payload)["target"], "ios");
  // The manifest gives a path relative to the project, and the result reports it joined to the
  // project root.
  EXPECT_EQ((*payload)["output_path"], output);
  EXPECT_FALSE((*payload)["manifest_hash"].get<std::string>().empty());
  auto events = Events("write_env");
  // The two refused runs above left no event, so the one found here belongs to the reviewed write.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Details["target"], "ios");
  // The references are logged by alias, as the manifest spells them, and not by item name.
  EXPECT_EQ(events[0].Details["target_refs"], base::Json::array({"secret_01"}));
}

TEST(WriteEnvBlockTest, RewritesTheMarkedBlock) {
  // Lines come without their line feeds. The rewrite adds one after each, as the expected block
  // shows.
  const std::vector<base::SecretString> lines = {"A=1", "B=2"};
  const std::string block = "# --- velk begin ---\nA=1\nB=2\n# --- velk end ---\n";
  struct Case {
    const char* name;
    std::string existing;
    std::string want;
  };
  // Text outside the markers is kept, with its end evened out: "X=1" and "X=1" followed by three
  // line feeds both become "X=1" and one line feed before the block. When the end marker is
  // missing, the block is taken to run to the end of the file, so "post" is dropped along with
  // OLD.
  const Case cases[] = {
      {"empty", "", block},
      {"no markers, trailing blank lines", "X=1\n\n\n", "X=1\n" + block},
      {"no markers, no final line feed", "X=1", "X=1\n" + block},
      {"one block", "pre\n# --- velk begin ---\nOLD\n# --- velk end ---\npost\n",
       "pre\n" + block + "post\n"},
      {"end marker without line feed", "pre\n# --- velk begin ---\nOLD\n# --- velk end ---",
       "pre\n" + block},
      {"begin without end", "pre\n# --- velk begin ---\nOLD\npost\n", "pre\n" + block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rewriteWriteEnvBlock(c.existing, lines, "/f");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // With two begin markers there is no telling which block is the managed one, so the text is
  // refused instead of rewritten. The path argument appears in the message.
  auto twice = rewriteWriteEnvBlock(block + block, lines, "/f");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "ambiguous velk blocks in /f: found 2 begin markers, refusing to rewrite");
}

// The check has to answer before the file exists, when the full path cannot yet be resolved, so
// most cases name parts that are not on disk.
TEST(WriteEnvPathTest, InsideProjectForPathsNotYetCreated) {
  testsupport::TempDir tmp("velk-writeenv-path");
  const base::Environment env = base::Environment::System();
  const std::string dir = tmp.path();
  fs::create_directories(dir + "/root/sub");
  fs::create_directories(dir + "/other");
  // A link outside the project that leads into it. A comparison of path text alone would place
  // files below it outside.
  fs::create_directory_symlink(dir + "/root/sub", dir + "/via");
  struct Case {
    std::string path;
    bool want;
  };
  // The root counts as inside itself. "/rootless" begins with the same letters as "/root" but is
  // another directory, so the match must end at a path separator.
  const Case cases[] = {
      {dir + "/root", true},           {dir + "/root/sub/new/deeper/.env", true},
      {dir + "/via/new/.env", true},  // a link into the project
      {dir + "/rootless/.env", false}, {dir + "/other/.env", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathInsideProjectForWrite(c.path, dir + "/root", env), c.want);
  }
  // An empty root contains nothing. As a bare text prefix it would match all paths.
  EXPECT_FALSE(pathInsideProjectForWrite(dir + "/root/x", "", env));
}

TEST(WriteEnvNewlineTest, RefusesLineBreaksOnly) {
  // Blanks, tabs and an equals sign inside a value do not break the line, so they pass. False
  // means no error.
  EXPECT_FALSE(rejectLineDeliveryNewline("K", "plain value = with\tstuff"));
  // A lone carriage return is refused like a line feed, and so is a value that is nothing but a
  // line feed. The message names the entry and not its value.
  for (const char* v : {"a\nb", "a\rb", "\n"}) {
    base::Error e = rejectLineDeliveryNewline("K", v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "secret \"K\" contains a newline and cannot be delivered via a line-based "
              "env/xcconfig file; use file delivery instead");
  }
}

}  // namespace
}  // namespace velk::app::execops
