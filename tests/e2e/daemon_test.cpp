// The per-user daemon seen from outside: started on demand by the first command that needs it,
// shown by `velk status`, stopped by `velk daemon stop`, shared by commands started at once,
// recovered after kill -9, and never allowed to delete what is not its socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/proc.hpp"
#include "daemonclient/process_stat.hpp"
#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

using Result = velk::testing::VelkRun;
using velk::testing::slurp;

// The NUL-separated entries of /proc/<pid>/<file>.
std::vector<std::string> procEntries(pid_t pid, const char* file) {
  std::string data = slurp(fs::path("/proc") / std::to_string(pid) / file);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\0') continue;
    out.push_back(data.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 once it cannot be read.
char procState(pid_t pid) {
  std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// True while the process runs; an ended process waiting to be reaped (a zombie) has ended.
bool alive(pid_t pid) { return kill(pid, 0) == 0 && procState(pid) != 'Z'; }

class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::makeScratchDir("velk-dm");
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "proj");
    env_ = velk::testing::privateHomeEnv(dir_, dir_ / "vh", "/usr/bin:/bin");
    ASSERT_EQ(velk({"version"}).status, 0);
    ASSERT_EQ(std::system(("git init -q " + (dir_ / "proj").string()).c_str()), 0);
  }

  // Stops every daemon started for this test's home, then removes the scratch directory.
  void TearDown() override {
    for (pid_t pid : daemonsOfThisHome()) kill(pid, SIGKILL);
    EXPECT_TRUE(velk::testing::eventually([&] { return daemonsOfThisHome().empty(); }));
    fs::remove_all(dir_);
  }

  fs::path runtimeDir() const { return dir_ / "vh" / "runtime"; }
  fs::path socketPath() const { return runtimeDir() / "daemon.sock"; }
  fs::path pidFile() const { return runtimeDir() / "daemon.pid"; }

  // Processes running `velk daemon serve` with this test's VELK_HOME.
  std::set<pid_t> daemonsOfThisHome() const {
    std::set<pid_t> out;
    const std::string home = "VELK_HOME=" + env_.at("VELK_HOME");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto argv = procEntries(pid, "cmdline");
      if (argv.size() != 3 || argv[1] != "daemon" || argv[2] != "serve") continue;
      auto env = procEntries(pid, "environ");
      if (std::find(env.begin(), env.end(), home) != env.end()) out.insert(pid);
    }
    return out;
  }

  // The daemons of this home once the extra ones started by a race have ended. A command
  // returns as soon as a daemon answers; a daemon it started that lost the race ends by
  // itself moments later, so on a busy machine it can still be seen here for a while.
  std::set<pid_t> settledDaemons() const {
    std::set<pid_t> found;
    (void)velk::testing::eventually([&] { return (found = daemonsOfThisHome()).size() <= 1; });
    return found;
  }

  // True once no daemon of this home is left. A daemon that refuses to serve ends by itself,
  // possibly just after the command that started it has returned.
  bool noDaemonsLeft() const {
    return velk::testing::eventually([&] { return daemonsOfThisHome().empty(); });
  }

  fs::path outPath(int slot) const { return dir_ / ("stdout." + std::to_string(slot)); }
  fs::path errPath(int slot) const { return dir_ / ("stderr." + std::to_string(slot)); }

  // Starts velk in the project with its output in the files of `slot`.
  pid_t spawn(const std::vector<std::string>& args, int slot,
              const std::map<std::string, std::string>& extraEnv = {}) {
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = env_;
    for (const auto& [k, v] : extraEnv) env[k] = v;
    return velk::testing::spawnToFiles(VELK_BINARY, argv, velk::testing::envList(env),
                                       dir_ / "proj", outPath(slot), errPath(slot));
  }

  Result wait(pid_t pid, int slot) {
    return velk::testing::waitForFiles(pid, outPath(slot), errPath(slot));
  }

  Result velk(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extraEnv = {}) {
    return wait(spawn(args, 0, extraEnv), 0);
  }

  nlohmann::json statusJson() {
    Result r = velk({"status", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  pid_t pidFromFile() const {
    std::string text = slurp(pidFile());
    return text.empty() ? -1 : std::stoi(text);
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonE2ETest, StartsOnDemandShowsInStatusAndStopsCleanly) {
  Result before = velk({"status"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, "not running\n");
  EXPECT_FALSE(fs::exists(socketPath()));  // status never starts a daemon

  // `run` opens a daemon session before it looks at the (missing) vault.
  Result run = velk({"run", "--", "true"});
  EXPECT_EQ(run.err.find("daemon"), std::string::npos) << run.err;

  nlohmann::json status = statusJson();
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["_schema"], 1);
  EXPECT_EQ(status["socket_path"], socketPath().string());
  const pid_t pid = status["pid"].get<pid_t>();
  EXPECT_EQ(pid, pidFromFile());
  EXPECT_EQ(slurp(pidFile()), std::to_string(pid));  // no newline
  EXPECT_EQ(status["active_sessions"], 1);
  EXPECT_EQ(status["sessions"][0]["host_label"], "human-cli");
  // Without an HTTP side the daemon still serves and says why.
  EXPECT_EQ(status["daemon"]["http_listener"]["port"], 0);
  EXPECT_FALSE(status["daemon"]["http_error"].get<std::string>().empty());

  struct stat st {};
  ASSERT_EQ(lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(runtimeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result human = velk({"status"});
  EXPECT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("pid                        " + std::to_string(pid) + "\n"),
            std::string::npos)
      << human.out;
  EXPECT_NE(velk({"ping"}).out.find("The local VELK daemon responded."), std::string::npos);

  Result stop = velk({"daemon", "stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "");
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_NE(velk({"ping"}).out.find("not running"), std::string::npos);

  // With no daemon left, stop says so, the way it reports a stale pid file.
  Result again = velk({"daemon", "stop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("daemon was not running"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("read pid file"), std::string::npos) << again.err;
}

TEST_F(DaemonE2ETest, TenCommandsAtOnceShareOneDaemon) {
  constexpr int kCommands = 10;
  std::vector<pid_t> pids;
  for (int i = 0; i < kCommands; ++i) pids.push_back(spawn({"daemon", "start"}, i));
  for (int i = 0; i < kCommands; ++i) {
    Result r = wait(pids[i], i);
    EXPECT_EQ(r.status, 0) << "command " << i << ": " << r.err;
  }
  const pid_t daemon = statusJson()["pid"].get<pid_t>();
  EXPECT_EQ(settledDaemons(), std::set<pid_t>{daemon});

  // Ten commands that open sessions at once all reach that one daemon.
  pids.clear();
  for (int i = 0; i < kCommands; ++i) pids.push_back(spawn({"run", "--", "true"}, i));
  for (int i = 0; i < kCommands; ++i) {
    Result r = wait(pids[i], i);
    EXPECT_EQ(r.err.find("daemon"), std::string::npos) << "command " << i << ": " << r.err;
  }
  nlohmann::json status = statusJson();
  EXPECT_EQ(status["pid"].get<pid_t>(), daemon);
  EXPECT_EQ(status["active_sessions"], kCommands);
  EXPECT_EQ(velk({"daemon", "stop"}).status, 0);
}

TEST_F(DaemonE2ETest, ColdStartRaceEndsWithOneDaemon) {
  constexpr int kCommands = 10;
  std::vector<pid_t> pids;
  for (int i = 0; i < kCommands; ++i) pids.push_back(spawn({"run", "--", "true"}, i));
  for (int i = 0; i < kCommands; ++i) {
    Result r = wait(pids[i], i);
    EXPECT_EQ(r.err.find("daemon"), std::string::npos) << "command " << i << ": " << r.err;
  }
  nlohmann::json status = statusJson();
  EXPECT_EQ(status["active_sessions"], kCommands);
  EXPECT_EQ(settledDaemons(), std::set<pid_t>{status["pid"].get<pid_t>()});
}

TEST_F(DaemonE2ETest, KillNineIsRecoveredByTheNextCommand) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const pid_t first = pidFromFile();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(velk::testing::eventually([&] { return !alive(first); }));
  ASSERT_TRUE(fs::exists(socketPath()));  // left behind

  Result stale = velk({"daemon", "stop"});
  EXPECT_NE(stale.status, 0);
  EXPECT_NE(stale.err.find("daemon was not running"), std::string::npos) << stale.err;

  Result run = velk({"run", "--", "true"});
  EXPECT_EQ(run.err.find("daemon"), std::string::npos) << run.err;
  const pid_t second = statusJson()["pid"].get<pid_t>();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, pidFromFile());
  EXPECT_EQ(velk({"daemon", "stop"}).status, 0);
}

// A daemon killed outright leaves its HTTP port file behind; the next explicit start or
// restart clears it instead of failing on it.
TEST_F(DaemonE2ETest, AfterKillNineStartAndRestartClearTheDeadPortFile) {
  const std::map<std::string, std::string> withHTTP = {{"VELK_TEST", "1"}};
  const fs::path portFile = dir_ / "vh" / "daemon.http.port";
  ASSERT_EQ(velk({"daemon", "start"}, withHTTP).status, 0);
  for (const char* again : {"start", "restart"}) {
    const pid_t dead = pidFromFile();
    ASSERT_GT(dead, 0);
    ASSERT_TRUE(fs::exists(portFile)) << again;
    ASSERT_EQ(kill(dead, SIGKILL), 0);
    ASSERT_TRUE(velk::testing::eventually([&] { return !alive(dead); }));
    ASSERT_TRUE(fs::exists(portFile)) << "left behind by the killed daemon";

    Result r = velk({"daemon", again}, withHTTP);
    EXPECT_EQ(r.status, 0) << again << ": " << r.err;
    EXPECT_EQ(r.err.find("port file"), std::string::npos) << r.err;
    const pid_t next = pidFromFile();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, dead);
    EXPECT_TRUE(alive(next)) << again;
  }
  EXPECT_EQ(velk({"daemon", "stop"}, withHTTP).status, 0);
}

TEST_F(DaemonE2ETest, ANonSocketAtTheSocketPathIsNeverDeleted) {
  const fs::path notSocket = dir_ / "not-a-socket";
  std::ofstream(notSocket) << "precious";
  std::map<std::string, std::string> env = {{"VELK_SOCKET", notSocket.string()}};

  Result run = velk({"run", "--", "true"}, env);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("refusing to remove non-socket file at " + notSocket.string()),
            std::string::npos)
      << run.err;

  Result start = velk({"daemon", "start"}, env);
  EXPECT_NE(start.status, 0);
  EXPECT_NE(start.err.find("refusing to remove non-socket file at " + notSocket.string()),
            std::string::npos)
      << start.err;
  EXPECT_EQ(slurp(notSocket), "precious");
  EXPECT_TRUE(noDaemonsLeft());
}

TEST_F(DaemonE2ETest, AListenerThatNeverAnswersIsRefusedInTime) {
  const fs::path path = dir_ / "mute.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);

  Result run = velk({"run", "--", "true"},
                    {{"VELK_SOCKET", path.string()}, {"VELK_DAEMON_STARTUP_TIMEOUT", "1s"}});
  close(fd);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("did not identify as the velk daemon"), std::string::npos) << run.err;
  EXPECT_TRUE(noDaemonsLeft());
}

TEST_F(DaemonE2ETest, SecretsNeverReachTheDaemonsEnvironment) {
  std::map<std::string, std::string> secrets = {
      {"VELK_MASTER_PASSWORD", "pw"},        {"VELK_NEW_MASTER_PASSWORD", "new"},
      {"VELK_BACKUP_PASSPHRASE", "pass"},    {"VELK_BACKUP_SIGNING_KEY_B64", "a2V5"},
      {"VELK_BACKUP_SIGNING_KEY_HEX", "6b"}, {"VELK_SESSION_TOKEN", "tok"},
  };
  Result start = velk({"daemon", "start"}, secrets);
  ASSERT_EQ(start.status, 0) << start.err;
  const pid_t pid = pidFromFile();
  for (const std::string& entry : procEntries(pid, "environ")) {
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_EQ(secrets.count(name), 0u) << entry;
  }
  EXPECT_EQ(velk({"daemon", "stop"}).status, 0);
}

TEST_F(DaemonE2ETest, RestartReplacesTheDaemonAndRefusesBadReasons) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const pid_t first = pidFromFile();
  Result bad = velk({"daemon", "restart", "--reason", "upgrade"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("invalid restart reason \"upgrade\""), std::string::npos) << bad.err;
  EXPECT_EQ(pidFromFile(), first);

  Result restart = velk({"daemon", "restart"});
  EXPECT_EQ(restart.status, 0) << restart.err;
  const pid_t second = statusJson()["pid"].get<pid_t>();
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(velk({"daemon", "stop"}).status, 0);
}

TEST_F(DaemonE2ETest, AMultiLinePasswordIsRefusedAtTheStarter) {
  Result start = velk({"daemon", "start"}, {{"VELK_MASTER_PASSWORD", "first\nsecond"}});
  EXPECT_NE(start.status, 0);
  EXPECT_NE(start.err.find("VELK_MASTER_PASSWORD contains a newline"), std::string::npos)
      << start.err;
  EXPECT_TRUE(noDaemonsLeft());
}

}  // namespace

namespace {

// One request on a fresh connection to the daemon's socket; the reply, or null when the
// connection ended without one.
nlohmann::json daemonCall(const fs::path& socket, const std::string& method,
                          const nlohmann::json& params) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  nlohmann::json reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        nlohmann::json{{"method", "VELK." + method},
                       {"params", nlohmann::json::array({params})},
                       {"id", 1}}
            .dump() +
        "\n";
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string line;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
      if (line.find('\n') != std::string::npos) break;
    }
    reply = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  }
  ::close(fd);
  return reply;
}

