// Internal to the runner: copying a child's output to the caller's writers on a thread that can
// be told to stop.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "redactor/redactor.hpp"

namespace velk::runner::detail {

// The capacity asked for the child's output pipes, and the read size of the copier on them:
// large pieces keep a fast writer from waiting on one small read after another. A pseudo-terminal
// hands out a few KiB per read whatever is asked for.
inline constexpr size_t kPipeCapacity = 1 << 20;
inline constexpr size_t kPipeReadSize = 1 << 20;
inline constexpr size_t kTerminalReadSize = 64 * 1024;

// Reads the given descriptors until each reaches its end (0 bytes, or EIO from a
// pseudo-terminal whose other side has closed) and hands the bytes to the stream's writer, or
// appends them to its capture buffer when it has none. After a writer fails, that stream is
// still read (so the child never blocks on it) but its bytes are dropped. Owns the descriptors.
class OutputCopier {
 public:
  struct Stream {
    int fd;
    redactor::Writer* writer;  // nullptr: capture
    std::string* capture;
  };

  // Reads take up to `readSize` bytes at a time.
  OutputCopier(std::vector<Stream> streams, size_t readSize);
  OutputCopier(const OutputCopier&) = delete;
  OutputCopier& operator=(const OutputCopier&) = delete;
  ~OutputCopier();

  // Waits until every stream has ended. A stream whose writing side is still open somewhere
  // (a descendant of the child holds it) is waited for at most `grace`; one that every process
  // has closed holds only bytes still to be copied, and those are copied to the end however
  // long the writers take. False when a stream was still held open after `grace`.
  bool WaitForEnd(base::Duration grace);
  // Stops copying, closes the descriptors and waits for the thread.
  void Stop();
  // The first writer error.
  base::Error Err() const;

 private:
  void run();

  // True when a writing side of some stream is still open.
  bool heldOpen() const;

  std::vector<Stream> streams_;
  // Copies of the descriptors, to see whether their writing sides have closed while the thread
  // owns (and may close) the originals.
  std::vector<int> watch_;
  size_t readSize_;
  int stopFd_ = -1;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool finished_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace velk::runner::detail
