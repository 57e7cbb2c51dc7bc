// The daemon's secret hand-over and its startup limit, read from the environment by the
// daemon client's manager.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "daemonclient/manager.hpp"
#include "support/support.hpp"

namespace velk::daemonclient {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;

// The output order is fixed and does not follow the input: the password leads although the
// passphrase was listed first. Of two entries with the same name the first is taken, and an empty
// value is still written as a name with its equals sign.
TEST(SecretEnvBlob, EncodesOnlyTheHandedOverNamesInOrder) {
  EXPECT_EQ(encodeSecretEnvBlob({"VELK_BACKUP_PASSPHRASE=", "PATH=/bin",
                                 "VELK_MASTER_PASSWORD=line one\nline two",
                                 "VELK_MASTER_PASSWORD=second"}),
            "VELK_MASTER_PASSWORD=line one\nVELK_BACKUP_PASSPHRASE=\n");
  EXPECT_EQ(encodeSecretEnvBlob({"PATH=/bin", "VELK_SESSION_TOKEN=t"}), "");
}

// A line is cut at its first equals sign, so X=2=3 gives the value 2=3. Blank lines and lines
// without an equals sign are skipped.
TEST(SecretEnvBlob, ParsesLinesLaterNamesWinning) {
  auto parsed = parseSecretEnvBlob("X=1\n\nY\nX=2=3\nZ=");
  EXPECT_EQ(parsed, (std::map<std::string, base::SecretString>{{"X", "2=3"}, {"Z", ""}}));
}

TEST(SecretEnvBlob, ReadsAtMost64KiBFromTheDescriptorOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string blob = "VELK_BACKUP_PASSPHRASE=\nVELK_MASTER_PASSWORD=" + std::string(70000, 'p');
  // Sending happens on its own thread because the blob is larger than the reader's limit and may
  // not fit the socket buffer at once.
  std::thread writer([&] {
    (void)::send(fds[0], blob.data(), blob.size(), MSG_NOSIGNAL);
    ::close(fds[0]);
  });
  // The hand-over's variable is removed from the process itself: a real one.
  EnvGuard env;
  env.Set("VELK_SECRET_ENV_FD", " " + std::to_string(fds[1]) + " ");
  // This value has to lose against the handed-over one, even though that one is empty.
  env.Set("VELK_BACKUP_PASSPHRASE", "from-environment");
  const base::Environment system = base::Environment::System();
  DaemonSecrets secrets(system);
  secrets.LoadFromFD();
  writer.join();
  EXPECT_FALSE(system.processes.Getenv("VELK_SECRET_ENV_FD"));
  EXPECT_EQ(secrets.Get("VELK_BACKUP_PASSPHRASE"), "");  // handed over, though empty
  // The limit covers the whole blob, names included. The two names with their separators take 45
  // bytes, so 65491 of the 70000 password bytes remain.
  EXPECT_EQ(secrets.Get("VELK_MASTER_PASSWORD").size(),
            65536 - std::string("VELK_BACKUP_PASSPHRASE=\nVELK_MASTER_PASSWORD=").size());
}

TEST(SecretEnvBlob, ScrubKeepsTheDaemonsSecretsOutOfItsEnvironment) {
  EnvGuard env;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[0]);
  env.Set("VELK_SECRET_ENV_FD", std::to_string(fds[1]));
  const base::Environment system = base::Environment::System();
  DaemonSecrets secrets(system);
  secrets.LoadFromFD();  // an empty hand-over
  for (std::string_view name : kDaemonScrubbedEnvNames) env.Set(std::string(name), "secret");
  // Set after the loop, so the loop's placeholder cannot replace it. The last check needs this
  // value to be still readable through the secrets object once the variables are gone.
  env.Set("VELK_MASTER_PASSWORD", "pw");
  secrets.ScrubEnvironment();
  for (std::string_view name : kDaemonScrubbedEnvNames) {
    EXPECT_FALSE(system.processes.Getenv(name)) << name;
  }
  EXPECT_TRUE(secrets.Get("VELK_MASTER_PASSWORD") == "pw");
}

TEST(DaemonStartupTimeout, ParsesPositiveDurationsOnly) {
  base::Environment env = base::Environment::System();
  std::optional<std::string> set;
  // The stub reads the variable by reference, so assigning it in the loop changes what the same
  // environment reports for the next case.
  env.processes.Getenv = [&set](std::string_view name) -> std::optional<std::string> {
    return name == "VELK_DAEMON_STARTUP_TIMEOUT" ? set : std::nullopt;
  };
  // Surrounding white space is ignored, so " 1m30s " gives 90 seconds. Zero, negative, unreadable,
  // blank and unset values fall back to 15 seconds.
  const std::vector<std::pair<std::optional<std::string>, base::Duration>> cases = {
      {"2s", 2s},   {" 1m30s ", 90s}, {"0", 15s},          {"-1s", 15s},
      {"abc", 15s}, {"  ", 15s},      {std::nullopt, 15s},
  };
  for (const auto& [value, want] : cases) {
    set = value;
    EXPECT_EQ(daemonStartupTimeout(env), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velk::daemonclient
