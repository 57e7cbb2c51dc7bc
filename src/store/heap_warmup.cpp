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
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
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

// Asks for the whole 2 MiB pages inside [begin, end) to be huge pages: one fault each instead
// of 512, and a few page table entries for the process's exit to take down instead of
// thousands. Refused or not, the memory stays as it is.
void askHugePages(uintptr_t begin, uintptr_t end) {
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The same for the blocks, as one range where they lie end to end (as blocks taken from the
// top of a fresh heap do).
void askHugePages(const std::vector<std::pair<char*, size_t>>& blocks) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(blocks.front().first);
  uintptr_t end = begin + blocks.front().second;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const auto at = reinterpret_cast<uintptr_t>(blocks[i].first);
    // malloc's chunk header lies between two blocks taken one after the other.
    if (at < end || at - end > 64) {
      for (const auto& [block, n] : blocks) {
        askHugePages(reinterpret_cast<uintptr_t>(block), reinterpret_cast<uintptr_t>(block) + n);
      }
      return;
    }
    end = at + blocks[i].second;
  }
  askHugePages(begin, end);
}

// Writes a byte of every page of [block, block + bytes) until `stop` is set; whether it got
// through. A populated page still faults on its first write on some virtual machines.
bool touch(char* block, size_t bytes, const std::atomic<bool>* stop = nullptr) {
  for (size_t at = 0; at < bytes; at += kPage) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    block[at] = 0;
  }
  return true;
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
  askHugePages(blocks_);
  // The first block serves what comes before the derivation ends (the file read and decoded)
  // and then the decryption: it is populated at once, a byte of every page written (on some
  // virtual machines a page the kernel populated still costs a fault on its first write,
  // several times what the rest of an open costs), and handed to the allocator, all while the
  // derivation has the time. The rest is held back while the helper does the same with it, and
  // handed over at `Finish`, ready or not.
  (void)populate(blocks_.front().first, blocks_.front().second);
  touch(blocks_.front().first, blocks_.front().second);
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
        if (!touch(block, n, &stop_)) return;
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
