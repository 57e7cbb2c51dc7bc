// bench-deps: base redactor store
// Streaming redaction throughput: 1, 100 and 1,000 managed values of 20-60 bytes over a large
// output holding a few matches, written in chunks of 4 KiB, 64 KiB and 1 MiB (the runner's
// copier hands a redacting writer whole pieces of up to 1 MiB). The output size per
// iteration is VELK_BENCH_REDACTOR_BYTES (default 256 MiB). Also the cost of building a writer
// (compiling the needles), of compiling a writer's needle sets alone, and of one-shot redaction
// of 64 MiB.
//
// A writer for 100 values no longer compiles its base64 and hex needles as it is built, only
// once its output pays for it (load 9-10, Dec 2026): BM_NewWriter/values:100 2.2 ms (before
// 17.7 ms); streaming throughput unchanged (BM_StreamingAnsiAware/values:100/chunk:65536
// 1.36 GB/s, 1.41 before). BM_Compile/values:100: 17-32 ms for the 636-1,219 needles here, but
// in a fresh process the same compilation costs some 100 ms more, most of it page faults.
//
// Pieces of 1 MiB, their search across line breaks on a helper thread (load 5-7, Dec 2026,
// medians of 3): as fast as 64 KiB on this log-like text (values:100 plain 1.79 against
// 1.63 GB/s, ANSI-aware 1.62 against 1.55, coloured 0.58 against 0.65); the 64 KiB figures
// equal the previous executable's (values:1000 ANSI-aware 296-302 ms against 261-297 ms).
//
// The ANSI-aware writer also reads control-string payloads and C1 controls as text, only for
// pending bytes that hold one (load 4-7, Dec 2026, medians of 3, three runs each):
// BM_StreamingAnsiAwareColoured/values:1/chunk:65536 1.33-1.38 GB/s against 1.17-1.31 before;
// values:100 0.78-0.81 against 0.73-0.80 GB/s; without escape sequences unchanged.
//
// The reader's text also keeps the final byte of ESC "[" without parameters, and is searched
// across line breaks too (load 15-18 from other builds, Dec 2026, chunk:65536, medians of 5,
// runs alternating with the executable before): plain, ANSI-aware and SGR-coloured output
// unchanged within the noise (coloured values:1 0.60 against 0.63 GB/s, values:100 0.40 against
// 0.24); output coloured with bare resets and line erasures (BM_StreamingAnsiAwareBareResets),
// for which the reader's text is now built and searched, values:1 0.23 against 0.50 GB/s,
// values:100 0.16 against 0.24.
//
// The last bytes of a control sequence are also read on into the text after it where they begin
// a needle, and a C1 string's payload loses its C1 CSIs in the reader's text (load 4-7, Dec
// 2026, chunk:65536, runs alternating with the executable before): plain, ANSI-aware without
// escapes and coloured values:1 unchanged within the noise (coloured values:1 1.19-1.23 against
// 1.14-1.20 GB/s); with 100 values, where some needle begins with nearly every final byte,
// coloured 0.54-0.55 against 0.68-0.72, bare resets 0.22-0.23 against 0.27-0.29.
//
// Whether a needle may begin among a sequence's last bytes is judged first by its last two
// bytes and the next byte of text, one test shared by the search of the bytes inside it and the
// reading on, and the reading on looks at eight bytes before it gathers more (load 20-28 from
// other builds, Dec 2026, chunk:65536, 64 MiB, medians of 5, runs alternating with the
// executable before and with the one before the reading on was added): coloured values:100
// 0.67 GB/s against 0.40 and 0.58 (CPU 96 ms against 158 and 110); bare resets values:100 0.20
// against 0.18 and 0.20; plain, ANSI-aware and coloured values:1 within the noise. Under
// callgrind (16 MiB) the writer's work on coloured values:100 is within 3% of the executable
// before the reading on was added.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "redactor/matcher.hpp"
#include "redactor/redactor.hpp"
#include "store/state.hpp"

