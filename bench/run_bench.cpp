// bench-deps: base paths store
// The cost of the main road, measured against the built `velk` in a throwaway home with a
// real vault (the real Argon2id parameters), 100 stored secrets exposed to a git project and a
// warm daemon:
//
// - RunOverhead: one `velk run --grant-project once -- true` next to one Argon2id derivation
//   with the vault's parameters (libsodium, the fastest derivation here) and a plain `true`,
//   each timed in the same iteration; counters give both ratios and the target
//   (1.25 x derivation + 20 ms).
// - CatThroughput/mappings:N: `velk run <N env mappings> -- cat BIGFILE > out` against `cat
//   BIGFILE > out` into the same file system; counters give both rates and their ratio (targets:
//   at least 0.7 with 100 mappings, at least 0.9 with none). The file is VELK_BENCH_CAT_MIB MiB
//   (default 1024, the size the targets are stated for). velk_start_s is the same run of `true`
//   (start, derivation, grant, clean-up) and copy_over_plain the ratio with that taken out.
// - CatIntoDevNull/mappings:N: `velk run <N mappings> -- cat BIGFILE > /dev/null` against the
//   same run `> out` (target: devnull_over_file at most 1).
//
// The executable is VELK_BENCH_VELK, else `velk` in the build directory above this program.
// With VELK_BENCH_KEEP set the throwaway home is left in place (its path printed) for profiling.
//
// Before each timed command (cat, velk run, the run of `true`) the page cache of the output's
// file system is written back, outside the timed region (VELK_BENCH_SETTLE=0: not, as before).
// Unsettled, a run of `true` right after a 1 GiB copy spent 0.34-0.46 s in the minted lease's
// vault fsync (ext4 data=ordered: the journal commit waits for the previous output's writeback;
// Dirty 0.9 GiB before it) against 1-2 ms settled, and a cat ran into the writeback of velk's
// output before it; cat never syncs, so it never paid.
//
// With nothing to redact (no mapping) the child now writes to velk's standard output and error
// itself, so `cat BIGFILE > out` under velk copies with copy_file_range as it does alone, and a
// background process the child leaves holding them is no longer waited for. Three runs of this
// program alternating with three of the previous executable (8 cores shared with five other
// builds, load 17-25, Dec 2026; cat alone moved between 0.5 and 1.4 GB/s from run to run):
// - no mapping: velk 1.90 / 2.18 / 2.12 s for 1 GiB (before 3.23 / 3.74 / 3.32), velk_GBps
//   0.51-0.56 (0.29-0.33), velk_over_plain 0.46 / 0.99 / 0.52 (0.46 / 0.23 / 0.49); velk_start_s
//   0.62-0.77 s in both is most of what is left;
// - into /dev/null: 0.62-0.78 s (0.92-1.34 s); devnull_over_file 0.39-0.46 (0.50-0.75);
// - 100 mappings (unchanged path): velk_GBps 0.19-0.27 (0.24-0.25), devnull_over_file
//   0.41-0.55 (0.62-0.73).
// Profile of one 512 MiB run with 100 mappings at load 24 (perf, 3.5 s of samples in the
// process): the writing thread's write(2) into the page cache (copy_folio_from_iter_atomic) is
// half of them, the redacting thread and its helper a fifth, the compilation of the needle set
// and the derivation the rest. Writes from memory cost that much here: `dd if=/dev/zero bs=128K`
// of 512 MiB spent 0.40-0.47 s of system time, bs=1M 1.37 s, against 0.10 s for cat's
// copy_file_range of the same size. 64 KiB writes (0.15-0.18 s system time for dd) made no
// difference through velk in twice six alternating runs (medians 1.83 vs 2.07 s, then 2.27 vs
// 2.05 s), so the size of a write stays 128 KiB.
//
// The redacting writer handed whole pieces of up to 1 MiB (written on in 128 KiB parts), a helper
// thread searching a large piece across line breaks and the last quarter of it for the needles
// beside the writer's own search, the ring in 2 MiB pages (8 cores shared with other builds at
// load 3-6, two runs of three alternating with the previous executable, medians, Dec 2026),
// settled / unsettled:
// - 100 mappings: velk_over_plain 0.47 / 0.47 (before 0.42 / 0.41), copy_over_plain 0.56
//   (0.51); into /dev/null 1.10 s (1.43 s), into a file 1.80 s (2.05 s);
// - no mapping (spliced, unchanged): velk_over_plain 0.38 / 0.53 (0.42 / 0.51): velk_start_s
//   (0.30-0.35 s settled, 0.73-0.82 s unsettled) is half of cat's own time for the file;
// - devnull_over_file 0.44 and 0.61 settled (0.48 and 0.70), 0.78 and 0.87 unsettled (0.70
//   and 0.89); a run of four earlier saw 1.03-1.15 unsettled with 100 mappings.
// Profile of the copy with 100 mappings (1 GiB, this base64-heavy text), before the helper took
// a share of the needles: the redacting thread about 0.45 s of processor time (literal matcher
// 0.35 s, the table search while the matcher compiles, the scan for escape bytes), the helper
// 0.25 s (base64 and hex across line breaks), the reader 0.24 s, the writing thread 0.36 s, the
// compilation 0.15-0.2 s, most of it first touches of 5,400 fresh pages; no stage was busy all
// the time: the copy waits on a shared machine for processors.
//
// On a quiet 8-core machine (load 1.5, settled, Dec 2026): no mapping velk_over_plain 0.51
// (copy_over_plain 0.57), 100 mappings 0.51 (0.56), velk_start_s 0.19-0.20 s of which the
// derivation is 0.14 s; devnull_over_file 0.30 and 0.51. What bounds the ratio here is the pipe
// the child writes into, not the copier: a minimal copier in C (cat writing into a pipe, the
// parent writing into the file with read/write of 1 MiB or with splice) took 1.4-1.7 s for 1 GiB
// into an existing file and 0.53-0.82 s into a new one, against 0.36 s for cat into the file
// itself; `cat | cat > file` took 1.6 s. Most of it is copying (the pipe's two copies beside the
// page cache's one); into /dev/null the same pipe costs 0.3 s.
// With the copy as a pipeline of 128 KiB pieces (8 cores at load 29-33, Dec 2026): 1 GiB with
// no mapping 0.50 of cat, with 100 mappings 0.29 (before: 0.11-0.30); /dev/null against
// a file 0.84 and 0.73.
//
// Reads of up to 1 MiB handed on in 128 KiB parts (taskset -c 2-7 beside five other builds,
// load 15-20, medians of 3 x 3, Dec 2026): no mapping velk_over_plain 0.38 (copy_over_plain
// 0.52, velk_start_s 0.99), 100 mappings 0.18 (0.21, 1.34); devnull_over_file 0.39 and 0.46.
// The one-thread copier with 1 MiB writes in the same hour: 0.33 and 0.22, 0.64 and 0.66. At
// that load a run of `true` costs about as long as cat of the whole file (the derivation is a
// third of velk's samples), a plain `cat | cat > out` takes 1.7 times `cat > out`, and the
// redactor scans 100 values' needles at about 0.35 GB/s, a fallback table scan while the
// literal matcher still compiles taking much of it.
//
// Output with nothing to redact spliced from the child's pipes to the destination, the
// redacting writer's writes on a thread of their own, and a large needle set no longer
// compiled before the child starts (8 cores shared with other builds, load 6-11, three runs of
// this program alternating with three of the previous executable, medians, Dec 2026):
// - no mapping: velk_over_plain 0.53 (before 0.39), copy_over_plain 1.64 (0.67), velk 0.69
//   GB/s (0.53);
// - 100 mappings: velk_over_plain 0.32 (0.33), copy_over_plain 0.56 (0.54), velk 0.385 GB/s
//   (0.321): the copy is a fifth faster, cat's own speed moved as much from run to run;
// - devnull_over_file 0.76 and 0.97 (0.67 and 0.74): both below 1;
// - velk_start_s 0.85-1.26 s in both, the derivation 0.33-0.40 s. With 100 mappings a run of
//   `true` was 0.13-0.16 s slower than without (the needles' matcher compiled before the
//   child started, mostly faulting in the compiler's memory); now it is not. The rest of the
//   start beyond the derivation here is the vault write of the minted lease, whose fsync waits
//   for the page cache the previous 1 GiB copy left dirty (0.5 s against 3 ms on a clean
//   cache); with a clean cache a run of `true` costs the derivation + 0.05-0.1 s.
// The copy with 100 mappings is bound by the redacting thread (about 1 s of processor time per
// GiB of this base64-heavy text: the literal matcher, the search for base64 broken across
// lines, and the table search that serves until the matcher has compiled); reading and writing
// now run beside it.
//
// Measured before that (8 cores shared with other builds, Dec 2026; figures move with the load):
// - load 5: velk run 139 ms, derivation 111 ms, true 2.0 ms: run/derivation 1.25, run/true 68;
//   target 158 ms, met. Load 12: 245 ms vs 123 ms (2.0), target 174 ms missed. Beyond the
//   derivation a run pays process start-up (about 20 ms for this binary), one git query, two
//   daemon calls, two vault writes (the once lease minted, then spent) and three audit appends.
// - cat of 1 GiB, four runs at load 10-12: plain 1.05-1.24 GB/s, through velk 0.53-0.59 GB/s,
//   ratio 0.42-0.55 (target 0.5 met in two of four). The child's output crosses one more pipe
//   and is read in 64 KiB pieces; a trial runner with a 1 MiB pipe and read buffer cut a
//   362 MB copy through velk from 0.46-0.53 s to 0.35-0.38 s.
// - CatIntoDevNull of 1 GiB, two repetitions of three runs at load 8-10: /dev/null 1.9-2.3 s,
//   a file 5.0-5.4 s, ratio 0.35-0.47 (target at most 1.2, met): both go through pipes, and
//   /dev/null takes the bytes without the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "store/envelope.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk::base::Background;

