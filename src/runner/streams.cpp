#include "runner/streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/crypto.hpp"
#include "base/fd.hpp"

namespace velk::runner::detail {
namespace {

int newStopFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signalStop(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void closeFd(int& fd) { base::UniqueFd closing(std::exchange(fd, -1)); }

// A thread running `body` with the signals this process handles blocked, so that their handlers
// run on the threads that wait for them and never in the middle of a copy.
template <typename F>
std::thread quietThread(F body) {
  sigset_t quiet, old;
  sigemptyset(&quiet);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCHLD}) sigaddset(&quiet, sig);
  ::pthread_sigmask(SIG_BLOCK, &quiet, &old);
  std::thread t(std::move(body));  // takes the mask in force here
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// The descriptor the bytes of `s` can be spliced to: its writer's pass-through descriptor when
// it has one and `s` reads a pipe; -1 otherwise.
int spliceTarget(const OutputCopier::Stream& s) {
  if (s.writer == nullptr) return -1;
  const int to = s.writer->PassThroughFd();
  struct stat st {};
  if (to < 0 || ::fstat(s.fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  return to;
}

}  // namespace

// The stage in front of a redacting writer's destination.
class OutputCopier::behind final : public redactor::Writer {
 public:
  behind(OutputCopier& copier, size_t stream) : copier_(copier), stream_(stream) {}
  base::Error Write(std::string_view p) override { return copier_.queue(stream_, p); }

 private:
  OutputCopier& copier_;
  size_t stream_;
};

OutputCopier::OutputCopier(std::vector<Stream> streams, size_t readSize)
    : streams_(std::move(streams)),
      spliceTo_(streams_.size(), -1),
      readSize_(readSize),
      stopFd_(newStopFd()),
      buffers_(kCopyPieces),
      free_(kCopyPieces),
      filled_(kCopyPieces) {
  mapRing();
  {
    base::MutexLock lock(mu_);
    for (const Stream& s : streams_) watch_.push_back(::fcntl(s.fd, F_DUPFD_CLOEXEC, 0));
    dropped_.assign(streams_.size(), 0);
  }
  for (const Stream& s : streams_) {
    struct stat st {};
    pipes_.push_back(::fstat(s.fd, &st) == 0 && S_ISFIFO(st.st_mode) ? 1 : 0);
  }
  bool direct = !streams_.empty();
  for (size_t i = 0; i < streams_.size(); ++i) {
    spliceTo_[i] = spliceTarget(streams_[i]);
    direct = direct && spliceTo_[i] >= 0;
  }
  if (direct) {
    reader_ = quietThread([this] { passThrough(); });
    return;
  }
  std::fill(spliceTo_.begin(), spliceTo_.end(), -1);
  behind_.resize(streams_.size());
  dst_.assign(streams_.size(), nullptr);
  {
    base::MutexLock lock(mu_);
    dstErr_.resize(streams_.size());
    pins_.assign(kCopyPieces, 0);
    handed_.assign(kCopyPieces, 0);
  }
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].writer == nullptr) continue;
    behind_[i] = std::make_unique<behind>(*this, i);
    dst_[i] = streams_[i].writer->Redirect(behind_[i].get());
    if (dst_[i] == nullptr) behind_[i].reset();
  }
  for (size_t i = 0; i < kCopyPieces; ++i) free_.Send(i);
  writer_ = quietThread([this] { write(); });
  reader_ = quietThread([this] { read(); });
}

void OutputCopier::mapRing() {
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t stride = kPieceHeadroom + readSize_;
  const size_t need = stride * buffers_.size();
  // Room to start the buffers at a boundary of 2 MiB.
  const size_t size = need >= kHugePage ? need + kHugePage : need;
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* base = nullptr;
  if (map != MAP_FAILED) {
    ring_ = map;
    ringSize_ = size;
    auto at = reinterpret_cast<uintptr_t>(map);
    if (need >= kHugePage) {
      at = (at + kHugePage - 1) & ~(kHugePage - 1);
      (void)::madvise(reinterpret_cast<void*>(at), need, MADV_HUGEPAGE);  // a hint
    }
    base = reinterpret_cast<char*>(at);
  } else {
    ringFallback_.reset(new char[need]);  // left uninitialised: untouched pages cost nothing
    base = ringFallback_.get();
  }
  for (size_t i = 0; i < buffers_.size(); ++i) buffers_[i].bytes = base + i * stride;
}

OutputCopier::~OutputCopier() {
  Stop();
  closeFd(stopFd_);
  {
    base::MutexLock lock(mu_);
    for (int& fd : watch_) {
      if (fd != kDropped) closeFd(fd);
    }
  }
  for (Buffer& b : buffers_) base::SecureWipe(b.bytes, b.used);
  if (ring_ != nullptr) ::munmap(ring_, ringSize_);
}

