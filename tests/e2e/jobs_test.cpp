// Background jobs through the daemon's socket, with a client of its own that speaks the wire
// protocol: redaction of what a job prints, paging of long output, cancellation of a whole
// process group, idempotent starts and their refusals, and the outcome after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.hpp"
#include "e2e_support.hpp"

namespace jobs_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using Result = velk::testing::VelkRun;
using velk::testing::slurp;

// One connection to the daemon: a request per line out, a reply per line back.
class WireClient {
 public:
  // A failed connect does not throw; it only leaves connected_ false, so the caller has to check
  // connected() before the first call.
  explicit WireClient(const fs::path& socket) {
    // SOCK_CLOEXEC keeps the connection out of the programs that the test starts later.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and at most size - 1 bytes are copied, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A daemon that does not answer makes recv fail after 30 seconds, which call() reports as an
    // unparsable reply instead of hanging the test.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~WireClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The reply of "VELK.<method>": {"id":..,"result":..,"error":..}.
  json call(const std::string& method, const json& params) {
    // The parameters travel as the single element of an array. dump() escapes newlines inside
    // strings, so the only raw newline is the one that ends the request.
    const std::string request =
        json{{"method", "VELK." + method}, {"params", json::array({params})}, {"id", id_++}}
            .dump() +
        "\n";
    // With MSG_NOSIGNAL a connection closed by the daemon shows up as a failed send; otherwise
    // SIGPIPE would end the whole test program.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "send failed";
      return json();
    }
    // Reading byte by byte takes nothing beyond this reply's newline. End of stream (0) and a
    // timeout (-1) both end the loop with whatever has arrived.
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') line += c;
    // With exceptions off, a cut or empty line gives a discarded value, which the next check
    // reports together with the text.
    json reply = json::parse(line, nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << line;
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int id_ = 0;
};

// A missing or null error reads as "", so comparing with "" is the test for success.
std::string errorOf(const json& reply) {
  return reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                               : "";
}

// Processes (not zombies) whose environment holds `entry`.
std::set<pid_t> processesWithEnv(const std::string& entry) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit names are process IDs; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = slurp(e.path() / "environ");
    std::string stat = slurp(e.path() / "stat");
    // A program name may itself contain ')', so the last one is searched for. In "123 (sh) Z 1" it
    // is at index 7 and the state letter at index 9.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::size_t start = 0;
    // The loop runs one step past the end so that a last entry without a closing NUL is compared
    // too. For "A=1\0B=2" it compares at i = 3 and i = 7.
    for (std::size_t i = 0; i <= env.size(); ++i) {
      if (i < env.size() && env[i] != '\0') continue;
      if (env.compare(start, i - start, entry) == 0 && i - start == entry.size()) {
        out.insert(std::stoi(name));
        break;
      }
      start = i + 1;
    }
  }
  return out;
}

class JobsE2ETest : public velk::testing::VelkSandbox {
 protected:
  // The base SetUp comes first because dir_ is needed here, and startDaemon comes last because
  // OpenSession names the project directory.
  void SetUp() override {
    VelkSandbox::SetUp();
    project_ = dir_ / "project";
    fs::create_directories(project_);
    cwd_ = project_;
    ASSERT_EQ(run("/usr/bin/git", {"git", "init", "-q", project_.string()}).status, 0);
    // The random part keeps this test from counting or killing the processes of another run. Jobs
    // receive the marker through ParentEnv and their children inherit it, so grandchildren are
    // found as well.
    marker_ = "VELK_JOB_TEST_MARK=" + velk::base::RandomHex(8);
    startDaemon();
  }
  void TearDown() override {
    velk({"daemon", "stop"});
    // Some tests end with "sleep 100" jobs still running; whatever outlives the daemon's stop is
    // killed by its marker.
    for (pid_t pid : processesWithEnv(marker_)) ::kill(pid, SIGKILL);
    VelkSandbox::TearDown();
  }

  fs::path runtimeDir() const { return dir_ / "velk-home" / "runtime"; }

  // Also used after a restart or a killed daemon. It replaces the connection, the token and the
  // root together, so later requests belong to the new session.
  void startDaemon() {
    Result r = velk({"daemon", "start"});
    ASSERT_EQ(r.status, 0) << r.err;
    client_ = std::make_unique<WireClient>(runtimeDir() / "daemon.sock");
    ASSERT_TRUE(client_->connected());
    json opened = client_->call(
        "OpenSession",
        {{"host_label", "mcp"}, {"project_root", project_.string()}, {"ttl_seconds", 1800}});
    ASSERT_EQ(errorOf(opened), "") << opened.dump();
    token_ = opened["result"]["session_token"];
    // Requests send the root as the daemon reported it, since a root that differs from the
    // session's is refused.
    root_ = opened["result"]["project_root"];
  }

