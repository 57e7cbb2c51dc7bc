// bench-deps: base daemonclient broker
// Round trips over the daemon's unix socket against an in-process server: VELK.Ping (the
// protocol's own cost: framing, dispatch, a task per call, the reply write) and
// VELK.OpenSession (plus a session, an audit append and the hub events), from one client and
// from several threads sharing one client.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "broker/broker.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

// One server for the whole program, its socket and audit log in a scratch directory.
struct BenchServer {
  const base::Environment machine = base::Environment::System();  // outlives the serving thread
  fs::path dir;
  paths::Paths paths;
  std::shared_ptr<broker::rpcServer> server;
  daemonclient::Fd listener;
  daemonclient::ClientPtr client;

  BenchServer() {
    dir = fs::temp_directory_path() / ("velk-rpc-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    paths.HomeDir = dir.string();
    paths.SocketPath = (dir / "d.sock").string();
    paths.AuditPath = (dir / "audit.jsonl").string();
    server =
        broker::newRPCServer(paths, machine, [this, p = paths]() -> base::Result<audit::LogPtr> {
          return audit::NewForPaths(p, machine);
        });
    listener = std::move(daemonclient::ListenUnix(paths.SocketPath).value());
    std::thread([s = server, fd = listener.get()] {
      (void)s->serve(base::Background(), fd);
    }).detach();
    client = daemonclient::Client::Dial(base::Background(), paths.SocketPath).value();
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() / ("velk-rpc-bench-" + std::to_string(::getpid())));
    });
  }
};

BenchServer& benchServer() {
  static BenchServer s;
  return s;
}

void BM_Ping(benchmark::State& state) {
  daemonclient::Client& client = *benchServer().client;
  for (auto _ : state) {
    auto reply = client.Ping(base::Background());
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ping)->Threads(1)->Threads(4)->UseRealTime();

void BM_OpenSession(benchmark::State& state) {
  daemonclient::Client& client = *benchServer().client;
  daemonclient::OpenSessionRequest request;
  request.HostLabel = "human-cli";
  request.TTLSeconds = 1800;
  for (auto _ : state) {
    auto reply = client.OpenSession(base::Background(), request);
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSession)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
