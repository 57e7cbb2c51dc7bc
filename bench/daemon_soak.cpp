// A memory soak for the daemon, run by hand (not a test, not a benchmark of speed): it starts a
// daemon of its own in a scratch home with a vault and a git project, then for the whole run
//
//   - starts one fresh `velk mcp` after another; each runs a command with a stored value
//     (velk_run), starts a background job and polls it to its end (velk_job_start,
//     velk_job_status), then ends with its standard input;
//   - keeps one `velk mcp` for the whole run that calls velk_status and velk_redact;
//   - keeps one socket connection to the daemon that calls Status over and over;
//
// and samples the daemon's resident memory. At the end it prints the samples, the growth over
// the second half of the run in KiB per minute, and whether the memory settled (the second
// half grew less than 1 MiB, and the last quarter less than 512 KiB). Everything runs on this
// machine only (the daemon's unix socket and the agents' pipes); every loop is bounded by the
// run's duration and the program stops its daemon and removes its scratch files.
//
// Usage: velk_daemon_soak VELK_BINARY [--minutes N] [--sample-seconds N]
//   --minutes          how long to run (default 30, at most 240; fractions allowed: 0.5)
//   --sample-seconds   time between two samples of the daemon's memory (default 30)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string velkBinary;
fs::path scratch, home, project;
const std::string kPassword = "a daemon soak password";
const std::string kValue = "soak-value-3f9c2a7b81d4";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of every velk this program starts.
std::vector<std::string> velkEnv() {
  std::vector<std::string> env = {
      "VELK_HOME=" + home.string(),
      "HOME=" + (scratch / "user").string(),
      "PATH=/usr/bin:/bin",
      "VELK_MASTER_PASSWORD=" + kPassword,
      "VELK_TELEMETRY_DISABLED=1",
      "VELK_SKIP_PATH_DIAGNOSTICS=1",
      "VELK_TEST=1",
  };
  return env;
}

// Starts velk with `args` in the project, its standard input and output on pipes (or the null
// device when `pipes` is null); the pid, or -1.
pid_t spawnVelk(const std::vector<std::string>& args, int pipes[2] = nullptr) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes != nullptr && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string cwd = project.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argv = {"velk"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = velkEnv();
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, velkBinary.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipes != nullptr) {
    ::close(in[0]);
    ::close(out[1]);
    pipes[0] = out[0];  // read the replies here
    pipes[1] = in[1];   // write the requests here
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs velk to its end with `input` on its standard input; its exit status.
int velk(const std::vector<std::string>& args, const std::string& input = "") {
  int pipes[2];
  const pid_t pid = spawnVelk(args, pipes);
  if (pid <= 0) return -1;
  (void)!::write(pipes[1], input.data(), input.size());
  ::close(pipes[1]);
  char sink[4096];
  while (::read(pipes[0], sink, sizeof sink) > 0) {
  }
  ::close(pipes[0]);
  return waitExit(pid);
}

pid_t daemonPID() {
  const std::string text = slurp(home / "runtime" / "daemon.pid");
  return text.empty() ? 0 : std::atoi(text.c_str());
}

long residentKiB(pid_t pid) {
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One `velk mcp` on pipes.
class agent {
 public:
  agent() { pid_ = spawnVelk({"mcp"}, fds_); }
  ~agent() {
    if (fds_[1] >= 0) ::close(fds_[1]);  // end of input: the server ends
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (pid_ > 0) {
      for (int i = 0; i < 250; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      waitExit(pid_);
    }
  }
  bool ok() const { return pid_ > 0; }
  // Calls a tool; its structured result, or null.
  json tool(const std::string& name, const json& arguments) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", ++id_},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", arguments}}}};
    const std::string line = request.dump() + "\n";
    if (::write(fds_[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        json reply = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!reply.is_object() || reply.value("id", json()) != json(id_)) continue;
        const json& result = reply["result"];
        return result.is_object() && result.contains("structuredContent")
                   ? result["structuredContent"]
                   : json();
      }
      pollfd p{fds_[0], POLLIN, 0};
      char chunk[65536];
      if (::poll(&p, 1, 60000) != 1) return {};
      const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string buf_;
  long id_ = 0;
};

// One connection to the daemon's socket.
class rpc {
 public:
  rpc() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (home / "runtime" / "daemon.sock").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~rpc() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool call(const std::string& method) {
    const std::string line =
        json{{"method", "VELK." + method}, {"params", json::array({json::object()})}, {"id", ++id_}}
            .dump() +
        "\n";
    if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(line.size())) {
      return false;
    }
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
  long id_ = 0;
};

bool setUp() {
  fs::create_directories(scratch / "user");
  fs::create_directories(project);
  if (std::system(("git init -q " + project.string()).c_str()) != 0) return false;
  if (velk({"init"}) != 0) return false;
  if (velk({"secret", "add", "SOAK", "--from-stdin", "--expose=always"}, kValue) != 0) return false;
  return velk({"daemon", "start"}) == 0 && daemonPID() > 0;
}

