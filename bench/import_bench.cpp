// bench-deps: base audit store
// Importing a dotenv file of 1,000 entries: the parse alone, and the whole import, which writes
// the vault once per entry (locks, re-read, seal, ".tmp", ".prev", rename and flushes each time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto.hpp"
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

// Every iteration imports the same file into a vault that already holds its 1,000 items, so
// each one updates the same number of items in a vault of the same size.
void BM_ImportDotEnvFile(benchmark::State& state) {
  ScopedCheapKdf cheap;  // the open is not what is measured
  const std::string dir = TempDir();
  Store store = Store::NewForPaths(PathsFor(base::JoinPath(dir, "home")));
  if (store.Init(base::Background(), kPassword)) std::abort();
  auto h = store.OpenWithPassword(base::Background(), kPassword);
  if (!h) std::abort();
  const std::string path = base::JoinPath(dir, "service.env");
  if (base::WriteFileAtomic(path, DotEnvText(kEntries))) std::abort();
  const std::string project = base::JoinPath(dir, "project");
  if (!h->ImportPath(base::Background(), path, project, ImportBind::no, "")) std::abort();

  for (auto _ : state) {
    auto rows = h->ImportPath(base::Background(), path, project, ImportBind::no, "");
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["entries"] = kEntries;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ImportDotEnvFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velk::store

BENCHMARK_MAIN();
