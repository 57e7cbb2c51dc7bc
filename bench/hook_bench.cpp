// bench-deps: reposcan redactor store gitsafe audit base
// The pre-commit hook's cost with many stored secrets: `velk check-repo --staged` run as git
// runs it, against a vault of VELK_BENCH_HOOK_ITEMS items (default 2,000) made with the real
// key derivation (with the audit log such a vault has, one event per item), on a commit that
// stages one file of 10 KB and on one that stages nothing;
// next to one key derivation with the vault's parameters and to the matching alone (needles
// compiled and a 10 KB text searched), in the same run. The target: a hook run on the small
// commit costs no more than one derivation plus 100 ms. On a shared machine the derivation's own
// time moves from run to run: the "Beyond" benchmarks time a derivation and a hook run one after
// the other in every iteration and report the hook's excess over the derivation it was paired
// with (median and worst of the pairs), the figure the target bounds.
//
// The executable is the `velk` next to this program's directory (build/velk), or the one
// VELK_BENCH_VELK names.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "redactor/redactor.hpp"
#include "reposcan/internal.hpp"
#include "store/envelope.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

const std::string kPassword = "bench password for the hook";

size_t envSize(const char* name, size_t fallback) {
  if (const char* v = std::getenv(name)) {
    if (size_t n = std::strtoull(v, nullptr, 10); n > 0) return n;
  }
  return fallback;
}

std::string randomValue(std::mt19937_64& rng) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string v = "sk-";
  for (size_t len = 24 + rng() % 40; v.size() < len;) v += kAlphabet[rng() % kAlphabet.size()];
  return v;
}

// A home with a vault of many items and a repository with a staged 10 KB file.
struct Setup {
  std::string dir, velk, repo, emptyRepo;
  std::vector<std::string> env;
  std::vector<store::Item> items;
  std::string text;  // the staged file

  Setup() {
    dir = (fs::temp_directory_path() / ("velk-hook-bench-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/home");
    if (const char* v = std::getenv("VELK_BENCH_VELK")) {
      velk = v;
    } else {
      velk = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "velk").string();
    }
    env = {"VELK_HOME=" + dir + "/velk-home",    "HOME=" + dir + "/home",
           "XDG_CONFIG_HOME=" + dir + "/config", "PATH=/usr/local/bin:/usr/bin:/bin",
           "VELK_TELEMETRY_DISABLED=1",          "GIT_CONFIG_NOSYSTEM=1",
           "VELK_MASTER_PASSWORD=" + kPassword};
    for (const std::string& kv : env) {
      const size_t eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }

    std::mt19937_64 rng(7);
    const size_t count = envSize("VELK_BENCH_HOOK_ITEMS", 2000);
    const base::Environment machine = base::Environment::System();
    auto st = store::Store::New(machine);
    if (!st || st->Init(base::Background(), kPassword)) std::abort();
    auto h = st->OpenWithPassword(base::Background(), kPassword);
    if (!h) std::abort();
    const base::Time now = base::Now();
    if (h->Mutate([&](store::State& state) -> base::Error {
          for (size_t i = 0; i < count; ++i) {
            store::Item it;
            it.ID = "itm_bench" + std::to_string(i);
            it.Name = "SECRET_" + std::to_string(i);
            it.Kind = "kv";
            it.Value.emplace(randomValue(rng));
            it.CreatedAt = it.UpdatedAt = now;
            items.push_back(it);
            state.items[it.ID] = std::move(it);
          }
          return {};
        })) {
      std::abort();
    }
    // The audit log a vault of items added one by one or imported has: one keyed event each.
    auto log = audit::New(machine);
    if (!log) std::abort();
    (*log)->WithKey(h->AuditHMACKey());
    for (const store::Item& it : items) {
      if (!(*log)->Append("item.upsert", "user",
                          base::Json{{"name", it.Name}, {"kind", it.Kind}})) {
        std::abort();
      }
    }

    while (text.size() < 10 * 1024) {
      text += "const handler = request.user_id ? config.Load() : nil; // " +
              std::to_string(rng() % 100000) + "\n";
    }
    repo = newRepo("repo");
    std::ofstream(repo + "/handler.js", std::ios::binary) << text;
    git(repo, {"add", "handler.js"});
    emptyRepo = newRepo("empty");
  }
  ~Setup() { fs::remove_all(dir); }

