#include "app/ttyutil/ttyutil.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/termination.hpp"
#include "base/thread_annotations.hpp"

namespace velk::app::ttyutil {
namespace {

bool writeAll(int fd, const char* data, size_t size) {
  return base::WriteAll(fd, std::string_view(data, size)) == 0;
}

}  // namespace

bool FdStreamBuf::flushOut() {
  if (!outInit_) return true;
  const char* begin = pbase();
  const size_t size = static_cast<size_t>(pptr() - begin);
  setp(out_, out_ + sizeof(out_));
  return writeAll(fd_, begin, size);
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
  if (!outInit_) {
    setp(out_, out_ + sizeof(out_));
    outInit_ = true;
  }
  if (pptr() == epptr() && !flushOut()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (!outInit_) {
    setp(out_, out_ + sizeof(out_));
    outInit_ = true;
  }
  if (n <= epptr() - pptr()) {
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  if (!flushOut() || !writeAll(fd_, s, static_cast<size_t>(n))) return 0;
  return n;
}

int FdStreamBuf::sync() { return flushOut() ? 0 : -1; }

FdStreamBuf::int_type FdStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t n = ::read(fd_, in_, sizeof(in_));
    if (n < 0 && errno == EINTR) continue;
    // A terminal's primary side reports EIO once the other side closed: the end of the input.
    if (n <= 0) return traits_type::eof();
    setg(in_, in_, in_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

std::optional<int> StdinFile(const std::istream& in) {
  if (&in == &std::cin) return 0;
  if (const auto* fdIn = dynamic_cast<const FdIStream*>(&in)) return fdIn->fd();
  return std::nullopt;
}

void ReadAgainAfterEnd(std::istream& in) {
  if (&in == &std::cin) ::clearerr(stdin);
  in.clear();
}

std::optional<int> WriterFile(const std::ostream& out) {
  if (&out == &std::cout) return 1;
  if (&out == &std::cerr) return 2;
  if (const auto* fdOut = dynamic_cast<const FdOStream*>(&out)) return fdOut->fd();
  return std::nullopt;
}

namespace {

// The slot of every stream that holds its bound environment.
int environmentSlot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

}  // namespace

BindEnvironment::BindEnvironment(std::ios_base& stream, const base::Environment& env)
    : stream_(stream), saved_(stream.pword(environmentSlot())) {
  stream_.pword(environmentSlot()) = const_cast<base::Environment*>(&env);
}

BindEnvironment::~BindEnvironment() { stream_.pword(environmentSlot()) = saved_; }

const base::Environment* EnvironmentOf(const std::ios_base& stream) {
  // pword is not const, though reading an existing slot changes nothing.
  return static_cast<const base::Environment*>(
      const_cast<std::ios_base&>(stream).pword(environmentSlot()));
}

bool IsCharDevice(std::optional<int> fd, const base::Environment& env) {
  return fd && *fd >= 0 && env.processes.IsTerminal(*fd);
}

bool IsTerminalWriter(const std::ostream& out) {
  const base::Environment* env = EnvironmentOf(out);
  return env != nullptr && IsCharDevice(WriterFile(out), *env);
}

bool IsTerminalReader(const std::istream& in) {
  const base::Environment* env = EnvironmentOf(in);
  return env != nullptr && IsCharDevice(StdinFile(in), *env);
}

base::Result<base::SpawnOptions> ExecCommand(std::string_view name,
                                             const std::vector<std::string>& args,
                                             const base::Environment& env) {
  auto path = env.processes.LookPath(name);
  if (!path) return base::Fail(path.error());
  base::SpawnOptions opts;
  opts.path = *path;
  opts.argv.push_back(std::string(name));
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  const std::vector<std::string> vars = env.processes.Environ();
  opts.env.assign(vars.begin(), vars.end());
  return opts;
}

base::Error SetTTYEcho(int fd, bool on, const base::Environment& env) {
  auto cmd = ExecCommand("stty", {on ? "echo" : "-echo"}, env);
  if (!cmd) return cmd.error();
  cmd->stdinFd = fd;
  cmd->stdoutFd = -1;
  cmd->stderrFd = -1;
  auto pid = base::Spawn(*cmd);
  if (!pid) return pid.error();
  auto status = base::Wait(*pid);
  if (!status) return status.error();
  if (!status->Success()) return base::Error::New(status->String());
  return {};
}

namespace {

base::Mutex g_echoMu;  // one hidden read at a time

}  // namespace

// Echo goes off until the returned operation runs; a terminating signal in between ends the
// process with the terminal put back.
base::Result<std::function<void()>> EchoOff(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return base::Fail(base::SyscallError("tcgetattr", errno));
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;

  auto lock = std::make_shared<std::unique_lock<base::Mutex>>(g_echoMu);
  auto waiting = std::make_shared<std::optional<base::AwaitingInput>>();
  waiting->emplace(fd, saved);
  if (tcsetattr(fd, TCSANOW, &hidden) != 0) {
    int failure = errno;
    waiting->reset();
    return base::Fail(base::SyscallError("tcsetattr", failure));
  }
  return std::function<void()>([fd, saved, lock, waiting]() {
    if (!lock->owns_lock()) return;
    tcsetattr(fd, TCSANOW, &saved);
    waiting->reset();
    lock->unlock();
  });
}

}  // namespace velk::app::ttyutil
