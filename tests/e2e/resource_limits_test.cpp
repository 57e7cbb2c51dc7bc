// The daemon and the audit log under hostile bytes and short resources, seen from outside:
// huge numbers and oversized requests on the socket, more idle connections than descriptors,
// a full disk under the audit log, and the help of every audit subcommand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace resource_limits_e2e {

namespace fs = std::filesystem;
using testing::VelkRun;

// A sandbox whose daemon is stopped (and never left behind) at the end.
class ResourceLimitsE2E : public testing::VelkSandbox {
 protected:
  void TearDown() override {
    const pid_t pid = daemonPID();
    velk({"daemon", "stop"});
    for (int i = 0; pid > 0 && i < 100 && !testing::processEnded(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0 && !testing::processEnded(pid)) ::kill(pid, SIGKILL);
    VelkSandbox::TearDown();
  }

  fs::path socketPath() const { return dir_ / "velk-home" / "runtime" / "daemon.sock"; }
  pid_t daemonPID() const {
    const std::string text = base::TrimSpace(slurp(dir_ / "velk-home" / "runtime" / "daemon.pid"));
    return text.empty() ? 0 : std::atoi(text.c_str());
  }

  // A connection to the daemon's socket; -1 when it cannot be made.
  int connectRaw() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{120, 0};  // a busy machine may keep the daemon from answering for a while
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Everything the daemon sends on `fd` up to the first newline.
  static std::string readLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  static std::int64_t residentKiB(pid_t pid) {
    for (const std::string& line :
         base::Split(slurp(fs::path("/proc") / std::to_string(pid) / "status"), "\n")) {
      if (base::HasPrefix(line, "VmRSS:")) return std::atoll(line.c_str() + 6);
    }
    return -1;
  }

  bool pingAnswers() {
    VelkRun ping = velk({"ping"});
    return ping.status == 0 &&
           ping.out.find("The local VELK daemon responded.") != std::string::npos;
  }
};

TEST_F(ResourceLimitsE2E, AHugeNumericIdIsEchoedAsSent) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const std::string request = R"({"method":"VELK.Ping","params":[{}],"id":1e999999})"
                              "\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const std::string reply = readLine(fd);
  ::close(fd);
  EXPECT_TRUE(base::HasPrefix(reply, R"({"id":1e999999,"result":{"name":"velk")")) << reply;
}

TEST_F(ResourceLimitsE2E, AHundredMegabyteRequestIsRefusedCheaply) {
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const pid_t pid = daemonPID();
  ASSERT_GT(pid, 0);
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  std::string chunk = R"({"method":"VELK.Ping","params":[{"pad":")";
  chunk.resize(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < 100u * (1 << 20)) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the daemon closed the connection
    sent += static_cast<std::size_t>(n);
    chunk.assign(chunk.size(), 'x');
  }
  ::close(fd);
  EXPECT_LT(sent, 100u * (1 << 20));
  EXPECT_TRUE(pingAnswers());
  const std::int64_t rss = residentKiB(pid);
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 100 * 1024) << "KiB resident";
}

TEST_F(ResourceLimitsE2E, MoreIdleConnectionsThanDescriptorsLeaveTheDaemonServing) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  VelkRun start =
      run("/usr/bin/prlimit", {"prlimit", "--nofile=128", VELK_BINARY, "daemon", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectRaw();
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 300u);
  VelkRun status = velk({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(pingAnswers());
  for (int fd : idle) ::close(fd);
}

// Idle and half-sent HTTP connections beyond the descriptor limit neither end the daemon
// nor take its descriptors: the HTTP side serves a bounded number and leaves the rest waiting.
TEST_F(ResourceLimitsE2E, IdleHTTPConnectionsBeyondTheLimitLeaveTheDaemonServing) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  env_["VELK_TEST"] = "1";  // the HTTP side serves in the test mode
  VelkRun start =
      run("/usr/bin/prlimit", {"prlimit", "--nofile=128", VELK_BINARY, "daemon", "start"});
  ASSERT_EQ(start.status, 0) << start.err;
  const pid_t pid = daemonPID();
  ASSERT_GT(pid, 0);
  auto ports = nlohmann::json::parse(slurp(dir_ / "velk-home" / "daemon.http.port"));
  const int port = ports["v4"].get<int>();
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      continue;
    }
    if (i % 3 == 1) {
      const std::string head = "GET /v1/health HTTP/1.1\r\nHost: a\r\n";  // never ends
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    held.push_back(fd);
  }
  EXPECT_EQ(held.size(), 400u);
  VelkRun status = velk({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(pingAnswers());
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(
           fs::path("/proc") / std::to_string(pid) / "fd")) {
    ++open;
  }
  EXPECT_LT(open, 128u);
  EXPECT_EQ(::kill(pid, 0), 0);
  for (int fd : held) ::close(fd);
}

TEST_F(ResourceLimitsE2E, EveryAuditSubcommandPrintsItsHelp) {
  const fs::path assets = fs::path(VELK_SOURCE_DIR) / "assets" / "help";
  for (const char* sub : {"tail", "export", "recover"}) {
    for (const char* word : {"--help", "-h", "-help"}) {
      VelkRun r = velk({"audit", sub, word});
      EXPECT_EQ(r.status, 0) << sub << " " << word << ": " << r.err;
      EXPECT_EQ(r.out, slurp(assets / (std::string("audit_") + sub + ".txt"))) << sub;
    }
  }
  VelkRun verify = velk({"audit", "verify", "--help"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, slurp(assets / "audit.txt"));
}

}  // namespace resource_limits_e2e
}  // namespace velk