long residentKiB(pid_t pid) {
  const std::string status = slurp(fs::path("/proc") / std::to_string(pid) / "status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

}  // namespace

// A daemon that is stopped (or too busy to answer) is still this home's daemon: stop waits for
// it, keeps the pid file while it lives, and the daemon can be stopped and restarted after.
TEST_F(DaemonE2ETest, AStoppedDaemonKeepsItsPidFileUntilItIsGone) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const pid_t pid = pidFromFile();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // The stop must have taken hold before SIGTERM comes: a SIGTERM pending beside a SIGSTOP not
  // yet acted on is taken first and ends the daemon at once.
  ASSERT_TRUE(velk::testing::eventually([&] { return procState(pid) == 'T'; }));
  const pid_t stopper = spawn({"daemon", "stop"}, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fs::exists(pidFile()));
  EXPECT_TRUE(alive(pid));
  ASSERT_EQ(kill(pid, SIGCONT), 0);  // the pending SIGTERM now ends it
  Result stopped = wait(stopper, 1);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(pidFile()));

  Result again = velk({"daemon", "stop"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("daemon was not running"), std::string::npos) << again.err;
  Result restarted = velk({"daemon", "restart"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  const pid_t next = statusJson()["pid"].get<pid_t>();
  EXPECT_NE(next, pid);
  EXPECT_EQ(next, pidFromFile());
  EXPECT_EQ(velk({"daemon", "stop"}).status, 0);
}

// A tool server that starts the daemon with a tool call and keeps running is not the daemon's
// parent: an agent that ends the server and everything under it leaves the daemon serving.
TEST_F(DaemonE2ETest, ADaemonStartedByAToolServerIsNotInItsProcessTree) {
  env_["VELK_MASTER_PASSWORD"] = "correct-horse-battery-staple";
  Result init = velk({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_FALSE(fs::exists(pidFile()));
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  velk::base::SpawnOptions opts;
  opts.path = VELK_BINARY;
  opts.argv = {"velk", "mcp"};
  opts.env = velk::testing::envList(env_);
  opts.dir = (dir_ / "proj").string();
  opts.stdinFd = in[0];
  auto server = velk::base::Spawn(opts);
  close(in[0]);
  ASSERT_TRUE(server) << server.error().message();
  const std::string requests =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velk_list","arguments":{}}})"
      "\n";
  EXPECT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));

  pid_t daemon = -1;
  (void)velk::testing::eventually([&] {
    if (!slurp(pidFile()).empty()) daemon = pidFromFile();
    return daemon > 0;
  });
  const bool serverAlive = alive(*server);
  const pid_t parent =
      daemon > 0 ? static_cast<pid_t>(velk::daemonclient::realProcessParentPID(
                                          daemon, velk::daemonclient::procStatReader(
                                                      velk::base::Environment::System()))
                                          .value_or(-1))
                 : -1;
  close(in[1]);
  auto ended = velk::base::Wait(*server);

  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(serverAlive);
  EXPECT_GT(parent, 0);
  EXPECT_NE(parent, *server);
  EXPECT_TRUE(alive(daemon));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(alive(daemon));  // the server's end leaves it running
}

// A start that cannot write its pid file (here: a file size limit of 0, as on a full disk)
// leaves none behind.
TEST_F(DaemonE2ETest, AFailedStartLeavesNoPidFile) {
  const pid_t pid = velk::testing::spawnToFiles(
      "/bin/sh", {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" daemon run", VELK_BINARY},
      velk::testing::envList(env_), dir_ / "proj", outPath(2), errPath(2));
  Result r = wait(pid, 2);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_FALSE(fs::exists(socketPath()));
  EXPECT_TRUE(noDaemonsLeft());
}

// Texts over their bounds never reach the daemon's tables or its audit log, and a stream of
// huge labels leaves its memory where it was.
TEST_F(DaemonE2ETest, OverLongTextsAreRefusedAndMemoryStaysBounded) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const pid_t pid = pidFromFile();
  nlohmann::json big = daemonCall(socketPath(), "OpenSession",
                                  {{"host_label", std::string(1100 * 1024, 'h')}});
  EXPECT_EQ(big["error"], "host_label is too long: 1126400 bytes (at most 256)") << big.dump();
  const std::string huge(7 << 20, 'h');
  for (int i = 0; i < 40; ++i) {
    nlohmann::json reply = daemonCall(socketPath(), "OpenSession", {{"host_label", huge}});
    ASSERT_TRUE(reply.is_object()) << i;
    EXPECT_TRUE(reply["result"].is_null());
  }
  // The last request's buffers go once its connection has ended, in the daemon's own time.
  long rss = 0;
  const bool bounded = velk::testing::eventually([&] {
    rss = residentKiB(pid);
    return rss > 0 && rss < 96 * 1024;
  });
  EXPECT_TRUE(bounded) << "daemon RSS " << rss << " KiB";
  EXPECT_EQ(velk({"status"}).status, 0);
  Result verify = velk({"audit", "verify", "--json"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(slurp(dir_ / "vh" / "audit.jsonl").find(std::string(300, 'h')), std::string::npos);
}
