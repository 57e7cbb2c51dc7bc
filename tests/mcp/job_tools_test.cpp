// The background job tools against the daemon's job service.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/execute.hpp"
#include "tools_fixture.hpp"

namespace velk::mcp {
namespace {

// Plain ASCII, so it can be passed as an environment variable; the tests then look for its
// redacted form in the output.
constexpr char kSecret[] = "sk-job-4e8d2a6c";
// The bytes 0xff and 0xfe do not occur in UTF-8, which makes this value impossible to carry
// unchanged in JSON text.
constexpr char kBinarySecret[] = "kv\xff\xfe-not-utf8-value";
// Has 32 hexadecimal digits, the letters in both cases, so that a lookup with the cases swapped
// can show that case is ignored.
constexpr char kRequestID[] = "0123456789abcdef0123456789ABCDEF";

// Gives the job tests a vault with one text secret and one binary secret, along with helpers to
// start a job and wait for its end.
class JobToolsTest : public ToolsTest {
 protected:
  JobToolsTest() : ToolsTest("velk-mcp-job") {}
  // An item is stored first and then bound to the project, so that a mapping such as "@API_KEY"
  // can be used from there.
  void SeedVault(store::Handle& h) override {
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", std::string(kSecret), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "API_KEY"));
    ASSERT_TRUE(h.UpsertItem("BINARY", "kv", std::string(kBinarySecret), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "BINARY"));
  }

  // For starts that should succeed. Tests that expect a refusal use Call directly, because an
  // error here counts as a failure.
  base::Json Start(base::Json extra) {
    base::Json args = {{"project_root", project_},
                       {"grant_project", "session"},
                       {"grant_secret", "session"},
                       {"request_id", kRequestID}};
    // Entries in extra replace the defaults of the same name, which is how a test brings its own
    // request_id.
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    ToolResult r = Call(velkJobStart, args);
    EXPECT_FALSE(r.error) << r.error.message();
    // After a failure the caller gets an empty object, so reading "state" from it gives null and a
    // failed check instead of a crash.
    return r.result.value_or(base::Json::object());
  }

  // Polls the job until it has left "running" and "cancelling"; the daemon offers no wait.
  base::Json Finished(const std::string& jobID) {
    base::Json status;
    for (int i = 0; i < 6000; ++i) {  // two minutes at least: a busy machine is slow
      ToolResult r = Call(velkJobStatus, {{"project_root", project_}, {"job_id", jobID}});
      EXPECT_FALSE(r.error) << r.error.message();
      // Stops at the first error; polling on would report the same failure thousands of times.
      if (r.error) return {};
      status = *r.result;
      // A cancelled job passes through "cancelling" first, so that state does not count as an end.
      if (status["state"] != "running" && status["state"] != "cancelling") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Records the failure with the last status seen, then lets the caller's checks run on it.
    ADD_FAILURE() << "job did not finish: " << status.dump();
    return status;
  }
};

TEST_F(JobToolsTest, Start_RunsOnceRedactsAndARetryReturnsTheSameJob) {
  // The shell expands the variable, so the secret itself is not in the command. The unusual exit
  // code 4 shows that the job's own code is passed on.
  const base::Json command = {"sh", "-c", "printf '%s\\n' \"$API\"; exit 4"};
  base::Json started = Start({{"env", {{"API", "@API_KEY"}}}, {"command", command}});
  ASSERT_EQ(started["state"], "running");
  const std::string jobID = started["job_id"].get<std::string>();
  EXPECT_EQ(jobID.size(), 64u);

  base::Json done = Finished(jobID);
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["exit_code"], 4);
  EXPECT_EQ(done["stdout"], "[REDACTED]\n");
  EXPECT_TRUE(done["redacted"].get<bool>());
  // Offsets count the redacted text: "[REDACTED]" and the newline make 10 + 1 = 11 bytes, while
  // the secret's 15 characters and a newline would make 16.
  EXPECT_EQ(done["stdout_offset"], 11);

  // A retry with the same request id and command answers the finished job, needing no grant.
  ToolResult again = Call(velkJobStart, {{"project_root", project_},
                                         {"request_id", kRequestID},
                                         {"env", {{"API", "@API_KEY"}}},
                                         {"command", command}});
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ((*again.result)["job_id"], jobID);
  EXPECT_EQ((*again.result)["state"], "completed");

  // Recovery by request id, in the other letter case, and an offset past the output.
  ToolResult byRequest = Call(velkJobStatus, {{"project_root", project_},
                                              {"request_id", "0123456789ABCDEF0123456789abcdef"},
                                              {"stdout_offset", 11}});
  ASSERT_FALSE(byRequest.error) << byRequest.error.message();
  EXPECT_EQ((*byRequest.result)["job_id"], jobID);
  // Offset 11 is where the output ends, so nothing remains to be returned, and that is not an
  // error.
  EXPECT_EQ((*byRequest.result)["stdout"], "");

