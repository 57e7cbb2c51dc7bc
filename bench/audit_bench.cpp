// bench-deps: base audit
// Append cost on audit logs of 1,000 and 1,000,000 events: through one long-lived Log (its
// last-event cache), through a fresh Log per append (a new process's first append), and with
// two Logs taking turns (each append finds the file changed by the other writer). None of the
// three may grow with the size of the log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/time.hpp"

namespace {

namespace fs = std::filesystem;
using velk::audit::Event;
using velk::audit::Log;

fs::path benchRoot() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("velk-audit-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() /
                     ("velk-audit-bench-" + std::to_string(::getpid())));
    });
    return p;
  }();
  return root;
}

const velk::base::Json& sampleDetails() {
  static const velk::base::Json details{{"action", "run"},
                                        {"actor_label", "alice"},
                                        {"project", "/home/alice/src/app"},
                                        {"refs", {"@OPENAI_API_KEY", "secret_01"}}};
  return details;
}

// A verifying log of `events` lines, written once per size and reused by every benchmark.
std::string logOf(int64_t events) {
  static std::map<int64_t, std::string> made;
  if (auto it = made.find(events); it != made.end()) return it->second;
  fs::path dir = benchRoot() / std::to_string(events);
  fs::create_directories(dir);
  std::string path = (dir / "audit.jsonl").string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Event e;
  e.Type = "run";
  e.Actor = "agent";
  e.Details = sampleDetails();
  e.Timestamp = velk::base::Now();
  for (int64_t i = 1; i <= events; ++i) {
    e.Sequence = i;
    e.PrevHash = e.Hash;
    e.Scheme = "sha256";
    e.Hash = velk::base::Sha256Hex(velk::audit::HashedBytes(e).value());
    out << velk::audit::EncodeEvent(e).value() << '\n';
  }
  out.close();
  made[events] = path;
  return path;
}

void appendOrFail(benchmark::State& state, Log& log) {
  if (!log.Append("run", "agent", sampleDetails())) state.SkipWithError("append failed");
}

void BM_AppendLongLivedLog(benchmark::State& state) {
  const velk::base::Environment env = velk::base::Environment::System();
  Log log(logOf(state.range(0)), env);
  for (auto _ : state) appendOrFail(state, log);
}

void BM_FirstAppendOfFreshLog(benchmark::State& state) {
  const std::string path = logOf(state.range(0));
  const velk::base::Environment env = velk::base::Environment::System();
  for (auto _ : state) {
    Log log(path, env);
    appendOrFail(state, log);
  }
}

void BM_AppendAfterOtherWriter(benchmark::State& state) {
  const std::string path = logOf(state.range(0));
  const velk::base::Environment env = velk::base::Environment::System();
  Log a(path, env);
  Log b(path, env);
  bool turn = false;
  for (auto _ : state) {
    appendOrFail(state, (turn = !turn) ? a : b);
  }
}

BENCHMARK(BM_AppendLongLivedLog)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstAppendOfFreshLog)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendAfterOtherWriter)->Arg(1'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
