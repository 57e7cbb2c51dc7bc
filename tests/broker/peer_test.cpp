// Peers of another user, on both ends of the socket. Needs root to act as another user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemonclient/client.hpp"
#include "support/broker_server_fixture.hpp"

namespace velk::broker {
namespace {

// Serves as both user id and group id. The expected texts of both tests spell out 65534, so a
// change here must be made there too.
constexpr uid_t kNobody = 65534;

// Becomes `kNobody` in a forked child; only system calls from here on.
bool becomeNobody() {
  // Groups and gid go first: once setuid has given up root, the process may no longer change them.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

void guardReads(int fd) {
  // Bounds each recv to ten seconds. If the other end neither answers nor closes, the child exits
  // with a failure code and the parent's waitpid does not hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int exitCode(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal yields -1, which matches none of the exit codes the children use.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PeerTest : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ServerFixture::SetUp();
    // Let the other user reach the socket, so that only the daemon's own check stands.
    ::chmod(dir_.c_str(), 0777);
    ::chmod(paths_.SocketPath.c_str(), 0666);
  }
};

TEST_F(PeerTest, AnotherUserIsRefusedAndAudited) {
  startServing();
  const sockaddr_un addr = unixAddress(paths_.SocketPath);
  // Request and address are built before the fork, so the child has nothing left to allocate.
  const char request[] = R"({"method":"VELK.Ping","params":[{}],"id":0})"
                         "\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The codes from 10 up tell the parent which step failed. _exit also keeps the child from
    // running the test framework's exit work a second time.
    if (!becomeNobody()) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    guardReads(fd);
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // A Unix socket closed with our request still unread reports ECONNRESET instead of end of
    // file, so both count as closed without a reply.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);  // closed unanswered
    ::_exit(n > 0 ? 12 : 13);
  }
  ASSERT_EQ(exitCode(pid), 0);

  auto events = waitForAuditEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "deny");
  EXPECT_EQ(events[0].Actor, "daemon");
  EXPECT_EQ(
      base::Encode(events[0].Details),
      R"({"action":"peer.reject","expected_uid":0,"peer_uid":65534,"reason":"mismatched_uid"})");

  auto client = daemonclient::Client::Dial(base::Background(),
                                           paths_.SocketPath);  // our own user still gets in
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->Ping(base::Background()));
}

TEST_F(PeerTest, ClientRefusesADaemonOfAnotherUser) {
  const std::string path = (dir_ / "other.sock").string();
  const sockaddr_un addr = unixAddress(path);
  // The child writes a byte here once it listens, so the parent does not dial too early. The
  // parent closes its own write end before reading; if the child dies first, read returns 0 and
  // the test fails without hanging.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    if (!becomeNobody()) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(addr.sun_path, 0666) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(11);
    }
    (void)::write(ready[1], "r", 1);
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    // If accept4 failed, conn is -1, the recv below fails too, and the child reports 12.
    guardReads(conn);
    char c;
    ::_exit(::recv(conn, &c, 1, 0) == 0 ? 0 : 12);  // the client hangs up without a word
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto client = daemonclient::Client::Dial(base::Background(), path);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "dial unix " + path +
                ": refusing daemon socket served by uid 65534, not by the current user (uid 0)");
  EXPECT_EQ(exitCode(pid), 0);
}

}  // namespace
}  // namespace velk::broker
