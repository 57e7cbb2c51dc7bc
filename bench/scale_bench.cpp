// bench-deps: base paths store
// Scale: what the built `velk` costs as a user runs it against vaults of 10, 1,000 and 10,000
// stored values, every one exposed to a git project, each home with its own real daemon and
// `velk mcp` run as a process. Each figure is a ratio against a baseline taken in the same run,
// so that a busy machine moves both sides alike:
//
// - RunTrue: `velk run --grant-project once -- true` with 10,000 (and 1,000) values against the
//   same with 10 (target: 10,000 within 1.2 times).
// - SecretList: `velk secret list --json` with 10,000 values against one Argon2id derivation with
//   the vault's parameters (target: within the derivation plus 150 ms).
// - McpList: further `velk_list` calls on one `velk mcp` process with 10,000 values against the
//   same with 10 (target: within 2 times), and against further `velk_status` calls on the same
//   process (target: at most 5 ms more).
// - ImportBind: `velk import --bind` of a dotenv file of 10,000 lines into a new vault against
//   one of 1,000 lines (target: within 12 times).
//
// The executable is VELK_BENCH_VELK, else `velk` in the build directory above this program.
// With VELK_BENCH_KEEP set the homes are left in place (their paths printed) for profiling.
//
// Measured here (8 cores at load 30-35, Dec 2026): RunTrue 10k/10 3.02 (1k/10 1.21; the rest
// at 10k is the vault's own reads and writes of a 10,000-item state); SecretList 10k 3.45 s
// against a 1.61 s derivation; McpList 10k/10 20 (each call rewrites and re-reads the whole
// vault); ImportBind 10k/1k 3.6 (before the look-up index: 25.7).
// Again at load 21-22 once the state is written straight to text and velk_list checks a
// manifest through the index: RunTrue 10k/10 2.75 (the rest is four decodes and two fsynced
// 4 MB writes of the state per run); SecretList 720 ms beyond a 472 ms derivation; McpList 10k
// 474 ms a call against 9.4 ms with 10 values and 5.0 ms for velk_status (before: 1.8 s; what
// is left is decoding the whole state twice a call and a reply of 10,000 references).
// The same run on a quiet machine (load 1.7) before the next change: RunTrue 10k/10 3.37 (run10
// 258 ms); SecretList 266 ms beyond a 181 ms derivation; McpList 10k 235 ms a call against
// 1.9 ms with 10 values (121 times) and 0.5 ms for velk_status; ImportBind 10k/1k 5.5.
// Once a locked change reuses the state the handle decrypted while the file still seals it, and
// run's --grant-project once mints and spends the lease in one write (one decryption and one
// 4 MB write per run, not four and two), at load 10-11 (Dec 2026): RunTrue 10k/10 1.83 (run10
// 768 ms; 1k/10 0.95); SecretList 517 ms beyond a 327 ms derivation; McpList 10k 237 ms a call
// against 8.7 ms with 10 values (27 times) and 1.6 ms for velk_status; ImportBind 10k/1k 3.8.
// What is left at 10k: the run's one sealing and fsynced write of the 4 MB state and three reads
// of the envelope (open, change, previous copy's check); per velk_list call one decryption of
// the state (a handle lives for one call) and a 4.9 MB reply of 10,000 references.
// On this machine's virtual processors the first touch of a page costs about 30 us (64 MB
// faulted in one page at a time: 490 ms; populated with one madvise call: 10-20 ms), and the
// run's keeper process was forked from a process holding the opened state, so that every page
// the run wrote or freed afterwards faulted again. With the keeper forked before the vault is
// opened, the open's heap populated beside the derivation and the previous copy's check run
// beside it too (8 cores at load 20-25, two rounds alternating with the main branch's build,
// Dec 2026): RunTrue 10k/10 1.76 and 1.70 (main 2.55 and 2.26); SecretList 337 and 746 ms
// beyond the derivation (main 1356 and 886), list/derivation 1.70 and 2.17 (main 2.41, 2.87).
// Once the previous copy is the old vault file under a second name (no second fsynced 4.4 MB
// write), at load 18-20, one round against main: RunTrue 10k/10 1.28 (main 2.34), run10 680
// ms; SecretList 333 ms beyond a 399 ms derivation (main 684 beyond 445), ratio 1.84 (2.54).
// What is left at 10k beyond the derivation: one read and decoding of the 4.4 MB envelope at
// the open and again under the change's lock, the state's decryption and decoding, its
// encoding and sealing, and the fsynced 4.4 MB write of the new vault file.
// Once a change under the lock trusts the vault file it holds open (same inode, size and
// times: every writer replaces the file by a rename) instead of reading and decoding it again,
// at load 14-15 with a build beside it, ten runs of each binary alternating with the main
// branch's, medians of processor time and wall time: run with 10,000 values 673 ms processor
// (main 734), 1824 ms wall (main 1953); with 10 values 367 ms (main 377), 1526 ms (main 1506);
// so RunTrue 10k/10 1.20 wall (main 1.30). A second round: 10,000 values 648 ms (main 693),
// 1700 ms wall (1682); 10 values 407 ms (421), 1306 ms wall (1217); 10k/10 1.30 (main 1.38),
// in processor time 1.59 (1.65). The wall times at this load are mostly the derivation waiting
// for a processor. What is left at 10k: the open's read and decoding
// and the previous copy's check beside the derivation, the state's decryption and decoding,
// its encoding and sealing, and the fsynced write.
// Once the open derives the key from the header at the start of the file while the rest is
// read and decoded, the heap warm-up writes a byte of every page it populated (a populated page
// still faults on its first write here: 16 MB populated and then written took 47 ms against
// 1 ms for pages already written), the state's items are written on four threads into one
// wiping text with no plain copies and its base64 written in place, and `secret list` writes its
// reply straight to text from views that hold no values; at load 6-8 with other builds beside
// it, 14 rounds alternating with the main branch's binary on the same homes, medians: run with
// 10 values 350 ms (main 352), with 10,000 510 ms (main 542), 10k/10 1.46 (main 1.54; best
// rounds 1.30 against 1.46); secret list with 10,000 460 ms (main 554). This bench, three runs
// of each binary at load 4-8: RunTrue 10k/10 1.34, 1.10, 1.34 (main 1.61, 1.31, 1.46);
// SecretList 115, 279, 227 ms beyond the derivation (main 129, 313, 531), list/derivation 1.42,
// 1.74, 1.47 (main 1.51, 1.87, 1.92). What is left at 10,000 beyond the derivation (about
// 110 ms in a traced run): the state's decryption, decoding and index (about 60 ms, a third of
// it the decoding's own work), its encoding and sealing (about 30 ms), the fsynced 4.4 MB write.
// Once the open's warm heap is asked for as huge pages (a page written after it was populated
// no longer faults again; exit takes down a few page table entries, not thousands), the sealed
// state's alphabet is checked sixteen bytes at a time (the byte-wise check mispredicted on
// random base64: 9 ms), the item and exposure look-ups are hash tables read without a lock, item
// values decode in one pass, the state's members go in at the end of their maps, and the sealed
// state is decoded from base64 beside the derivation: after the derivation a run at 10,000 went
// from about 105 ms to 65-75 ms (traced). This bench, two runs of each binary alternating with
// the main branch's at load 2.4-2.6 (Dec 2026): RunTrue 10k/10 1.33 and 1.20 (main 1.53, 1.39),
// run10k 338 and 327 ms (main 402, 417); SecretList 81 and 61 ms beyond the derivation (main 75
// and 145). What is left at 10,000 after the derivation: decoding the state (about 10 ms, one
// thread), writing it (about 9 ms on four threads, with its sealing), the project view of 10,000
// rows (about 7 ms), the fsynced 4.4 MB write (about 8 ms) and freeing the state.
// McpList: a connection that kept the handle a call left while the vault file was the one it
// read (a stat a call instead of reading, decrypting and decoding 4.4 MB and building the index)
// measured list10k 29.5, 29.4, 19.5 ms a call (main 83, 81, 71) at load 10-14 (Dec 2026), but it
// kept every decrypted value in the long-lived `velk mcp` process between calls, which this
// server does not do (a call's vault is wiped when the call ends), so it was not kept. What was
// kept: velk_list writes its reply straight from the rows, replies go through a 1 MiB pipe
// buffer, and this reader no longer searches the whole buffered reply for its end after every
// read. No file is written or fsynced and no daemon connection made by a further call (strace),
// beside the lock file's open for the lease decision. The floor at 10k (mcp_bench, same hour):
// building the 4.9 MB reply 5-7 ms and handing it through the pipe 4-7 ms; the rest is the
// call's decryption and decoding of the vault and the project view of 10,000 rows.
// Once a connection keeps the vault's records with every value wiped between velk_list calls,
// keyed by the vault file's exact bytes, and the listing's rows while records and manifest
// stay the same, three rounds alternating with the previous main's binary at load 1.5-3
// (Dec 2026): McpList list10k 12.9, 13.4, 12.8 ms (main 49.2, 46.7, 43.0), 7.2-8.3 times the
// 10-value call (main 26-27), 12.1-12.7 ms beyond velk_status; RunTrue 10k/10 1.19, 1.22, 1.24
// (main 1.47, 1.30, 1.32); SecretList 103, 98, 56 ms beyond the derivation (main 137, 99, 127).
// What is left per listing at 10k: reading and comparing the 4.4 MB file, the merged binding's
// copy of 10,000 aliases, and the 4.9 MB reply through the pipe.
// Once stored times are formatted and read without the general formatter (about 1 us and 135 ns
// each before, 0.1 us and 73 ns after), base64 is written four characters at a time, wipes use
// explicit_bzero, the decoder scans string literals sixteen bytes at a time, and a further
// velk_list compares the kept binding in one walk instead of merging a copy of its aliases and
// sizes its reply once, two rounds alternating with the previous main's binary on a quiet
// 8-core machine whose derivation is faster (145-175 ms; load 1.2, Dec 2026): RunTrue 10k/10
// 1.44, 1.44 (main 1.49, 1.57); SecretList 65, 65 ms beyond the derivation (main 95, 93);
// McpList list10k 12.1, 10.7 ms (main 12.9, 15.0), 16.7-16.9 times the 10-value call (0.63-0.72
// ms), 10.5-11.9 ms beyond velk_status. With this derivation the ratio's 1.2 would leave 35 ms
// for everything a 10,000-item state costs; what it costs after the derivation (traced): its
// decryption, decoding, index and project view about 30 ms, its encoding and sealing under the
// lock about 19 ms, the 4.4 MB write with its fsync and the previous copy's rename about 18 ms,
// and freeing it at exit about 7 ms. Per velk_list call (profiled): the kept rows copied into
// the reply in both forms about a fifth, the pipe write a sixth, reading the 4.4 MB vault file
// and comparing it with the kept bytes a fifth, the binding's comparison a tenth.
// Once a further velk_list on the same records looks up only the manifest's aliases to know the
// merged binding unchanged, compares the vault file with the kept bytes through the descriptor
// it holds, 64 KiB at a time, instead of reading it into a string of its own, and no longer
// grows a reply whose size it knew; and once this bench's client reads a reply into one buffer
// kept from call to call instead of copying it twice, two rounds alternating with the previous
// main's binary under that client on a quiet 8-core machine (load 5, Dec 2026): McpList list10k
// 7.26, 6.95 ms (main 9.06, 8.90), 3.7-4.8 times the 10-value call (1.5-1.9 ms), 6.2-6.4 ms
// beyond velk_status (main 8.2-8.4); RunTrue 10k/10 1.22, 1.24 (main 1.24, 1.18); SecretList
// 75, 79 ms beyond the derivation (main 97, 45). Per velk_list call the `velk mcp` process now
// spends about 3.7 ms of processor time; a quarter of it the kernel's copy of the 4.9 MB reply
// into the pipe, a sixth the vault file's comparison, an eighth building the reply; at 10
// values a call is mostly the threads and daemon round trip each call wakes (1.5 ms against
// 0.7 ms for velk_status).
// Once a kept listing's rows go out from where they are kept instead of being copied into each
// reply, and the vault file's check passes over the inside of the sealed state (the header,
// the nonce, both ends of the state's text with its tag, and the length still compared), six
// rounds alternating with the previous main's binary on a quiet 8-core machine (load 1.3-1.6,
// Dec 2026): McpList list10k 4.4-5.4 ms (main 5.4-6.2), 3.5-4.1 times the 10-value call
// (1.2-1.4 ms), 3.9-4.9 ms beyond velk_status (main 4.9-5.6); the `velk mcp` process's
// processor time a call 3.0-3.8 ms (4.7 with the rows shared but the whole file compared, on
// the same loaded machine). RunTrue and SecretList take no part of the change: RunTrue 10k/10
// 1.19, 1.20 (main 1.22, 1.23); SecretList 64-104 ms beyond the derivation (main 61-84).
// Profiled at load 17-22 (Dec 2026, `perf record -g` on the `velk mcp` process, further
// velk_list calls at 10,000): the reply's write into the pipe a quarter of the process's
// processor time (the copy half of it, the rest the pipe's page allocation and the sleeps and
// wake-ups of a full pipe), the call's new thread about a fifth (the 64 KiB stack wipe faulting
// the new stack in, clone, and the madvise of the exited thread's stack whose TLB flush reaches
// every processor; the same for velk_status and velk_list at 10 values, so it takes no part in
// the two ratios), the daemon round trip about 6%, the vault file's check about 6%, and 26 stats
// and 3 opens a call about 5%. Once a reply into a pipe goes to the descriptor, its kept rows
// spliced from sealed in-memory files (the pipe takes page references: no copy, no page
// allocation), the `velk mcp` process's system time a further velk_list at 10,000 went from a
// median of 2.8 to 2.4 ms (six rounds alternating with the previous binary, 250 calls each, load
// 17-21); this bench's figures at that load moved more from round to round than the change
// (list10k 14.6 and 19.4 ms against 14.6 and 14.4; velk_status 3.6 to 10.6 ms).
// Profiled again at load 16-22 (Dec 2026): `perf record -g` on the `velk mcp` process over 600
// further velk_list calls at 10,000 and 800 at 10 values, samples per call compared symbol by
// symbol. The process's processor time a call was 4.0-4.7 ms at 10,000 against 3.2-3.9 ms at 10
// values (velk_status 1.5-2.2 ms); of the difference (about 0.9 ms at that load) a fifth is the
// page look-ups of the kept rows' splice (filemap_get_entry under shmem_file_splice_read, one
// per 4 KiB page, about 1,200 a call), a seventh the splice spinning on the pipe's lock while the
// reader copies, a tenth sampled in the kernel's copying of path names for the stats and opens
// that both sizes make alike (not understood), and nothing else above noise: the check of the
// vault file, the binding's check, the decision and the release cost the same at both sizes
// (strace: the same 26 stats, 3 opens and 3 small preads a call, and the time from the request
// to the reply's first byte the same within the spread). So what a further velk_list at 10,000
// spends beyond one at 10 values is the 4.9 MB reply's way through the pipe: the kernel takes the
// kept pages in about 0.3 ms, and the rest is the client's copy and the hand-overs of a 1 MiB pipe
// that the two sides fill and drain in turn (the pipe's lock is held by the reader for a whole
// read, so the two never overlap). The same reply through the same pipe to a reading thread
// (mcp_bench's PipeWriteKeptRows) took 2.7-6.5 ms real time in the same hour, about what the
// bench's list10k exceeds list10 by. Tried and not kept: handing the kept rows to the pipe with
// vmsplice(2) from a read-only mapping of their sealed file (no look-up per page in the file),
// six rounds alternating with the previous binary: the writer's processor time a reply 0.64-1.13
// ms against 0.50-0.94 ms, worse in all six (why was not found); and
// waiting for the pipe to be writable before each further splice (no spinning on the lock), ten
// rounds: median 1.23 ms against 1.02 ms, real time 5.1 against 4.1 ms. Neither is kept. With
// the reply's bytes fixed and the pipe's size at the system's limit for a user (1 MiB), the
// ratio's 2 would leave a 10,000-reference listing about one 10-value call's time (1.2-1.4 ms on
// a quiet machine) for moving 4.9 MB through that pipe, which this machine does not do.
// This bench at load 17-20 (the binary of this branch's start, two runs): RunTrue 10k/10 1.08 and
// 1.18 (run10 591 and 581 ms, run10k 639 and 687 ms); McpList list10k 14.5 and 11.5 ms, 1.69
// and 1.23 times the 10-value call (8.6 and 9.4 ms: at this load every call waits for a
// processor), 10.1 and 7.1 ms beyond velk_status. A run at 10,000 traced at that load with
// `perf record` (9999 Hz, main thread, after the derivation; processor time, the wall time
// about three times it at that load): decoding the state and building its index about 24 ms,
// encoding and sealing it about 8 ms, the write(2) of the 4.4 MB file about 14 ms (nearly all
// of it the kernel's copy into fresh page-cache pages, copy_folio_from_iter_atomic: a page's
// first touch is slow on this machine's virtual processors), and freeing the state at the end
// about 15 ms (map nodes, malloc_consolidate): after the decoding, the freeing and the write
// are the largest pieces, and the freeing is the one a run could move off its way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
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

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

