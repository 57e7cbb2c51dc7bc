// bench-deps: base paths store mcp
// What a long-lived tool server pays per call once its connection holds the derived key: 100
// `tools/call velk_list` on one connection (the first call derives the key) next to one Argon2id
// derivation with the vault's real parameters, in the same run. The daemon round trip of the
// session is replaced by an in-process token so that the figure is the server's own work
// (vault read and decrypt, binding, lease decision); the target is 100 calls < 3 derivations.
//
// The part of a `velk_list` call that grows with its output: the reply line of a listing of
// 10,000 references (about 4.9 MB) written straight from the map, against the same line put
// together from the encoder's texts (`ReplyViaEncoder`, how it was made before), and the
// bare cost of handing 4.9 MB to a reader through a pipe (`PipeWrite`).
// Measured here (8 cores at load 24, Dec 2026): ReplyLine 10k 10.6 ms, ReplyViaEncoder 10k
// 14.4 ms (25.8 ms in another run), PipeWrite 8.8 ms real time; a whole further `velk_list` call
// of `velk mcp` against a real daemon with 10,000 references took 98 ms in the same hour
// (412 ms before the reply was written straight from the map, the project view resolved once and
// freed heap memory kept for the next call). What is left there is the vault's decryption and
// decoding for the call, the item index, the rows of the view and of the result map, and the
// handle's release, besides the reply.
// Once velk_list writes its reply from the rows (8 cores at load 9-12, Dec 2026, two runs):
// ReplyLine 10k 7.0 and 14.3 ms (5.2 and 9.2 ms processor), PipeWrite through the default 64 KiB
// 6.6 and 10.1 ms, through the 1 MiB `velk mcp` asks for 4.1 and 7.5 ms.
// Once a listing keeps the vault's records without their values between calls (keyed by the
// vault file's exact bytes: a further call on an unchanged vault reads and compares the file but
// decrypts, decodes and indexes nothing), and the rows of the project view resolved from them
// with their reply text (reused while the records and the binding merged from the manifest are
// the same): velk_bench_scale's McpList, three runs alternating with the main branch's binary at
// load 6 (Dec 2026): list10k 13.6, 15.3, 11.5 ms a call (main 55.9, 57.6, 52.5),
// list10k_over_list10 3.8, 5.0, 4.9 (main 23.3, 17.6, 20.5), list_minus_status 12.0, 13.8, 10.5
// ms (main 54.8, 56.4, 51.2). What is left at 10k: reading and comparing the 4.4 MB file,
// merging the binding (a copy of its 10,000 aliases), copying the 4.9 MB reply and the pipe.
// Once a reply into a pipe goes to the descriptor with its kept rows spliced from sealed
// in-memory files (`PipeWriteKeptRows`), three runs at load 19-20 (Dec 2026): the writing
// thread's processor time a reply 1.47, 0.44, 1.45 ms against 1.63, 2.22, 1.97 ms for
// `PipeWrite` through the same 1 MiB pipe; real time 4.5, 1.6, 5.0 ms against 4.1, 6.9, 5.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "mcp/context.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_reply.hpp"
#include "store/store.hpp"

