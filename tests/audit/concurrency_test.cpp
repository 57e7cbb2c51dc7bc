// Several processes and threads appending to one log at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "../conformance/reference_reader.hpp"
#include "audit/log.hpp"
#include "audit_fixture.hpp"

namespace velk::audit {
namespace {

using testing::AuditTest;

constexpr int kProcesses = 2;
constexpr int kThreads = 3;
// Each process makes 3 * 40 = 120 appends.
constexpr int kPerThread = 40;

// Appends from kThreads threads: the first two share one Log, the others have their own.
// Gives the number of failed appends.
int appendFromThreads(const std::string& path, const std::string& who) {
  const base::Environment env = base::Environment::System();
  // Sharing one Log makes threads compete inside a single object, while separate Logs on the same
  // path compete only through the file.
  auto shared = std::make_shared<Log>(path, env);
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      LogPtr log = t < 2 ? shared : std::make_shared<Log>(path, env);
      for (int i = 0; i < kPerThread; ++i) {
        if (!log->Append("run", who, base::Json{{"thread", t}, {"i", i}})) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so the failure count is read only after all appends have
  // finished.
  threads.clear();
  return failures.load();
}

TEST_F(AuditTest, Concurrency_ProcessesAndThreadsFormOneChain) {
  const std::string path = logPath().string();
  std::vector<pid_t> children;
  // Children are forked before the parent starts its own appending threads.
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without returning into the test runner or running exit handlers; the
    // exit status alone reports its result.
    if (pid == 0) _exit(appendFromThreads(path, "child" + std::to_string(p)) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(appendFromThreads(path, "parent"), 0);
  // Waiting here ensures that no child is still writing when the log is verified.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // (2 + 1) * 3 * 40 = 360 entries, so a lost or doubled append shows up in the total.
  const std::int64_t total = (kProcesses + 1) * kThreads * kPerThread;
  auto report = newLog()->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->OK) << report->Err.message();
  EXPECT_EQ(report->TotalEntries, total);
  // Checks the same bytes with a second reader, so the result doesn't rest on Log's own
  // verification alone.
  auto verdict = conformance::RefVerify(contents(), "");
  EXPECT_TRUE(verdict.ok) << verdict.err;
  EXPECT_EQ(verdict.total, total);
}

}  // namespace
}  // namespace velk::audit