namespace {

using velk::redactor::StreamingWriter;

size_t totalBytes() {
  if (const char* v = std::getenv("VELK_BENCH_REDACTOR_BYTES")) {
    if (size_t n = std::strtoull(v, nullptr, 10); n > 0) return n;
  }
  return size_t{256} << 20;
}

std::vector<velk::store::Item> makeItems(size_t n) {
  std::mt19937_64 rng(n);
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_/+";
  std::vector<velk::store::Item> items;
  for (size_t i = 0; i < n; ++i) {
    velk::store::Item it;
    it.Name = "item" + std::to_string(i);
    it.Kind = "kv";
    std::string v;
    for (size_t len = 20 + rng() % 41; v.size() < len;) v += kAlphabet[rng() % kAlphabet.size()];
    it.Value = v;
    items.push_back(std::move(it));
  }
  return items;
}

// How the output is coloured: not at all; SGR sequences with parameters; or the way git and
// grep colour, with bare resets and line erasures (`ESC [ m`, `ESC [ K`), which one who reads
// the bytes cannot tell from ESC "[" and a letter of text.
enum class Colour { none, sgr, bare };

// 4 MiB of log-like text with a few encoded values in it; with colour, an escape sequence
// every line or so.
std::string makeBlock(const std::vector<velk::store::Item>& items, Colour colour) {
  std::mt19937_64 rng(7);
  static const std::string kWords[] = {"GET",  "/api/v1/items", "200",    "ms",
                                       "user", "cache",         "miss",   "retry",
                                       "ok",   "worker-3",      "queued", "2026-01-02T03:04:05Z"};
  std::string block;
  const size_t size = size_t{4} << 20;
  while (block.size() < size) {
    if (colour != Colour::none && rng() % 8 == 0) block += "\x1b[32m";
    block += kWords[rng() % std::size(kWords)];
    block += rng() % 10 == 0 ? '\n' : ' ';
    if (colour != Colour::none && rng() % 8 == 0) {
      block += colour == Colour::bare ? "\x1b[m\x1b[K" : "\x1b[0m";
    }
  }
  for (int k = 0; k < 8; ++k) {
    const auto& v = *items[rng() % items.size()].Value;
    auto forms = velk::redactor::buildForms(v.view());
    const std::string_view needle = forms[rng() % forms.size()].needle.view();
    block.replace(rng() % (size - needle.size()), needle.size(), needle);
  }
  block.resize(size);
  return block;
}

class CountingWriter final : public velk::redactor::Writer {
 public:
  velk::base::Error Write(std::string_view p) override {
    bytes += p.size();
    return {};
  }
  size_t bytes = 0;
};

void BM_Streaming(benchmark::State& state, StreamingWriter::Mode mode, Colour colour) {
  const auto items = makeItems(static_cast<size_t>(state.range(0)));
  const size_t chunk = static_cast<size_t>(state.range(1));
  const std::string block = makeBlock(items, colour);
  const size_t total = totalBytes();
  CountingWriter sink;
  // Built once: the compilation is measured on its own below.
  StreamingWriter w(sink, velk::redactor::Secrets(items), mode);
  for (auto _ : state) {
    for (size_t done = 0; done < total;) {
      const size_t at = done % block.size();
      const size_t n = std::min({chunk, block.size() - at, total - done});
      if (auto err = w.Write(std::string_view(block).substr(at, n))) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      done += n;
    }
    (void)w.Flush();
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_StreamingPlain(benchmark::State& state) {
  BM_Streaming(state, StreamingWriter::Mode::plain, Colour::none);
}
void BM_StreamingAnsiAware(benchmark::State& state) {
  BM_Streaming(state, StreamingWriter::Mode::ansiAware, Colour::none);
}
void BM_StreamingAnsiAwareColoured(benchmark::State& state) {
  BM_Streaming(state, StreamingWriter::Mode::ansiAware, Colour::sgr);
}
void BM_StreamingAnsiAwareBareResets(benchmark::State& state) {
  BM_Streaming(state, StreamingWriter::Mode::ansiAware, Colour::bare);
}

void streamingArgs(benchmark::internal::Benchmark* b) {
  for (int values : {1, 100, 1000}) {
    for (int chunk : {4096, 65536, 1 << 20}) b->Args({values, chunk});
  }
  b->ArgNames({"values", "chunk"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_StreamingPlain)->Apply(streamingArgs);
BENCHMARK(BM_StreamingAnsiAware)->Apply(streamingArgs);
BENCHMARK(BM_StreamingAnsiAwareColoured)->Apply(streamingArgs);
BENCHMARK(BM_StreamingAnsiAwareBareResets)->Apply(streamingArgs);

// Building and dropping a writer, as a short command does: a small set compiles its needles at
// once; a large one builds a table of their first bytes and compiles only once that has
// searched enough, so dropping it waits for no compilation.
void BM_NewWriter(benchmark::State& state) {
  const auto items = makeItems(static_cast<size_t>(state.range(0)));
  const auto secrets = velk::redactor::Secrets(items);
  CountingWriter sink;
  for (auto _ : state) {
    StreamingWriter w(sink, secrets, StreamingWriter::Mode::plain);
    benchmark::DoNotOptimize(w.lookbackSize());
    (void)w.Write("a short command's output\n");
    (void)w.Flush();
  }
}
BENCHMARK(BM_NewWriter)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("values")
    ->Unit(benchmark::kMillisecond);

// API keys of one provider: "sk-" and 32 lower-case hex digits, so that every form of every
// value starts alike.
std::vector<velk::store::Item> makeKeys(size_t n) {
  std::mt19937_64 rng(n);
  std::vector<velk::store::Item> items;
  for (size_t i = 0; i < n; ++i) {
    velk::store::Item it;
    it.Name = "key" + std::to_string(i);
    it.Kind = "kv";
    std::string v = "sk-";
    while (v.size() < 35) v += "0123456789abcdef"[rng() % 16];
    it.Value = v;
    items.push_back(std::move(it));
  }
  return items;
}

// Compiling the literal matcher of a writer's needle set (range(1) 0: every distinct needle;
// 1: those also searched across line breaks, the base64 and hex forms), as the writer does in
// the background once its output pays for it; range(2) 1: values shaped as API keys.
void BM_Compile(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const auto items = state.range(2) != 0 ? makeKeys(count) : makeItems(count);
  const bool wrapped = state.range(1) != 0;
  std::vector<std::string> needles;
  std::set<std::string> seen;
  for (const auto& it : items) {
    for (const auto& f : velk::redactor::redactionForms(it.Value->view())) {
      if (wrapped && !velk::redactor::IsEncodingForm(f)) continue;
      if (seen.insert(std::string(f.needle.view())).second) needles.emplace_back(f.needle.view());
    }
  }
  for (auto _ : state) {
    velk::redactor::detail::NeedleSet set(needles,
                                          velk::redactor::detail::NeedleSet::Engine::compiled);
    benchmark::DoNotOptimize(set.compileStarted());
  }
  state.counters["needles"] = static_cast<double>(needles.size());
}
BENCHMARK(BM_Compile)
    ->Args({100, 0, 0})
    ->Args({100, 1, 0})
    ->Args({100, 0, 1})
    ->Args({100, 1, 1})
    ->ArgNames({"values", "wrapped", "keys"})
    ->Unit(benchmark::kMillisecond);

void BM_Apply(benchmark::State& state) {
  const auto items = makeItems(static_cast<size_t>(state.range(0)));
  const std::string block = makeBlock(items, Colour::none);
  std::string input;
  while (input.size() < (size_t{64} << 20)) input += block;
  const auto secrets = velk::redactor::Secrets(items);
  const velk::base::Environment machine = velk::base::Environment::System();
  for (auto _ : state) {
    auto r = velk::redactor::Apply(input, secrets, machine);
    benchmark::DoNotOptimize(r.Output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Apply)
    ->Arg(100)
    ->Arg(1000)
    ->ArgName("values")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A short command's output against one large binary value (a file stored whole) among 20
// ordinary ones: a writer built, a short write and a flush; and one-shot redaction of the same
// short text. Neither the value nor any of its forms fits in the text.
//
// One-shot redaction no longer encodes a value that cannot fit in its input (load 7-11, Dec
// 2026): BM_ApplyLargeValue/KiB:1024 0.017 ms (before 1,676 ms). A writer still builds every
// form of every value, some 50 bytes of needles per byte of value, as its hold-back needs their
// beginnings; keying its shared set by a digest of each long needle instead of a copy of them
// all: BM_NewWriterLargeValue/KiB:1024 about 0.9 s (before 1.4-2.9 s).
std::vector<velk::store::Item> withLargeValue(size_t bytes) {
  auto items = makeItems(20);
  std::mt19937_64 rng(bytes);
  std::string v(bytes, '\0');
  for (char& c : v) c = static_cast<char>(rng());
  velk::store::Item it;
  it.Name = "large";
  it.Kind = "file";
  it.Value = v;
  items.push_back(std::move(it));
  return items;
}

void BM_NewWriterLargeValue(benchmark::State& state) {
  const auto items = withLargeValue(static_cast<size_t>(state.range(0)) << 10);
  const auto secrets = velk::redactor::Secrets(items);
  CountingWriter sink;
  for (auto _ : state) {
    StreamingWriter w(sink, secrets, StreamingWriter::Mode::ansiAware);
    (void)w.Write("a short command's output\n");
    (void)w.Flush();
    benchmark::DoNotOptimize(sink.bytes);
  }
}
BENCHMARK(BM_NewWriterLargeValue)->Arg(64)->Arg(1024)->ArgName("KiB")->Unit(benchmark::kMillisecond);

void BM_ApplyLargeValue(benchmark::State& state) {
  const auto items = withLargeValue(static_cast<size_t>(state.range(0)) << 10);
  const auto secrets = velk::redactor::Secrets(items);
  const velk::base::Environment machine = velk::base::Environment::System();
  for (auto _ : state) {
    auto r = velk::redactor::Apply("a short command's output\n", secrets, machine);
    benchmark::DoNotOptimize(r.Output.data());
  }
}
BENCHMARK(BM_ApplyLargeValue)->Arg(64)->Arg(1024)->ArgName("KiB")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
