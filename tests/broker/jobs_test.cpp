/*
 * Checks commands run as background jobs: a request ID starts a job once, its output is paged by
 * byte offsets, and its outcome is kept in a receipt file. The first tests cover the handle, the
 * output window and the JSON forms on their own. The fixture's tests drive a job store through a
 * fake runner that can hold commands in flight, and since a start returns before its command ends,
 * they poll until the state leaves running. A second store on the same directory plays a later
 * daemon, which has the receipts but no workers. The last tests use the real runner and the
 * session checks before the job methods.
 */
#include "broker/jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "broker/daemon_state.hpp"
#include "broker/job_methods.hpp"
#include "support/session_hooks.hpp"
#include "scratch_broker.hpp"

namespace velk::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRoot = "/work/project";
// A start takes a fingerprint of this length; the three characters "abc" are refused below.
const std::string kFingerprint(64, 'f');

// Given by both a start and a query whose fingerprint differs from that of the job under the same
// ID.
constexpr const char* kReused =
    "request_id was already used for a different command; inspect the existing job and choose a "
    "new ID only for new work";

// 32 hexadecimal digits and the closing zero byte fill the 33 characters; 16 gives thirty zeros
// and "10".
std::string requestID(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// The same n gives the same request ID and so the same job, which is how the tests repeat a start.
daemonclient::JobStartRequest startRequest(int n, std::vector<std::string> command = {"fake"}) {
  daemonclient::JobStartRequest r;
  r.ProjectRoot = kRoot;
  r.RequestID = requestID(n);
  r.Fingerprint = kFingerprint;
  r.Command = std::move(command);
  return r;
}

// Fingerprint stays empty, and such a query is answered whatever command the job runs. The offsets
// say from which byte of each stream to read.
daemonclient::JobQuery queryOf(const std::string& id, std::int64_t out = 0, std::int64_t err = 0) {
  return daemonclient::JobQuery{"", kRoot, id, "", out, err};
}

store::Item managedItem(std::string name, std::string value) {
  store::Item item;
  // Copied before the next line moves the name away; in the other order the ID would be taken from
  // a moved-from string.
  item.ID = name;
  item.Name = std::move(name);
  item.Value = std::move(value);
  return item;
}

// Stands in for the runner: a command named "block" waits until the test releases it (or its
// context ends); "write:<n>" writes n bytes of "x" in one piece; "exit:<n>" exits with n;
// "fail" cannot start; "echo" writes its second argument.
class FakeRunner {
 public:
  // The runner a job store is made with.
  jobStore::Executor executor() {
    // The function keeps a pointer to this runner, so the runner has to outlive the stores made
    // with it.
    return [this](const base::Context& ctx, const runner::Input& in) { return execute(ctx, in); };
  }

  // There is no way back: a "block" command that starts after this returns at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() const { return calls_; }
  // Waits until `n` commands have started.
  void waitForCalls(int n) {
    // Waits without a time limit, so n must be a number of starts already asked for. The count
    // runs over the whole test, including commands that have finished.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::pair<runner::Result, base::Error> execute(const base::Context& ctx,
                                                 const runner::Input& in) {
    {
      // The lock ends with this block; the "block" branch takes it again, and the mutex is not
      // recursive.
      std::lock_guard lock(mu_);
      ++calls_;
      cv_.notify_all();
    }
    const std::string& cmd = in.Command[0];
    runner::Result res;
    if (cmd == "block") {
      // Nothing notifies the condition variable when the context ends, so the loop wakes every 5
      // ms to look. The wait gives up the lock, which lets many commands block at once.
      std::unique_lock lock(mu_);
      while (!released_ && !ctx.Done()) cv_.wait_for(lock, 5ms);
      // Marks a run cut short by its context; the cancel test reads this -1 back as the exit code.
      if (ctx.Done()) res.ExitCode = -1;
      return {res, {}};
    }
    if (cmd.starts_with("write:")) {
      (void)in.Stdout->Write(std::string(std::stoul(cmd.substr(6)), 'x'));
      return {res, {}};
    }
    if (cmd.starts_with("exit:")) {
      res.ExitCode = std::stoi(cmd.substr(5));
      return {res, {}};
    }
    if (cmd == "echo") {
      // The arguments are written one by one with nothing between them, so two arguments make one
      // unbroken run of bytes.
      for (std::size_t i = 1; i < in.Command.size(); ++i) (void)in.Stdout->Write(in.Command[i]);
      return {res, {}};
    }
    // Puts the value of V into the error text, so a test can see whether a failure message is
    // redacted like output.
    return {{},
            base::NewError("exec {}: no such file (secret {})", cmd,
                           in.Env.count("V") ? in.Env.at("V").view() : std::string_view())};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Atomic so that calls() can read it without the lock. It is still raised under the mutex, so
  // waitForCalls cannot miss a wake-up between its test and its wait.
  std::atomic<int> calls_ = 0;
  bool released_ = false;
};

class JobStoreTest : public ::testing::Test {
 protected:
  // The store gets the path of a jobs directory that does not exist yet.
  JobStoreTest()
      : dir_(testsupport::ScratchDir("vj")),
        store_(std::make_shared<jobStore>(jobsDir(), env_, runner_.executor())) {}
  ~JobStoreTest() override {
    // Stopping comes first because it ends the blocked commands; otherwise a worker could still be
    // writing its receipt while the directory is removed.
    store_->stop();
    fs::remove_all(dir_);
  }

  std::string jobsDir() const { return (dir_ / "jobs").string(); }

  // For starts that must be accepted. After a refusal the caller gets an empty status, with the
  // failure already recorded.
  daemonclient::JobStatus start(const daemonclient::JobStartRequest& r) {
    auto st = store_->start(r);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : daemonclient::JobStatus{};
  }
  daemonclient::JobStatus get(const daemonclient::JobQuery& q) {
    auto st = store_->get(q);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : daemonclient::JobStatus{};
  }
  // The status once the job has left "running".
  daemonclient::JobStatus waitFinished(const std::string& id, std::int64_t out = 0) {
    for (int i = 0; i < 24000; ++i) {  // two minutes at least: a busy machine is slow
      daemonclient::JobStatus st = get(queryOf(id, out));
      // Whatever is not "running" ends the wait, including "not_found" and the empty state that
      // get returns after an error.
      if (st.State != daemonclient::kJobRunning) return st;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }

  // Declaration order matters: store_ is built from the three members above it, and being last it
  // is destroyed first.
  base::Environment env_ = base::Environment::System();
  fs::path dir_;
  FakeRunner runner_;
  std::shared_ptr<jobStore> store_;
};

TEST(JobIDTest, HandleFromRootAndRequestID) {
  auto lower = daemonclient::JobID(kRoot, "0123456789abcdef0123456789abcdef");
  auto upper = daemonclient::JobID(kRoot, "0123456789ABCDEF0123456789ABCDEF");
  auto other = daemonclient::JobID("/work/other", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(lower && upper && other);
  // The request ID is brought to lower case before hashing, so both spellings name one job.
  EXPECT_EQ(*lower, *upper);
  EXPECT_NE(*lower, *other);
  // The handle is the digest of root, zero byte and request ID. The zero byte keeps the two parts
  // apart, and it is built as a string of length one because a literal "\0" would add nothing.
  EXPECT_EQ(*lower,
            base::Sha256Hex(kRoot + std::string(1, '\0') + "0123456789abcdef0123456789abcdef"));

  // Empty, 31 digits, 33 digits, 32 characters with a "g" at the end, and 34 digits.
  for (std::string bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "0123456789abcdef0123456789abcdeg", "0123456789abcdef0123456789abcdef00"}) {
    auto id = daemonclient::JobID(kRoot, bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().message(),
              "request_id must be a new random 32-character hexadecimal ID; reuse it only to "
              "recover the same command");
  }
}

TEST(JobOutputTest, WindowsOfSeventyThousandBytes) {
  const std::string tail(65536, 'x');
  // Of 70000 bytes the last 65536 are kept, so the oldest one kept is at 70000 - 65536 = 4464.
  // Offset 0 gets the whole tail with 4464 omitted, 69990 gets the last 10 bytes, and 70000 or
  // more gets nothing. A negative offset counts as 0.
  struct Case {
    std::int64_t requested;
    std::size_t textLen;
    std::int64_t omitted;
  } cases[] = {{0, 65536, 4464}, {-7, 65536, 4464}, {4464, 65536, 0},
               {69990, 10, 0},   {70000, 0, 0},     {90000, 0, 0}};
  for (const Case& c : cases) {
    const jobOutputWindow w = jobOutputSince(c.requested, 70000, tail);
    EXPECT_EQ(w.text.size(), c.textLen) << c.requested;
    EXPECT_EQ(w.omitted, c.omitted) << c.requested;
  }
}

// Output read back from a receipt holds U+FFFD (three bytes) for each byte that was no UTF-8,
// so it can be longer than the whole output was: it is kept from its start, not cut at the front.
TEST(JobOutputTest, ATailLongerThanTheOutputStartsAtItsStart) {
  // The literal is split because a hexadecimal escape has no fixed length: "\xbdCD" would be read
  // as one escape.
  const std::string tail = "AB\xef\xbf\xbd" "CD\n";  // "AB\377CD\n" as the receipt keeps it
  // Six bytes of output have become eight in the tail, so 6 - 8 would put the oldest byte kept
  // before the start; the window begins at 0 and nothing is omitted.
  EXPECT_EQ(jobOutputSince(0, 6, tail).text, tail);
  EXPECT_EQ(jobOutputSince(0, 6, tail).omitted, 0);
  // The offset is already at the end of the output, so the two surplus bytes of the tail must not
  // come back as new output.
  EXPECT_EQ(jobOutputSince(6, 6, tail).text, "");
}

// A receipt gives back each byte of output that was no UTF-8 as U+FFFD (three bytes for one).
// A window of such a tail ends where the output ends, so paging by the returned offsets gives
// only the bytes that came after; an offset up to the oldest byte kept gets the whole tail.
TEST(JobOutputTest, WindowsOfATailReadBackFromAReceipt) {
  const std::string fffd = "\357\277\275";
  std::string ffs;  // 100 bytes 0xff as the receipt keeps them
  for (int i = 0; i < 100; ++i) ffs += fffd;
  // Two lines of 12 bytes: after the 100 invalid bytes they begin at offsets 100 and 112, and the
  // output ends at 124.
  const std::string lines = "HELLO_WORLD\nSECOND_LINE\n";
  // "A\377B\303\251C\342\202\254D" (10 bytes) and the same without its invalid byte (9 bytes).
  const std::string mixed = "A" + fffd + "B\303\251C\342\202\254D";
  // The characters begin at offsets 0, 1, 2, 4, 5 and 8, so offset 5 gives the last two of them.
  const std::string valid = "AB\303\251C\342\202\254D";
  // 70000 bytes whose kept last 65536 begin with 10 bytes 0xff.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += fffd;
  // 30 bytes for the ten invalid ones and 65526 more make a tail of 65556 bytes for 65536 of
  // output. The oldest byte kept is still at 4464, so a request from 4450 has 14 bytes omitted.
  wide += std::string(65526, 'x');

  struct Case {
    const char* what;
    std::string tail;
    // Total and requested count bytes as the command wrote them, not bytes of the longer tail.
    std::int64_t total;
    std::int64_t requested;
    std::string text;
    std::int64_t omitted;
  } cases[] = {
      {"invalid bytes, then lines: from the lines", ffs + lines, 124, 100, lines, 0},
      {"invalid bytes, then lines: the last line", ffs + lines, 124, 112, "SECOND_LINE\n", 0},
      {"invalid bytes, then lines: from the start", ffs + lines, 124, 0, ffs + lines, 0},
      {"mixed: after the invalid byte", mixed, 10, 2, "B\303\251C\342\202\254D", 0},
      {"mixed: the last byte", mixed, 10, 9, "D", 0},
      {"mixed: from the start", mixed, 10, 0, mixed, 0},
      {"all UTF-8: from a character", valid, 9, 2, "\303\251C\342\202\254D", 0},
      {"all UTF-8: the last bytes", valid, 9, 5, "\342\202\254D", 0},
      {"all UTF-8: from the start", valid, 9, 0, valid, 0},
      {"longer than kept: before the kept bytes", wide, 70000, 0, wide, 4464},
      {"longer than kept: just before the kept bytes", wide, 70000, 4450, wide, 14},
      {"longer than kept: at the oldest byte kept", wide, 70000, 4464, wide, 0},
      {"longer than kept: the last bytes", wide, 70000, 69990, std::string(10, 'x'), 0},
  };
  for (const Case& c : cases) {
    const jobOutputWindow w = jobOutputSince(c.requested, c.total, c.tail);
    // Compared by size and content: the long tails would flood the log.
    EXPECT_EQ(w.text.size(), c.text.size()) << c.what;
    EXPECT_TRUE(w.text == c.text) << c.what << ": begins "
                                  << testing::PrintToString(std::string(w.text.substr(0, 24)));
    EXPECT_EQ(w.omitted, c.omitted) << c.what;
  }
}

TEST(JobRecordTest, StatusOmitsWhatIsAbsentAndRoundTrips) {
  daemonclient::JobStatus st;
  st.JobID = std::string(64, 'a');
  st.State = "running";
  // The 5 nanoseconds have to come out as nine decimal places.
  st.StartedAt = base::Time::FromUnix(1'800'000'000, 5);
  // Exit code, finish time and error are left out while they are unset, but empty output and zero
  // offsets are written.
  EXPECT_EQ(base::Encode(ToJson(st)),
            "{\"job_id\":\"" + st.JobID +
                "\",\"state\":\"running\",\"started_at\":\"2027-01-15T08:00:00.000000005Z\","
                "\"stdout\":\"\",\"stderr\":\"\",\"stdout_offset\":0,\"stderr_offset\":0,"
                "\"stdout_bytes_omitted\":0,\"stderr_bytes_omitted\":0,\"redacted\":false}");

  jobRecord rec{st, kRoot, kFingerprint};
  // An exit code of 0 is a value of its own and must not be dropped like an unset one.
  rec.Status.ExitCode = 0;
  rec.Status.FinishedAt = st.StartedAt;
  rec.Status.Stdout = "<a&b>";
  jobRecord back;
  ASSERT_FALSE(FromJson(*base::Parse(base::Encode(ToJson(rec))), back));
  EXPECT_EQ(back.Status.ExitCode, 0);
  EXPECT_EQ(back.Status.Stdout, "<a&b>");
  EXPECT_EQ(back.ProjectRoot, kRoot);
  // Comparing the two encodings also covers the fields not checked one by one.
  EXPECT_EQ(base::Encode(ToJson(back)), base::Encode(ToJson(rec)));
  EXPECT_NE(base::Encode(ToJson(rec)).find("\\u003ca\\u0026b\\u003e"), std::string::npos);
}

TEST(JobRecordTest, StartRequestKeepsItsFieldNamesFilesAndParentEnv) {
  daemonclient::JobStartRequest r = startRequest(1, {"sh", "-c", "true"});
  // Files hold raw bytes, which JSON carries as base64: 01 02 ff becomes "AQL/".
  r.Files["CERT"] = std::string("\x01\x02\xff", 3);
  r.Items.push_back(managedItem("API_KEY", "s3cr3t-value"));
  const std::string text = base::Encode(ToJson(r));
  EXPECT_NE(text.find("\"Files\":{\"CERT\":\"AQL/\"}"), std::string::npos) << text;
  // An unset parent environment is written as null, to stay distinct from an empty one.
  EXPECT_NE(text.find("\"ParentEnv\":null"), std::string::npos) << text;

  daemonclient::JobStartRequest back;
  ASSERT_FALSE(FromJson(*base::Parse(text), back));
  EXPECT_EQ(back.Files, r.Files);
  ASSERT_EQ(back.Items.size(), 1u);
  EXPECT_EQ(back.Items[0].Value, "s3cr3t-value");
  EXPECT_FALSE(back.ParentEnv);

  // Keys are matched without regard to case, and an empty list gives a parent environment that is
  // present but has no entries.
  ASSERT_FALSE(FromJson(*base::Parse(R"({"parentenv":[],"command":["x"]})"), back));
  ASSERT_TRUE(back.ParentEnv);
  EXPECT_TRUE(back.ParentEnv->empty());
  EXPECT_EQ(back.Command, std::vector<std::string>{"x"});

  auto bad = FromJson(*base::Parse("[1]"), back);
  EXPECT_EQ(bad.message(),
            "json: cannot unmarshal array into Go value of type runtime.JobStartRequest");
}

TEST_F(JobStoreTest, RefusesMalformedStarts) {
  // The braces pass an empty command; leaving the argument out would give the default "fake".
  daemonclient::JobStartRequest noCommand = startRequest(1, {});
  daemonclient::JobStartRequest shortFingerprint = startRequest(1);
  shortFingerprint.Fingerprint = "abc";
  daemonclient::JobStartRequest badID = startRequest(1);
  badID.RequestID = "xyz";
  for (const auto& [r, message] : std::vector<std::pair<daemonclient::JobStartRequest, std::string>>{
           {noCommand, "command and request fingerprint are required"},
           {shortFingerprint, "command and request fingerprint are required"},
           {badID,
            "request_id must be a new random 32-character hexadecimal ID; reuse it only "
            "to recover the same command"}}) {
    auto st = store_->start(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
  }
  // A malformed start is refused before it has any effect: no command has run, and no receipt was
  // written.
  EXPECT_EQ(runner_.calls(), 0);
  EXPECT_FALSE(fs::exists(jobsDir()) && !fs::is_empty(jobsDir()));
}

TEST_F(JobStoreTest, RepeatedStartReturnsTheJobAndRunsOnce) {
  daemonclient::JobStatus first = start(startRequest(1, {"block"}));
  EXPECT_EQ(first.State, "running");
  // The handle follows from root and request ID alone, so a client that lost the reply can work it
  // out again.
  EXPECT_EQ(first.JobID, *daemonclient::JobID(kRoot, requestID(1)));
  runner_.waitForCalls(1);

  daemonclient::JobStatus again = start(startRequest(1, {"block"}));
  EXPECT_EQ(again.JobID, first.JobID);
  EXPECT_EQ(again.State, "running");

  // The same request ID with another fingerprint would be a different command under a used ID.
  daemonclient::JobStartRequest other = startRequest(1, {"block"});
  other.Fingerprint = std::string(64, 'e');
  auto refused = store_->start(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kReused);

  runner_.release();
  EXPECT_EQ(waitFinished(first.JobID).State, "completed");
  // Once finished, the receipt answers the repeat; the command still ran once.
  EXPECT_EQ(start(startRequest(1, {"block"})).State, "completed");
  // Three accepted starts of the same request, before and after its end, gave one run.
  EXPECT_EQ(runner_.calls(), 1);
}

TEST_F(JobStoreTest, OutcomesOfTheRun) {
  daemonclient::JobStatus exited = start(startRequest(1, {"exit:3"}));
  daemonclient::JobStartRequest failing = startRequest(2, {"fail"});
  // The value goes in twice: through Env it reaches the runner's error text, and through Items the
  // store learns what to redact.
  failing.Env["V"] = "s3cr3t-value";
  failing.Items.push_back(managedItem("API_KEY", "s3cr3t-value"));
  daemonclient::JobStatus failed = start(failing);

  // A command that ran to its end is "completed" even with exit code 3; "failed" below is for one
  // that could not start, and it has no exit code.
  daemonclient::JobStatus done = waitFinished(exited.JobID);
  EXPECT_EQ(done.State, "completed");
  EXPECT_EQ(done.ExitCode, 3);
  EXPECT_TRUE(done.FinishedAt);

  done = waitFinished(failed.JobID);
  EXPECT_EQ(done.State, "failed");
  EXPECT_FALSE(done.ExitCode);
  EXPECT_EQ(done.Error, "exec fail: no such file (secret [REDACTED])");
}

TEST_F(JobStoreTest, KeepsTheLastBytesOfOneLargeWrite) {
  daemonclient::JobStatus st = start(startRequest(1, {"write:100000"}));
  daemonclient::JobStatus done = waitFinished(st.JobID);
  // The offset counts all that was written, not what was kept: 65536 bytes remain and 34464 are
  // reported as omitted.
  EXPECT_EQ(done.StdoutOffset, 100000);
  EXPECT_EQ(done.Stdout.size(), 65536u);
  EXPECT_EQ(done.StdoutBytesOmitted, 100000 - 65536);
}

TEST_F(JobStoreTest, RedactsTheOutputAndMarksTheJob) {
  daemonclient::JobStartRequest r = startRequest(1, {"echo", "key=s3cr3t-value\n"});
  r.Items.push_back(managedItem("API_KEY", "s3cr3t-value"));
  daemonclient::JobStatus done = waitFinished(start(r).JobID);
  EXPECT_EQ(done.Stdout, "key=[REDACTED]\n");
  EXPECT_TRUE(done.Redacted);
  // Offsets count the redacted output: 15 bytes here, where the command itself wrote 17.
  EXPECT_EQ(done.StdoutOffset, static_cast<std::int64_t>(done.Stdout.size()));
  // The receipt holds the redacted output only.
  const std::string receipt = testsupport::ReadAll(fs::path(jobsDir()) / (done.JobID + ".json"));
  // Searching for the first part of the value also catches one that was redacted only in part.
  EXPECT_EQ(receipt.find("s3cr3t"), std::string::npos) << receipt;
}

// Read back from its receipt, a finished job's output from an offset is the output's bytes from
// that offset on, also when a byte before it was no UTF-8.
TEST_F(JobStoreTest, PagesOfAFinishedJobFollowTheOffsets) {
  // Ten bytes in two writes: the invalid byte is at offset 1 and the second argument begins at 2.
  daemonclient::JobStartRequest r = startRequest(1, {"echo", "A\377", "B\303\251C\342\202\254D"});
  const std::string id = waitFinished(start(r).JobID).JobID;
  // This store did not run the job, so its answers come from the receipt.
  auto later = std::make_shared<jobStore>(jobsDir(), env_, runner_.executor());
  struct Case {
    std::int64_t offset;
    std::string text;
  } cases[] = {{0, "A\357\277\275B\303\251C\342\202\254D"},  // the receipt's U+FFFD for 0xff
               {2, "B\303\251C\342\202\254D"},
               {9, "D"},
               {10, ""}};
  for (const Case& c : cases) {
    auto st = later->get(queryOf(id, c.offset));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Stdout, c.text) << c.offset;
    EXPECT_EQ(st->StdoutOffset, 10) << c.offset;
    EXPECT_EQ(st->StdoutBytesOmitted, 0) << c.offset;
  }
}

TEST_F(JobStoreTest, CancelAnswersCancellingThenCancelled) {
  daemonclient::JobStatus st = start(startRequest(1, {"block"}));
  // Makes sure the cancel meets a command that is already running.
  runner_.waitForCalls(1);
  auto cancelling = store_->cancelJob(queryOf(st.JobID));
  ASSERT_TRUE(cancelling);
  // Only the cancel itself may answer this: waitFinished below stops at the first state other than
  // "running", so it relies on get not saying "cancelling".
  EXPECT_EQ(cancelling->State, "cancelling");
  daemonclient::JobStatus done = waitFinished(st.JobID);
  EXPECT_EQ(done.State, "cancelled");
  EXPECT_EQ(done.Error, "context canceled");
  EXPECT_EQ(done.ExitCode, -1);

  // Once the job has left the running table, a cancel answers it as it stands.
  base::Result<daemonclient::JobStatus> again;
  for (int i = 0; i < 24000; ++i) {  // two minutes at least: a busy machine is slow
    again = store_->cancelJob(queryOf(st.JobID));
    // An error also ends the loop, and the check after it then reports it.
    if (!again || again->State != "cancelling") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "cancelled");
}

TEST_F(JobStoreTest, QueriesOfUnknownForeignAndMalformedHandles) {
  const std::string id = *daemonclient::JobID(kRoot, requestID(9));
  daemonclient::JobStatus unknown = get(queryOf(id));
  // A well-formed handle with no job is a state and not an error, and it comes back with the
  // handle asked for.
  EXPECT_EQ(unknown.State, "not_found");
  EXPECT_EQ(unknown.JobID, id);
  EXPECT_TRUE(unknown.StartedAt.IsZero());

  daemonclient::JobStatus st = waitFinished(start(startRequest(1, {"exit:0"})).JobID);
  daemonclient::JobQuery foreign = queryOf(st.JobID);
  foreign.ProjectRoot = "/elsewhere";
  daemonclient::JobQuery otherCommand = queryOf(st.JobID);
  otherCommand.Fingerprint = std::string(64, 'e');
  std::string upper = st.JobID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The handle alone is not enough: the query must also name the project the job was started for.
  EXPECT_EQ(store_->get(foreign).error().message(), "job belongs to a different project");
  EXPECT_EQ(store_->get(otherCommand).error().message(), kReused);
  // Request IDs ignore case but handles do not: the upper-case form passes as well formed and
  // finds no job.
  EXPECT_EQ(get(queryOf(upper)).State, "not_found");
  // Receipt files are named after the handle, so a path, a handle one character short and an empty
  // one are refused outright.
  for (std::string bad : {std::string("../../etc/passwd"), st.JobID.substr(1), std::string()}) {
    EXPECT_EQ(store_->get(queryOf(bad)).error().message(),
              "job_id must be the handle returned by velk_job_start");
  }
}

TEST_F(JobStoreTest, SeventeenthStartIsRefusedUntilOneFinishes) {
  std::vector<std::string> ids;
  // Numbers 0 to 15 fill the sixteen places, so number 16 is the seventeenth start.
  for (int i = 0; i < 16; ++i) ids.push_back(start(startRequest(i, {"block"})).JobID);
  auto refused = store_->start(startRequest(16, {"block"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "16 jobs are already running; poll or cancel an existing job before starting another");

  ASSERT_TRUE(store_->cancelJob(queryOf(ids[0])));
  waitFinished(ids[0]);
  // The finished job leaves the running table right after its final receipt.
  base::Result<daemonclient::JobStatus> accepted;
  for (int i = 0; i < 24000; ++i) {  // two minutes at least: a busy machine is slow
    // The refused request is sent again under its own ID. The refusal must have left no receipt,
    // or this start would be answered from it and not run.
    accepted = store_->start(startRequest(16, {"block"}));
    if (accepted) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->State, "running");
}

TEST_F(JobStoreTest, UnsavedFinalReceiptsNeitherHideTheOutcomeNorBlockNewJobs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(start(startRequest(i, {"block"})).JobID);
  // Every command must be in flight before the directory goes, so that what fails is the final
  // receipt and not the start.
  runner_.waitForCalls(16);
  // The receipt directory vanishes under the running jobs: no final receipt can be written.
  fs::rename(jobsDir(), dir_ / "moved");
  { std::ofstream(jobsDir()) << "not a directory"; }
  runner_.release();
  for (const std::string& id : ids) {
    daemonclient::JobStatus st = waitFinished(id);
    // The running daemon still knows the outcome from memory; the error only warns that it will
    // not survive a restart.
    EXPECT_EQ(st.State, "completed");
    EXPECT_EQ(st.Error,
              "final receipt could not be saved; after daemon restart the outcome will be unknown");
  }
  fs::remove(jobsDir());
  fs::rename(dir_ / "moved", jobsDir());
  // A seventeenth job is accepted, so the sixteen gave up their places although their final
  // receipts were not saved.
  EXPECT_EQ(start(startRequest(16, {"exit:0"})).State, "running");
  // A later daemon finds only the first receipt: the outcome is unknown there.
  auto later = std::make_shared<jobStore>(jobsDir(), env_, runner_.executor());
  EXPECT_EQ(later->get(queryOf(ids[0]))->State, "interrupted");
}

TEST_F(JobStoreTest, ALaterDaemonReadsTheReceipts) {
  daemonclient::JobStartRequest r = startRequest(1, {"echo", "hello"});
  daemonclient::JobStatus done = waitFinished(start(r).JobID);
  daemonclient::JobStatus running = start(startRequest(2, {"block"}));
  // The count includes the finished "echo", so 2 means that "block" has started.
  runner_.waitForCalls(2);

  auto later = std::make_shared<jobStore>(jobsDir(), env_, runner_.executor());
  // The later store answers the repeated start from the receipt, output and exit code included,
  // and runs nothing.
  auto finished = later->start(r);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->State, "completed");
  EXPECT_EQ(finished->Stdout, "hello");
  EXPECT_EQ(finished->ExitCode, 0);

  // The first store is still running this job, but the later one sees only a receipt without a
  // result and has no worker for it. It reports the outcome as unknown and does not run the
  // command a second time.
  auto lost = later->start(startRequest(2, {"block"}));
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->State, "interrupted");
  EXPECT_EQ(lost->Error,
            "no running worker is attached to this daemon and no final result was saved; outcome "
            "unknown; this request will not be replayed");
  EXPECT_EQ(runner_.calls(), 2);

  // The receipt is one JSON line, private, and no temporary file is left behind.
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(jobsDir()) / (done.JobID + ".json")).c_str(), &st), 0);
  // The mask leaves only the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(jobsDir())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    const std::string text = testsupport::ReadAll(entry.path());
    // The first line break is also the last character, so the file is a single line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
  }
  runner_.release();
}

