// bench-deps: reposcan redactor store gitsafe base
// Working-tree leak scan of a generated repository with 100 stored values (every encoded form
// of each as a needle), next to `git grep -F -f needles` and `rg -F -f needles` on the same tree
// in the same run (ripgrep only when it is installed). The tree is untracked files in a fresh
// git repository: VELK_BENCH_REPOSCAN_FILES files (default 4,000) holding
// VELK_BENCH_REPOSCAN_BYTES bytes together (default 256 MiB); about one file in a hundred holds
// an encoded value. For the full-size comparison set 20000 and 1073741824.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/proc.hpp"
#include "redactor/redactor.hpp"
#include "reposcan/reposcan.hpp"
#include "store/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

size_t envSize(const char* name, size_t fallback) {
  if (const char* v = std::getenv(name)) {
    if (size_t n = std::strtoull(v, nullptr, 10); n > 0) return n;
  }
  return fallback;
}

// The generated repository, made on first use and removed at exit.
struct Tree {
  std::string dir;
  std::string needlesFile;
  std::vector<store::Item> items;
  size_t files = 0;
  size_t bytes = 0;

  Tree() {
    files = envSize("VELK_BENCH_REPOSCAN_FILES", 4000);
    const size_t total = envSize("VELK_BENCH_REPOSCAN_BYTES", size_t{256} << 20);
    dir = (fs::temp_directory_path() / ("velk-reposcan-bench-" + std::to_string(::getpid())))
              .string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/tree");

    std::mt19937_64 rng(42);
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_/+";
    for (int i = 0; i < 100; ++i) {
      store::Item it;
      it.Name = "SECRET_" + std::to_string(i);
      it.Kind = "kv";
      std::string v;
      for (size_t len = 20 + rng() % 41; v.size() < len;) v += kAlphabet[rng() % kAlphabet.size()];
      it.Value = v;
      items.push_back(std::move(it));
    }

    // Source-like text to cut the files from.
    static const std::string kWords[] = {"const",
                                         "return",
                                         "if",
                                         "(err != nil)",
                                         "{",
                                         "}",
                                         "user_id",
                                         "request",
                                         "handler",
                                         "=",
                                         "0x1f",
                                         "// TODO: tidy",
                                         "config.Load()",
                                         "\"GET /api/v1/items\"",
                                         "log.Printf",
                                         "for i := range items",
                                         "nil",
                                         "true",
                                         "ctx",
                                         "payload"};
    std::string pool;
    while (pool.size() < (size_t{4} << 20)) {
      pool += kWords[rng() % std::size(kWords)];
      pool += (rng() % 9 == 0) ? "\n" : " ";
    }

    const size_t per = std::max<size_t>(total / files, 64);
    for (size_t f = 0; f < files; ++f) {
      const size_t size = per / 2 + rng() % per;
      const size_t at = rng() % (pool.size() - std::min(size, pool.size() - 1));
      std::string body = pool.substr(at, size);
      if (rng() % 100 == 0) {
        const store::Item& it = items[rng() % items.size()];
        std::vector<std::string> forms = redactor::Needles(it.Value->view());
        body.insert(rng() % (body.size() + 1), forms[rng() % forms.size()]);
      }
      const std::string path =
          dir + "/tree/pkg" + std::to_string(f % 97) + "/file" + std::to_string(f) + ".go";
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << body;
      bytes += body.size();
    }

    std::set<std::string> needles;
    for (const store::Item& it : items) {
      for (std::string& n : redactor::Needles(it.Value->view())) needles.insert(std::move(n));
    }
    needlesFile = dir + "/needles";
    std::ofstream out(needlesFile, std::ios::binary);
    for (const std::string& n : needles) out << n << "\n";
    out.close();
    fs::permissions(needlesFile, fs::perms::owner_read | fs::perms::owner_write);

    run({"git", "init", "-q", dir + "/tree"});
  }
  ~Tree() { fs::remove_all(dir); }

  // Runs a program in the tree; its output is discarded. False when it cannot be started.
  bool run(const std::vector<std::string>& argv) const {
    auto path = base::LookPath(argv[0]);
    if (!path) return false;
    base::SpawnOptions opts;
    opts.path = *path;
    opts.argv = argv;
    opts.env = base::Environ();
    opts.dir = dir + "/tree";
    auto res = base::RunCapture(base::Background(), opts);
    return res.has_value();
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

void report(benchmark::State& state, const Tree& t) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
  state.counters["files"] = static_cast<double>(t.files);
}

// The scanner as check-repo runs it, with `readers` threads (0: the default count).
void BM_Scan(benchmark::State& state) {
  const Tree& t = tree();
  const int readers = static_cast<int>(state.range(0));
  base::Environment env = base::Environment::System();
  if (readers > 0) env.processes.ProcessorCount = [readers] { return readers; };
  reposcan::Result last;
  const std::vector<redactor::Secret> secrets = redactor::Secrets(t.items);
  for (auto _ : state) {
    reposcan::ScanOutcome o =
        reposcan::Scan(base::Background(), t.dir + "/tree", secrets, 0,
                       reposcan::DefaultDeps(env), env);
    if (o.err) state.SkipWithError(o.err.message().c_str());
    last = std::move(o.result);
  }
  // The phases of the last scan, as check-repo reports them.
  state.counters["matches"] = static_cast<double>(last.Matches.size());
  state.counters["enum_ms"] = last.Stats.EnumerationMS;
  state.counters["compile_ms"] = last.Stats.CompileMS;
  state.counters["read_ms"] = last.Stats.ReadMS;
  state.counters["match_ms"] = last.Stats.MatchMS;
  report(state, t);
}
BENCHMARK(BM_Scan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitGrep(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    if (!t.run({"git", "grep", "--untracked", "-l", "-F", "-f", t.needlesFile})) {
      state.SkipWithError("git is not installed");
      break;
    }
  }
  report(state, t);
}
BENCHMARK(BM_GitGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ripgrep(benchmark::State& state) {
  const Tree& t = tree();
  if (!base::LookPath("rg")) {
    state.SkipWithError("ripgrep (rg) is not installed");
    return;
  }
  for (auto _ : state) t.run({"rg", "-l", "-F", "-f", t.needlesFile});
  report(state, t);
}
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Turning 100 values into needles and one compiled matcher: once per scan.
void BM_CompileItems(benchmark::State& state) {
  const Tree& t = tree();
  const std::string empty = t.dir + "/empty";
  std::filesystem::create_directories(empty);
  const std::vector<redactor::Secret> secrets = redactor::Secrets(t.items);
  const base::Environment machine = base::Environment::System();
  for (auto _ : state) {
    reposcan::ScanOutcome o = reposcan::Scan(base::Background(), empty, secrets, 0, {}, machine);
    benchmark::DoNotOptimize(o.result.Stats.Patterns);
  }
}
BENCHMARK(BM_CompileItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