  std::string newRepo(const std::string& name) {
    const std::string r = dir + "/" + name;
    fs::create_directories(r);
    git(r, {"init", "-q", "-b", "main"});
    std::ofstream(r + "/README.md") << "# bench\n";
    git(r, {"add", "README.md"});
    git(r, {"-c", "user.name=b", "-c", "user.email=b@x", "commit", "-q", "-m", "first"});
    return r;
  }

  base::RunResult run(const std::string& path, std::vector<std::string> argv,
                      const std::string& cwd) const {
    base::SpawnOptions opts;
    opts.path = path;
    opts.argv = std::move(argv);
    opts.env = env;
    opts.dir = cwd;
    auto res = base::RunCapture(base::Background(), opts);
    if (!res) std::abort();
    return *res;
  }
  void git(const std::string& cwd, std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    if (!run(*base::LookPath("git"), args, cwd).status.Success()) std::abort();
  }
};

double childCPUms() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const struct timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

const Setup& setup() {
  static const Setup s;
  return s;
}

// One key derivation with the parameters a new vault gets, timed once per run (milliseconds).
double derivationMS() {
  static const double ms = [] {
    const base::Environment machine = base::Environment::System();
    auto spec = store::newKdfSpec(machine);
    if (!spec) std::abort();
    const auto start = std::chrono::steady_clock::now();
    auto key = store::deriveFromSpec(kPassword, *spec, machine);
    benchmark::DoNotOptimize(key);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }();
  return ms;
}

