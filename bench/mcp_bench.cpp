// bench-deps: base paths store mcp
// What a long-lived tool server pays per call once its connection holds the derived key: 100
// `tools/call velk_list` on one connection (the first call derives the key) next to one Argon2id
// derivation with the vault's real parameters, in the same run. The daemon round trip of the
// session is replaced by an in-process token so that the figure is the server's own work
// (vault read and decrypt, binding, lease decision); the target is 100 calls < 3 derivations.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "base/proc.hpp"
#include "mcp/context.hpp"
#include "mcp/server.hpp"
#include "store/store.hpp"

namespace velk::mcp {
namespace {

constexpr char kPassword[] = "benchmark master password";

struct Setup {
  std::string dir;
  std::string project;
  store::kdfSpec spec;
  SessionOpener ensureSession;  // the in-process token
};

// A home with a vault made with the real derivation and a bound git project, kept for the run.
const Setup& TheSetup() {
  static const Setup setup = [] {
    Setup s;
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-mcp-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    s.dir = tmpl;
    s.project = tmpl + "/project";
    std::filesystem::create_directories(s.project);
    ::setenv("VELK_HOME", (tmpl + "/home").c_str(), 1);
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
    ::setenv("VELK_MASTER_PASSWORD", kPassword, 1);
    ::unsetenv("VELK_SESSION_TOKEN");
    ::unsetenv("VELK_AGENT_CONSUMER");
    auto git = base::RunCapture(
        base::Context::Background(),
        base::SpawnOptions{.path = "/usr/bin/git", .argv = {"git", "init", "-q", s.project}}, "");
    if (!git) std::abort();
    auto st = store::Store::New(base::Env());
    if (!st || st->Init(base::Context::Background(), kPassword)) std::abort();
    auto env = st->readEnvelopeStrict();
    if (!env) std::abort();
    s.spec = env->header.kdf;
    s.ensureSession = [](const base::Context&, std::string_view root, std::string_view token,
                         std::string_view, std::string_view) {
      brokerops::BrokerSession session;
      session.Token = token.empty() ? "bench-session" : std::string(token);
      session.Session.ID = "bench";
      session.Session.ProjectRoot = std::string(root);
      return base::Result<brokerops::BrokerSession>(session);
    };
    return s;
  }();
  return setup;
}

void BM_KeyDerivation(benchmark::State& state) {
  const Setup& s = TheSetup();
  for (auto _ : state) {
    auto key = store::deriveFromSpec(kPassword, s.spec, base::Env());
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HundredListCallsOneConnection(benchmark::State& state) {
  const Setup& s = TheSetup();
  std::string input;
  for (int i = 0; i < 100; ++i) {
    base::Json args = {{"project_root", s.project}};
    if (i == 0) args["grant_project"] = "session";
    input += base::Encode(base::Json{{"jsonrpc", "2.0"},
                                     {"id", i},
                                     {"method", "tools/call"},
                                     {"params", {{"name", "velk_list"}, {"arguments", args}}}}) +
             "\n";
  }
  for (auto _ : state) {
    std::istringstream in(input);
    std::ostringstream out;
    Connection conn;
    conn.ensureSession = s.ensureSession;
    if (ServeConnection(base::Context::Background(), in, out, conn)) {
      state.SkipWithError("serve failed");
    }
    if (out.str().find("\"error\"") != std::string::npos) state.SkipWithError(out.str().c_str());
  }
}
BENCHMARK(BM_HundredListCallsOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::mcp

BENCHMARK_MAIN();