void OutputCopier::read() {
  std::vector<struct pollfd> pfds;
  for (bool stopped = false; !stopped;) {
    pfds.clear();
    for (const Stream& s : streams_) pfds.push_back({s.fd, POLLIN, 0});
    pfds.push_back({stopFd_, POLLIN, 0});
    bool open = false;
    for (const Stream& s : streams_) open = open || s.fd >= 0;
    if (!open) break;
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds.back().revents != 0) break;
    for (size_t i = 0; i < streams_.size() && !stopped; ++i) {
      Stream& s = streams_[i];
      if (s.fd < 0 || pfds[i].revents == 0 || closeIfDropped(s, i)) continue;
      // Waits while every buffer holds a piece still to be written; none once stopped.
      const std::optional<size_t> index = free_.Recv();
      if (!index) {
        stopped = true;
        break;
      }
      Buffer& buf = buffers_[*index];
      const ssize_t n = ::read(s.fd, buf.bytes + kPieceHeadroom, readSize_);
      // The writer may use the headroom and overwrite the piece; nothing beyond.
      if (n > 0) buf.used = std::max(buf.used, kPieceHeadroom + static_cast<size_t>(n));
      if (n <= 0) {
        free_.Send(*index);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        closeFd(s.fd);  // end of stream; EIO is how a pseudo-terminal says so
        continue;
      }
      filled_.Send(Piece{i, *index, static_cast<size_t>(n)});
    }
  }
  for (Stream& s : streams_) closeFd(s.fd);
  filled_.Close();
}

void OutputCopier::deliver(size_t i, char* data, size_t size, size_t headroom,
                           std::vector<char>& failed) {
  const Stream& s = streams_[i];
  if (failed[i]) return;  // dropped
  if (s.writer == nullptr) {
    if (s.capture != nullptr) s.capture->append(data, size);
    return;
  }
  // A writer whose output the writing thread writes takes the piece whole, so that it searches
  // it at once (that thread writes it in parts); any other in parts of at most kWriteSize. What
  // the writer was handed before a part is room in front of it.
  const size_t part = behind_.size() > i && behind_[i] ? size : kWriteSize;
  for (size_t at = 0; at < size && !failed[i]; at += part) {
    const size_t n = std::min(part, size - at);
    if (base::Error err = s.writer->WriteWithHeadroom(data + at, n, headroom + at)) {
      failed[i] = 1;
      base::MutexLock lock(mu_);
      if (!err_) err_ = err;
      dropped_[i] = 1;
    }
  }
}

base::Error OutputCopier::queue(size_t i, std::string_view p) {
  if (p.empty()) return {};
  const size_t b = current_;
  {
    base::MutexLock lock(mu_);
    if (dstErr_[i]) return dstErr_[i];
    ++pins_[b];
  }
  Segment seg{i, b, nullptr, p.size(), {}};
  // Bytes in the buffer are written from there; others (redacted text, what was held back)
  // are copied, as the writer reuses its own storage.
  const auto from = reinterpret_cast<uintptr_t>(buffers_[b].bytes);
  const auto at = reinterpret_cast<uintptr_t>(p.data());
  if (at >= from && at + p.size() <= from + kPieceHeadroom + readSize_) {
    seg.data = p.data();
  } else {
    seg.copy.assign(p);
  }
  if (!segments_.Send(std::move(seg))) release(b, true);
  return {};
}

void OutputCopier::release(size_t b, bool unpin) {
  bool free = false;
  {
    base::MutexLock lock(mu_);
    if (unpin) {
      --pins_[b];
    } else {
      handed_[b] = 1;
    }
    free = handed_[b] && pins_[b] == 0;
    if (free) handed_[b] = 0;
  }
  if (free) free_.Send(b);  // refused once stopped; nothing is read any more then
}

void OutputCopier::writeBehind() {
  while (std::optional<Segment> seg = segments_.Recv()) {
    bool failed = false;
    {
      base::MutexLock lock(mu_);
      failed = static_cast<bool>(dstErr_[seg->stream]);
    }
    if (!failed) {
      std::string_view bytes =
          seg->data != nullptr ? std::string_view(seg->data, seg->size) : seg->copy;
      // In parts the file system writes best.
      while (!bytes.empty()) {
        const std::string_view part = bytes.substr(0, kWriteSize);
        bytes.remove_prefix(part.size());
        if (base::Error err = dst_[seg->stream]->Write(part)) {
          base::MutexLock lock(mu_);
          dstErr_[seg->stream] = err;
          if (!err_) err_ = err;
          dropped_[seg->stream] = 1;
          break;
        }
      }
    }
    release(seg->buffer, true);
  }
}