  // The fingerprint is a plain argument, not derived from the command, so a test can reuse a
  // request ID with another fingerprint to provoke the refusal.
  json startRequest(const std::string& requestID, const std::vector<std::string>& command,
                    const std::string& fingerprint = std::string(64, 'a')) {
    return {{"SessionToken", token_},
            {"ProjectRoot", root_},
            {"RequestID", requestID},
            {"Fingerprint", fingerprint},
            {"Command", command},
            {"Env", json::object()},
            {"ParentEnv", {"PATH=/usr/bin:/bin", marker_}}};
  }
  json query(const std::string& jobID, std::int64_t stdoutOffset = 0) {
    return {{"SessionToken", token_},
            {"ProjectRoot", root_},
            {"JobID", jobID},
            {"StdoutOffset", stdoutOffset},
            {"StderrOffset", 0}};
  }
  // The started job's status; fails the test on an error reply.
  json start(const json& request) {
    json reply = client_->call("StartJob", request);
    EXPECT_EQ(errorOf(reply), "") << reply.dump();
    return reply["result"];
  }
  json get(const std::string& jobID, std::int64_t stdoutOffset = 0) {
    json reply = client_->call("GetJob", query(jobID, stdoutOffset));
    EXPECT_EQ(errorOf(reply), "") << reply.dump();
    return reply["result"];
  }
  json waitFinished(const std::string& jobID) {
    json st;
    // Each poll stores its reply in st, so the status returned is the very one that ended the
    // wait.
    if (velk::testing::eventually([&] { return (st = get(jobID))["state"] != "running"; })) {
      return st;
    }
    ADD_FAILURE() << "job did not finish";
    return json();
  }
  // Waits until `n` processes of this test's jobs run.
  void waitForProcesses(std::size_t n) {
    // The count is a minimum because the shells carry the marker too, not only the programs they
    // start.
    ASSERT_TRUE(velk::testing::eventually([&] { return processesWithEnv(marker_).size() >= n; }))
        << processesWithEnv(marker_).size() << " of " << n;
  }
  // Waits until no process of this test's jobs runs; false when some still do after the
  // patience. A process killed outright is gone only once it has taken the kill.
  bool noProcessesLeft() {
    return velk::testing::eventually([&] { return processesWithEnv(marker_).empty(); });
  }

  fs::path project_;
  std::string marker_;
  std::unique_ptr<WireClient> client_;
  std::string token_;
  std::string root_;
};

// Gives 32 uppercase hexadecimal digits, distinct for each n used here: rid(1) is 29 zeros
// followed by "ABD". The buffer holds those 32 and the terminator.
std::string rid(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032X", n + 0xabc);
  return buf;
}

TEST_F(JobsE2ETest, OutputComesBackRedactedInEveryForm) {
  const std::string value = "s3cr3t-VALUE-0123456789";
  // The value is printed plain, as base64, as hex, and then split by a pause after five
  // characters, so a match must be held across separate reads. On stderr a colour code sits after
  // its fourth character.
  json request =
      startRequest(rid(1), {"/bin/sh", "-c",
                            "printf '%s\\n' \"$V\"; printf '%s' \"$V\" | base64; "
                            "printf '%s' \"$V\" | od -An -tx1 | tr -d ' \\n'; echo; "
                            "printf '%.5s' \"$V\"; sleep 0.3; printf '%s\\n' \"${V#?????}\"; "
                            "printf '\\033[31m%.4s\\033[0m%s\\n' \"$V\" \"${V#????}\" >&2"});
  request["Env"]["V"] = value;
  // The item is named API_KEY while the job's variable is V, so redaction has to go by the value
  // and not by the variable's name.
  request["Items"] = json::array({{{"id", "i1"},
                                   {"name", "API_KEY"},
                                   {"kind", "secret"},
                                   {"value", velk::base::Base64Encode(value)}}});
  json started = start(request);
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["job_id"].get<std::string>().size(), 64u);
  json done = waitFinished(started["job_id"]);
  EXPECT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_EQ(done["stdout"], "[REDACTED]\n[REDACTED_B64]\n[REDACTED_HEX]\n[REDACTED]\n");
  // The colour change before the value stays; the one inside it goes with the value.
  EXPECT_EQ(done["stderr"], "\x1b[31m[REDACTED]\n");
  EXPECT_EQ(done["redacted"], true);
  // The receipt on disk is checked as well, because redacting only the reply would still leave the
  // value in the file.
  const std::string receipt =
      slurp(runtimeDir() / "jobs" / (done["job_id"].get<std::string>() + ".json"));
  EXPECT_NE(receipt.find("[REDACTED_HEX]"), std::string::npos);
  EXPECT_EQ(receipt.find("s3cr3t"), std::string::npos);
}