  // Cancelling a finished job leaves it as it was.
  ToolResult cancel = Call(velkJobCancel, {{"project_root", project_}, {"job_id", jobID}});
  ASSERT_FALSE(cancel.error) << cancel.error.message();
  EXPECT_EQ((*cancel.result)["state"], "completed");

  // The same request id for another command is refused.
  ToolResult other = Call(velkJobStart, {{"project_root", project_},
                                         {"request_id", kRequestID},
                                         {"env", base::Json::object()},
                                         {"command", command}});
  // The argument list is the same as before and only env is now empty, so the mappings count as
  // part of what makes a command the same.
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error.message(),
            "request_id was already used for a different command; inspect the existing job and "
            "choose a new ID only for new work");
}

// A value that is no UTF-8 cannot cross to the daemon unchanged as a variable: refused before
// any job starts, instead of running with a changed value that its output redaction misses.
// As a file it goes through whole and comes back redacted.
TEST_F(JobToolsTest, Start_RefusesAVariableThatIsNoUTF8AndTakesItAsAFile) {
  // Both grants are supplied, so the value's encoding is what remains to be refused.
  ToolResult refused = Call(velkJobStart, {{"project_root", project_},
                                           {"grant_project", "session"},
                                           {"grant_secret", "session"},
                                           {"request_id", kRequestID},
                                           {"env", {{"B", "@BINARY"}}},
                                           {"command", {"sh", "-c", "printf '%s' \"$B\""}}});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error.message(),
            "environment variable B: its value is not UTF-8 text, which a background job cannot "
            "pass on unchanged; map it with files instead");
  ToolResult none = Call(velkJobStatus, {{"project_root", project_}, {"request_id", kRequestID}});
  ASSERT_FALSE(none.error) << none.error.message();
  // The refusal must leave no job behind under this request id.
  EXPECT_EQ((*none.result)["state"], "not_found");

  // In files, the variable B holds the path of a file with the value, hence the cat.
  base::Json started = Start({{"request_id", "fedcba9876543210fedcba9876543210"},
                              {"files", {{"B", "@BINARY"}}},
                              {"command", {"sh", "-c", "cat \"$B\""}}});
  ASSERT_EQ(started["state"], "running");
  base::Json done = Finished(started["job_id"].get<std::string>());
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["stdout"], "[REDACTED]");
}

// A request the daemon would not read (a job's values travel in it) is refused before it is
// sent, with the reason, instead of a dropped connection and advice to recover a job that never
// started.
TEST_F(JobToolsTest, Start_RefusesARequestOverTheDaemonsLimit) {
  {
    // The inner block destroys the vault handle before the tool is called.
    store::Handle h = Vault();
    // The value has 5 x 1048576 = 5242880 bytes, less than the limit of 8388608 by itself. The
    // check is therefore on the size of the whole request and not on the raw value.
    ASSERT_TRUE(h.UpsertItem("LARGE", "file", std::string(5 << 20, 'L'), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "LARGE"));
  }
  ToolResult refused = Call(velkJobStart, {{"project_root", project_},
                                           {"grant_project", "session"},
                                           {"grant_secret", "session"},
                                           {"request_id", kRequestID},
                                           {"files", {{"L", "@LARGE"}}},
                                           {"command", {"true"}}});
  ASSERT_TRUE(refused.error);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(refused.error.message().rfind(
                "job start: request exceeds the daemon's 8 MiB limit: ", 0),
            0u)
      << refused.error.message();
  ToolResult none = Call(velkJobStatus, {{"project_root", project_}, {"request_id", kRequestID}});
  ASSERT_FALSE(none.error) << none.error.message();
  EXPECT_EQ((*none.result)["state"], "not_found");
}

// The sleep is well below the polling time, so a cancel without effect would show up as
// "completed" and not as a timeout.
TEST_F(JobToolsTest, Cancel_StopsARunningJob) {
  base::Json started = Start({{"command", {"sleep", "30"}}});
  ASSERT_EQ(started["state"], "running");
  const std::string jobID = started["job_id"].get<std::string>();
  ToolResult cancel = Call(velkJobCancel, {{"project_root", project_}, {"job_id", jobID}});
  ASSERT_FALSE(cancel.error) << cancel.error.message();
  // The answer comes before the process has ended, so the final state has to be polled for.
  EXPECT_EQ((*cancel.result)["state"], "cancelling");
  EXPECT_EQ(Finished(jobID)["state"], "cancelled");
}

// An unknown request id is an ordinary answer with a state, not an error; its start time is a
// fixed date in year 1.
TEST_F(JobToolsTest, Status_UnknownHandleIsNotFound) {
  ToolResult r = Call(velkJobStatus, {{"project_root", project_},
                                      {"request_id", "ffffffffffffffffffffffffffffffff"}});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ((*r.result)["state"], "not_found");
  EXPECT_EQ((*r.result)["started_at"], "0001-01-01T00:00:00Z");
}

