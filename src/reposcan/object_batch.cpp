/*
 * Keeps one `git cat-file --batch-command` child running and asks it about objects by id, one
 * request and one reply at a time. Requests leave through a socket and replies come back through a
 * pipe into one buffer, which the line reader and the payload reader share, so bytes one reads
 * ahead are left for the other. A caller asks for an object's type and size first, then passes
 * both back to fetch the contents. A failed call can leave part of a reply unread, so the batch
 * should then be closed with abort, as `ScanOutgoing` does.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

using base::Error;
using base::Fail;

namespace {

constexpr size_t kReadBuffer = 4096;

// `readLine` returns this even after part of a line; `readFull` returns it only when the stream
// ends before the first wanted byte.
const Error kEOF = Error::New("EOF");
const Error kUnexpectedEOF = Error::New("unexpected EOF");

}  // namespace

// Kills the reader when the scan's context ends, unless it has been reaped already (its pid
// could belong to another process by then).
struct objectBatch::killer {
  base::Mutex mu;
  pid_t pid = -1;
  bool reaped GUARDED_BY(mu) = false;
  void kill() {
    base::MutexLock lock(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }
};

base::Result<std::unique_ptr<objectBatch>> objectBatch::start(const base::Context& ctx,
                                                              const std::string& root,
                                                              const base::Environment& env) {
  base::Result<gitsafe::Command> cmd =
      outgoingGitCommand(ctx, root, {"cat-file", "--batch-command"}, env);
  if (!cmd) return Fail(base::Errorf(cmd.error(), "start Git object reader: {}", cmd.error()));
  // The requests go through a socket: a write to a reader that died fails with EPIPE instead
  // of raising SIGPIPE in this process.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Fail(base::SyscallError("socketpair", errno));
  }
  base::UniqueFd requests(in[0]), gitInput(in[1]);
  auto out = base::OpenPipe();
  if (!out) return Fail(out.error());
  base::SpawnOptions spawn = cmd->spawn;
  spawn.stdinFd = gitInput.get();
  spawn.stdoutFd = out->write.get();
  base::Result<pid_t> pid = base::Spawn(spawn);
  // The parent must drop its copies of the child's ends: with them open, a dead reader would cause
  // neither EPIPE on write nor end of file on read.
  gitInput.reset();
  out->write.reset();
  if (!pid) return Fail(base::Errorf(pid.error(), "start Git object reader: {}", pid.error()));
  std::unique_ptr<objectBatch> b(new objectBatch());
  b->pid_ = *pid;
  b->in_ = std::move(requests);
  b->out_ = std::move(out->read);
  b->buf_.resize(kReadBuffer);
  b->killer_ = std::make_shared<killer>();
  b->killer_->pid = *pid;
  // The callback shares ownership of the killer, so one that runs late still finds a live mutex
  // and flag after the batch is gone.
  b->stopKiller_ = cmd->ctx.AfterFunc([k = b->killer_] { k->kill(); });
  return b;
}

objectBatch::~objectBatch() {
  // The reader is killed on the way out: how it ended says nothing anyone could act on.
  if (!closed_) (void)close(true);
}

Error objectBatch::writeAll(std::string_view data) {
  if (int e = base::WriteAllToSocket(in_.get(), data)) return base::SyscallError("write", e);
  return {};
}

// Returns one line with its newline, joining several reads when needed. Whatever follows the
// newline in the buffer stays there for the next call.
Error objectBatch::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (bufStart_ < bufEnd_) {
      const char* begin = buf_.data() + bufStart_;
      const size_t avail = bufEnd_ - bufStart_;
      const void* nl = std::memchr(begin, '\n', avail);
      const size_t take =
          nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) + 1 : avail;
      line.append(begin, take);
      bufStart_ += take;
      if (nl) return {};
    }
    const ssize_t n = ::read(out_.get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SyscallError("read", errno);
    if (n == 0) return kEOF;
    bufStart_ = 0;
    bufEnd_ = static_cast<size_t>(n);
  }
}

// Fills `dst` with exactly `n` bytes, or fails. The loop runs only once the buffer is drained, so
// refilling it loses nothing.
Error objectBatch::readFull(char* dst, size_t n) {
  size_t got = 0;
  const size_t buffered = std::min(n, bufEnd_ - bufStart_);
  std::memcpy(dst, buf_.data() + bufStart_, buffered);
  bufStart_ += buffered;
  got += buffered;
  while (got < n) {
    // Large remainders go straight into the destination; small ones through the buffer.
    const bool direct = n - got >= buf_.size();
    char* into = direct ? dst + got : buf_.data();
    const size_t want = direct ? n - got : buf_.size();
    const ssize_t r = ::read(out_.get(), into, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::SyscallError("read", errno);
    if (r == 0) return got == 0 ? kEOF : kUnexpectedEOF;
    if (direct) {
      got += static_cast<size_t>(r);
      continue;
    }
    bufStart_ = 0;
    bufEnd_ = static_cast<size_t>(r);
    const size_t take = std::min(n - got, bufEnd_);
    std::memcpy(dst + got, buf_.data(), take);
    bufStart_ = take;
    got += take;
  }
  return {};
}

base::Result<objectBatch::Header> objectBatch::header(std::string_view command,
                                                      const std::string& id) {
  if (Error err = writeAll(fmt::format("{} {}\n", command, id))) return Fail(err);
  std::string line;
  if (Error err = readLine(line)) {
    return Fail(base::Errorf(err, "read Git object {}: {}", id, err));
  }
  const std::vector<std::string> fields = base::Fields(line);
  Header h;
  // A missing object is an answer, not an error: callers must test `found`.
  if (fields.size() == 2 && fields[0] == id && fields[1] == "missing") return h;
  if (fields.size() != 3 || fields[0] != id) {
    return Fail(base::NewError("invalid Git object header for {}", id));
  }
  const std::string& type = fields[1];
  if (type != "blob" && type != "tree" && type != "commit" && type != "tag") {
    return Fail(base::NewError("unknown Git object type for {}", id));
  }
  const std::string& size = fields[2];
  // Requiring the parse to reach the end refuses "12x"; an overflowing number sets `ec`.
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), h.size);
  if (ec != std::errc() || end != size.data() + size.size() || h.size < 0) {
    return Fail(base::NewError("invalid Git object size for {}", id));
  }
  h.type = type;
  h.found = true;
  return h;
}

base::Result<objectBatch::Header> objectBatch::info(const std::string& id) {
  return header("info", id);
}

base::Result<std::string> objectBatch::contents(const std::string& id, const std::string& type,
                                                int64_t size) {
  base::Result<Header> h = header("contents", id);
  if (!h) return Fail(h.error());
  // On a mismatch the payload stays unread, so a further request would take it for a header.
  if (!h->found || h->type != type || h->size != size) {
    return Fail(base::NewError("object {} changed during Git scan", id));
  }
  std::string data(static_cast<size_t>(size), '\0');
  if (Error err = readFull(data.data(), data.size())) {
    return Fail(base::Errorf(err, "read Git object {} contents: {}", id, err));
  }
  // Git ends the contents with a newline outside the size. Left unread, it would become the next
  // reply's header line; an empty object has it too.
  char nl = 0;
  if (readFull(&nl, 1) || nl != '\n') {
    return Fail(base::NewError("incomplete Git object {} contents", id));
  }
  return data;
}

Error objectBatch::close(bool abort) {
  if (closed_) return {};
  closed_ = true;
  // Ends the reader's input, which lets it exit by itself when not aborting.
  in_.reset();
  if (abort) killer_->kill();
  // Nothing more is read: a reader still writing gets EPIPE and ends.
  out_.reset();
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the process unreaped, so its pid cannot be reused before
  // `reaped` is set; `base::Wait` collects it afterwards.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    base::MutexLock lock(killer_->mu);
    killer_->reaped = true;
  }
  stopKiller_();
  base::Result<base::ExitStatus> status = base::Wait(pid_);
  if (!status) return base::Errorf(status.error(), "read Git objects: {}", status.error());
  // After an abort this normally reports the kill; the destructor drops that error and
  // `ScanOutgoing` keeps its earlier one.
  if (!status->Success()) return base::NewError("read Git objects: {}", status->String());
  return {};
}

}  // namespace velk::reposcan
