// The daemon keys its own audit log from the master password it was started with.
#include "daemonclient/daemon_audit_key.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemonclient/manager.hpp"
#include "support/support.hpp"

namespace velk::daemonclient {
namespace {

using testsupport::EnvGuard;

// Hands `blob` over on a descriptor as the daemon's starter does.
void handOver(EnvGuard& env, DaemonSecrets& secrets, const std::string& blob) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(::send(fds[0], blob.data(), blob.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(blob.size()));
  ::close(fds[0]);
  env.Set("VELK_SECRET_ENV_FD", std::to_string(fds[1]));
  secrets.LoadFromFD();
}

TEST(DaemonAuditKey, TheLogIsKeyedOnlyWithTheKeyOfTheHandedOverPassword) {
  const base::SecureBytes key(std::string(32, 'k'));
  struct Case {
    std::string name;
    std::string blob;
    base::Result<base::SecureBytes> derived;
    std::string wantPassword;  // empty: no derivation
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"password handed over", "VELK_MASTER_PASSWORD=pw-1\n", key, "pw-1", true},
      {"wrong password", "VELK_MASTER_PASSWORD=pw-2\n",
       base::Fail(base::Error::New("invalid master password")), "pw-2", false},
      {"key of the wrong size", "VELK_MASTER_PASSWORD=pw-3\n",
       base::SecureBytes(std::string(16, 'k')), "pw-3", false},
      {"no password", "", key, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("VELK_MASTER_PASSWORD", std::nullopt);
    const base::Environment system = base::Environment::System();
    DaemonSecrets secrets(system);
    handOver(env, secrets, c.blob);
    std::string seen;
    vaultAuditKeySource fake = [&](const base::Context&, const paths::Paths&,
                                   std::string_view password, const base::Environment&) {
      seen = std::string(password);
      return c.derived;
    };
    paths::Paths p;
    p.AuditPath = "/nonexistent/audit.jsonl";
    audit::LogPtr log = audit::NewForPaths(p, system);
    keyDaemonAuditLog(base::Background(), p, log.get(), secrets, fake);
    EXPECT_EQ(seen, c.wantPassword);
    EXPECT_EQ(log->HMACKey().view(), c.keyed ? key.view() : std::string_view());
  }
}

}  // namespace
}  // namespace velk::daemonclient
