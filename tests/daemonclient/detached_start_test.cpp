// A daemon started on demand leaves its starter's process tree: whoever ends the starter and
// everything under it (an agent stopping its tool server) leaves the daemon running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/process_stat.hpp"
#include "paths/paths.hpp"
#include "support/support.hpp"

namespace velk::daemonclient {
namespace {

TEST(DetachedStart, TheDaemonIsNoChildOfTheLivingStarter) {
  testsupport::TempDir dir("vds");
  testsupport::EnvGuard vars({{"VELK_HOME", dir.file("home")},
                              {"VELK_SOCKET", std::nullopt},
                              {"VELK_TEST", std::nullopt}});
  base::Environment env = base::Environment::System();
  // This test program cannot serve as the daemon.
  env.processes.Executable = [] { return base::Result<std::string>(VELK_BINARY); };
  auto resolved = paths::Resolve(env);
  ASSERT_TRUE(resolved) << resolved.error().message();
  Manager m(*resolved, env);

  ASSERT_FALSE(m.EnsureDaemon(base::Background()));
  const std::string text = testsupport::ReadAll(resolved->PidFilePath);
  ASSERT_FALSE(text.empty());
  const pid_t daemon = static_cast<pid_t>(std::stol(text));
  const base::Result<std::int64_t> parent = realProcessParentPID(daemon, procStatReader(env));
  const base::Error stopped = m.StopDaemon();

  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_GT(*parent, 0);
  EXPECT_NE(*parent, ::getpid());
  EXPECT_FALSE(stopped) << stopped.message();
}

}  // namespace
}  // namespace velk::daemonclient
