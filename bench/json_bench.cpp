// bench-deps: base
// Encoding and decoding the shapes velk writes most: a vault-sized free-form map of items and
// audit lines with string details.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace {

using velk::base::Json;
using velk::base::OrderedJson;

// Builds an object of n entries with distinct keys, "item-0" up to n - 1, so no entry overwrites
// another and the encoded size grows with n.
Json items(int n) {
  // Made an object explicitly because a default-constructed value is null, which is what n = 0
  // would otherwise return.
  Json m = Json::object();
  for (int i = 0; i < n; ++i) {
    Json item = Json::object();
    item["name"] = "SERVICE_TOKEN_" + std::to_string(i);
    // The fill letter cycles through A to Z: i = 0 gives 96 times 'A', i = 27 gives 'B' again.
    item["ciphertext"] = std::string(96, 'A' + i % 26);
    item["created_at"] = "2026-12-13T17:24:21.1234Z";
    item["tags"] = Json::array({"prod", "api <v2> & more"});
    item["version"] = i;
    // Eighths are exact in binary, so the decimals stay short: i = 3 gives 0.375.
    item["score"] = i * 0.125;
    m["item-" + std::to_string(i)] = std::move(item);
  }
  return m;
}

OrderedJson auditLine(int i) {
  OrderedJson e = OrderedJson::object();
  e["sequence"] = i;
  e["timestamp"] = "2026-12-13T17:24:21.123456789Z";
  e["type"] = "run";
  e["actor"] = "agent";
  e["details"] =
      OrderedJson::object({{"action", "run"}, {"argv", OrderedJson::array({"npm", "test"})}});
  e["prev_hash"] = std::string(64, 'f');
  return e;
}

void BM_EncodeItems(benchmark::State& state) {
  const Json m = items(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = velk::base::Encode(m);
    // Summed from the real output, so the reported throughput counts encoded bytes; the map itself
    // is built before timing starts.
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeItems)->Arg(1000)->Arg(10000);

void BM_ParseItems(benchmark::State& state) {
  const std::string text = velk::base::Encode(items(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto v = velk::base::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseItems)->Arg(1000)->Arg(10000);

// nlohmann's own parser on the same text, to show what the syntax check and repair cost.
void BM_ParseItemsNlohmannOnly(benchmark::State& state) {
  // Built exactly as in BM_ParseItems, so the two timings at the same argument differ only by the
  // parser.
  const std::string text = velk::base::Encode(items(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseItemsNlohmannOnly)->Arg(1000)->Arg(10000);

void BM_EncodeAuditLine(benchmark::State& state) {
  const OrderedJson e = auditLine(42);
  for (auto _ : state) {
    std::string s = velk::base::Encode(e);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeAuditLine);

void BM_EncodeFloat(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    std::string s = velk::base::EncodeFloat(x);
    benchmark::DoNotOptimize(s);
    // Each pass formats a different number, about 0.1, 1.47, then 2.84, so the result isn't the
    // cost of one repeated value.
    x += 1.37;
  }
}
BENCHMARK(BM_EncodeFloat);

}  // namespace
BENCHMARK_MAIN();