TEST_F(JobStoreTest, AnUnreadableReceiptIsNeverReplayed) {
  const std::string id = *daemonclient::JobID(kRoot, requestID(1));
  fs::create_directories(jobsDir());
  { std::ofstream(fs::path(jobsDir()) / (id + ".json")) << "{\"job_id\":"; }
  // A receipt cut off in the middle shows that the request was made but not how it ended. Running
  // the command could repeat its effects, so the start is refused.
  auto st = store_->start(startRequest(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("job receipt is unreadable; do not replay the command: "))
      << st.error().message();
  EXPECT_EQ(runner_.calls(), 0);
}

TEST_F(JobStoreTest, ReceiptDirectoryMustBePrivate) {
  const std::string refusal = "job receipt directory must be a private directory";
  fs::create_directories(jobsDir());
  ::chmod(jobsDir().c_str(), 0755);
  // Mode 0755 lets others read the directory, and the store refuses it instead of tightening it.
  auto st = store_->start(startRequest(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal);

  // This removes a directory only when it is empty, so it also relies on the refused start having
  // written nothing.
  fs::remove(jobsDir());
  fs::create_directories(dir_ / "target");
  ::chmod((dir_ / "target").c_str(), 0700);
  // The target is private itself, so the refusal is due to the link.
  fs::create_directory_symlink(dir_ / "target", jobsDir());
  st = store_->start(startRequest(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal);
  EXPECT_EQ(runner_.calls(), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "target"));
}

TEST_F(JobStoreTest, StopCancelsRunningJobsAndRefusesNewOnes) {
  daemonclient::JobStatus st = start(startRequest(1, {"block"}));
  runner_.waitForCalls(1);
  // No polling follows: when stop returns, the job already has its final state. The fixture's
  // destructor calls stop again, so a second call has to be harmless.
  store_->stop();
  auto after = store_->get(queryOf(st.JobID));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "cancelled");
  EXPECT_EQ(after->Error, "context canceled");
  auto refused = store_->start(startRequest(2));
  // The message sends the client back with the same request, which has not been run.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "daemon is stopping; recover this request after reconnecting");
}

// The real runner: the job's child gets no secret-bearing variable of the caller's environment.
TEST(JobRunnerTest, ChildEnvironmentDropsSecretVariables) {
  const fs::path dir = testsupport::ScratchDir("vjr");
  paths::Paths p;
  p.HomeDir = dir.string();
  p.RuntimeDir = (dir / "runtime").string();
  const base::Environment env = base::Environment::System();
  // The input is taken by value so that the scratch paths can be set on it. The paths are copied
  // into the function, but env is held by reference and has to outlive the store.
  auto store = std::make_shared<jobStore>((dir / "runtime" / "jobs").string(), env,
                                          [p, &env](const base::Context& ctx, runner::Input in) {
                                            in.Paths = p;
                                            return runner::Execute(ctx, in, env);
                                          });

  daemonclient::JobStartRequest r = startRequest(1, {"/usr/bin/env"});
  r.ProjectRoot = dir.string();
  // One plain variable that must reach the child and three that must not.
  r.ParentEnv = {"KEEP=1", "VELK_MASTER_PASSWORD=pw", "VELK_SESSION_TOKEN=tok",
                 "VELK_BACKUP_PASSPHRASE=bp"};
  r.Env["ADDED"] = "2";
  auto st = store->start(r);
  ASSERT_TRUE(st) << st.error().message();
  daemonclient::JobQuery q = queryOf(st->JobID);
  // queryOf fills in the usual root, and a query with another root than the job's would be
  // refused.
  q.ProjectRoot = dir.string();
  base::Result<daemonclient::JobStatus> done;
  for (int i = 0; i < 24000; ++i) {  // two minutes at least: a busy machine is slow
    done = store->get(q);
    if (!done || done->State != "running") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "completed") << done->Error;
  EXPECT_NE(done->Stdout.find("KEEP=1\n"), std::string::npos) << done->Stdout;
  EXPECT_NE(done->Stdout.find("ADDED=2\n"), std::string::npos) << done->Stdout;
  // Looks for the common prefix, so neither names nor values of the three variables may show up in
  // the child's listing.
  EXPECT_EQ(done->Stdout.find("VELK_"), std::string::npos) << done->Stdout;
  fs::remove_all(dir);
}

class JobMethodsTest : public ::testing::Test {
 protected:
  testsupport::SessionHooks hooks_;
  testsupport::ScratchBroker scratch_{std::make_shared<brokerstate::SessionStore>(hooks_.env),
                                      "vjm"};
};

TEST_F(JobMethodsTest, SessionChecks) {
  const brokerRPC& broker = scratch_.broker;
  auto session = broker.sessions->Open("mcp", kRoot, 10min, true, "");
  ASSERT_TRUE(session);
  jobStore jobs((scratch_.dir / "jobs").string(), hooks_.env);

  // The token and root are valid here, so the missing store is the only cause of the error.
  EXPECT_EQ(checkJobSession(broker, nullptr, session->Token.view(), kRoot).message(),
            "job service unavailable");
  EXPECT_EQ(checkJobSession(broker, &jobs, "nope", kRoot).message(), "session not found");
  // The session is bound to the root it was opened for; a good token does not open another
  // project's jobs.
  EXPECT_EQ(checkJobSession(broker, &jobs, session->Token.view(), "/elsewhere").message(),
            "project root mismatch");
  EXPECT_FALSE(checkJobSession(broker, &jobs, session->Token.view(), kRoot));

  // Without a job store for the run, the methods refuse.
  auto call = methodTable().at("GetJob").prepare(broker, base::Json::object());
  // Preparing the call succeeds even for an empty request; the refusal comes only when the call is
  // run.
  ASSERT_TRUE(call);
  auto result = (*call)();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "job service unavailable");
}

}  // namespace
}  // namespace velk::broker
