// Heap memory made ready ahead of an open's decryption, for short-lived commands.
//
// On some virtual machines the first touch of a page costs tens of microseconds, and opening a
// vault of thousands of items, changing it and writing it back uses tens of thousands of fresh
// pages (the file read, the decoded and decrypted bytes, the state, its encoding). A command
// that opens the vault once calls `KeepHeapWarmForOpens` first: from then on each open with
// the master password has memory sized for the vault file put in place (asked for as huge
// pages where the system has them, populated in one system call, then written a byte a page,
// since a populated page may still fault on its first write) by a helper thread while the key
// is derived, and handed to the allocator, which keeps
// what is freed and serves larger buffers from the same heap, so that the pages are reused at
// no cost.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::store {

// Makes every later open of this process warm its heap (see above). Call it only in a process
// that opens the vault for one unit of work and then ends: the process keeps what it freed.
void KeepHeapWarmForOpens();

// Heap memory for the open of a vault file of `fileBytes`: the first part ready when the
// constructor returns, the rest made ready on a helper thread and handed over at `Finish` (or
// the destructor), as far as it got. Does nothing
// unless `KeepHeapWarmForOpens` was called, or for a small vault.
class HeapWarmup {
 public:
  explicit HeapWarmup(size_t fileBytes);
  HeapWarmup(const HeapWarmup&) = delete;
  HeapWarmup& operator=(const HeapWarmup&) = delete;
  ~HeapWarmup() { Finish(); }
  // Waits for the helper; the memory is the allocator's from then on at the latest.
  void Finish();

 private:
  void handOver();

  std::vector<std::pair<char*, size_t>> blocks_;  // held back until `Finish`
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

}  // namespace velk::store