TEST_F(JobToolsTest, StartAndStatus_RefuseBadArguments) {
  const std::string requestHelp =
      "request_id must be a new random 32-character hexadecimal ID; reuse it only to recover the "
      "same command";
  struct Case {
    const char* name;
    // Holding the handler in the table lets start and status share one loop.
    ToolHandler tool;
    base::Json args;
    std::string want;
  };
  // The first id has 31 digits; the second has the right length but ends in g. Offsets must be
  // JSON numbers, so "12" is refused although it reads as one.
  const std::vector<Case> cases = {
      {"start: short request id",
       velkJobStart,
       {{"command", {"true"}}, {"request_id", "0123456789abcdef0123456789abcde"}},
       requestHelp},
      {"start: not hex",
       velkJobStart,
       {{"command", {"true"}}, {"request_id", "0123456789abcdef0123456789abcdeg"}},
       requestHelp},
      {"status: neither", velkJobStatus, base::Json::object(), requestHelp},
      {"status: both",
       velkJobStatus,
       {{"job_id", "x"}, {"request_id", kRequestID}},
       "provide job_id or request_id, not both"},
      {"status: offset string",
       velkJobStatus,
       {{"request_id", kRequestID}, {"stdout_offset", "12"}},
       "stdout_offset must be a non-negative byte offset returned by job status"},
      {"status: offset negative",
       velkJobStatus,
       {{"request_id", kRequestID}, {"stderr_offset", -1}},
       "stderr_offset must be a non-negative byte offset returned by job status"},
  };
  for (const Case& c : cases) {
    base::Json args = c.args;
    args["project_root"] = project_;
    // Supplied for all cases, so that the argument under test is what gets refused.
    args["grant_project"] = "once";
    ToolResult r = Call(c.tool, args);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error.message(), c.want) << c.name;
  }
}

// Up to 2^53 = 9007199254740992 a double holds each whole number exactly; beyond that,
// neighbouring numbers begin to merge.
TEST(JobOffsetTest, AcceptsWholeNumbersUpTo2To53) {
  struct Case {
    base::Json value;
    std::optional<std::int64_t> want;
  };
  // 9007199254740994 is the next double after the limit. 9007199254740993 is given as an integer
  // because no double can hold it: converted first, it would round to 2^53 and be accepted.
  const std::vector<Case> cases = {
      {0, 0},
      {12, 12},
      {9007199254740992.0, 9007199254740992},
      {12.0, 12},
      {-1, {}},
      {1.5, {}},
      {"12", {}},
      {true, {}},
      {nullptr, {}},
      {9007199254740994.0, {}},
      {std::uint64_t{9007199254740993}, {}},
  };
  for (const Case& c : cases) {
    auto got = jobOffset({{"stdout_offset", c.value}}, "stdout_offset");
    if (c.want) {
      ASSERT_TRUE(got) << c.value.dump();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_EQ(got.error().message(),
                "stdout_offset must be a non-negative byte offset returned by job status");
    }
  }
  // A missing offset means 0, so the output is read from its beginning.
  EXPECT_EQ(jobOffset(base::Json::object(), "stdout_offset").value(), 0);
}

// The fingerprint decides whether a reused request id belongs to the same command, so it must be
// repeatable and must tell different input apart.
TEST(JobFingerprintTest, AbsentAndEmptyMapsDiffer) {
  const std::vector<std::string> argv = {"make", "deploy"};
  const std::string absent =
      jobFingerprint(argv, std::nullopt, std::nullopt, std::nullopt, "/repo", "");
  const std::string empty =
      jobFingerprint(argv, Mapping{}, std::nullopt, std::nullopt, "/repo", "");
  // The digest is pinned, so a change in how the input is laid out before hashing shows up here.
  EXPECT_EQ(absent, "78d6ffd1a47ccb447b13f06f31be9f8caebb6d01d2ec67a93b24ae0b7619f8fc");
  // Fixes two more details: the character <, which some JSON writers escape, and a map whose pairs
  // are given with B before A.
  EXPECT_EQ(
      jobFingerprint({"a<b"}, Mapping{{"B", "x"}, {"A", "@K"}}, Mapping{}, Mapping{}, "/r", "h"),
      "c47190f1a57fdd81ba4e1e43aef92f842cad3e919e07adb95faf84c014d67f31");
  // Leaving a map out and passing an empty one are different commands to the fingerprint.
  EXPECT_NE(absent, empty);
  EXPECT_EQ(absent, jobFingerprint(argv, std::nullopt, std::nullopt, std::nullopt, "/repo", ""));
}

}  // namespace
}  // namespace velk::mcp
