// bench-deps: base daemonclient daemon
// Round trips against a running daemon over its unix socket: `VELK.Ping`, `VELK.OpenSession`
// (which also appends an audit event), and `VELK.Status` (what `velk status` asks) with 0,
// 1,000 and 10,000 sessions open. The daemon runs in this process, serving a scratch home.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/status.hpp"
#include "daemon/daemon_process.hpp"

namespace {

namespace fs = std::filesystem;
using velk::base::Background;
using velk::daemonclient::Client;
using velk::daemonclient::Manager;

// A daemon serving a fresh scratch home until the object is dropped, and one client of it.
class benchDaemon {
 public:
  // Changes VELK_HOME for the whole process, so two of these objects must not be alive at the same
  // time. Any failure aborts, because a benchmark without its daemon has nothing to measure.
  benchDaemon() {
    // The library may run a benchmark function several times while it settles on an iteration
    // count, and each run builds a new daemon. The process id with a rising serial gives each one
    // its own directory.
    home_ = fs::temp_directory_path() /
            ("velk-daemon-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_));
    fs::remove_all(home_);
    ::setenv("VELK_HOME", home_.c_str(), 1);
    ::unsetenv("VELK_SOCKET");
    auto manager = velk::daemonclient::NewManager(env_);
    if (!manager) std::abort();
    manager_ = *manager;
    auto [ctx, cancel] = velk::base::WithCancel(Background());
    cancel_ = cancel;
    // The task runs on its own thread and holds copies of the manager pointer and the context, so
    // it does not refer back to this object's members.
    served_ = std::async(std::launch::async,
                         [m = manager_, ctx = ctx] { return velk::daemon::RunDaemon(*m, ctx); });
    // The serving thread may not be listening yet, so dialling is retried with a 5 ms pause, up to
    // 1000 times: about 5 s of waiting before giving up.
    for (int i = 0; i < 1000 && !client_; ++i) {
      if (auto c = Client::Dial(Background(), manager_->SocketPath())) {
        client_ = *c;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!client_) std::abort();
  }
  // The order matters: the client closes first, the cancelled context tells the daemon to end, and
  // the wait lets it finish before its home directory is deleted.
  ~benchDaemon() {
    (void)client_->Close();  // fails only when already closed
    cancel_();
    served_.wait();
    fs::remove_all(home_);
  }
  Client& client() { return *client_; }
  void openSessions(int n) {
    velk::daemonclient::OpenSessionRequest request;
    request.HostLabel = "bench";
    request.ProjectRoot = "";
    request.TTLSeconds = 1800;
    for (int i = 0; i < n; ++i) {
      // A missing session would make the reported session count untrue, so a refusal ends the
      // program.
      if (!client_->OpenSession(Background(), request)) std::abort();
    }
  }

 private:
  static inline int serial_ = 0;
  // The machine the daemon runs on; it outlives the manager and the serving task.
  const velk::base::Environment env_ = velk::base::Environment::System();
  fs::path home_;
  velk::daemonclient::ManagerPtr manager_;
  velk::base::CancelFunc cancel_;
  std::future<velk::base::Error> served_;
  std::shared_ptr<Client> client_;
};

void BM_Ping(benchmark::State& state) {
  // Built outside the timed loop, so starting and stopping the daemon are not part of the result.
  benchDaemon daemon;
  for (auto _ : state) {
    auto reply = daemon.client().Ping(Background());
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
// Much of a round trip passes in the daemon's threads while this one waits on the socket.
// Wall-clock time includes that wait; this thread's CPU time would not.
BENCHMARK(BM_Ping)->UseRealTime();

void BM_OpenSession(benchmark::State& state) {
  benchDaemon daemon;
  velk::daemonclient::OpenSessionRequest request;
  request.HostLabel = "human-cli";
  request.TTLSeconds = 1800;
  for (auto _ : state) {
    // No session is revoked, so each iteration adds one that may live for 1800 s, and later
    // iterations run against a daemon holding more sessions than earlier ones.
    auto reply = daemon.client().OpenSession(Background(), request);
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_OpenSession)->UseRealTime();

void BM_StatusWithSessions(benchmark::State& state) {
  benchDaemon daemon;
  daemon.openSessions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto reply = velk::daemonclient::CallStatus(daemon.client(), Background());
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StatusWithSessions)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The daemon's side of the same reply without the socket: snapshot, build and encode; and the
// client's side: parse and decode.
void BM_StatusReplyBuild(benchmark::State& state) {
  // Declared before the audit state, whose clock callback refers to it, so it is destroyed after
  // that callback.
  const velk::base::Environment env = velk::base::Environment::System();
  velk::brokerstate::SessionStore store(env);
  for (int i = 0; i < state.range(0); ++i) {
    if (!store.Open("bench", "", std::chrono::minutes(30), false, "")) std::abort();
  }
  velk::brokerstate::AuditState audit([&env] { return env.clock.Now(); });
  velk::paths::Paths paths;
  // Lives outside the loop so that the size of the last encoded reply can be reported afterwards.
  std::string text;
  for (auto _ : state) {
    auto reply =
        velk::daemonclient::buildStatusResponse(env.clock.Now(), store, audit, {}, 0, paths, 0, {});
    text = velk::base::Encode(velk::daemonclient::ToJson(reply));
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StatusReplyBuild)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StatusReplyDecode(benchmark::State& state) {
  const velk::base::Environment env = velk::base::Environment::System();
  velk::brokerstate::SessionStore store(env);
  for (int i = 0; i < state.range(0); ++i) {
    if (!store.Open("bench", "", std::chrono::minutes(30), false, "")) std::abort();
  }
  velk::brokerstate::AuditState audit([&env] { return env.clock.Now(); });
  // The reply is built and encoded once, untimed; the loop then decodes the same text again and
  // again.
  const std::string text = velk::base::Encode(velk::daemonclient::ToJson(
      velk::daemonclient::buildStatusResponse(env.clock.Now(), store, audit, {}, 0, {}, 0, {})));
  for (auto _ : state) {
    auto parsed = velk::base::Parse(text);
    velk::daemonclient::StatusResponse reply;
    // FromJson gives a value that tests true on failure, the reverse of the parse result, hence
    // the negation on only one of the two.
    if (!parsed || velk::daemonclient::FromJson(*parsed, reply)) std::abort();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_StatusReplyDecode)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
