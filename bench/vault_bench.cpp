// bench-deps: base audit paths store
// The vault's floor costs: the Argon2id derivation that every open pays, the rest of an open
// (read, unwrap, decrypt, decode) measured without it, and one state write, for vaults of 10,
// 1,000 and 10,000 items; and the decoding of a decrypted state in both of the reader's paths.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "store/store.hpp"

namespace velk::store {
namespace {

constexpr char kPassword[] = "benchmark master password";

// The machine the vaults live on.
const base::Environment& Machine() {
  static const base::Environment env = base::Environment::System();
  return env;
}

paths::Paths PathsFor(const std::string& home) {
  paths::Paths p;
  p.HomeDir = home;
  p.StatePath = base::JoinPath(home, "vault.json.enc");
  p.AuditPath = base::JoinPath(home, "audit.jsonl");
  return p;
}

Item MakeItem(int i) {
  Item item;
  item.ID = base::RandomHex(16);
  item.Name = "SERVICE_" + std::to_string(i) + "_API_KEY";
  item.Kind = "kv";
  item.Value = base::Base64Encode(base::RandomBytes(40));
  item.Metadata.Tags = {"bench", "team-" + std::to_string(i % 7)};
  item.Metadata.Notes = "rotated quarterly";
  item.CreatedAt = base::Now();
  item.UpdatedAt = item.CreatedAt;
  return item;
}

// One vault per item count, created with the real derivation and kept for the whole run.
struct Vault {
  std::string dir;
  std::unique_ptr<Store> store;
};

std::map<int, Vault>& Vaults() {
  static std::map<int, Vault> vaults;
  return vaults;
}

Vault& VaultWith(int items) {
  auto& vaults = Vaults();
  auto it = vaults.find(items);
  if (it != vaults.end()) return it->second;
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  Vault v{tmpl, std::make_unique<Store>(Store::NewForPaths(PathsFor(tmpl), Machine()))};
  if (v.store->Init(base::Background(), kPassword)) std::abort();
  auto h = v.store->OpenWithPassword(base::Background(), kPassword);
  if (!h) std::abort();
  base::Error err = h->Mutate([&](State& s) {
    for (int i = 0; i < items; ++i) {
      Item item = MakeItem(i);
      s.items[item.ID] = item;
    }
    return base::Error{};
  });
  if (err) std::abort();
  return vaults.emplace(items, std::move(v)).first->second;
}

void BM_Argon2idDerivation(benchmark::State& state) {
  auto spec = newKdfSpec(Machine());
  if (!spec) std::abort();
  for (auto _ : state) {
    auto key = deriveFromSpec(kPassword, *spec, Machine());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

void BM_OpenWithPassword(benchmark::State& state) {
  Vault& v = VaultWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto h = v.store->OpenWithPassword(base::Background(), kPassword);
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_OpenWithPassword)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An open with the derivation replaced by its result: what an open costs beyond Argon2id.
void BM_OpenBeyondDerivation(benchmark::State& state) {
  Vault& v = VaultWith(static_cast<int>(state.range(0)));
  auto env = v.store->readEnvelopeStrict();
  if (!env) std::abort();
  auto key = deriveFromSpec(kPassword, env->header.kdf, Machine());
  if (!key) std::abort();
  base::SecureBytes derived = *key;
  // The same vault opened through a machine whose derivation gives the derived key at once.
  base::Environment cached = Machine();
  cached.passwordHashing.Argon2id = [&](auto...) {
    return base::Result<base::SecureBytes>(derived);
  };
  Store store = Store::NewForPaths(PathsFor(v.dir), cached);
  for (auto _ : state) {
    auto h = store.OpenWithPassword(base::Background(), kPassword);
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_OpenBeyondDerivation)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The decrypted state of 2,000 items decoded: its own form (as the vault holds it), read straight
// from the text, and the same text with an unknown member in front, which the general reader
// (a parsed document walked by the shared record readers) takes.
void BM_DecodeState(benchmark::State& state) {
  State s = NewState();
  for (int i = 0; i < 2000; ++i) {
    Item item = MakeItem(i);
    s.items[item.ID] = item;
  }
  std::string text = EncodeState(s);
  const bool general = state.range(0) == 1;
  if (general) text.insert(1, R"("unknown":0,)");
  for (auto _ : state) {
    auto decoded = DecodeState(text);
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetLabel(general ? "general form" : "own form");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeState)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One change written back: locks, strict re-read and decrypt, seal, ".tmp", ".prev", rename
// and the three flushes.
void BM_StateWrite(benchmark::State& state) {
  Vault& v = VaultWith(static_cast<int>(state.range(0)));
  auto h = v.store->OpenWithPassword(base::Background(), kPassword);
  if (!h) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    base::Error err = h->Mutate([&](State& s) {
      s.config["bench.counter"] = ++n;
      return base::Error{};
    });
    if (err) state.SkipWithError(err.message().c_str());
  }
  auto size = base::Stat(v.store->paths().StatePath);
  if (size) state.counters["file_bytes"] = static_cast<double>(size->size);
}
BENCHMARK(BM_StateWrite)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  for (const auto& [items, vault] : velk::store::Vaults()) {
    std::filesystem::remove_all(vault.dir, ec);
  }
  return 0;
}