fs::path velkBinary() {
  const char* bin = ::getenv("VELK_BENCH_VELK");
  return bin ? fs::path(bin)
             : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "velk";
}

// Runs a program to its end with output to /dev/null; its exit status (-1 when it did not run).
int runProgram(const std::vector<std::string>& argv, const velk::base::EnvList& env,
               const std::string& dir) {
  velk::base::SpawnOptions opts;
  opts.path = argv[0];
  if (auto found = velk::base::LookPath(argv[0])) opts.path = *found;
  opts.argv = argv;
  opts.env = env;
  opts.dir = dir;
  auto pid = velk::base::Spawn(opts);
  if (!pid) return -1;
  auto st = velk::base::Wait(*pid);
  return st && st->exited ? st->code : -1;
}

// A velk home in a temporary directory with a git project; the daemon it started is stopped and
// everything removed when it goes.
struct Home {
  fs::path dir, project;
  velk::base::EnvList env;
  std::string error;

  Home() {
    char tmpl[] = "/tmp/velk-bench-scale-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    project = dir / "project";
    fs::create_directories(project);
    fs::create_directories(dir / "home");
    for (const auto& kv : velk::base::Environ()) {
      const std::string_view entry(kv);
      const bool ours = velk::base::HasPrefix(entry, "VELK_") ||
                        velk::base::HasPrefix(entry, "HOME=") ||
                        velk::base::HasPrefix(entry, "XDG_CONFIG_HOME=");
      if (!ours) env.emplace_back(kv);
    }
    env.emplace_back("VELK_HOME=" + (dir / "velk-home").string());
    env.emplace_back("HOME=" + (dir / "home").string());
    env.emplace_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.emplace_back(std::string("VELK_MASTER_PASSWORD=") + kPassword);
    env.emplace_back("VELK_TELEMETRY_DISABLED=1");
    env.emplace_back("VELK_NO_DEPRECATION=1");
    if (runProgram({"/usr/bin/git", "init", "-q", project.string()}, env, "") != 0) {
      error = "git init failed";
    }
  }
  ~Home() {
    if (dir.empty()) return;
    runProgram({velkBinary().string(), "daemon", "stop"}, env, project.string());
    // Kept for profiling by hand (the environment above, with the home under `dir`).
    if (::getenv("VELK_BENCH_KEEP") != nullptr) {
      std::fprintf(stderr, "kept %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  velk::paths::Paths paths() const {
    velk::paths::Paths p;
    p.HomeDir = (dir / "velk-home").string();
    p.StatePath = (dir / "velk-home" / "vault.json.enc").string();
    p.AuditPath = (dir / "velk-home" / "audit.jsonl").string();
    return p;
  }

  // A vault with `values` kv items, each exposed to the project under a neutral alias, made
  // with the real derivation in one write.
  velk::base::Error makeVault(int values) const {
    const velk::base::Environment machine = velk::base::Environment::System();
    velk::store::Store st = velk::store::Store::NewForPaths(paths(), machine);
    if (velk::base::Error e = st.Init(Background(), kPassword)) return e;
    auto h = st.OpenWithPassword(Background(), kPassword);
    if (!h) return h.error();
    auto root = velk::store::CanonicalProjectPath(project.string(), st.env());
    if (!root) return root.error();
    return h->Mutate([&](velk::store::State& s) {
      velk::store::Binding b;
      b.ID = velk::base::RandomHex(12);
      b.CanonicalRoot = *root;
      b.DefaultCapturePolicy = "auto";
      for (int i = 1; i <= values; ++i) {
        velk::store::Item item;
        item.ID = velk::base::RandomHex(16);
        item.Name = "SERVICE_" + std::to_string(i) + "_API_KEY";
        item.Kind = "kv";
        item.Value = "sk-" + velk::base::RandomHex(20);
        item.CreatedAt = velk::base::Now();
        item.UpdatedAt = item.CreatedAt;
        b.Aliases[fmt::format("secret_{:02d}", i)] = item.Name;
        s.items[item.ID] = item;
      }
      s.bindings[*root] = b;
      return velk::base::Error{};
    });
  }

  int velk(std::vector<std::string> args) const {
    args.insert(args.begin(), velkBinary().string());
    return runProgram(args, env, project.string());
  }
};

// One home per vault size, made once for the whole run.
Home& homeWith(int values) {
  static std::map<int, std::unique_ptr<Home>> homes;
  auto& h = homes[values];
  if (!h) {
    h = std::make_unique<Home>();
    if (h->error.empty()) {
      if (velk::base::Error e = h->makeVault(values)) h->error = e.message();
    }
    // The daemon starts here, so that every measured run finds it warm.
    if (h->error.empty() && h->velk({"run", "--grant-project", "once", "--", "true"}) != 0) {
      h->error = "the warm-up velk run failed";
    }
  }
  return *h;
}

double timeVelk(const Home& h, const std::vector<std::string>& args, bool& ok) {
  auto t0 = Clock::now();
  ok = h.velk(args) == 0 && ok;
  return secondsOf(Clock::now() - t0);
}

double derivationSeconds(const Home& h) {
  const velk::base::Environment machine = velk::base::Environment::System();
  auto env = velk::store::Store::NewForPaths(h.paths(), machine).readEnvelopeStrict();
  if (!env) return 0;
  auto t0 = Clock::now();
  auto key = velk::store::deriveFromSpec(kPassword, env->header.kdf, machine);
  benchmark::DoNotOptimize(key);
  return secondsOf(Clock::now() - t0);
}

// Once a run asks the vault for its project's binding alone (the same checks of every alias's
// item, but no copy of 10,000 aliases and no 10,000 rows built, sorted and freed), two rounds
// alternating with the previous binary on a busy 8-core machine (load 10-14, Dec 2026): RunTrue
// 10k/10 1.13 and 1.12 (before 1.36 and 1.20); the run's main thread after the derivation, at
// 10,000 values (perf, six runs each, load 9-15): median 52 ms of processor time (before 69).
void RunTrue(benchmark::State& state) {
  Home &small = homeWith(10), &mid = homeWith(1000), &large = homeWith(10000);
  for (Home* h : {&small, &mid, &large}) {
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
  }
  const std::vector<std::string> args = {"run", "--grant-project", "once", "--", "true"};
  double s10 = 0, s1k = 0, s10k = 0;
  bool ok = true;
  for (auto _ : state) {
    s10 += timeVelk(small, args, ok);
    s1k += timeVelk(mid, args, ok);
    const double t = timeVelk(large, args, ok);
    s10k += t;
    state.SetIterationTime(t);
  }
  if (!ok) return state.SkipWithError("velk run failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["run10_ms"] = s10 / n * 1e3;
  state.counters["run1k_ms"] = s1k / n * 1e3;
  state.counters["run10k_ms"] = s10k / n * 1e3;
  state.counters["run10k_over_run10"] = s10k / s10;  // target <= 1.2
  state.counters["run1k_over_run10"] = s1k / s10;
}
BENCHMARK(RunTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void SecretList(benchmark::State& state) {
  Home& large = homeWith(10000);
  if (!large.error.empty()) return state.SkipWithError(large.error.c_str());
  double listS = 0, kdfS = 0;
  bool ok = true;
  for (auto _ : state) {
    const double t = timeVelk(large, {"secret", "list", "--json"}, ok);
    listS += t;
    kdfS += derivationSeconds(large);
    state.SetIterationTime(t);
  }
  if (!ok) return state.SkipWithError("velk secret list failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["list10k_ms"] = listS / n * 1e3;
  state.counters["derivation_ms"] = kdfS / n * 1e3;
  state.counters["list_over_derivation"] = listS / kdfS;
  state.counters["excess_ms"] = (listS - kdfS) / n * 1e3;  // target <= 150
}
BENCHMARK(SecretList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// `velk mcp` as a process on pipes, in the project of a home.
class McpProcess {
 public:
  explicit McpProcess(const Home& h) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    velk::base::SpawnOptions opts;
    opts.path = velkBinary().string();
    opts.argv = {opts.path, "mcp"};
    opts.env = h.env;
    opts.dir = h.project.string();
    opts.stdinFd = in[0];
    opts.stdoutFd = out[1];
    auto pid = velk::base::Spawn(opts);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (pid) pid_ = *pid;
  }
  ~McpProcess() {
    ::close(toChild_);
    if (pid_ > 0) (void)velk::base::Wait(pid_);
    ::close(fromChild_);
  }

  // One tool call and its reply line; false when the reply is missing or an error.
  bool call(const std::string& tool, const velk::base::Json& args) {
    const std::string line =
        velk::base::Encode(velk::base::Json{{"jsonrpc", "2.0"},
                                            {"id", ++id_},
                                            {"method", "tools/call"},
                                            {"params", {{"name", tool}, {"arguments", args}}}}) +
        "\n";
    if (velk::base::WriteAll(toChild_, line) != 0) return false;
    // The reply is read into one buffer kept from call to call, and only the bytes read last
    // are searched for the line's end: a reply runs to megabytes, and the client's own copies
    // of it are not what is measured.
    size_t searched = 0;
    const char* nl;
    for (;;) {
      nl = len_ > searched ? static_cast<const char*>(
                                 std::memchr(buf_.get() + searched, '\n', len_ - searched))
                           : nullptr;
      if (nl != nullptr) break;
      searched = len_;
      constexpr size_t kPiece = 1 << 20;
      if (len_ + kPiece > cap_) {
        cap_ = std::max(2 * cap_, len_ + kPiece);
        auto grown = std::make_unique_for_overwrite<char[]>(cap_);
        std::memcpy(grown.get(), buf_.get(), len_);
        buf_ = std::move(grown);
      }
      const ssize_t n = ::read(fromChild_, buf_.get() + len_, kPiece);
      if (n <= 0) return false;
      len_ += static_cast<size_t>(n);
    }
    const std::string_view reply(buf_.get(), static_cast<size_t>(nl - buf_.get()));
    // An error reply has its "error" member right after the id; a tool's failure ends the line.
    const bool ok = !reply.ends_with("\"isError\":true}}") &&
                    reply.substr(0, 64).find("\"error\"") == std::string::npos;
    const size_t rest = len_ - reply.size() - 1;
    std::memmove(buf_.get(), nl + 1, rest);
    len_ = rest;
    return ok;
  }

 private:
  int toChild_ = -1, fromChild_ = -1;
  pid_t pid_ = -1;
  int id_ = 0;
  std::unique_ptr<char[]> buf_;  // what was read and not yet taken, `len_` bytes of `cap_`
  size_t len_ = 0, cap_ = 0;
};

void McpList(benchmark::State& state) {
  Home &small = homeWith(10), &large = homeWith(10000);
  for (Home* h : {&small, &large}) {
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
  }
  McpProcess mcpSmall(small), mcpLarge(large);
  const velk::base::Json smallArgs = {{"project_root", small.project.string()}};
  const velk::base::Json largeArgs = {{"project_root", large.project.string()}};
  // The first call derives the key and takes a lease for the session.
  velk::base::Json first = smallArgs;
  first["grant_project"] = "session";
  if (!mcpSmall.call("velk_list", first)) return state.SkipWithError("first velk_list failed");
  first["project_root"] = large.project.string();
  if (!mcpLarge.call("velk_list", first)) return state.SkipWithError("first velk_list failed");

  constexpr int kCalls = 10;
  double smallS = 0, largeS = 0, statusS = 0;
  bool ok = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) ok = mcpSmall.call("velk_list", smallArgs) && ok;
    auto t1 = Clock::now();
    for (int i = 0; i < kCalls; ++i) ok = mcpLarge.call("velk_list", largeArgs) && ok;
    auto t2 = Clock::now();
    for (int i = 0; i < kCalls; ++i) ok = mcpLarge.call("velk_status", largeArgs) && ok;
    auto t3 = Clock::now();
    smallS += secondsOf(t1 - t0);
    largeS += secondsOf(t2 - t1);
    statusS += secondsOf(t3 - t2);
    state.SetIterationTime(secondsOf(t2 - t1) / kCalls);
  }
  if (!ok) return state.SkipWithError("a velk_list or velk_status call failed");
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["list10_ms"] = smallS / calls * 1e3;
  state.counters["list10k_ms"] = largeS / calls * 1e3;
  state.counters["status10k_ms"] = statusS / calls * 1e3;
  state.counters["list10k_over_list10"] = largeS / smallS;                    // target <= 2
  state.counters["list_minus_status_ms"] = (largeS - statusS) / calls * 1e3;  // target <= 5
}
BENCHMARK(McpList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

std::string dotEnv(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "IMPORTED_" + std::to_string(i) + "_TOKEN=" + velk::base::RandomHex(20) + "\n";
  }
  return text;
}

// One `velk import --bind` of a file of `lines` lines into a new vault; its seconds.
double importSeconds(int lines, bool& ok) {
  Home h;
  if (!h.error.empty() || h.makeVault(0)) {
    ok = false;
    return 0;
  }
  const std::string file = (h.dir / "import.env").string();
  if (velk::base::WriteFileAtomic(file, dotEnv(lines))) {
    ok = false;
    return 0;
  }
  return timeVelk(h, {"import", "--bind", "--project-root", h.project.string(), file}, ok);
}

void ImportBind(benchmark::State& state) {
  double s1k = 0, s10k = 0;
  bool ok = true;
  for (auto _ : state) {
    s1k += importSeconds(1000, ok);
    const double t = importSeconds(10000, ok);
    s10k += t;
    state.SetIterationTime(t);
  }
  if (!ok) return state.SkipWithError("velk import failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["import1k_ms"] = s1k / n * 1e3;
  state.counters["import10k_ms"] = s10k / n * 1e3;
  state.counters["import10k_over_import1k"] = s10k / s1k;  // target <= 12
}
BENCHMARK(ImportBind)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!fs::exists(velkBinary())) {
    std::fprintf(stderr, "velk executable not found at %s (set VELK_BENCH_VELK)\n",
                 velkBinary().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