// The hook's command as git runs it, in the repository's top level.
// Besides the wall-clock time, "child_cpu_ms" is the processor time the command itself took per
// run (user and system), which a loaded machine does not inflate the way it does wall time.
void hook(benchmark::State& state, const std::string& repo) {
  const Setup& s = setup();
  const double before = childCPUms();
  for (auto _ : state) {
    base::RunResult r =
        s.run(s.velk, {"velk", "check-repo", "--project-root", repo, "--staged"}, repo);
    if (!r.status.Success()) {
      state.SkipWithError(("check-repo failed: " + r.err).c_str());
      return;
    }
  }
  state.counters["items"] = static_cast<double>(s.items.size());
  // The target next to the figure: one derivation of this run plus 100 ms.
  state.counters["derivation_ms"] = derivationMS();
  state.counters["target_ms"] = derivationMS() + 100;
  state.counters["child_cpu_ms"] =
      (childCPUms() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// The hook's time less one derivation, pair by pair.
void hookBeyondDerivation(benchmark::State& state, const std::string& repo) {
  const Setup& s = setup();
  const base::Environment machine = base::Environment::System();
  auto spec = store::newKdfSpec(machine);
  if (!spec) {
    state.SkipWithError("no kdf spec");
    return;
  }
  std::vector<double> excess;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto key = store::deriveFromSpec(kPassword, *spec, machine);
    benchmark::DoNotOptimize(key);
    const auto derived = std::chrono::steady_clock::now();
    base::RunResult r =
        s.run(s.velk, {"velk", "check-repo", "--project-root", repo, "--staged"}, repo);
    const auto done = std::chrono::steady_clock::now();
    if (!r.status.Success()) {
      state.SkipWithError(("check-repo failed: " + r.err).c_str());
      return;
    }
    excess.push_back(
        std::chrono::duration<double, std::milli>((done - derived) - (derived - start)).count());
  }
  std::sort(excess.begin(), excess.end());
  state.counters["beyond_ms_median"] = excess[excess.size() / 2];
  state.counters["beyond_ms_worst"] = excess.back();
  state.counters["target_beyond_ms"] = 100;
}

void BM_HookSmallCommit(benchmark::State& state) { hook(state, setup().repo); }
BENCHMARK(BM_HookSmallCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_HookNothingStaged(benchmark::State& state) { hook(state, setup().emptyRepo); }
BENCHMARK(BM_HookNothingStaged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_HookSmallCommitBeyondDerivation(benchmark::State& state) {
  hookBeyondDerivation(state, setup().repo);
}
BENCHMARK(BM_HookSmallCommitBeyondDerivation)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

void BM_HookNothingStagedBeyondDerivation(benchmark::State& state) {
  hookBeyondDerivation(state, setup().emptyRepo);
}
BENCHMARK(BM_HookNothingStagedBeyondDerivation)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);

// One key derivation with the parameters a new vault gets.
void BM_KeyDerivation(benchmark::State& state) {
  const base::Environment machine = base::Environment::System();
  auto spec = store::newKdfSpec(machine);
  if (!spec) {
    state.SkipWithError("no kdf spec");
    return;
  }
  for (auto _ : state) {
    auto key = store::deriveFromSpec(kPassword, *spec, machine);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The needles of every item built, as a scan with something to search builds them.
void BM_CompileItems(benchmark::State& state) {
  const Setup& s = setup();
  const std::vector<redactor::Secret> secrets = redactor::Secrets(s.items);
  for (auto _ : state) {
    reposcan::compiledItems compiled = reposcan::compileItems(secrets);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The matching alone: the items compiled into needles and the 10 KB text searched, with the
// engine a small scan uses (the text's positions probed with every needle), with the needle
// table and with the compiled database (building included).
void matchOnce(benchmark::State& state, reposcan::itemMatcher::Engine engine) {
  const Setup& s = setup();
  std::vector<uint32_t> hits;
  const std::vector<redactor::Secret> secrets = redactor::Secrets(s.items);
  for (auto _ : state) {
    reposcan::compiledItems compiled = reposcan::compileItems(secrets);
    reposcan::itemMatcher m(compiled.items, engine);
    auto scratch = m.NewScratch();
    m.Hits(s.text, *scratch, hits);
    benchmark::DoNotOptimize(hits);
  }
}
void BM_MatchSmallText_Automatic(benchmark::State& state) {
  matchOnce(state, reposcan::itemMatcher::Engine::automatic);
}
BENCHMARK(BM_MatchSmallText_Automatic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
void BM_MatchSmallText_Table(benchmark::State& state) {
  matchOnce(state, reposcan::itemMatcher::Engine::table);
}
BENCHMARK(BM_MatchSmallText_Table)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
void BM_MatchSmallText_Compiled(benchmark::State& state) {
  matchOnce(state, reposcan::itemMatcher::Engine::compiled);
}
BENCHMARK(BM_MatchSmallText_Compiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Probing the 10 KB text alone, the needles built before.
void BM_ProbeSmallText(benchmark::State& state) {
  const Setup& s = setup();
  reposcan::compiledItems compiled = reposcan::compileItems(redactor::Secrets(s.items));
  reposcan::itemMatcher m(compiled.items, reposcan::itemMatcher::Engine::probe);
  auto scratch = m.NewScratch();
  std::vector<uint32_t> hits;
  for (auto _ : state) {
    m.Hits(s.text, *scratch, hits);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ProbeSmallText)->Unit(benchmark::kMillisecond)->UseRealTime();

// Search speed of both engines over 4 MiB of source-like text, compilation done before.
void searchSpeed(benchmark::State& state, reposcan::itemMatcher::Engine engine) {
  const Setup& s = setup();
  std::string big;
  while (big.size() < (size_t{4} << 20)) big += s.text;
  reposcan::compiledItems compiled = reposcan::compileItems(redactor::Secrets(s.items));
  reposcan::itemMatcher m(compiled.items, engine);
  auto scratch = m.NewScratch();
  std::vector<uint32_t> hits;
  m.Hits("warm up", *scratch, hits);
  for (auto _ : state) {
    m.Hits(big, *scratch, hits);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big.size()));
}
void BM_Search4MiB_Table(benchmark::State& state) {
  searchSpeed(state, reposcan::itemMatcher::Engine::table);
}
BENCHMARK(BM_Search4MiB_Table)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Search4MiB_Compiled(benchmark::State& state) {
  searchSpeed(state, reposcan::itemMatcher::Engine::compiled);
}
BENCHMARK(BM_Search4MiB_Compiled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