void OutputCopier::write() {
  std::vector<char> failed(streams_.size(), 0);
  std::thread writing = quietThread([this] { writeBehind(); });
  while (std::optional<Piece> piece = filled_.Recv()) {
    char* data = buffers_[piece->buffer].bytes + kPieceHeadroom;
    current_ = piece->buffer;
    deliver(piece->stream, data, piece->size, kPieceHeadroom, failed);
    release(piece->buffer, false);
  }
  segments_.Close();
  writing.join();
  {
    base::MutexLock lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

void OutputCopier::passThrough() {
  std::vector<char> failed(streams_.size(), 0);
  std::vector<struct pollfd> pfds;
  for (;;) {
    pfds.clear();
    bool open = false;
    for (const Stream& s : streams_) {
      pfds.push_back({s.fd, POLLIN, 0});
      open = open || s.fd >= 0;
    }
    if (!open) break;
    pfds.push_back({stopFd_, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds.back().revents != 0) break;
    for (size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      if (s.fd < 0 || pfds[i].revents == 0 || closeIfDropped(s, i)) continue;
      if (spliceTo_[i] >= 0 && !failed[i]) {
        // Blocks only while the destination cannot take more, as a write would.
        const ssize_t n = ::splice(s.fd, nullptr, spliceTo_[i], nullptr, kSpliceSize, 0);
        if (n > 0) continue;
        if (n == 0) {
          closeFd(s.fd);
          continue;
        }
        if (errno == EINTR) continue;
        // Nothing was moved: the bytes wait in the pipe for the writer, which writes them to
        // the same descriptor and reports a failure as it always does.
        spliceTo_[i] = -1;
      }
      Buffer& buf = buffers_[0];
      const ssize_t n = ::read(s.fd, buf.bytes + kPieceHeadroom, readSize_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        closeFd(s.fd);
        continue;
      }
      buf.used = std::max(buf.used, kPieceHeadroom + static_cast<size_t>(n));
      deliver(i, buf.bytes + kPieceHeadroom, static_cast<size_t>(n), kPieceHeadroom,
              failed);
    }
  }
  for (Stream& s : streams_) closeFd(s.fd);
  {
    base::MutexLock lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool OutputCopier::WaitForEnd(base::Duration grace) {
  base::UniqueLock lock(mu_);
  if (cv_.wait_for(lock, grace, [&]() REQUIRES(mu_) { return finished_; })) return true;
  if (heldOpen()) return false;
  cv_.wait(lock, [&]() REQUIRES(mu_) { return finished_; });
  return true;
}

bool OutputCopier::WaitForEndUntilGivenUp(base::Duration grace) {
  {
    base::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return finished_ || givenUp_; });
    if (finished_) return true;
  }
  return WaitForEnd(grace);
}

void OutputCopier::GiveUp() {
  {
    base::MutexLock lock(mu_);
    givenUp_ = true;
  }
  cv_.notify_all();
}

bool OutputCopier::closeIfDropped(Stream& s, size_t i) {
  {
    base::MutexLock lock(mu_);
    if (!dropped_[i] || !pipes_[i]) return false;
    if (watch_[i] >= 0) closeFd(watch_[i]);
    watch_[i] = kDropped;
  }
  closeFd(s.fd);
  return true;
}

bool OutputCopier::heldOpen() const {
  std::vector<struct pollfd> pfds;
  for (int fd : watch_) {
    if (fd == kDropped) continue;  // closed here: nobody can write to it any more
    // Without a copy nothing can be told; the stream counts as open.
    if (fd < 0) return true;
    pfds.push_back({fd, POLLIN, 0});
  }
  while (::poll(pfds.data(), pfds.size(), 0) < 0) {
    if (errno != EINTR) return true;
  }
  // A pipe or a pseudo-terminal reports a hang-up once no process has its other side open.
  for (const struct pollfd& p : pfds) {
    if ((p.revents & (POLLHUP | POLLERR)) == 0) return true;
  }
  return false;
}

void OutputCopier::Stop() {
  if (!reader_.joinable()) return;
  signalStop(stopFd_);
  free_.Close();  // a reader waiting for a buffer stops too
  reader_.join();
  if (writer_.joinable()) writer_.join();
  // Everything queued has been written: the writers write to their destinations again.
  std::vector<base::Error> lost;
  {
    base::MutexLock lock(mu_);
    lost = dstErr_;
  }
  for (size_t i = 0; i < behind_.size(); ++i) {
    if (behind_[i]) streams_[i].writer->Redirect(dst_[i], lost[i]);
  }
}

base::Error OutputCopier::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

}  // namespace velk::runner::detail