constexpr char kPassword[] = "a benchmark master password";
constexpr int kSecrets = 100;

// The throwaway home, project, secrets and big file, made once.
struct World {
  fs::path dir, project, bigFile, velk;
  std::vector<std::string> envArgs;  // --env NAME=@NAME for every secret
  size_t bigBytes = 0;
  std::string error;

  World() {
    const char* bin = ::getenv("VELK_BENCH_VELK");
    velk = bin ? fs::path(bin)
               : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "velk";
    if (!fs::exists(velk)) {
      error = "velk executable not found at " + velk.string() + " (set VELK_BENCH_VELK)";
      return;
    }
    char tmpl[] = "/tmp/velk-bench-run-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    project = dir / "project";
    fs::create_directories(project);
    fs::create_directories(dir / "home");
    ::setenv("VELK_HOME", (dir / "velk-home").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("VELK_MASTER_PASSWORD", kPassword, 1);
    ::setenv("VELK_TELEMETRY_DISABLED", "1", 1);
    ::setenv("VELK_NO_DEPRECATION", "1", 1);
    ::unsetenv("VELK_SOCKET");
    ::unsetenv("VELK_TEST");
    if (run({"/usr/bin/git", "init", "-q", project.string()}) != 0) {
      error = "git init failed";
      return;
    }
    if (velk::base::Error e = makeVault()) {
      error = e.message();
      return;
    }
    if (velk::base::Error e = makeBigFile()) {
      error = e.message();
      return;
    }
    // Start the daemon once so that every measured run finds it warm.
    if (run({velk.string(), "run", "--grant-project", "once", "--", "true"}) != 0) {
      error = "the warm-up velk run failed";
    }
  }
  ~World() {
    if (dir.empty()) return;
    run({velk.string(), "daemon", "stop"});
    // Kept for profiling by hand (the same environment as above, with the home under `dir`).
    if (::getenv("VELK_BENCH_KEEP") != nullptr) {
      std::fprintf(stderr, "kept %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  velk::base::Error makeVault() {
    const velk::base::Environment machine = velk::base::Environment::System();
    auto p = velk::paths::Resolve(machine);
    if (!p) return p.error();
    velk::store::Store st = velk::store::Store::NewForPaths(*p, machine);
    if (velk::base::Error e = st.Init(Background(), kPassword)) return e;
    auto h = st.OpenWithPassword(Background(), kPassword);
    if (!h) return h.error();
    std::map<std::string, std::string> aliases;
    for (int i = 1; i <= kSecrets; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "BENCH_SECRET_%03d", i);
      auto item = h->UpsertItem(name, "kv", "sk-" + velk::base::RandomHex(16), {});
      if (!item) return item.error();
      aliases[std::string("secret_") + (name + 13)] = name;
      envArgs.push_back("--env");
      envArgs.push_back(std::string(name) + "=@" + name);
    }
    auto b = h->UpsertBinding(Background(), project.string(), aliases, "auto", false);
    return b ? velk::base::Error() : b.error();
  }

  // Lines of printable text that hold none of the secrets.
  velk::base::Error makeBigFile() {
    const char* mib = ::getenv("VELK_BENCH_CAT_MIB");
    bigBytes = static_cast<size_t>(mib ? std::atol(mib) : 1024) << 20;
    bigFile = dir / "big.txt";
    std::string block;
    while (block.size() < (1 << 20)) {
      block += "line " + std::to_string(block.size()) + ": " +
               velk::base::Base64Encode(velk::base::RandomBytes(48)) + "\n";
    }
    block.resize(1 << 20);
    FILE* f = std::fopen(bigFile.c_str(), "w");
    if (f == nullptr) return velk::base::Error::New("cannot write the big file");
    for (size_t written = 0; written < bigBytes; written += block.size()) {
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
    return {};
  }

  // Writes back what the page cache holds dirty for the file system of the output (and of the
  // home, the same here), outside the timed region: the previous command's 1 GiB output is
  // otherwise still being written back when the next command runs, and a vault fsync of that
  // command (ext4 data=ordered: a journal commit waits for other files' ordered data) pays for
  // it while a plain cat, which never syncs, does not. Off with VELK_BENCH_SETTLE=0 (the
  // method of the earlier rounds).
  void settle() const {
    static const bool off = [] {
      const char* v = ::getenv("VELK_BENCH_SETTLE");
      return v != nullptr && std::string_view(v) == "0";
    }();
    if (off) return;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
  }

  // Runs a program in the project with output to `outPath` (default: /dev/null); its status.
  int run(const std::vector<std::string>& argv, const std::string& outPath = "/dev/null") const {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    velk::base::SpawnOptions opts;
    opts.path = argv[0];
    if (auto found = velk::base::LookPath(argv[0])) opts.path = *found;
    opts.argv = argv;
    opts.env = velk::base::Environ();
    opts.dir = project.string();
    opts.stdoutFd = out;
    auto pid = velk::base::Spawn(opts);
    ::close(out);
    if (!pid) return -1;
    auto st = velk::base::Wait(*pid);
    return st && st->exited ? st->code : -1;
  }
};

World& world() {
  static World w;
  return w;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void RunOverhead(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string salt(16, 's');
  double runS = 0, kdfS = 0, trueS = 0;
  const velk::base::Environment machine = velk::base::Environment::System();
  for (auto _ : state) {
    w.settle();
    auto t0 = Clock::now();
    if (w.run({w.velk.string(), "run", "--grant-project", "once", "--", "true"}) != 0) {
      return state.SkipWithError("velk run failed");
    }
    auto t1 = Clock::now();
    const auto& cost = machine.passwordHashing;
    auto key = velk::base::Argon2id(kPassword, salt, cost.time, cost.memoryKiB, cost.parallelism, 32);
    auto t2 = Clock::now();
    w.run({"/bin/true"});
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(key);
    runS += secondsOf(t1 - t0);
    kdfS += secondsOf(t2 - t1);
    trueS += secondsOf(t3 - t2);
    state.SetIterationTime(secondsOf(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["velk_run_ms"] = runS / n * 1e3;
  state.counters["argon2id_ms"] = kdfS / n * 1e3;
  state.counters["true_ms"] = trueS / n * 1e3;
  state.counters["run_over_argon2id"] = runS / kdfS;
  state.counters["run_over_true"] = runS / trueS;
  state.counters["target_ms"] = (1.25 * kdfS / n + 0.020) * 1e3;
}
BENCHMARK(RunOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// `velk run -- cat BIGFILE` with state.range(0) of the secrets mapped (and so redacted); with
// `copy` false, the same run of `true`, which copies nothing.
std::vector<std::string> catViaVelk(const World& w, int64_t mappings, bool copy = true) {
  std::vector<std::string> viaVelk = {w.velk.string(), "run", "--grant-project", "once"};
  viaVelk.insert(viaVelk.end(), w.envArgs.begin(),
                 w.envArgs.begin() + static_cast<std::ptrdiff_t>(2 * mappings));
  viaVelk.push_back("--");
  if (copy) {
    viaVelk.insert(viaVelk.end(), {"cat", w.bigFile.string()});
  } else {
    viaVelk.push_back("true");
  }
  return viaVelk;
}

void CatThroughput(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string out = (w.dir / "out").string();
  const std::vector<std::string> viaVelk = catViaVelk(w, state.range(0));
  const std::vector<std::string> startOnly = catViaVelk(w, state.range(0), false);
  double plainS = 0, velkS = 0, startS = 0;
  for (auto _ : state) {
    w.settle();
    auto t0 = Clock::now();
    w.run({"cat", w.bigFile.string()}, out);
    auto t1 = Clock::now();
    w.settle();
    auto t2 = Clock::now();
    if (w.run(viaVelk, out) != 0) return state.SkipWithError("velk run cat failed");
    auto t3 = Clock::now();
    std::error_code ec;
    if (fs::file_size(out, ec) != w.bigBytes) {
      return state.SkipWithError("the output through velk run differs in size from the input");
    }
    w.settle();
    auto t4 = Clock::now();
    if (w.run(startOnly) != 0) return state.SkipWithError("velk run true failed");
    auto t5 = Clock::now();
    plainS += secondsOf(t1 - t0);
    velkS += secondsOf(t3 - t2);
    startS += secondsOf(t5 - t4);
    state.SetIterationTime(secondsOf(t3 - t2));
  }
  const double bytes = static_cast<double>(w.bigBytes) * static_cast<double>(state.iterations());
  state.counters["plain_GBps"] = bytes / plainS / 1e9;
  state.counters["velk_GBps"] = bytes / velkS / 1e9;
  state.counters["velk_over_plain"] = plainS / velkS;
  // What the run costs without the copy (start, key derivation, grant, clean-up), and the copy's
  // own speed against cat once that is taken out: the part the copier decides.
  state.counters["velk_start_s"] = startS / static_cast<double>(state.iterations());
  state.counters["copy_over_plain"] = velkS > startS ? plainS / (velkS - startS) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(CatThroughput)
    ->ArgName("mappings")
    ->Arg(0)
    ->Arg(kSecrets)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// `velk run -- cat BIGFILE` with standard output on /dev/null (as in cron jobs and scripts)
// against the same run into a regular file. /dev/null is no terminal, so both run the child
// through pipes; the counter devnull_over_file states the ratio (target at most 1.2).
void CatIntoDevNull(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const std::string out = (w.dir / "out").string();
  const std::vector<std::string> viaVelk = catViaVelk(w, state.range(0));
  double nullS = 0, fileS = 0;
  for (auto _ : state) {
    w.settle();
    auto t0 = Clock::now();
    if (w.run(viaVelk, "/dev/null") != 0)
      return state.SkipWithError("velk run into /dev/null failed");
    auto t1 = Clock::now();
    w.settle();
    auto t2 = Clock::now();
    if (w.run(viaVelk, out) != 0) return state.SkipWithError("velk run into a file failed");
    auto t3 = Clock::now();
    nullS += secondsOf(t1 - t0);
    fileS += secondsOf(t3 - t2);
    state.SetIterationTime(secondsOf(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["devnull_s"] = nullS / n;
  state.counters["file_s"] = fileS / n;
  state.counters["devnull_over_file"] = nullS / fileS;
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(w.bigBytes) * n));
}
BENCHMARK(CatIntoDevNull)
    ->ArgName("mappings")
    ->Arg(0)
    ->Arg(kSecrets)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
