// `velk run` and `velk inject` from outside: the built executable in a fresh home with a real
// git project, a real daemon started on demand and the real key derivation (no test mode).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk {
namespace run_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kValue[] = "e2e-s3cr3t-value-4711";
constexpr char kPassword[] = "an e2e master password";

using Outcome = testing::VelkRun;
using testing::slurp;
using testing::VelkSandbox;

// Processes of the group `pgid` that are alive (zombies waiting for a reaper do not count).
int liveInGroup(int pgid) {
  int live = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = slurp(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

// A fresh home, a git project holding the stored secret API_KEY (exposed to the project) and a
// daemon that the first brokered command starts; the daemon is stopped afterwards.
class RunE2E : public testing::ProjectSandbox {
 protected:
  RunE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Outcome add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    if (add.status != 0 && add.err.find("not available yet") != std::string::npos) {
      GTEST_SKIP() << "this build cannot store a secret yet: " << add.err;
    }
    ASSERT_EQ(add.status, 0) << add.err;
  }

  std::vector<base::Json> AuditLines() {
    std::vector<base::Json> out;
    for (const std::string& line : base::Split(slurp(dir_ / "velk-home" / "audit.jsonl"), "\n")) {
      if (line.empty()) continue;
      auto j = base::Parse(line);
      EXPECT_TRUE(j) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }

  // Run directories of delivered files that are still on disk.
  std::vector<std::string> RunDirs() {
    std::vector<std::string> out;
    const fs::path inject = dir_ / "velk-home" / "runtime" / "inject";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inject, ec)) out.push_back(e.path().string());
    return out;
  }

  struct TerminalRun {
    int status = -1;
    std::string terminal, pipe;
  };
  // Runs velk in the project with standard output (fd 1) or standard error (fd 2) on a new
  // terminal that passes bytes as written and the other stream on a pipe, reading both until
  // they close; the run is killed and fails the test when it is not over within a minute.
  TerminalRun runWithTerminalOn(int fd, const std::vector<std::string>& args) {
    TerminalRun r;
    int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(primary, 0);
    if (primary < 0) return r;
    EXPECT_EQ(::grantpt(primary), 0);
    EXPECT_EQ(::unlockpt(primary), 0);
    int secondary = ::open(::ptsname(primary), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int pipeFds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    termios raw{};
    ::tcgetattr(secondary, &raw);
    raw.c_oflag &= ~OPOST;  // bytes arrive as written
    ::tcsetattr(secondary, TCSANOW, &raw);

    base::SpawnOptions opts;
    opts.path = VELK_BINARY;
    opts.argv = {"velk"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = envList();
    opts.dir = project_.string();
    opts.stdoutFd = fd == 1 ? secondary : pipeFds[1];
    opts.stderrFd = fd == 2 ? secondary : pipeFds[1];
    auto pid = base::Spawn(opts);
    ::close(secondary);
    ::close(pipeFds[1]);
    EXPECT_TRUE(pid) << pid.error().message();
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    std::vector<pollfd> open = {{primary, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    char buf[4096];
    while (pid && (open[0].fd >= 0 || open[1].fd >= 0) &&
           std::chrono::steady_clock::now() < deadline) {
      if (::poll(open.data(), open.size(), 100) < 0 && errno != EINTR) break;
      for (size_t i = 0; i < open.size(); ++i) {
        if (open[i].fd < 0 || open[i].revents == 0) continue;
        ssize_t n = ::read(open[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // EIO from the terminal once every writer of it is gone
          open[i].fd = -1;
          continue;
        }
        (i == 0 ? r.terminal : r.pipe).append(buf, static_cast<size_t>(n));
      }
    }
    ::close(primary);
    ::close(pipeFds[0]);
    if (!pid) return r;
    if (open[0].fd >= 0 || open[1].fd >= 0) {
      ADD_FAILURE() << "velk run did not finish in time; killed. Terminal: " << r.terminal;
      ::kill(*pid, SIGKILL);
    }
    auto status = base::Wait(*pid);
    if (status) r.status = status->exited ? status->code : 128 + status->signal;
    return r;
  }
};

TEST_F(RunE2E, RunRedactsEveryFormAndHidesTheMasterPassword) {
  Outcome o = velk({"run", "--env", "KEY=@API_KEY", "--grant-project", "once", "--", "sh", "-c",
                    "echo \"$KEY\"; printf %s \"$KEY\" | base64; printf %s \"$KEY\" | od -An -tx1 "
                    "| tr -d ' \\n'; echo; echo \"pw=${VELK_MASTER_PASSWORD:-unset}\""});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "[REDACTED]\n[REDACTED_B64]\n[REDACTED_HEX]\npw=unset\n");
  EXPECT_EQ(o.err.find(kValue), std::string::npos);
  EXPECT_NE(o.err.find("[velk] project-root resolved to " + project_.string()), std::string::npos)
      << o.err;
}

TEST_F(RunE2E, InjectDeliversAPrivateFileGoneAfterwards) {
  Outcome o = velk({"inject", "--file", "KEY_FILE=@API_KEY", "--grant-project", "once", "--", "sh",
                    "-c", "stat -c %a \"$KEY_FILE\"; echo \"$KEY_FILE\"; cat \"$KEY_FILE\""});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines = base::Split(o.out, "\n");
  ASSERT_GE(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines[0], "600");
  EXPECT_FALSE(fs::exists(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], "[REDACTED]");
  EXPECT_TRUE(RunDirs().empty());
}

TEST_F(RunE2E, DenialsGiveTheirStatusesAndHints) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantErr;
  };
  const Case cases[] = {
      {"no project lease",
       {"run", "--env", "KEY=@API_KEY", "--", "true"},
       3,
       "project lease required for run: project_lease_required (item \"API_KEY\")\n"
       "retry the same command with --grant-project once after approving this operation\n"},
      {"unknown reference",
       {"run", "--env", "KEY=@MISSING", "--grant-project", "once", "--", "true"},
       2,
       "list the references this project can use with `velk project status`"},
      {"inject without a file",
       {"inject", "--env", "KEY=@API_KEY", "--", "true"},
       2,
       "inject requires at least one --file NAME=REFERENCE mapping"},
      {"no command", {"run", "--env", "KEY=@API_KEY"}, 2, "usage: velk run --project-root"},
      {"failing child",
       {"run", "--grant-project", "session", "--", "sh", "-c", "exit 7"},
       1,
       "command exited with code 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = velk(c.args);
    EXPECT_EQ(o.status, c.wantStatus) << o.err;
    EXPECT_NE(o.err.find(c.wantErr), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(RunE2E, ARepositoryManifestExposesNothingTheVaultDidNot) {
  ASSERT_EQ(velk({"secret", "add", "PROD_DB_PASSWORD", "--from-stdin", "--vault-only"},
                 "prod-db-password-0042")
                .status,
            0);
  const std::vector<std::string> args = {"run", "--project-root", ".", "--env",
                                         "V=@PROD_DB_PASSWORD", "--grant-project", "once", "--",
                                         "sh", "-c", "printf %s \"$V\" | od -An -c"};
  Outcome plain = velk(args);
  std::ofstream(project_ / ".velk.manifest.json")
      << R"({"references":[{"alias":"x","item":"PROD_DB_PASSWORD"}]})";
  for (const auto& [name, env] :
       std::vector<std::pair<const char*, std::string>>{{"named", "V=@PROD_DB_PASSWORD"},
                                                        {"alias", "V=x"}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> withManifest = args;
    withManifest[4] = env;
    Outcome o = velk(withManifest);
    EXPECT_EQ(o.status, plain.status) << o.err;
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("not exposed to project"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_NE(plain.err.find("not exposed to project"), std::string::npos) << plain.err;
}

// A repository can carry its manifest as a link to an endless device: the command fails at once,
// naming the file, instead of reading until memory runs out (the cap makes such a regression fail
// here rather than take the machine's memory).
TEST_F(RunE2E, AManifestThatIsNotARegularFileFailsFast) {
  const fs::path manifest = project_ / ".velk.manifest.json";
  fs::create_symlink("/dev/zero", manifest);
  Outcome o = run("/bin/sh", {"sh", "-c", "ulimit -v 4000000 && exec velk \"$@\"", "sh", "run",
                              "--env", "KEY=@API_KEY", "--", "true"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("read " + manifest.string() + ": not a regular file"), std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("bad_alloc"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
}

// A value typed where a reference belongs is never repeated: not on the terminal, not in an
// agent's tool reply, not in the audit log or any other file of the home. A mistyped alias or
// named reference is still named.
TEST_F(RunE2E, AValueTypedForAReferenceIsNeverRepeated) {
  const std::string typed = "sk-live-abcdef123456";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {"run --env",
       {"run", "--env", "API=" + typed, "--grant-project", "once", "--", "true"},
       "reference not found; env/files require an exposed @NAME or repo alias"},
      {"inject --file",
       {"inject", "--file", "F=" + typed, "--grant-project", "once", "--", "true"},
       "reference not found; env/files require an exposed @NAME or repo alias"},
      {"app connect",
       {"app", "connect", "web", "--cmd", "true", "--project-root", ".", "--env", "API=" + typed},
       "reference not found\n"},
      {"a mistyped alias",
       {"run", "--env", "API=secret_77", "--grant-project", "once", "--", "true"},
       "reference not found: \"secret_77\"; env/files"},
      {"a named reference to nothing",
       {"run", "--file", "F=@NOPE", "--grant-project", "once", "--", "true"},
       "reference not found: \"@NOPE\"; env/files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = velk(c.args);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(c.wantErr), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(typed), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find(typed), std::string::npos) << o.out;
  }

  // The agent's run tool answers the same.
  const base::Json call = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "tools/call"},
                           {"params",
                            {{"name", "velk_run"},
                             {"arguments",
                              {{"project_root", project_.string()},
                               {"grant_project", "once"},
                               {"env", {{"API", typed}}},
                               {"command", {"true"}}}}}}};
  Outcome mcp = velk({"mcp"}, base::Encode(call) + "\n");
  EXPECT_NE(mcp.out.find("reference not found; env/files"), std::string::npos) << mcp.out;
  EXPECT_EQ(mcp.out.find(typed), std::string::npos) << mcp.out;
  EXPECT_EQ(mcp.err.find(typed), std::string::npos) << mcp.err;

  for (const auto& e : fs::recursive_directory_iterator(dir_ / "velk-home")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(slurp(e.path()).find(typed), std::string::npos) << e.path();
  }
}

// A standard descriptor that velk was started without is /dev/null from its first step on, so
// nothing velk opens (its daemon connection, the audit log, the vault) takes that number and
// receives the child's output or a message meant for the terminal.
TEST_F(RunE2E, AClosedStandardDescriptorIsNeverAFileVelkOpens) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    const fs::path report = dir_ / ("fds-" + std::to_string(closed));
    // The child reports what its parent, velk, holds as 0, 1 and 2, and prints on both streams.
    const std::string script =
        "readlink /proc/$PPID/exe /proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 > '" +
        report.string() + "'; echo OUT-$((40+2))-MARK; echo ERR-$((40+2))-MARK >&2";
    const int status =
        testing::waitForFiles(
            testing::spawnToFiles(VELK_BINARY,
                                  {"velk", "run", "--env", "K=@API_KEY", "--grant-project", "once",
                                   "--", "sh", "-c", script},
                                  envList(), project_, dir_ / "out.txt", dir_ / "err.txt", closed),
            dir_ / "out.txt", dir_ / "err.txt")
            .status;
    EXPECT_EQ(status, 0) << slurp(dir_ / "err.txt");
    std::vector<std::string> lines = base::Split(slurp(report), "\n");
    ASSERT_GE(lines.size(), 4u) << slurp(report);
    ASSERT_EQ(lines[0], fs::canonical(VELK_BINARY).string()) << "the child's parent is velk";
    EXPECT_EQ(lines[1 + closed], "/dev/null");
    if (closed != 1) {
      EXPECT_EQ(slurp(dir_ / "out.txt"), "OUT-42-MARK\n");
    }
    if (closed != 2) {
      EXPECT_NE(slurp(dir_ / "err.txt").find("ERR-42-MARK\n"), std::string::npos);
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "velk-home")) {
    if (!e.is_regular_file()) continue;
    const std::string text = slurp(e.path());
    EXPECT_EQ(text.find("-42-MARK"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("project-root resolved"), std::string::npos) << e.path();
  }
  Outcome verified = velk({"audit", "verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST_F(RunE2E, DryRunPrintsThePlanWithoutStartingAnything) {
  Outcome o = velk({"run", "--dry-run", "--env", "KEY=@API_KEY", "--", "sh", "-c", "exit 9"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("[velk] execution plan: run (dry-run)\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("    KEY = @API_KEY\n"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(dir_ / "velk-home" / "runtime" / "daemon.sock"));
}

TEST_F(RunE2E, AuditLogHoldsTheRunEventsInAnUnbrokenChain) {
  ASSERT_EQ(velk({"run", "--env", "KEY=@API_KEY", "--grant-project", "session", "--", "sh", "-c",
                  "echo \"$KEY\"", kValue})
                .status,
            0);
  std::vector<base::Json> lines = AuditLines();
  ASSERT_FALSE(lines.empty());
  int runs = 0, redacts = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["sequence"], static_cast<int64_t>(i + 1));
    if (i > 0) {
      EXPECT_EQ(lines[i]["prev_hash"], lines[i - 1]["hash"]);
    }
    if (lines[i]["type"] == "run") {
      ++runs;
      EXPECT_EQ(lines[i]["details"]["exit_code"], 0);
      EXPECT_EQ(lines[i]["details"]["args"].back(), "[REDACTED]");
    }
    if (lines[i]["type"] == "redact") ++redacts;
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(redacts, 1);
  EXPECT_EQ(slurp(dir_ / "velk-home" / "audit.jsonl").find(kValue), std::string::npos);
  Outcome verify = velk({"audit", "verify"});
  if (verify.err.find("not available yet") == std::string::npos) {
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }
}

// A child that leaves a background writer behind: the run waits for it as long as it holds the
// output, well past the short wait for stray holders, and passes on its output redacted; the
// child's exit is the run's, and the run is audited. Run as from a script or an agent, in a
// session without a terminal (the child then gets no terminal of its own, whose end would hang
// the writer up).
TEST_F(RunE2E, ABackgroundWriterLeftByTheChildIsWaitedFor) {
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk", "run", "--env", "KEY=@API_KEY", "--grant-project", "once", "--", "sh", "-c",
               "(sleep 3; echo \"late $KEY\") & echo started"};
  opts.env = envList();
  opts.dir = project_.string();
  opts.newSession = true;
  auto o = base::RunCapture(base::Context::Background(), opts, "");
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(o->status.Success()) << o->status.String() << "\n" << o->err;
  EXPECT_EQ(o->out, "started\nlate [REDACTED]\n");
  EXPECT_EQ(o->err.find(kValue), std::string::npos);
  int runs = 0;
  for (base::Json& line : AuditLines()) {
    if (line["type"] != "run") continue;
    ++runs;
    EXPECT_EQ(line["details"]["exit_code"], 0);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(RunDirs().empty());
}

// Runs velk in `dir` with standard output on `out` and standard error into `errPath`; its exit
// status (128 + the signal when killed), or -1 when it did not start.
int runTo(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& dir, int out, const fs::path& errPath) {
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = argv;
  opts.env = env;
  opts.dir = dir.string();
  opts.stdoutFd = out;
  opts.stderrFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = base::Spawn(opts);
  ::close(opts.stderrFd);
  if (!pid) return -1;
  auto st = base::Wait(*pid);
  return !st ? -1 : st->exited ? st->code : 128 + st->signal;
}

// Bytes of every value (none of them a stored value), in an order that shows any piece lost,
// repeated or moved.
std::string numberedBytes(size_t size) {
  std::string text;
  uint64_t x = 88172645463325252ull;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text.push_back(static_cast<char>(x));
  }
  return text;
}

// Whether a value is mapped (and so redacted) or not (and the child then writes to velk's own
// standard output and error), the output reaches a file, a pipe and /dev/null whole and in
// order, the stored value only as its marker; so does the child's standard error between velk's
// own messages, and the exit status and the audit events are the same either way.
TEST_F(RunE2E, OutputReachesEveryKindOfDestinationWholeAndRedacted) {
  // More than the pipes and the copier's pieces hold.
  const std::string payload = numberedBytes(3 << 20);
  const fs::path payloadPath = dir_ / "payload.bin";
  std::ofstream(payloadPath, std::ios::binary) << payload;
  const fs::path outPath = dir_ / "out.bin", errPath = dir_ / "err.txt";
  enum class Dest { file, pipe, devNull };
  for (Dest dest : {Dest::file, Dest::pipe, Dest::devNull}) {
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(std::string(dest == Dest::file   ? "file"
                               : dest == Dest::pipe ? "pipe"
                                                    : "/dev/null") +
                   (mapped ? ", mapped" : ", nothing to redact"));
      std::vector<std::string> argv = {"velk", "run", "--grant-project", "session"};
      if (mapped) argv.insert(argv.end(), {"--env", "KEY=@API_KEY"});
      argv.insert(argv.end(),
                  {"--", "sh", "-c",
                   "cat \"$0\"; printf 'key=%s\\n' \"$KEY\"; echo \"to-err $KEY\" >&2; exit 3",
                   payloadPath.string()});
      const size_t auditBefore = AuditLines().size();
      int status = -1;
      std::string out;
      if (dest == Dest::pipe) {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        std::thread reader([&, fd = p[0]] {
          char buf[65536];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
          ::close(fd);
        });
        status = runTo(argv, envList(), project_, p[1], errPath);
        ::close(p[1]);
        reader.join();
      } else {
        const int fd = dest == Dest::file
                           ? ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                           : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        status = runTo(argv, envList(), project_, fd, errPath);
        ::close(fd);
        if (dest == Dest::file) out = slurp(outPath);
      }
      const std::string err = slurp(errPath);
      EXPECT_EQ(status, 1) << err;
      if (dest != Dest::devNull) {
        const std::string want = payload + (mapped ? "key=[REDACTED]\n" : "key=\n");
        EXPECT_EQ(out.size(), want.size());
        EXPECT_TRUE(out == want) << "the output differs from the child's";
      }
      // The child's line between velk's notice before it and velk's message after it.
      EXPECT_EQ(err, "[velk] project-root resolved to " + project_.string() + "\n" +
                         (mapped ? "to-err [REDACTED]\n" : "to-err \n") +
                         "command exited with code 3\n");

      int runs = 0, redacts = 0;
      const std::vector<base::Json> lines = AuditLines();
      for (size_t i = auditBefore; i < lines.size(); ++i) {
        base::Json line = lines[i];
        if (line["type"] == "run") {
          ++runs;
          EXPECT_EQ(line["details"]["exit_code"], 3);
        } else if (line["type"] == "redact") {
          ++redacts;
          EXPECT_EQ(line["details"]["redacted_items"], base::Json::array({"API_KEY"}));
        }
      }
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(redacts, mapped ? 1 : 0);
    }
  }
}

// With nothing to redact the child writes to velk's standard output itself, so what it leaves
// running in the background is not waited for: the run ends with the child, as the command
// would without velk, and the background writer's later output still reaches the destination.
// (With a value to redact it is waited for: ABackgroundWriterLeftByTheChildIsWaitedFor.)
TEST_F(RunE2E, ABackgroundWriterIsLeftToItselfWhenNothingIsRedacted) {
  const fs::path fifo = dir_ / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path outPath = dir_ / "out.txt", errPath = dir_ / "err.txt";
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk",
               "run",
               "--grant-project",
               "once",
               "--",
               "sh",
               "-c",
               "(read x < \"$0\"; echo \"late $x\") & echo started",
               fifo.string()};
  opts.env = envList();
  opts.dir = project_.string();
  opts.newSession = true;
  opts.stdoutFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  opts.stderrFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto pid = base::Spawn(opts);
  ::close(opts.stdoutFd);
  ::close(opts.stderrFd);
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  pid_t reaped = 0;
  (void)testing::eventually([&] { return (reaped = ::waitpid(*pid, &status, WNOHANG)) != 0; });
  // The writer still waits for its line; a run that waited for it would not have ended.
  base::UniqueFd release(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(release.valid());
  ASSERT_EQ(::write(release.get(), "go\n", 3), 3);
  if (reaped != *pid) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    FAIL() << "velk run waited for the background writer";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(errPath);
  std::string out;
  (void)testing::eventually([&] { return (out = slurp(outPath)) == "started\nlate go\n"; });
  EXPECT_EQ(out, "started\nlate go\n");
  int runs = 0;
  for (base::Json& line : AuditLines()) {
    if (line["type"] == "run") ++runs;
  }
  EXPECT_EQ(runs, 1);
}

// A new terminal that passes the bytes written to it as they are: its primary and its secondary
// side (-1 on failure).
std::pair<int, int> rawTerminal() {
  int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (primary < 0 || ::grantpt(primary) != 0 || ::unlockpt(primary) != 0) return {-1, -1};
  int secondary = ::open(::ptsname(primary), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (secondary < 0) return {-1, -1};
  termios raw{};
  ::tcgetattr(secondary, &raw);
  raw.c_oflag &= ~OPOST;  // bytes arrive as written
  ::tcsetattr(secondary, TCSANOW, &raw);
  return {primary, secondary};
}

// With standard output on a terminal the child runs on a terminal of its own, and its output
// still comes back redacted.
TEST_F(RunE2E, TerminalOutputIsRedactedToo) {
  TerminalRun r =
      runWithTerminalOn(1, {"run", "--env", "KEY=@API_KEY", "--grant-project", "once", "--", "sh",
                            "-c", "test -t 1 && printf 'tty %s\\n' \"$KEY\""});
  EXPECT_EQ(r.status, 0) << r.pipe;
  EXPECT_NE(r.terminal.find("tty [REDACTED]"), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find(kValue), std::string::npos);
}

// What the child prints on its standard error comes back as a marker too: through pipes,
// through the child's own terminal (where it joins standard output) and onto a terminal that
// holds velk's standard error alone.
TEST_F(RunE2E, StandardErrorIsRedactedWhereverItGoes) {
  const std::vector<std::string> args = {"run",
                                         "--env",
                                         "KEY=@API_KEY",
                                         "--grant-project",
                                         "session",
                                         "--",
                                         "sh",
                                         "-c",
                                         "printf 'err %s\\n' \"$KEY\" >&2"};
  Outcome piped = velk(args);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "");
  EXPECT_NE(piped.err.find("err [REDACTED]\n"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find(kValue), std::string::npos);

  for (int fd : {1, 2}) {
    SCOPED_TRACE(fd == 1 ? "standard output on a terminal" : "standard error on a terminal");
    TerminalRun r = runWithTerminalOn(fd, args);
    EXPECT_EQ(r.status, 0) << r.terminal << r.pipe;
    EXPECT_NE(r.terminal.find("err [REDACTED]"), std::string::npos) << r.terminal;
    EXPECT_EQ(r.terminal.find(kValue), std::string::npos);
    EXPECT_EQ(r.pipe.find(kValue), std::string::npos);
  }
}

// Standard output sent to /dev/null, as in cron jobs and scripts, is not a terminal: the child
// runs through pipes and its standard error stays its own stream.
TEST_F(RunE2E, OutputToDevNullRunsThroughPipes) {
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk",
               "run",
               "--grant-project",
               "once",
               "--",
               "sh",
               "-c",
               "if test -t 1 || test -t 2; then echo on-a-terminal >&2; else echo pipes >&2; fi"};
  opts.env = envList();
  opts.dir = project_.string();
  opts.stdoutFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(opts.stdoutFd, 0);
  const fs::path errPath = dir_ / "devnull.err";
  opts.stderrFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(opts.stderrFd, 0);
  auto pid = base::Spawn(opts);
  ::close(opts.stdoutFd);
  ::close(opts.stderrFd);
  ASSERT_TRUE(pid) << pid.error().message();
  auto status = base::Wait(*pid);
  ASSERT_TRUE(status);
  const std::string err = slurp(errPath);
  EXPECT_EQ(status->code, 0) << err;
  EXPECT_NE(err.find("pipes\n"), std::string::npos) << err;
}

// A reader that goes away (`velk run -- yes | head -1`) ends the child as a closed pipe would
// without velk, and velk with a failure of its own (exit 1), not by SIGPIPE; with a value to
// redact (the redacting writers) and without (the bytes pass through).
TEST_F(RunE2E, AReaderThatGoesEndsTheRun) {
  for (bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "nothing to redact");
    std::vector<std::string> argv = {"velk", "run", "--grant-project", "session"};
    if (mapped) argv.insert(argv.end(), {"--env", "KEY=@API_KEY"});
    argv.insert(argv.end(), {"--", "yes"});
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::SpawnOptions opts;
    opts.path = VELK_BINARY;
    opts.argv = argv;
    opts.env = envList();
    opts.dir = project_.string();
    opts.stdoutFd = out[1];
    const fs::path errPath = dir_ / "reader-gone.err";
    opts.stderrFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = base::Spawn(opts);
    ::close(out[1]);
    ::close(opts.stderrFd);
    ASSERT_TRUE(pid) << pid.error().message();
    char first = 0;
    EXPECT_EQ(::read(out[0], &first, 1), 1);
    EXPECT_EQ(first, 'y');
    ::close(out[0]);
    int status = 0;
    pid_t reaped = 0;
    (void)testing::eventually([&] { return (reaped = ::waitpid(*pid, &status, WNOHANG)) != 0; });
    if (reaped != *pid) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
      ADD_FAILURE() << "velk run went on after its reader had gone";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 1) << slurp(errPath);
    }
  }
}

// A prompt that cannot be the start of a stored value shows while the child waits for the
// answer, not only once it has ended.
TEST_F(RunE2E, PromptShowsWhileTheChildWaits) {
  auto [primary, secondary] = rawTerminal();
  ASSERT_GE(secondary, 0);
  const fs::path answer = dir_ / "answer";
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk", "run", "--env", "KEY=@API_KEY", "--grant-project", "once", "--", "sh", "-c",
               "printf 'Enter name: '; read x < \"$1\"; printf 'got %s %s\\n' \"$x\" \"$KEY\"",
               "sh", answer.string()};
  opts.env = envList();
  opts.dir = project_.string();
  opts.stdoutFd = secondary;
  auto pid = base::Spawn(opts);
  ::close(secondary);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string out;
  const auto deadline = testing::TerminalClock::now() + testing::kPatience;
  EXPECT_TRUE(testing::readUntil(primary, out, 0, "Enter name: ", deadline)) << out;
  std::ofstream(answer) << "Ada\n";  // the child waits until this arrives
  testing::readUntil(primary, out, out.size(), {}, deadline);
  ::close(primary);
  auto status = base::Wait(*pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(out.find("Enter name: got Ada [REDACTED]"), std::string::npos) << out;
}

// An interrupted run stops the child's process group and leaves no delivered file behind.
TEST_F(RunE2E, InterruptionStopsTheChildAndRemovesItsFiles) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    // The child reports its pid in a file of its own: its output is held back by the redactor.
    const fs::path pidPath = dir_ / "child.pid";
    fs::remove(pidPath);
    base::SpawnOptions opts;
    opts.path = VELK_BINARY;
    opts.argv = {
        "velk",          "run", "--file", "F=@API_KEY", "--grant-project",
        "session",       "--",  "sh",     "-c",         "echo $$ > \"$0\"; sleep 60 & wait",
        pidPath.string()};
    opts.env = envList();
    opts.dir = project_.string();
    auto pid = base::Spawn(opts);
    ASSERT_TRUE(pid) << pid.error().message();

    std::string childPid;
    (void)testing::eventually(
        [&] { return !(childPid = base::TrimSpace(slurp(pidPath))).empty(); });
    if (childPid.empty()) {
      ::kill(*pid, SIGKILL);
      (void)base::Wait(*pid);  // reaps the killed child; its status is of no interest
    }
    ASSERT_FALSE(childPid.empty()) << "the child never started";
    EXPECT_EQ(RunDirs().size(), 1u);
    ::kill(*pid, sig);
    auto status = base::Wait(*pid);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited && status->code == 0);
    EXPECT_TRUE(RunDirs().empty());
    // The shell and its sleeping child are gone with their process group, once the kill has
    // been taken.
    EXPECT_TRUE(testing::eventually([&] { return liveInGroup(std::stoi(childPid)) == 0; }));
  }
}

// A run killed outright (no clean-up of its own) still leaves no delivered file behind: the
// keeper it started removes the run directory once it is gone.
TEST_F(RunE2E, AKilledRunLeavesNoDeliveredFile) {
  const fs::path pidPath = dir_ / "child.pid";
  fs::remove(pidPath);
  base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk", "run", "--file", "F=@API_KEY", "--grant-project", "session", "--", "sh",
               "-c",   "echo $$ > \"$0\"; sleep 60 & wait", pidPath.string()};
  opts.env = envList();
  opts.dir = project_.string();
  auto pid = base::Spawn(opts);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string childPid;
  (void)testing::eventually([&] { return !(childPid = base::TrimSpace(slurp(pidPath))).empty(); });
  ::kill(*pid, SIGKILL);
  (void)base::Wait(*pid);
  ASSERT_FALSE(childPid.empty()) << "the child never started";
  // The keeper velk left removes it once it has seen velk go.
  EXPECT_TRUE(testing::eventually([&] { return RunDirs().empty(); }));
  ::kill(-std::stoi(childPid), SIGKILL);
}

}  // namespace run_e2e
}  // namespace velk
