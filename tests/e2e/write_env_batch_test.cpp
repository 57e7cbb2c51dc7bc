// `velk write-env` with several entries from outside: one approval covers the whole write, each
// entry is one use of a once lease, a refused write spends and writes nothing, two writes at once
// cannot share one once approval, and an agent-protected process is stopped at the plaintext
// gate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace velk {
namespace write_env_batch_e2e {

namespace fs = std::filesystem;

constexpr char kValueA[] = "e2e-batch-value-a-4711";
constexpr char kValueB[] = "e2e-batch-value-b-0815";
constexpr char kPassword[] = "an e2e master password";

using Outcome = testing::VelkRun;
using testing::slurp;

class WriteEnvBatchE2E : public testing::ProjectSandbox {
 protected:
  WriteEnvBatchE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& [name, value] : {std::pair{"A", kValueA}, std::pair{"B", kValueB}}) {
      Outcome add = velk({"secret", "add", name, "--from-stdin", "--expose=always"}, value);
      ASSERT_EQ(add.status, 0) << add.err;
    }
    output_ = dir_ / ".env.local";
  }

  // The write of `refs` with a once convenience approval; the project lease has `leaseScope`
  // (a once lease serves one entry only).
  std::vector<std::string> WriteArgs(const std::vector<std::string>& refs,
                                     const std::string& leaseScope = "session") const {
    std::vector<std::string> args = {"write-env", "--project-root", project_.string()};
    for (const std::string& ref : refs) args.insert(args.end(), {"--env", ref});
    args.insert(args.end(), {"--output", output_.string(), "--force", "--grant-project", leaseScope,
                             "--grant-convenience", "once"});
    return args;
  }

  fs::path output_;
};

const std::string kBothLines = std::string("A=") + kValueA + "\nB=" + kValueB + "\n";

TEST_F(WriteEnvBatchE2E, OneOnceApprovalWritesEveryEntryOnce) {
  const auto args = WriteArgs({"A=@A", "B=@B"});
  Outcome first = velk(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(slurp(output_), kBothLines);
  struct stat st {};
  ASSERT_EQ(::stat(output_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first.out.find(kValueA), std::string::npos);

  // Without an approval of its own a second write is refused; with a new once approval it is
  // served, however the first one's grant was spent.
  std::vector<std::string> unapproved(args.begin(), args.end() - 2);
  Outcome refused = velk(unapproved);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("convenience approval required for write-env"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find(kValueA), std::string::npos);

  Outcome again = velk(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(slurp(output_), kBothLines);
}

// A once lease serves one entry: a write of two is refused as a denied grant and leaves the file
// as it was, while one entry under a once lease is written. A convenience approval for the
// session is refused as a bad flag value before anything is granted.
TEST_F(WriteEnvBatchE2E, AOnceLeaseServesOneEntryAndSessionApprovalsAreRefused) {
  std::ofstream(output_) << "OLD=1\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantErr;
    std::string wantFile;
  };
  std::vector<std::string> sessionApproval = WriteArgs({"A=@A", "B=@B"});
  sessionApproval.back() = "session";
  const Case cases[] = {
      {"once lease, two entries", WriteArgs({"A=@A", "B=@B"}, "once"), 3,
       "project lease required for write-env: project_lease_required (item \"B\")", "OLD=1\n"},
      {"session approval", sessionApproval, 2,
       "unsupported grant value \"session\" for --grant-convenience: expected "
       "once|window|<duration>",
       "OLD=1\n"},
      {"once lease, one entry", WriteArgs({"A=@A"}, "once"), 0, "",
       std::string("A=") + kValueA + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = velk(c.args);
    EXPECT_EQ(o.status, c.wantStatus) << o.err;
    EXPECT_NE(o.err.find(c.wantErr), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(kValueB), std::string::npos);
    EXPECT_EQ(slurp(output_), c.wantFile);
  }
}

TEST_F(WriteEnvBatchE2E, UnknownReferenceWritesNothingAndTheRetryIsServed) {
  Outcome unknown = velk(WriteArgs({"A=@A", "C=@NO_SUCH_ITEM", "B=@B"}));
  EXPECT_NE(unknown.status, 0);
  EXPECT_FALSE(fs::exists(output_));

  Outcome corrected = velk(WriteArgs({"A=@A", "B=@B"}));
  ASSERT_EQ(corrected.status, 0) << corrected.err;
  EXPECT_EQ(slurp(output_), kBothLines);
}

// Two concurrent writes with once approvals: a once grant serves one write only, so at least one
// is served, one that overlaps the other's grant is refused, and the file holds one whole copy.
TEST_F(WriteEnvBatchE2E, TwoConcurrentWritesNeverShareOneOnceGrant) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const auto args = WriteArgs({"A=@A", "B=@B"});
  std::vector<std::string> argv = {"velk"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = testing::spawnToFiles(VELK_BINARY, argv, envList(), project_,
                                    dir_ / ("out" + std::to_string(i)),
                                    dir_ / ("err" + std::to_string(i)));
  }
  int succeeded = 0;
  for (int i = 0; i < 2; ++i) {
    Outcome o = testing::waitForFiles(pids[i], dir_ / ("out" + std::to_string(i)),
                                      dir_ / ("err" + std::to_string(i)));
    if (o.status == 0) {
      ++succeeded;
    } else {
      EXPECT_NE(o.err.find("convenience approval required for write-env"), std::string::npos)
          << o.err;
    }
  }
  EXPECT_GE(succeeded, 1);
  EXPECT_EQ(slurp(output_), kBothLines);
}

TEST_F(WriteEnvBatchE2E, AgentSafeModeIsStoppedAtThePlaintextGate) {
  env_["VELK_AGENT_SAFE_MODE"] = "1";
  Outcome blocked = velk(WriteArgs({"A=@A"}));
  EXPECT_EQ(blocked.status, 3) << "a refused permission";
  EXPECT_NE(blocked.err.find("plaintext secret access is blocked in agent-safe mode"),
            std::string::npos)
      << blocked.err;
  EXPECT_FALSE(fs::exists(output_));
}

}  // namespace write_env_batch_e2e
}  // namespace velk
