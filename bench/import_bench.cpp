// bench-deps: base audit store
// Importing a dotenv file of 1,000 entries: the parse alone; the import, which is one locked
// read-modify-write of the vault (re-read, seal, ".tmp", ".prev", rename and flushes once)
// followed by one audit event per entry, into a vault that already holds the items and into a
// fresh one with binding; and, for scale, one key derivation with the real parameters and an
// open with the master password followed by the import, which is what `velk import` costs.
// The target: the import within one derivation plus 500 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "../tests/support/cheap_kdf.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "store/store.hpp"

namespace velk::store {
namespace {

constexpr char kPassword[] = "benchmark master password";
constexpr int kEntries = 1000;

paths::Paths PathsFor(const std::string& home) {
  paths::Paths p;
  p.HomeDir = home;
  p.StatePath = base::JoinPath(home, "vault.json.enc");
  p.AuditPath = base::JoinPath(home, "audit.jsonl");
  return p;
}

// A dotenv file in the usual mix: comments, export prefixes, quoted and plain values.
std::string DotEnvText(int entries) {
  std::string text = "# generated for the import benchmark\n";
  for (int i = 0; i < entries; ++i) {
    const std::string key = "SERVICE_" + std::to_string(i) + "_API_KEY";
    const std::string value = base::HexEncode(base::RandomBytes(24));
    switch (i % 4) {
      case 0:
        text += key + "=" + value + "\n";
        break;
      case 1:
        text += "export " + key + "=\"" + value + "\\n\"\n";
        break;
      case 2:
        text += key + " = '" + value + "'\n";
        break;
      default:
        text += "\n# " + key + "\n" + key + "=" + value + "\r\n";
        break;
    }
  }
  return text;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_ParseDotEnv(benchmark::State& state) {
  const std::string text = DotEnvText(kEntries);
  for (auto _ : state) {
    auto entries = ParseDotEnv(text);
    if (!entries) state.SkipWithError(entries.error().message().c_str());
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDotEnv)->Unit(benchmark::kMicrosecond);

// One derivation with the parameters a new vault gets (no cheap hook here).
void BM_KeyDerivation(benchmark::State& state) {
  const base::Environment env = base::Environment::System();
  auto spec = newKdfSpec(env);
  if (!spec) std::abort();
  for (auto _ : state) {
    auto key = deriveFromSpec(kPassword, *spec, env);
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
  state.counters["memory_kib"] = static_cast<double>(spec->memory);
  state.counters["passes"] = static_cast<double>(spec->time);
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);

// A vault home under a fresh temporary directory, removed with it; its store runs in `env`.
struct BenchVault {
  const base::Environment env;
  std::string dir = TempDir();
  Store store = Store::NewForPaths(PathsFor(base::JoinPath(dir, "home")), env);
  std::string envPath = base::JoinPath(dir, "service.env");
  std::string project = base::JoinPath(dir, "project");

  explicit BenchVault(base::Environment e) : env(std::move(e)) {
    if (store.Init(base::Background(), kPassword)) std::abort();
    if (base::WriteFileAtomic(envPath, DotEnvText(kEntries))) std::abort();
    if (base::MkdirAll(project)) std::abort();
  }
  ~BenchVault() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Handle open() const {
    auto h = store.OpenWithPassword(base::Background(), kPassword);
    if (!h) std::abort();
    return std::move(*h);
  }
};

// Every iteration imports the same file into a vault that already holds its 1,000 items, so
// each one updates the same number of items in a vault of the same size.
void BM_ImportDotEnvFile(benchmark::State& state) {
  BenchVault v(testsupport::CheapKdf(base::Environment::System()));  // the open is not measured
  Handle h = v.open();
  if (!h.ImportPath(base::Background(), v.envPath, v.project, ImportBind::no, "")) std::abort();

  for (auto _ : state) {
    auto rows = h.ImportPath(base::Background(), v.envPath, v.project, ImportBind::no, "");
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ImportDotEnvFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// A first import with --bind: 1,000 new items and 1,000 new aliases in an empty vault.
void BM_ImportDotEnvFileFreshBound(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<BenchVault>(testsupport::CheapKdf(base::Environment::System()));
    Handle h = v->open();
    state.ResumeTiming();
    auto rows = h.ImportPath(base::Background(), v->envPath, v->project, ImportBind::yes, "");
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ImportDotEnvFileFreshBound)->Unit(benchmark::kMillisecond)->Iterations(3);

// What `velk import` pays in the store: open with the master password (one derivation with the
// real parameters), then the import of 1,000 entries.
void BM_OpenAndImportDotEnvFile(benchmark::State& state) {
  BenchVault v(base::Environment::System());
  for (auto _ : state) {
    Handle h = v.open();
    auto rows = h.ImportPath(base::Background(), v.envPath, v.project, ImportBind::no, "");
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_OpenAndImportDotEnvFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velk::store

BENCHMARK_MAIN();
