#include "store/heap_warmup.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace velk::store {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the pages are touched
#endif

std::atomic<bool> warmOpens{false};

constexpr size_t kPage = 4096;
// Buffers up to this size come from the heap (the allocator's largest setting).
constexpr int kMaxFromHeap = 32 << 20;
// Free memory at the top of the heap is given back to the system above this size.
constexpr int kKeepFree = 512 << 20;
// One block of the warm memory: below kMaxFromHeap, so that it comes from the heap.
constexpr size_t kBlock = size_t{16} << 20;
// What an open, a change and its write use for each byte of the vault file, about; below a
// small vault's use the warm-up is not worth a thread.
constexpr size_t kBytesPerFileByte = 12;
constexpr size_t kMinWarm = size_t{2} << 20;
constexpr size_t kMaxWarm = size_t{384} << 20;

// Populates the whole pages of [block, block + bytes) without writing them: safe on memory the
// allocator may hand out meanwhile. False when the kernel cannot.
bool populate(char* block, size_t bytes) {
  const auto begin = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kPage - 1);
  if (end <= begin) return true;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

}  // namespace

void KeepHeapWarmForOpens() {
  if (warmOpens.exchange(true)) return;
  (void)::mallopt(M_MMAP_THRESHOLD, kMaxFromHeap);
  (void)::mallopt(M_TRIM_THRESHOLD, kKeepFree);
}

HeapWarmup::HeapWarmup(size_t fileBytes) {
  if (!warmOpens.load()) return;
  size_t want = fileBytes > kMaxWarm / kBytesPerFileByte ? kMaxWarm : fileBytes * kBytesPerFileByte;
  if (want < kMinWarm) return;
  while (want > 0) {
    const size_t n = want < kBlock ? want : kBlock;
    char* block = static_cast<char*>(std::malloc(n));
    if (block == nullptr) break;
    blocks_.emplace_back(block, n);
    want -= n;
  }
  if (blocks_.empty()) return;
  // The first block serves what comes before the derivation ends (the file read and decoded):
  // it is populated at once and handed to the allocator. The rest is held back while the helper
  // populates it and then writes a byte of every page: on some virtual machines a page the
  // kernel populated still costs a fault on its first write, several times what the rest of an
  // open costs. What is held is handed over at `Finish`, ready or not.
  (void)populate(blocks_.front().first, blocks_.front().second);
  std::free(blocks_.front().first);
  blocks_.erase(blocks_.begin());
  if (blocks_.empty()) return;
  try {
    helper_ = std::thread([this] {
      for (const auto& [block, n] : blocks_) {
        if (stop_.load(std::memory_order_relaxed)) return;
        (void)populate(block, n);
      }
      for (const auto& [block, n] : blocks_) {
        for (size_t at = 0; at < n; at += kPage) {
          if (stop_.load(std::memory_order_relaxed)) return;
          block[at] = 0;
        }
      }
    });
  } catch (const std::system_error&) {
    // No helper: the memory is handed to the allocator as it is.
  }
}

void HeapWarmup::handOver() {
  // Freed last first, so that the blocks join the top of the heap as one.
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) std::free(it->first);
  blocks_.clear();
}

void HeapWarmup::Finish() {
  stop_.store(true, std::memory_order_relaxed);
  if (helper_.joinable()) helper_.join();
  handOver();
}

}  // namespace velk::store
