#include "runner/streams.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/fd.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"

namespace velk::runner::detail {
namespace {

int newStopFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signalStop(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void closeFd(int& fd) { base::UniqueFd closing(std::exchange(fd, -1)); }

}  // namespace

OutputCopier::OutputCopier(std::vector<Stream> streams, size_t readSize)
    : streams_(std::move(streams)), readSize_(readSize), stopFd_(newStopFd()) {
  for (const Stream& s : streams_) watch_.push_back(::fcntl(s.fd, F_DUPFD_CLOEXEC, 0));
  thread_ = std::thread([this] { run(); });
}

OutputCopier::~OutputCopier() {
  Stop();
  closeFd(stopFd_);
  for (int& fd : watch_) closeFd(fd);
}

void OutputCopier::run() {
  base::SecretString buf(readSize_, '\0');  // the child's output may show a value
  std::vector<struct pollfd> pfds;
  for (;;) {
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
    for (size_t i = 0; i < streams_.size(); ++i) {
      Stream& s = streams_[i];
      if (s.fd < 0 || pfds[i].revents == 0) continue;
      ssize_t n = ::read(s.fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // end of stream; EIO is how a pseudo-terminal says so
        closeFd(s.fd);
        continue;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      if (s.writer == nullptr) {
        if (s.capture != nullptr) s.capture->append(chunk);
      } else if (base::Error err = s.writer->Write(chunk)) {
        s.writer = nullptr;
        s.capture = nullptr;
        base::MutexLock lock(mu_);
        if (!err_) err_ = err;
      }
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

bool OutputCopier::heldOpen() const {
  std::vector<struct pollfd> pfds;
  for (int fd : watch_) {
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
  if (!thread_.joinable()) return;
  signalStop(stopFd_);
  thread_.join();
}

base::Error OutputCopier::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

}  // namespace velk::runner::detail