namespace velk::mcp {
namespace {

constexpr char kPassword[] = "benchmark master password";

struct Setup {
  std::string dir;
  std::string project;
  store::kdfSpec spec;
  SessionOpener ensureSession;  // the in-process token
  // The machine the vault is made on and the connections run on.
  base::Environment machine = base::Environment::System();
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
    auto st = store::Store::New(s.machine);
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
    auto key = store::deriveFromSpec(kPassword, s.spec, s.machine);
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
    Connection conn(s.machine);
    conn.ensureSession = s.ensureSession;
    if (ServeConnection(base::Context::Background(), in, out, conn)) {
      state.SkipWithError("serve failed");
    }
    if (out.str().find("\"error\"") != std::string::npos) state.SkipWithError(out.str().c_str());
  }
}
BENCHMARK(BM_HundredListCallsOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// A `velk_list` result of `n` references, as the tool builds it. The allocator is set up as
// `Serve` sets it up for `velk mcp`.
base::Json listResult(int n) {
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  base::Json visible = base::Json::array();
  for (int i = 1; i <= n; ++i) {
    const std::string name = "SERVICE_" + std::to_string(i) + "_API_KEY";
    visible.push_back({{"classification", "confidential"},
                       {"alias", "secret_" + std::to_string(i)},
                       {"item_name", name},
                       {"named_reference", "@" + name},
                       {"kind", "kv"},
                       {"policy_level", "session"},
                       {"lease_status", "inactive"}});
  }
  return {{"visible", std::move(visible)},
          {"lease_active", true},
          {"session_id", "0123456789abcdef0123456789abcdef"},
          {"session_expires_at", "2026-12-16T12:00:00.123456789Z"}};
}

void BM_ReplyLine(benchmark::State& state) {
  const base::Json map = listResult(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = ToolResultLine("12", map, false);
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReplyLine)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReplyViaEncoder(benchmark::State& state) {
  const base::Json map = listResult(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = base::EncodeIndentChecked(map);
    std::string escaped = base::EncodeString(*text);
    std::string structured = base::Encode(map);
    std::string line =
        "{\"jsonrpc\":\"2.0\",\"id\":12,\"result\":{\"content\":[{\"type\":"
        "\"text\",\"text\":" +
        escaped + "}],\"structuredContent\":" + structured + ",\"isError\":false}}\n";
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ReplyViaEncoder)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

// One reply of the size of a 10,000-reference listing written into a pipe and read whole on the
// other side, through a pipe of the default size (0) or of the size `velk mcp` asks for its
// replies (1 MiB).
void BM_PipeWrite(benchmark::State& state) {
  const std::string line = ToolResultLine("12", listResult(10000), false);
  int fds[2];
  if (::pipe(fds) != 0) return state.SkipWithError("pipe failed");
  if (state.range(0) > 0 && ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(state.range(0))) < 0) {
    return state.SkipWithError("F_SETPIPE_SZ failed");
  }
  for (auto _ : state) {
    std::thread reader([&] {
      std::string buf(1 << 16, '\0');
      size_t got = 0;
      while (got < line.size()) {
        ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    if (base::WriteAll(fds[1], line) != 0) state.SkipWithError("write failed");
    reader.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_PipeWrite)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reply as `velk mcp` writes a further listing into a pipe of 1 MiB: its own bytes with
// writev, the kept rows spliced from their sealed files (`ReplyLine::WriteTo`); `writer_cpu_ms`
// is the writing thread's processor time a reply.
void BM_PipeWriteKeptRows(benchmark::State& state) {
  const base::Json map = listResult(10000);
  auto kept = [&map](bool text) {
    std::string out;
    ResultWriter w(out, text);
    w.BeginObject();
    w.Key("visible");
    const size_t from = out.size();
    (void)w.Value(map["visible"]);
    return std::make_shared<const KeptText>(out.substr(from));
  };
  const auto text = kept(true), compact = kept(false);
  const ReplyLine line = ToolResultReply(
      "12",
      [&](ResultWriter& out) {
        out.BeginObject();
        out.Key("lease_active");
        out.Bool(true);
        out.Key("session_expires_at");
        out.String(map["session_expires_at"].get<std::string>());
        out.Key("session_id");
        out.String(map["session_id"].get<std::string>());
        out.Key("visible");
        out.Written(out.Text() ? text : compact);
        out.EndObject();
        return true;
      },
      true, false);
  const size_t size = line.Flatten().size();
  int fds[2];
  if (::pipe(fds) != 0) return state.SkipWithError("pipe failed");
  if (::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0) return state.SkipWithError("F_SETPIPE_SZ failed");
  double cpu = 0;
  for (auto _ : state) {
    std::thread reader([&] {
      std::string buf(1 << 16, '\0');
      size_t got = 0;
      while (got < size) {
        ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    timespec t0{}, t1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    if (line.WriteTo(fds[1]) != 0) state.SkipWithError("write failed");
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    cpu += static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
    reader.join();
  }
  state.counters["writer_cpu_ms"] = cpu / static_cast<double>(state.iterations());
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_PipeWriteKeptRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk::mcp

BENCHMARK_MAIN();
