// The daemon keys its own audit log from the master password it was started with.
#include "daemonclient/daemon_audit_key.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
    auto secrets = std::make_shared<DaemonSecrets>(system);
    handOver(env, *secrets, c.blob);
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

// A daemon whose password gave no key at start (no vault yet, or a vault the password does not
// open) keys its next event once a vault it opens is there, with one derivation, and does not
// derive again for a vault file that has not changed since a failed attempt.
TEST(DaemonAuditKey, ALaterVaultKeysTheNextEvent) {
  const base::SecureBytes key(std::string(32, 'k'));
  struct Case {
    std::string name;
    std::optional<std::string> vaultAtStart;  // none: no vault file when the daemon starts
    int derivationsBeforeVault;               // at start and for the two events before it
  };
  const std::vector<Case> cases = {
      {"no vault at start", std::nullopt, 3},
      {"vault the password does not open", "another vault", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("VELK_MASTER_PASSWORD", std::nullopt);
    testsupport::TempDir dir("velk-daemon-audit-key");
    paths::Paths p;
    p.StatePath = dir.path() + "/vault.json.enc";
    p.AuditPath = dir.path() + "/audit.jsonl";
    auto writeVault = [&](const std::string& content) {
      std::ofstream(p.StatePath, std::ios::trunc) << content;
    };
    if (c.vaultAtStart) writeVault(*c.vaultAtStart);

    const base::Environment system = base::Environment::System();
    auto secrets = std::make_shared<DaemonSecrets>(system);
    handOver(env, *secrets, "VELK_MASTER_PASSWORD=pw-1\n");
    int derivations = 0;
    vaultAuditKeySource fake = [&](const base::Context&, const paths::Paths& at,
                                   std::string_view password,
                                   const base::Environment&) -> base::Result<base::SecureBytes> {
      ++derivations;
      std::ifstream in(at.StatePath);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.is_open()) return base::Fail(base::Error::New("vault not initialized"));
      if (password != "pw-1" || content != "the vault") {
        return base::Fail(base::Error::New("invalid master password"));
      }
      return key;
    };
    audit::LogPtr log = audit::NewForPaths(p, system);
    keyDaemonAuditLog(base::Background(), p, log.get(), secrets, fake);
    ASSERT_TRUE(log->Append("before", "daemon"));
    ASSERT_TRUE(log->Append("before", "daemon"));
    EXPECT_EQ(derivations, c.derivationsBeforeVault);
    EXPECT_TRUE(log->HMACKey().empty());

    writeVault("the vault");
    ASSERT_TRUE(log->Append("after", "daemon"));
    ASSERT_TRUE(log->Append("after", "daemon"));
    EXPECT_EQ(derivations, c.derivationsBeforeVault + 1);
    EXPECT_EQ(log->HMACKey().view(), key.view());

    auto events = log->Events();
    ASSERT_TRUE(events);
    for (const audit::Event& e : *events) {
      EXPECT_EQ(e.Scheme == audit::kSchemeHMACSHA256, e.Type == "after") << e.Sequence;
    }
  }
}

}  // namespace
}  // namespace velk::daemonclient
