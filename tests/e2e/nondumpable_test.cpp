// Every velk process is non-dumpable: a child of `velk run`, running as the same user, can read
// neither the environment nor the memory of velk or of the daemon through /proc, while the
// daemon's peer check (SO_PEERCRED) and its process lineage checks (/proc/<pid>/stat of other
// non-dumpable processes) keep working.
//
// Root reads /proc of non-dumpable processes anyway, so under root every command runs as an
// unprivileged user through setpriv; without root the commands already run unprivileged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace nondumpable_e2e {

namespace fs = std::filesystem;
using testing::VelkRun;

constexpr char kPassword[] = "a non-dumpable e2e password";
constexpr char kValue[] = "granted-v4lue-0815";
constexpr char kOtherValue[] = "never-granted-v4lue-2342";
constexpr uid_t kNobody = 65534;

// --- The lineage helper -----------------------------------------------------------------------
// Started as a separate, non-dumpable process of the unprivileged user (this test program with
// VELK_E2E_LINEAGE_SOCKET set), it binds a session to itself and lets a child of its own find
// that session through its lineage: the daemon reads /proc/<pid>/stat of both.

// One JSON-RPC call on a fresh connection; the reply's "result", or null on any failure.
nlohmann::json rpcCall(const std::string& socketPath, const std::string& method,
                       const nlohmann::json& params) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  nlohmann::json message = nlohmann::json::object();
  message["method"] = "VELK." + method;
  message["params"] = nlohmann::json::array();
  message["params"].push_back(params);
  message["id"] = 1;
  const std::string request = message.dump();
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return nullptr;
  }
  std::string reply;
  char buf[4096];
  nlohmann::json parsed;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_discarded()) break;
  }
  ::close(fd);
  if (parsed.is_discarded() || !parsed.is_object()) return nullptr;
  if (!parsed["error"].is_null()) {
    std::fprintf(stderr, "%s: %s\n", method.c_str(), parsed["error"].dump().c_str());
    return nullptr;
  }
  return parsed["result"];
}

int runLineageHelper(const std::string& socketPath) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // as every velk process is
  nlohmann::json opened = rpcCall(socketPath, "OpenSession",
                                  {{"host_label", "e2e-lineage"},
                                   {"project_root", fs::current_path().string()},
                                   {"ttl_seconds", 60}});
  if (!opened.is_object()) return 10;
  const std::string token = opened.value("session_token", "");
  nlohmann::json registered =
      rpcCall(socketPath, "RegisterProcess", {{"session_token", token}, {"pid", ::getpid()}});
  if (!registered.is_object() || registered.value("registered", false) != true) return 11;

  // A child, non-dumpable as well, finds the session bound to its parent.
  pid_t child = ::fork();
  if (child == 0) {
    nlohmann::json found = rpcCall(socketPath, "ResolveProcess", {{"pid", ::getpid()}});
    _exit(found.is_object() && found.value("found", false) == true &&
                  found.value("session_token", "") == token
              ? 0
              : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 13;
  std::printf("lineage ok\n");
  return 0;
}

// In helper mode this program is the helper and nothing else.
[[maybe_unused]] const bool kHelperMode = [] {
  const char* socketPath = std::getenv("VELK_E2E_LINEAGE_SOCKET");
  if (socketPath != nullptr && *socketPath != '\0') {
    std::fflush(stdout);
    int code = runLineageHelper(socketPath);
    std::fflush(stdout);
    _exit(code);
  }
  return false;
}();

// --- The test ---------------------------------------------------------------------------------

class NonDumpableE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      if (!fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "setpriv is missing: the check must run as an unprivileged user, since "
                        "root reads /proc of non-dumpable processes anyway";
      }
      wrapper_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                  "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
    }
    dir_ = testing::makeScratchDir("velk-e2e-nondump");
    ASSERT_FALSE(dir_.empty());
    for (const char* sub : {"home", "bin", "config", "project"}) fs::create_directories(dir_ / sub);
    // The programs are copied in, so that the unprivileged user can run them wherever the
    // build lies.
    fs::copy_file(VELK_BINARY, dir_ / "bin" / "velk");
    fs::copy_file("/proc/self/exe", dir_ / "bin" / "e2e-helper");
    env_ = testing::privateHomeEnv(dir_, dir_ / "velk-home",
                                   (dir_ / "bin").string() + ":/usr/bin:/bin");
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    if (!wrapper_.empty()) {
      for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
      }
      ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(run({"/usr/bin/git", "init", "-q", "."}).status, 0);
  }

  void TearDown() override {
    if (dir_.empty()) return;
    const std::string pid = base::TrimSpace(slurp(dir_ / "velk-home" / "runtime" / "daemon.pid"));
    if (!pid.empty()) velk({"daemon", "stop"});
    fs::remove_all(dir_);
  }

  static std::string slurp(const fs::path& p) { return testing::slurp(p); }

  VelkRun run(std::vector<std::string> argv, std::string_view input = {}) {
    std::vector<std::string> full = wrapper_;
    full.insert(full.end(), argv.begin(), argv.end());
    return testing::runCaptured(full.front(), full, testing::envList(env_), dir_ / "project",
                                input);
  }

  VelkRun velk(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), (dir_ / "bin" / "velk").string());
    return run(std::move(args), input);
  }

  std::vector<std::string> wrapper_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(NonDumpableE2E, ChildCannotReadVelkThroughProcAndTheDaemonChecksStillWork) {
  ASSERT_EQ(velk({"init"}).status, 0);
  VelkRun add = velk({"secret", "add", "GRANTED", "--from-stdin", "--expose=always"}, kValue);
  ASSERT_EQ(add.status, 0) << add.err;
  add = velk({"secret", "add", "OTHER", "--from-stdin", "--expose=always"}, kOtherValue);
  ASSERT_EQ(add.status, 0) << add.err;

  // The child looks at its parent (velk run) and at the daemon, which runs by now.
  const std::string pidFile = (dir_ / "velk-home" / "runtime" / "daemon.pid").string();
  const std::string script =
      "for p in $PPID $(cat " + pidFile +
      "); do"
      "  if cat /proc/$p/environ >/dev/null 2>&1; then echo environ-readable-$p; fi;"
      "  if (: </proc/$p/mem) 2>/dev/null; then echo mem-readable-$p; fi;"
      "done; echo granted-length=${#KEY}";
  VelkRun run =
      velk({"run", "--env", "KEY=@GRANTED", "--grant-project", "once", "--", "sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "granted-length=" + std::to_string(std::strlen(kValue)) + "\n");

  // Peer check and lineage: a same-user, non-dumpable process binds a session to itself and
  // its child finds it; the daemon reports no degraded identity probe.
  const std::string socketPath = (dir_ / "velk-home" / "runtime" / "velk.sock").string();
  std::map<std::string, std::string> helperEnv = env_;
  auto status = velk({"daemon", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto before = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(before.is_discarded()) << status.out;
  helperEnv["VELK_E2E_LINEAGE_SOCKET"] = before.value("socket_path", socketPath);
  std::vector<std::string> helper = wrapper_;
  helper.push_back((dir_ / "bin" / "e2e-helper").string());
  VelkRun lineage =
      testing::runCaptured(helper.front(), helper, testing::envList(helperEnv), dir_ / "project");
  EXPECT_EQ(lineage.status, 0) << lineage.out << lineage.err;
  EXPECT_EQ(lineage.out, "lineage ok\n");

  status = velk({"daemon", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto after = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(after.is_discarded()) << status.out;
  EXPECT_EQ(after.value("process_identity_degraded", true), false) << status.out;
}

}  // namespace nondumpable_e2e
}  // namespace velk
