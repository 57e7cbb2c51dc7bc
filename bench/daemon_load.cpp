// A load program for the daemon, run by hand (not a test, not a benchmark of speed): it starts
// a daemon of its own in a scratch home (VELK_TEST=1, so that the HTTP side serves too) under
// a descriptor limit of 1024, drives it only over 127.0.0.1 and its unix socket, and reports
// what the daemon held. Every phase is bounded in count and time, and the program stops by
// itself, stopping its daemon.
//
//   idle      idle TCP connections to the HTTP port (5,000 by default), plus slow-header and
//             slow-body clients; `velk status` must keep answering, and the daemon's
//             descriptors must stay within its limit
//   pipeline  20,000 calls pipelined on one socket connection; every one answered once
//   soak      mixed calls for a while (120 s by default): sessions opened, resolved and revoked,
//             jobs started and polled, status and lease listings; RSS sampled every 5 s
//   crash     kill -9 of the daemon while a job with a grandchild runs: no job process may
//             survive, and `velk daemon start` must work again
//
// Usage: velk_daemon_load VELK_BINARY [--seconds N] [--idle N] [--pipeline N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string velkBinary;
fs::path home;
// Set by a failing check and not cleared again; it decides the final line and the exit status.
bool failed = false;

// Records the result without stopping, so one failed check still lets the rest of the phase and
// the later phases run.
void check(bool ok, const std::string& what) {
  std::printf("  %-58s %s\n", what.c_str(), ok ? "ok" : "FAILED");
  if (!ok) failed = true;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs velk with the scratch home; its exit status. `limitFiles` lowers the descriptor limit
// the daemon it starts inherits.
int velk(const std::vector<std::string>& args, rlim_t limitFiles = 0) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The limit is lowered in the child, after the fork, so this program keeps its own higher one.
    // Setting the hard limit as well stops an unprivileged daemon from raising it again.
    if (limitFiles != 0) {
      rlimit rl{limitFiles, limitFiles};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::setenv("VELK_HOME", home.c_str(), 1);
    ::setenv("VELK_TEST", "1", 1);
    ::setenv("VELK_TELEMETRY_DISABLED", "1", 1);
    ::unsetenv("VELK_SOCKET");
    // The command's standard output is dropped to keep the report readable; its standard error
    // still shows.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv = {const_cast<char*>("velk")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(velkBinary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status of 127 can mean that the binary could not be executed; a command ended by a
  // signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the file on each call, since the crash phase replaces the daemon. A missing or empty file
// gives 0.
pid_t daemonPID() {
  const std::string text = slurp(home / "runtime" / "daemon.pid");
  return text.empty() ? 0 : std::atoi(text.c_str());
}

long residentKiB(pid_t pid) {
  std::istringstream in(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(in, line);) {
    // The prefix is 6 characters long. From "VmRSS:   5120 kB", atol skips the blanks and stops at
    // the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Counts the entries of the process's fd directory in /proc; gives -1 when that cannot be opened.
long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return ec ? -1 : n;
}

// Signal 0 delivers nothing and only tests whether the process exists. The test for a positive pid
// is needed because daemonPID gives 0 without a pid file, and kill(0, 0) addresses the caller's
// own process group and would succeed.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One connection to the daemon's socket: requests out, reply lines back.
class rpc {
 public:
  // A failed connection leaves fd_ at -1, which ok() reports. The 30 s receive timeout keeps a
  // silent daemon from hanging the program: read then gives nothing.
  rpc() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (home / "runtime" / "daemon.sock").string();
    // The address was zeroed and one byte is held back, so the path stays terminated even if it is
    // cut short.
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
  bool ok() const { return fd_ >= 0; }
  // Writes one request as a single line, such as {"id":1,"method":"VELK.Ping","params":[{}]}. It
  // does not wait for a reply, so calls can be pipelined, and it blocks while the socket's buffer
  // is full.
  bool send(const std::string& method, const json& params, long id) {
    const std::string line =
        json{{"method", "VELK." + method}, {"params", json::array({params})}, {"id", id}}.dump() +
        "\n";
    // A stream socket may accept only part of the line, so the rest is sent until nothing remains.
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Gives the next reply line, or nothing on a closed connection, an error or a timeout. Bytes
  // after the newline stay in buf_ for the next call, since one receive can carry several replies.
  // Text that is not JSON gives a discarded value instead of an exception.
  std::optional<json> read() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        json reply = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Takes the next reply as the answer without comparing ids, so it must not be used while
  // pipelined requests are still unanswered on the same connection.
  json call(const std::string& method, const json& params) {
    if (!send(method, params, ++id_)) return json();
    return read().value_or(json());
  }

 private:
  int fd_ = -1;
  std::string buf_;
  long id_ = 0;
};

// A missing or malformed port file gives 0, which the idle phase treats as a failed check.
int httpPort() {
  json ports = json::parse(slurp(home / "daemon.http.port"), nullptr, false);
  return ports.is_object() ? ports.value("v4", 0) : 0;
}

int connectTCP(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Needs both a zero exit status and a live process behind the pid file. 1024 is the descriptor
// limit the daemon inherits.
bool startDaemon() { return velk({"daemon", "start"}, 1024) == 0 && alive(daemonPID()); }

void idlePhase(int count) {
  std::printf("idle: %d idle TCP connections, slow-header and slow-body clients\n", count);
  const pid_t pid = daemonPID();
  const int port = httpPort();
  check(port > 0, "HTTP side announced in the port file");
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTCP(port);
    // Refused connections are skipped, so the number held, printed below, can be smaller than the
    // number asked for.
    if (fd >= 0) held.push_back(fd);
  }
  // Slow clients: a head that never ends, and a body that never comes.
  for (int i = 0; i < 50; ++i) {
    const int slow = connectTCP(port);
    if (slow < 0) continue;
    // Even clients send a request head without its closing blank line; odd ones promise 1000 body
    // bytes and send a single one. Either way the daemon is left with an unfinished request.
    const std::string part = i % 2 == 0
                                 ? "GET /v1/health HTTP/1.1\r\nHost: a\r\n"
                                 : "POST /v1/vault/init HTTP/1.1\r\nContent-Length: 1000\r\n\r\nx";
    (void)::send(slow, part.data(), part.size(), MSG_NOSIGNAL);
    held.push_back(slow);
  }
  std::printf("  connections made: %zu\n", held.size());
  long most = 0;
  bool statusAnswered = true;
  // Six rounds with 2 s pauses watch the daemon for at least 12 s while all the connections are
  // held, keeping the highest descriptor count.
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    most = std::max(most, descriptors(pid));
    // After one failed status the short circuit skips the command in later rounds, and the result
    // stays false.
    statusAnswered = statusAnswered && velk({"status"}) == 0;
  }
  check(alive(pid), "daemon alive");
  check(statusAnswered, "`velk status` answered throughout");
  std::printf("  daemon descriptors at most %ld (limit 1024), RSS %ld KiB\n", most,
              residentKiB(pid));
  // The lower bound catches a count that could not be read, which would be -1 and would otherwise
  // pass as below the limit.
  check(most > 0 && most < 1024, "descriptors bounded");
  for (int fd : held) ::close(fd);
}

// One thread writes all requests while this one reads the replies. A single thread that wrote
// everything first could block for good once the buffers in both directions were full. The two can
// share the connection because send uses only the descriptor, while read alone touches the reply
// buffer.
void pipelinePhase(int calls) {
  std::printf("pipeline: %d calls on one socket connection\n", calls);
  const pid_t pid = daemonPID();
  const long before = residentKiB(pid);
  rpc c;
  check(c.ok(), "connected");
  std::atomic<long> peak{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread writer([&] {
    for (long i = 0; i < calls; ++i) {
      if (!c.send(i % 2 == 0 ? "Ping" : "Status", json::object(), i)) break;
    }
  });
  // Exactly as many replies are read as calls were made, so a repeated id shows up as a smaller
  // set: replies 0, 1, 1 to three calls leave two ids, and the check fails.
  std::set<long> answered;
  bool matched = true;
  for (int i = 0; i < calls; ++i) {
    auto reply = c.read();
    if (!reply || !(*reply)["id"].is_number()) break;
    const long id = (*reply)["id"];
    const json& result = (*reply)["result"];
    // The writer sent Ping with even ids and Status with odd ones, so the kind of result expected
    // follows from the id alone.
    matched = matched && result.is_object() &&
              (id % 2 == 0 ? result.contains("server_time") : result.contains("pid"));
    answered.insert(id);
  }
  writer.join();
  // Must be set before the sampler is joined, since its loop ends only on this flag.
  done = true;
  sampler.join();
  std::printf("  RSS before %ld KiB, peak %ld KiB, after %ld KiB\n", before, peak.load(),
              residentKiB(pid));
  check(answered.size() == static_cast<std::size_t>(calls), "every call answered once");
  check(matched, "each reply matches its call's id");
  check(peak < 64 * 1024, "peak RSS under 64 MiB");
}

// Eight workers, each with a connection of its own, run full session lifecycles while this thread
// samples the daemon's memory. It passes when memory ends below 64 MiB and stays nearly level at
// the end.
void soakPhase(int seconds, const fs::path& project) {
  std::printf("soak: %d s of mixed calls\n", seconds);
  const pid_t pid = daemonPID();
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, errors{0};
  auto worker = [&](int n) {
    rpc c;
    if (!c.ok()) return;
    // Seeding with the worker's number gives each worker the same random sequence in every run,
    // though the timing between workers still varies.
    std::mt19937 rng(static_cast<unsigned>(n));
    long job = 0;
    while (!stop) {
      json opened = c.call("OpenSession", {{"host_label", "soak"},
                                           {"project_root", project.string()},
                                           {"ttl_seconds", 60}});
      ++calls;
      if (!opened["error"].is_null()) {
        ++errors;
        continue;
      }
      const std::string token = opened["result"]["session_token"];
      // The job calls pass the project root as the daemon returned it, not the path sent in the
      // request.
      const std::string root = opened["result"]["project_root"];
      c.call("ResolveSession", {{"session_token", token}});
      c.call("Status", json::object());
      c.call("ListLeases", {{"limit", 100}});
      calls += 3;
      if (rng() % 4 == 0) {
        char rid[33];
        // Builds 32 hex digits plus the terminator: 8 for the worker, 8 random, 16 for the job
        // counter. Worker 3's first job starts with 00000003 and ends with 0000000000000001.
        // Worker and counter alone already make the id unique within the run.
        std::snprintf(rid, sizeof rid, "%08x%08x%016lx", n, static_cast<unsigned>(rng()), ++job);
        json started = c.call("StartJob", {{"SessionToken", token},
                                           {"ProjectRoot", root},
                                           {"RequestID", rid},
                                           {"Fingerprint", std::string(64, 'f')},
                                           {"Command", {"/bin/sh", "-c", "echo soak; echo err >&2"}},
                                           {"ParentEnv", {"PATH=/usr/bin:/bin"}}});
        ++calls;
        if (started["error"].is_null()) {
          // Polls at most 50 times, 10 ms apart, so a slow job costs about half a second of
          // pauses. The session is then revoked whether or not the job has ended.
          for (int i = 0; i < 50 && !stop; ++i) {
            json st = c.call("GetJob", {{"SessionToken", token},
                                        {"ProjectRoot", root},
                                        {"JobID", started["result"]["job_id"]}});
            ++calls;
            if (st["result"].is_object() && st["result"]["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        } else {
          ++errors;  // "16 jobs are already running" counts here too
        }
      }
      c.call("RevokeSession", {{"session_token", token}});
      ++calls;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back(worker, i);
  std::vector<long> samples;
  const auto start = Clock::now();
  // The time is tested before each 5 s pause, so the soak can overrun by one pause: 7 s asked for
  // gives two samples and lasts about 10 s.
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    samples.push_back(residentKiB(pid));
    std::printf("  %3lds  RSS %6ld KiB  calls %ld\n",
                static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                      Clock::now() - start)
                                      .count()),
                samples.back(), calls.load());
    std::fflush(stdout);
  }
  // Workers test this flag between sessions, so each one finishes and revokes its current session
  // before the join returns.
  stop = true;
  for (auto& t : workers) t.join();
  const long last = samples.empty() ? -1 : samples.back();
  // The last two minutes (or the second half of a shorter soak).
  const std::size_t window = std::min<std::size_t>(24, samples.size() / 2);
  long lo = last, hi = last;
  for (std::size_t i = samples.size() - window; i < samples.size(); ++i) {
    lo = std::min(lo, samples[i]);
    hi = std::max(hi, samples[i]);
  }
  std::printf("  %ld calls, %ld refused; RSS at end %ld KiB; over the last %zu samples %ld..%ld KiB\n",
              calls.load(), errors.load(), last, window, lo, hi);
  check(alive(pid), "daemon alive");
  // Without a usable sample the value is -1, so the lower bound makes this check fail.
  check(last > 0 && last < 64 * 1024, "RSS at the end under 64 MiB");
  check(hi - lo < 4 * 1024, "RSS flat over the last samples (within 4 MiB)");
}

void crashPhase(const fs::path& project) {
  std::printf("crash: kill -9 with a job running, then `velk daemon start`\n");
  const pid_t pid = daemonPID();
  // Children inherit the environment, so this variable identifies the job's processes even after
  // they lose their parent. The process id keeps apart the marks of different runs.
  const std::string marker = "VELK_LOAD_MARK=" + std::to_string(::getpid());
  {
    // The inner block closes this connection before the daemon is killed.
    rpc c;
    json opened = c.call("OpenSession", {{"host_label", "crash"},
                                         {"project_root", project.string()},
                                         {"ttl_seconds", 600}});
    json started = c.call("StartJob",
                          {{"SessionToken", opened["result"]["session_token"]},
                           {"ProjectRoot", opened["result"]["project_root"]},
                           {"RequestID", "0123456789abcdef0123456789abcdef"},
                           {"Fingerprint", std::string(64, 'c')},
                           {"Command", {"/bin/sh", "-c", "(sleep 300 &) ; sleep 300 & wait"}},
                           {"ParentEnv", {"PATH=/usr/bin:/bin", marker}}});
    check(started["error"].is_null(), "job started");
  }
  // Finds the living processes that carry the mark by scanning /proc. A process that has vanished
  // or cannot be read gives empty text and so does not match.
  auto marked = [&] {
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string env = slurp(e.path() / "environ");
      const std::string stat = slurp(e.path() / "stat");
      // The command name in parentheses may itself contain spaces or brackets, so the state is
      // looked up from the last closing one. In "123 (sh) Z 1" that is at index 7 and the state at
      // index 9. Zombies are skipped: they have already ended and only wait to be reaped.
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      // Entries in environ end with a zero byte. Including it in the search keeps a mark ending in
      // 12 from matching one ending in 123.
      if (env.find(marker + '\0') != std::string::npos) out.insert(std::atoi(name.c_str()));
    }
    return out;
  };
  // Three processes are expected: the shell, the sleep it waits for, and the sleep left behind by
  // a subshell that has exited. Killing the daemon earlier could miss the grandchild.
  for (int i = 0; i < 100 && marked().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("  job processes before: %zu\n", marked().size());
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::set<pid_t> left = marked();
  // Allows up to about 2 s more for the job's processes to disappear after the daemon has gone.
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = marked();
  }
  check(left.empty(), "no job process outlives the daemon");
  // Runs after the result is recorded, so survivors count as a failure but do not linger for their
  // 300 s.
  for (pid_t p : left) ::kill(p, SIGKILL);
  // SIGKILL cannot be caught, so the old daemon had no chance to tidy its runtime directory; the
  // new one must start in spite of what was left there.
  check(velk({"daemon", "start"}, 1024) == 0, "`velk daemon start` after kill -9");
  check(velk({"status"}) == 0, "`velk status` answers the new daemon");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VELK_BINARY [--seconds N] [--idle N] [--pipeline N]\n",
                 argv[0]);
    return 2;
  }
  velkBinary = fs::absolute(argv[1]).string();
  int seconds = 120, idle = 5000, pipeline = 20000;
  // Arguments are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped along with its value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // Text that is not a number, and negative numbers, become 0. The caps below keep each phase
    // bounded.
    const int value = std::max(0, std::atoi(argv[i + 1]));
    if (flag == "--seconds") seconds = std::min(value, 900);
    if (flag == "--idle") idle = std::min(value, 20000);
    if (flag == "--pipeline") pipeline = std::min(value, 200000);
  }
  // The clients need more descriptors than the daemon gets.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft limit to the hard one, which needs no privilege.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  home = fs::temp_directory_path() / ("velk-daemon-load-" + std::to_string(::getpid()));
  // Only the temporary directory is resolved, because canonical needs an existing path and the
  // project directory is created afterwards.
  const fs::path project = fs::canonical(fs::temp_directory_path()) /
                           ("velk-daemon-load-project-" + std::to_string(::getpid()));
  fs::create_directories(project);
  if (!startDaemon()) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  std::printf("daemon pid %d, RSS %ld KiB, descriptors %ld\n", daemonPID(),
              residentKiB(daemonPID()), descriptors(daemonPID()));
  idlePhase(idle);
  pipelinePhase(pipeline);
  if (seconds > 0) soakPhase(seconds, project);
  // Runs last because it kills the daemon that the other phases measure. The stop that follows
  // ends the replacement, and only then are the directories removed.
  crashPhase(project);
  velk({"daemon", "stop"});
  fs::remove_all(home);
  fs::remove_all(project);
  std::printf("%s\n", failed ? "FAILED" : "all checks passed");
  return failed ? 1 : 0;
}