std::string hexID(unsigned long a, unsigned long b) {
  char id[33];
  std::snprintf(id, sizeof id, "%016lx%016lx", a, b);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VELK_BINARY [--minutes N] [--sample-seconds N]\n", argv[0]);
    return 2;
  }
  velkBinary = fs::absolute(argv[1]).string();
  double minutes = 30;
  long sampleSeconds = 30;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--minutes") minutes = std::clamp(std::atof(argv[i + 1]), 0.05, 240.0);
    if (flag == "--sample-seconds") sampleSeconds = std::clamp(std::atol(argv[i + 1]), 1L, 600L);
  }
  ::signal(SIGPIPE, SIG_IGN);
  scratch = fs::temp_directory_path() / ("velk-daemon-soak-" + std::to_string(::getpid()));
  home = scratch / "home";
  project = scratch / "project";
  if (!setUp()) {
    std::fprintf(stderr, "set-up failed (init, secret add or daemon start)\n");
    velk({"daemon", "stop"});
    fs::remove_all(scratch);
    return 1;
  }
  const pid_t daemon = daemonPID();
  const std::string root = fs::canonical(project).string();
  std::printf("daemon pid %d, RSS %ld KiB; soak of %.2f min, a sample every %ld s\n", daemon,
              residentKiB(daemon), minutes, sampleSeconds);
  std::fflush(stdout);

  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(minutes * 60000));
  std::atomic<long> agents{0}, runs{0}, jobs{0}, failures{0}, statusCalls{0}, redactCalls{0};

  // Fresh agents, one after another.
  std::thread fresh([&] {
    for (unsigned long n = 1; Clock::now() < end; ++n) {
      agent a;
      if (!a.ok()) break;
      ++agents;
      json ran = a.tool("velk_run", {{"project_root", root},
                                     {"grant_project", "session"},
                                     {"env", {{"KEY", "@SOAK"}}},
                                     {"command", {"sh", "-c", "echo \"run $KEY\""}}});
      ran.is_object() ? ++runs : ++failures;
      json started = a.tool("velk_job_start", {{"project_root", root},
                                               {"request_id", hexID(::getpid(), n)},
                                               {"env", {{"K", "@SOAK"}}},
                                               {"command", {"sh", "-c", "echo \"job $K\""}},
                                               {"grant_project", "session"}});
      if (!started.is_object() || !started.contains("job_id")) {
        ++failures;
        continue;
      }
      for (int i = 0; i < 200 && Clock::now() < end; ++i) {
        json polled =
            a.tool("velk_job_status", {{"project_root", root}, {"job_id", started["job_id"]}});
        if (!polled.is_object()) {
          ++failures;
          break;
        }
        if (polled.value("state", "") != "running") {
          ++jobs;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  // One agent for the whole run: status and redaction.
  std::thread steady([&] {
    agent a;
    while (a.ok() && Clock::now() < end) {
      a.tool("velk_status", {{"project_root", root}}).is_object() ? ++statusCalls : ++failures;
      a.tool("velk_redact", {{"project_root", root}, {"text", "line with " + kValue + " in it"}})
              .is_object()
          ? ++redactCalls
          : ++failures;
    }
  });
  // One socket connection for the whole run.
  std::thread socketCalls([&] {
    rpc c;
    while (Clock::now() < end) {
      if (!c.call("Status")) {
        ++failures;
        break;
      }
      ++statusCalls;
    }
  });

  std::vector<std::pair<double, long>> samples;  // minutes since the start, KiB
  const auto start = Clock::now();
  auto sample = [&] {
    const double at = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
    samples.emplace_back(at, residentKiB(daemon));
    std::printf("  %7.2f min  RSS %7ld KiB  agents %ld  runs %ld  jobs %ld  status %ld  redact %ld"
                "  failed %ld\n",
                at, samples.back().second, agents.load(), runs.load(), jobs.load(),
                statusCalls.load(), redactCalls.load(), failures.load());
    std::fflush(stdout);
  };
  sample();
  while (Clock::now() < end) {
    const auto next = std::min(end, Clock::now() + std::chrono::seconds(sampleSeconds));
    std::this_thread::sleep_until(next);
    sample();
  }
  fresh.join();
  steady.join();
  socketCalls.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last agents' sessions close
  sample();

  // Growth over the second half and over the last quarter of the run.
  auto growth = [&](double fromFraction) {
    const double total = samples.back().first;
    const auto first = std::find_if(samples.begin(), samples.end(), [&](const auto& s) {
      return s.first >= total * fromFraction;
    });
    return first == samples.end() ? 0L : samples.back().second - first->second;
  };
  const double halfMinutes = samples.back().first / 2;
  const long half = growth(0.5), quarter = growth(0.75);
  std::printf("RSS %ld KiB at the start, %ld KiB at the end; second half %+ld KiB (%+.1f KiB/min), "
              "last quarter %+ld KiB\n",
              samples.front().second, samples.back().second, half,
              halfMinutes > 0 ? half / halfMinutes : 0.0, quarter);
  const bool alive = ::kill(daemon, 0) == 0;
  const bool settled = half < 1024 && quarter < 512;
  std::printf("daemon %s; memory %s; %ld failed calls\n", alive ? "alive" : "GONE",
              settled ? "settled" : "STILL GROWING", failures.load());
  velk({"daemon", "stop"});
  fs::remove_all(scratch);
  return alive && settled && failures == 0 ? 0 : 1;
}
