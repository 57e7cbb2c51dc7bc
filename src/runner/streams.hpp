// Internal to the runner: copying a child's output to the caller's writers on threads that can
// be told to stop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "redactor/redactor.hpp"

namespace velk::runner::detail {

// The capacity asked for the child's output pipes, and the read size of the copier on them:
// large reads keep the hand-overs between the threads few. A pseudo-terminal hands out a few KiB
// per read whatever is asked for.
inline constexpr size_t kPipeCapacity = 1 << 20;
inline constexpr size_t kPipeReadSize = 1 << 20;
inline constexpr size_t kTerminalReadSize = 64 * 1024;
// The most written to a destination at once (a write of 1 MiB costs several times the system
// time of eight of 128 KiB on ext4), and the most a writer that writes itself is handed at once.
// A redacting writer takes a whole piece, so that it searches it in one go.
inline constexpr size_t kWriteSize = 128 * 1024;
// How many pieces may be read ahead of the one being written.
inline constexpr size_t kCopyPieces = 4;
// Room before each piece where the writer may put the bytes it held back, so that it scans the
// piece where it was read instead of copying it.
inline constexpr size_t kPieceHeadroom = 64 * 1024;
// The most one splice(2) moves: the pipe's capacity.
inline constexpr size_t kSpliceSize = kPipeCapacity;

// Reads the given descriptors until each reaches its end (0 bytes, or EIO from a
// pseudo-terminal whose other side has closed) and hands the bytes to the stream's writer, or
// appends them to its capture buffer when it has none. After a writer fails, a stream that is a
// pipe is closed at its next bytes, so that the child's next write there fails as it would into
// a closed pipe without velk (SIGPIPE or EPIPE) instead of blocking or going on for ever; any
// other (a terminal, which a copy of this descriptor keeps open) is still read, so that the
// child never blocks on it. What the child writes after the failure is dropped. Owns the
// descriptors.
//
// Reading and writing overlap: one thread reads pieces into a ring of buffers, another hands
// them to the writers in the order they were read (so the writers, which may share a
// destination, are never called from two threads at once). While every buffer waits to be
// written, reading pauses and the child feels the back pressure. Neither thread takes the
// signals this process handles (interrupts, the end of a child, window changes): those stay with
// the threads that wait for them.
//
// A writer that redacts hands what it decided to a third thread, which writes it to the
// destination, so that redacting one piece and writing the one before overlap; a buffer is
// read into again only once everything taken from it has been written.
//
// When every stream is a pipe whose writer passes its bytes through unchanged to a descriptor
// (nothing to redact), one thread moves them from pipe to descriptor inside the kernel
// (splice(2)), without copying them through this process. A stream whose descriptor does not
// take that (a file opened for appending, say) or fails goes on through its writer, which
// then writes what is left and reports its own errors.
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

  // Waits until every stream has ended and all it read was written. A stream whose writing side
  // is still open somewhere (a descendant of the child holds it) is waited for at most `grace`;
  // one that every process has closed holds only bytes still to be copied, and those are copied
  // to the end however long the writers take. False when a stream was still held open after
  // `grace`.
  bool WaitForEnd(base::Duration grace);
  // Like `WaitForEnd`, but a stream held open is waited for without limit until `GiveUp` is
  // called (before this wait or during it), and then at most `grace` more.
  bool WaitForEndUntilGivenUp(base::Duration grace);
  // Ends the unlimited part of `WaitForEndUntilGivenUp`. Safe from any thread.
  void GiveUp();
  // Stops reading, closes the descriptors, waits until what was read has been handed to the
  // writers and the threads have ended.
  void Stop();
  // The first writer error.
  base::Error Err() const;

 private:
  // One piece read from a stream: `size` bytes at `kPieceHeadroom` in buffer `buffer`.
  struct Piece {
    size_t stream;
    size_t buffer;
    size_t size;
  };
  // A buffer of the ring, in one mapping for them all whose pages are first touched by the
  // reads that reach them, in pages of 2 MiB where the system gives them (first touch of each
  // page of 4 KiB costs tens of microseconds on some machines, a thousand of them for the ring).
  // Wiped when the copier goes (the child's output may show a value) as far as it was used.
  struct Buffer {
    char* bytes = nullptr;
    size_t used = 0;
  };
  void mapRing();
  void read();
  void write();
  // The one thread of the pass-through copy.
  void passThrough();
  // What a redacting writer wrote, waiting to be written to its destination: `size` bytes at
  // `data` (in buffer `buffer`, which stays pinned until they are written) or in `copy`.
  struct Segment {
    size_t stream;
    size_t buffer;
    const char* data;
    size_t size;
    std::string copy;
  };
  class behind;
  // Queues what stream `i`'s writer wrote while the writing thread works on `current_`; the
  // destination's error once one has failed.
  base::Error queue(size_t i, std::string_view p);
  // The thread that writes the queued segments.
  void writeBehind();
  // Returns buffer `b` to the ring once nothing pins it and the writing thread is done with it.
  void release(size_t b, bool unpin);
  // Hands a piece to stream `i`'s writer (or capture), unless the stream has failed; records
  // the first writer error.
  void deliver(size_t i, char* data, size_t size, size_t headroom, std::vector<char>& failed);

  // True when a writing side of some stream is still open.
  bool heldOpen() const REQUIRES(mu_);
  // Closes stream `s` (number `i`) when it was marked failed; true then.
  bool closeIfDropped(Stream& s, size_t i);

  std::vector<Stream> streams_;
  // Per stream: the stage in front of its writer's destination, and that destination (none
  // for a writer that does not hand its output on).
  std::vector<std::unique_ptr<redactor::Writer>> behind_;
  std::vector<redactor::Writer*> dst_;
  base::Channel<Segment> segments_{256};
  size_t current_ = 0;                 // the buffer being handed to the writers
  std::vector<size_t> pins_ GUARDED_BY(mu_);         // per buffer: segments not yet written
  std::vector<char> handed_ GUARDED_BY(mu_);         // per buffer: the writing thread is done
  std::vector<base::Error> dstErr_ GUARDED_BY(mu_);  // per stream: the destination's failure
  // Per stream: the descriptor its bytes are spliced to, -1 once they go through the writer
  // (all -1 unless the copy passes through).
  std::vector<int> spliceTo_;
  // Copies of the descriptors, to see whether their writing sides have closed while the reading
  // thread owns (and may close) the originals; kDropped once a failed stream has been closed.
  static constexpr int kDropped = -2;
  std::vector<int> watch_ GUARDED_BY(mu_);
  std::vector<char> dropped_ GUARDED_BY(mu_);  // per stream: its writer or destination failed
  std::vector<char> pipes_;                      // per stream: it is a pipe (closed once dropped)
  size_t readSize_;
  int stopFd_ = -1;
  // The ring: buffers free to read into, and pieces waiting to be written, in read order.
  std::vector<Buffer> buffers_;
  void* ring_ = nullptr;  // the mapping that holds the buffers
  size_t ringSize_ = 0;
  std::unique_ptr<char[]> ringFallback_;  // the buffers when the mapping failed
  base::Channel<size_t> free_;
  base::Channel<Piece> filled_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool finished_ GUARDED_BY(mu_) = false;
  bool givenUp_ GUARDED_BY(mu_) = false;
  base::Error err_ GUARDED_BY(mu_);
  std::thread reader_, writer_;
};

}  // namespace velk::runner::detail
