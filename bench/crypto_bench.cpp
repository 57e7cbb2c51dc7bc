// bench-deps: base
// Key derivation at the vault's parameters through both Argon2id implementations, and sealing
// a large secret with AES-256-GCM.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "base/crypto.hpp"

namespace {

using velk::base::Bytes;

// Both kinds of library call get the same cost: 3 passes over 65536 KiB, which is 64 MiB.
constexpr uint32_t kTime = 3;
constexpr uint32_t kMemoryKiB = 65536;
// crypto_pwhash takes no salt length and reads exactly 16 bytes, so a shorter salt here would be
// read past its end.
const Bytes kSalt(16, 0x5a);
const std::string kPassword = "correct horse battery staple";

void BM_Argon2idSodium(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  uint8_t out[32];
  for (auto _ : state) {
    // libsodium wants the memory in bytes, 65536 * 1024 = 67,108,864, while libargon2 takes KiB.
    // It has no lane parameter and uses one lane, which is why the libargon2 call passes 1.
    int rc = crypto_pwhash(out, sizeof out, kPassword.data(), kPassword.size(), kSalt.data(), kTime,
                           size_t{kMemoryKiB} * 1024, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) state.SkipWithError("crypto_pwhash failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idSodium)->Unit(benchmark::kMillisecond);

void BM_Argon2idLibargon2(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(kTime, kMemoryKiB, 1, kPassword.data(), kPassword.size(),
                               kSalt.data(), kSalt.size(), out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError("argon2id_hash_raw failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idLibargon2)->Unit(benchmark::kMillisecond);

// The library entry point, which picks the faster implementation for these parameters.
void BM_Argon2id(benchmark::State& state) {
  for (auto _ : state) {
    auto key = velk::base::Argon2id(kPassword, kSalt, kTime, kMemoryKiB, 1, 32);
    if (!key) state.SkipWithError("Argon2id failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2id)->Unit(benchmark::kMillisecond);

void BM_AesGcmSeal1MiB(benchmark::State& state) {
  const Bytes key = velk::base::RandomBytes(32);
  const std::string plain(1 << 20, 'x');
  for (auto _ : state) {
    auto sealed = velk::base::AesGcmSeal(key, plain);
    if (!sealed) state.SkipWithError("AesGcmSeal failed");
    benchmark::DoNotOptimize(sealed);
  }
  // The total over the whole run, iterations times 1,048,576 bytes, from which the library derives
  // bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_AesGcmSeal1MiB)->Unit(benchmark::kMicrosecond);

void BM_AesGcmOpen1MiB(benchmark::State& state) {
  const Bytes key = velk::base::RandomBytes(32);
  // Sealed once before the loop, so that only authentication and decryption are timed.
  const auto sealed = velk::base::AesGcmSeal(key, std::string(1 << 20, 'x'));
  for (auto _ : state) {
    auto opened = velk::base::AesGcmOpen(key, *sealed);
    if (!opened) state.SkipWithError("AesGcmOpen failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(1 << 20));
}
BENCHMARK(BM_AesGcmOpen1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
