// Runs the built velk executable for the end-to-end tests: a private temporary directory as
// VELK_HOME, HOME and XDG_CONFIG_HOME, the child's exit status (128 + signal when a signal ended
// it) and what it wrote. `VelkSandbox` is the usual fixture; tests with a layout of their own
// (several commands at once, output kept in files) build on the free functions.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::testing {

// How long a test waits for what another process is to do. A busy machine (CI may run the
// suite on two cores shared with other work) can delay a process by many seconds, so the limit
// is reached only by what never happens; it keeps a failing test from hanging until ctest
// gives up.
inline constexpr std::chrono::seconds kPatience{120};

// Asks `done` every 20 ms until it holds or `limit` has passed; gives its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct VelkRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether process `pid` has ended: gone, or a zombie whose parent has not reaped it yet (an
// orphan waits for its new parent, which may take its time or, in a container, never come).
inline bool processEnded(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// Whether process `pid` has taken `sig`, sent to it as a whole (kill), off its pending set: a
// second signal of the same kind sent after that is a signal of its own, not merged into the
// first.
inline bool signalTaken(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
    return (pending >> (sig - 1) & 1) == 0;
  }
  return true;  // gone
}

// A new directory /tmp/<prefix>-XXXXXX with symbolic links resolved; empty when none was made.
inline std::filesystem::path makeScratchDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return std::filesystem::canonical(tmpl);
}

// Copies the regular files, directories (with their modes) and symbolic links of `from` into
// `to`, made when missing; sockets and other special files are left out.
inline void copyTreeWithoutSockets(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    const fs::path dest = to / e.path().filename();
    if (e.is_symlink()) {
      fs::copy_symlink(e.path(), dest);
    } else if (e.is_directory()) {
      fs::create_directory(dest, e.path());
      copyTreeWithoutSockets(e.path(), dest);
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), dest);
    }
  }
}

// The environment of a private home under `dir`: HOME and XDG_CONFIG_HOME in it, VELK_HOME as
// given, the given PATH, the C locale and no telemetry.
inline std::map<std::string, std::string> privateHomeEnv(const std::filesystem::path& dir,
                                                         const std::filesystem::path& velkHome,
                                                         const std::string& path) {
  return {
      {"VELK_HOME", velkHome.string()},
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"PATH", path},
      {"LANG", "C"},
      {"VELK_TELEMETRY_DISABLED", "1"},
  };
}

// NAME=value entries of `env`.
inline std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Runs `program` to its end in `dir` with `input` on its standard input and its output captured.
inline VelkRun runCaptured(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::filesystem::path& dir,
                           std::string_view input = {}) {
  base::SpawnOptions opts;
  opts.path = program;
  opts.argv = argv;
  opts.env = env;
  opts.dir = dir.string();
  VelkRun r;
  auto res = base::RunCapture(base::Context::Background(), opts, input);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  if (!res) return r;
  r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
  r.out = std::move(res->out);
  r.err = std::move(res->err);
  return r;
}

// Starts `program` in `dir` with standard input from /dev/null and standard output and error
// written to the two files, and descriptor `closed` (one of them, or -1 for none) closed; -1 when
// it could not start. For commands that run at the same time.
inline pid_t spawnToFiles(const std::string& program, std::vector<std::string> argv,
                          std::vector<std::string> env, const std::filesystem::path& dir,
                          const std::filesystem::path& outPath,
                          const std::filesystem::path& errPath, int closed = -1) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (closed >= 0) posix_spawn_file_actions_addclose(&actions, closed);
  const std::string cwd = dir.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// Waits for a command of `spawnToFiles` and reads back its two files (nothing for pid -1).
inline VelkRun waitForFiles(pid_t pid, const std::filesystem::path& outPath,
                            const std::filesystem::path& errPath) {
  VelkRun r;
  if (pid <= 0) return r;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// A private home under a fresh temporary directory, and a PATH whose first entry holds `velk`
// (the built executable, or the program given). Commands run in `cwd_`, or in the directory
// itself while `cwd_` is empty.
class VelkSandbox : public ::testing::Test {
 public:
  static std::string slurp(const std::filesystem::path& p) { return testing::slurp(p); }

 protected:
  explicit VelkSandbox(std::string program = VELK_BINARY) : program_(std::move(program)) {}

  void SetUp() override {
    dir_ = makeScratchDir("velk-e2e-out");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(program_, dir_ / "bin" / "velk");
    env_ = privateHomeEnv(dir_, dir_ / "velk-home", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> envList() const { return testing::envList(env_); }

  VelkRun run(const std::string& program, const std::vector<std::string>& argv,
              std::string_view input = {}) {
    return runCaptured(program, argv, envList(), cwd_.empty() ? dir_ : cwd_, input);
  }

  VelkRun velk(const std::vector<std::string>& args, std::string_view input = {}) {
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(program_, argv, input);
  }

  const std::string program_;
  std::filesystem::path dir_;
  std::filesystem::path cwd_;
  std::map<std::string, std::string> env_;
};

// A sandbox with a git project (the working directory of every command) and a vault created
// by `velk init` under `password`; the daemon a brokered command starts is stopped afterwards.
class ProjectSandbox : public VelkSandbox {
 protected:
  explicit ProjectSandbox(std::string password) : password_(std::move(password)) {}

  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = password_;
    project_ = dir_ / "project";
    std::filesystem::create_directories(project_);
    cwd_ = project_;
    VelkRun git = run("/usr/bin/git", {"git", "init", "-q", project_.string()});
    ASSERT_EQ(git.status, 0) << git.err;
    beforeInit();
    if (HasFatalFailure()) return;

    VelkRun init = velk({"init"});
    if (init.status != 0 && init.err.find("not available yet") != std::string::npos) {
      GTEST_SKIP() << "this build cannot create a vault yet: " << init.err;
    }
    ASSERT_EQ(init.status, 0) << init.err;
  }

  void TearDown() override {
    if (!dir_.empty() && std::filesystem::exists(dir_ / "velk-home")) {
      const std::string text =
          base::TrimSpace(slurp(dir_ / "velk-home" / "runtime" / "daemon.pid"));
      const int pid = text.empty() ? 0 : std::atoi(text.c_str());
      velk({"daemon", "stop"});
      // Wait for the daemon to be gone (it writes its last audit event on the way out), and
      // never leave one behind. Once it has exited it is done, whenever its new parent reaps
      // it (on some machines that takes a second or two).
      for (int i = 0; pid > 0 && i < 100 && !processEnded(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid > 0 && !processEnded(pid)) ::kill(pid, SIGKILL);
    }
    VelkSandbox::TearDown();
  }

  // Runs in the project, with the password set, before `velk init` creates the vault.
  virtual void beforeInit() {}

  std::filesystem::path project_;

 private:
  std::string password_;
};

}  // namespace velk::testing
