#include "app/ttyutil/ttyutil.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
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

// The hidden read's terminal and settings, which a SIGCONT puts back: while this process was
// stopped (Ctrl-Z) the shell had the terminal and its own settings, echo on. The settings are
// written before the descriptor is published and read after it.
std::atomic<int> g_hiddenFd{-1};
termios g_hiddenState{};
// The settings from before the hidden read, put back while this process is stopped.
termios g_shownState{};
// Set when the hidden read was continued after a stop.
std::atomic<bool> g_continued{false};

// The suspend key (or any SIGTSTP) during the hidden read: the terminal goes back to the
// settings from before the read, then the process stops as it would have. A shell that keeps
// the settings of a stopped job (fish does, and hands them to every later command) would
// otherwise keep echo-less ones. `hideAgain` hides the input again once continued.
void showAndStop(int sig) {
  const int saved = errno;
  if (const int fd = g_hiddenFd.load(std::memory_order_acquire); fd >= 0) {
    (void)::tcsetattr(fd, TCSANOW, &g_shownState);
  }
  struct sigaction stop {};
  struct sigaction mine {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(sig, &stop, &mine);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  // Blocked while this handler runs: the stop takes effect when it is unblocked.
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::sigaction(sig, &mine, nullptr);
  errno = saved;
}

void hideAgain(int) {
  const int saved = errno;
  if (const int fd = g_hiddenFd.load(std::memory_order_acquire); fd >= 0) {
    (void)::tcsetattr(fd, TCSANOW, &g_hiddenState);
    g_continued.store(true);
  }
  errno = saved;
}

}  // namespace

// Echo goes off until the returned operation runs; a terminating signal in between ends the
// process with the terminal put back.
base::Result<std::function<void()>> EchoOff(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return base::Fail(base::SyscallError("tcgetattr", errno));
  termios hidden = saved;
  // Out of line mode, whose line buffer holds 4095 bytes and drops the rest of a longer line;
  // `ReadHiddenLine` edits the line instead. The signal keys stay, and Enter (CR) arrives as a
  // line feed and is never dropped.
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
  hidden.c_lflag |= ISIG;
  hidden.c_iflag &= ~static_cast<tcflag_t>(IGNCR | INLCR);
  hidden.c_iflag |= ICRNL;
  hidden.c_cc[VMIN] = 1;
  hidden.c_cc[VTIME] = 0;

  auto lock = std::make_shared<std::unique_lock<base::Mutex>>(g_echoMu);
  auto waiting = std::make_shared<std::optional<base::AwaitingInput>>();
  waiting->emplace(fd, saved);
  if (tcsetattr(fd, TCSANOW, &hidden) != 0) {
    int failure = errno;
    waiting->reset();
    return base::Fail(base::SyscallError("tcsetattr", failure));
  }
  g_hiddenState = hidden;
  g_shownState = saved;
  g_continued.store(false);
  g_hiddenFd.store(fd, std::memory_order_release);
  auto previousCont = std::make_shared<struct sigaction>();
  struct sigaction onCont {};
  onCont.sa_handler = hideAgain;
  sigemptyset(&onCont.sa_mask);
  onCont.sa_flags = SA_RESTART;  // the read goes on after the stop
  ::sigaction(SIGCONT, &onCont, previousCont.get());
  // A suspend that is ignored (started by a shell without job control) stays ignored.
  auto previousStop = std::make_shared<std::optional<struct sigaction>>();
  struct sigaction current {};
  if (::sigaction(SIGTSTP, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction onStop {};
    onStop.sa_handler = showAndStop;
    sigemptyset(&onStop.sa_mask);
    onStop.sa_flags = SA_RESTART;
    if (::sigaction(SIGTSTP, &onStop, nullptr) == 0) *previousStop = current;
  }
  return std::function<void()>([fd, saved, lock, waiting, previousCont, previousStop]() {
    if (!lock->owns_lock()) return;
    g_hiddenFd.store(-1, std::memory_order_release);
    if (*previousStop) ::sigaction(SIGTSTP, &**previousStop, nullptr);
    ::sigaction(SIGCONT, previousCont.get(), nullptr);
    tcsetattr(fd, TCSANOW, &saved);
    waiting->reset();
    lock->unlock();
  });
}

namespace {

bool isKey(const termios& t, int index, unsigned char c) {
  return t.c_cc[index] != _POSIX_VDISABLE && t.c_cc[index] == c;
}

bool isContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

bool isWordChar(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Where the last character of `text` begins (all bytes of a UTF-8 sequence), never before
// `start`.
size_t lastCharStart(const base::SecureBytes& text, size_t start) {
  size_t n = text.size();
  while (n > start && isContinuation(text.data()[n - 1])) --n;
  return n > start ? n - 1 : start;
}

// As the terminal's word erase: blanks and punctuation back to a word, then the word (letters,
// digits and underscores).
void eraseWord(base::SecureBytes& text, size_t start) {
  bool seenWord = false;
  while (text.size() > start) {
    const size_t at = lastCharStart(text, start);
    if (isWordChar(text.data()[at])) {
      seenWord = true;
    } else if (seenWord) {
      return;
    }
    text.resize(at);
  }
}

base::Error inputError() { return base::Error::New("read: input error"); }

}  // namespace

base::Result<HiddenLine> ReadHiddenLine(std::istream& in, int fd) {
  using traits = std::streambuf::traits_type;
  const base::AwaitingInput waiting;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr || in.bad()) return base::Fail(inputError());
  // Each question reads the terminal anew, also after an end-of-file key at the one before.
  ReadAgainAfterEnd(in);
  termios keys{};
  const bool editing = ::tcgetattr(fd, &keys) == 0 && (keys.c_lflag & ICANON) == 0;
  const bool extended = (keys.c_lflag & IEXTEN) != 0;

  HiddenLine line;
  size_t start = 0;  // the text before it was handed over by the end-of-file key
  bool literal = false;
  for (;;) {
    std::streambuf::int_type got;
    try {
      got = buf->sbumpc();
    } catch (...) {
      return base::Fail(inputError());
    }
    if (traits::eq_int_type(got, traits::eof())) {
      // A stream buffer reports read failures and the end of input alike.
      line.ended = true;
      in.setstate(std::ios::eofbit);
      return line;
    }
    const char ch = traits::to_char_type(got);
    const auto c = static_cast<unsigned char>(ch);
    // Stopped (the suspend key) and continued since the last key: as the terminal's line mode
    // drops a line cut by the suspend key, what was typed before it goes.
    if (g_continued.exchange(false)) {
      line.text.resize(start);
      literal = false;
    }
    if (!editing || literal) {
      literal = false;
      if (!editing && ch == '\n') return line;
    } else if (ch == '\n' || ch == '\r') {
      return line;
    } else if (isKey(keys, VEOF, c)) {
      if (line.text.size() == start) {
        line.ended = true;
        in.setstate(std::ios::eofbit);
        return line;
      }
      start = line.text.size();
      continue;
    } else if (c == 0x7f || ch == '\b' || isKey(keys, VERASE, c)) {
      line.text.resize(lastCharStart(line.text, start));
      continue;
    } else if (isKey(keys, VKILL, c)) {
      line.text.resize(start);
      continue;
    } else if (extended && isKey(keys, VWERASE, c)) {
      eraseWord(line.text, start);
      continue;
    } else if (extended && isKey(keys, VLNEXT, c)) {
      literal = true;
      continue;
    }
    line.text.append(std::string_view(&ch, 1));
  }
}

}  // namespace velk::app::ttyutil