TEST_F(JobsE2ETest, LongOutputPagesByOffset) {
  json done = waitFinished(start(
      startRequest(rid(1), {"/bin/sh", "-c", "head -c 70000 /dev/zero | tr '\\0' a"}))["job_id"]);
  const std::string id = done["job_id"];
  // The offset is the end of all output, not of the page returned: 70000 bytes less the 65536 in
  // the reply leaves 4464 omitted.
  EXPECT_EQ(done["stdout_offset"], 70000);
  EXPECT_EQ(done["stdout"].get<std::string>().size(), 65536u);
  EXPECT_EQ(done["stdout_bytes_omitted"], 4464);
  // Ten bytes lie between 69990 and 70000, so they fit in one reply and nothing is omitted.
  json tail = get(id, 69990);
  EXPECT_EQ(tail["stdout"], "aaaaaaaaaa");
  EXPECT_EQ(tail["stdout_bytes_omitted"], 0);
  EXPECT_EQ(tail["stdout_offset"], 70000);
  // An offset at the end or beyond it gives empty output and no error, so a client can go on
  // polling from the last offset.
  EXPECT_EQ(get(id, 70000)["stdout"], "");
  EXPECT_EQ(get(id, 80000)["stdout"], "");
}

TEST_F(JobsE2ETest, CancelLeavesNoProcessBehind) {
  json started = start(startRequest(rid(1), {"/bin/sh", "-c", "sleep 100 & sleep 100"}));
  // Cancelling before the shell has started its children would not show that the whole group is
  // ended.
  waitForProcesses(2);
  json cancelling = client_->call("CancelJob", query(started["job_id"]));
  // The cancel call answers before the job has ended; the final state comes from the polling
  // below.
  EXPECT_EQ(cancelling["result"]["state"], "cancelling") << cancelling.dump();
  json done = waitFinished(started["job_id"]);
  EXPECT_EQ(done["state"], "cancelled");
  EXPECT_EQ(done["error"], "context canceled");
  EXPECT_TRUE(noProcessesLeft());
  // A finished job is answered as it stands.
  EXPECT_EQ(client_->call("CancelJob", query(started["job_id"]))["result"]["state"], "cancelled");
}

// A daemon killed outright takes its jobs' process groups with it, grandchildren included.
TEST_F(JobsE2ETest, NoJobProcessOutlivesAKilledDaemon) {
  start(startRequest(rid(1), {"/bin/sh", "-c", "sleep 100 & sleep 100"}));
  // The subshell exits at once and leaves its sleep without its parent, so following parent links
  // from the shell would miss it.
  start(startRequest(rid(2), {"/bin/sh", "-c", "(sleep 100 &) ; sleep 100"}));
  waitForProcesses(4);
  const pid_t daemon = std::stoi(slurp(runtimeDir() / "daemon.pid"));
  // kill() with 0 would signal the test's own process group, and with a negative number a whole
  // other group.
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(noProcessesLeft());
}

TEST_F(JobsE2ETest, SameRequestRunsOnceAndRefusalsCarryTheirMessages) {
  // Each run appends a line, so runs.txt counts how often the command was really executed.
  const std::vector<std::string> command = {"/bin/sh", "-c", "echo ran >> runs.txt"};
  json first = start(startRequest(rid(1), command));
  // Waiting first makes the repeated request meet a finished job, which must be answered with its
  // result and not started afresh.
  waitFinished(first["job_id"]);
  json again = start(startRequest(rid(1), command));
  EXPECT_EQ(again["job_id"], first["job_id"]);
  EXPECT_EQ(again["state"], "completed");
  EXPECT_EQ(slurp(project_ / "runs.txt"), "ran\n");

  struct Case {
    std::string name;
    json request;
    std::string message;
  };
  json otherRoot = startRequest(rid(2), command);
  otherRoot["ProjectRoot"] = "/";
  // The malformed and mismatched cases do not use an ID that has already run, so their refusals
  // cannot come from the reuse check. Only the first case repeats rid(1).
  const std::vector<Case> cases = {
      {"other fingerprint", startRequest(rid(1), command, std::string(64, 'b')),
       "request_id was already used for a different command; inspect the existing job and "
       "choose a new ID only for new work"},
      {"malformed id", startRequest("not-hex", command),
       "request_id must be a new random 32-character hexadecimal ID; reuse it only to recover "
       "the same command"},
      {"short fingerprint", startRequest(rid(2), command, "abc"),
       "command and request fingerprint are required"},
      {"other root", otherRoot, "project root mismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(client_->call("StartJob", c.request)), c.message) << c.name;
  }
  json badHandle = client_->call("GetJob", query("1234"));
  EXPECT_EQ(errorOf(badHandle), "job_id must be the handle returned by velk_job_start");
  json noSession = query(first["job_id"]);
  noSession["SessionToken"] = std::string(64, '0');
  EXPECT_EQ(errorOf(client_->call("GetJob", noSession)), "session not found");
  // A handle of the right form that names no job is answered with a state, unlike "1234" above,
  // which is an error.
  EXPECT_EQ(get(std::string(64, 'c'))["state"], "not_found");
  // Still one line, so none of the refused requests ran the command.
  EXPECT_EQ(slurp(project_ / "runs.txt"), "ran\n");
}

TEST_F(JobsE2ETest, SeventeenthConcurrentJobIsRefused) {
  std::vector<std::string> ids;
  // Each job needs its own request ID, because a repeated one would give back the existing job and
  // leave the count below sixteen.
  for (int i = 0; i < 16; ++i)
    ids.push_back(start(startRequest(rid(i), {"sleep", "100"}))["job_id"]);
  json refused = client_->call("StartJob", startRequest(rid(16), {"sleep", "100"}));
  EXPECT_EQ(errorOf(refused),
            "16 jobs are already running; poll or cancel an existing job before starting another");
  EXPECT_TRUE(refused["result"].is_null());
  client_->call("CancelJob", query(ids[0]));
  // The place is free only once the cancelled job has ended, so the wait has to come before the
  // next start.
  waitFinished(ids[0]);
  // The ID refused above is accepted now, so a refusal for lack of room does not use it up.
  EXPECT_EQ(start(startRequest(rid(16), {"sleep", "100"}))["state"], "running");
}

TEST_F(JobsE2ETest, ANonPrivateReceiptDirectoryIsRefused) {
  // A first job makes sure that the receipt directory exists before its mode is changed.
  waitFinished(start(startRequest(rid(1), {"true"}))["job_id"]);
  ASSERT_EQ(::chmod((runtimeDir() / "jobs").c_str(), 0755), 0);
  json refused = client_->call("StartJob", startRequest(rid(2), {"/bin/sh", "-c", "echo x > ran"}));
  EXPECT_EQ(errorOf(refused), "job receipt directory must be a private directory");
  // The missing file shows that the refusal came before the command was run.
  EXPECT_FALSE(fs::exists(project_ / "ran"));
}

TEST_F(JobsE2ETest, OutcomesSurviveARestart) {
  json finished = waitFinished(start(startRequest(rid(1), {"echo", "kept"}))["job_id"]);
  json running = start(startRequest(rid(2), {"sleep", "100"}));
  waitForProcesses(1);

  Result restart = velk({"daemon", "restart"});
  ASSERT_EQ(restart.status, 0) << restart.err;
  // The client still holds the connection and token of the stopped daemon, so a new session is
  // needed before the jobs can be queried.
  startDaemon();
  json kept = get(finished["job_id"]);
  EXPECT_EQ(kept["state"], "completed");
  EXPECT_EQ(kept["stdout"], "kept\n");
  EXPECT_EQ(kept["exit_code"], 0);
  // An orderly stop cancels the running job and records that.
  json stopped = get(running["job_id"]);
  EXPECT_EQ(stopped["state"], "cancelled");
  EXPECT_EQ(stopped["error"], "context canceled");
  EXPECT_TRUE(noProcessesLeft());

  // A daemon that dies without stopping leaves the receipt at "running": the job reads as
  // interrupted and is never run again.
  json lost = start(startRequest(rid(3), {"sleep", "100"}));
  waitForProcesses(1);
  const pid_t daemon = std::stoi(slurp(runtimeDir() / "daemon.pid"));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  (void)velk::testing::eventually([&] { return velk::testing::processEnded(daemon); });
  // The test ends the lost job's processes itself, so a marked process found at the end could only
  // come from running the job again.
  for (pid_t pid : processesWithEnv(marker_)) ::kill(pid, SIGKILL);
  startDaemon();
  // The same ID, fingerprint and command are sent again, which must give the saved job's state and
  // not a new run.
  json interrupted = client_->call("StartJob", startRequest(rid(3), {"sleep", "100"}));
  EXPECT_EQ(interrupted["result"]["state"], "interrupted") << interrupted.dump();
  EXPECT_EQ(interrupted["result"]["error"],
            "no running worker is attached to this daemon and no final result was saved; "
            "outcome unknown; this request will not be replayed");
  EXPECT_TRUE(noProcessesLeft());
}

}  // namespace jobs_e2e
