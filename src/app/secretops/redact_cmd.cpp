#include "app/secretops/redact_cmd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "app/cli/stream_write.hpp"
#include "app/secretops/set_cmd.hpp"
#include "app/secretops/values.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "redactor/redactor.hpp"

namespace velk::app::secretops {
namespace {

// The size of one read of standard input, and of the pipe buffer asked for when standard input
// is a pipe: a pipe's default 64 KiB makes the producer and velk trade turns every 64 KiB.
constexpr size_t kReadSize = size_t{1} << 20;

// Asks for a larger pipe buffer when `in` reads a pipe; a refusal (the system's limit) keeps
// the pipe as it is.
void widenInputPipe(std::istream& in) {
  std::optional<int> fd = ttyutil::StdinFile(in);
  struct stat st {};
  if (!fd || ::fstat(*fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  (void)::fcntl(*fd, F_SETPIPE_SZ, static_cast<int>(kReadSize));
}

// Reads what `in` has to give, at most `buf.size()` bytes, as soon as some is there: a
// descriptor is read directly so that a slow producer's lines pass on as they come. 0 at the
// end of the input.
base::Result<size_t> readSome(std::istream& in, std::string& buf) {
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) return size_t{0};
  if (std::optional<int> fd = ttyutil::StdinFile(in); fd && sb->in_avail() <= 0) {
    for (;;) {
      const ssize_t n = ::read(*fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // A terminal's primary side reports EIO once the other side closed: the end of the input.
      if (errno == EIO) return size_t{0};
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read standard input"));
    }
  }
  const std::streamsize n = sb->sgetn(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (n > 0) return static_cast<size_t>(n);
  in.setstate(std::ios::eofbit);
  if (in.bad()) return base::Fail(base::NewError("read standard input: input stream failed"));
  return size_t{0};
}

}  // namespace

base::Error redactStream(std::istream& in, std::ostream& out,
                         const std::vector<redactor::Secret>& secrets) {
  redactor::FuncWriter dst([&out](std::string_view p) { return cli::writeString(out, p); });
  // Escape-aware: a value split by a colour change or another terminal control is found too.
  redactor::StreamingWriter writer = redactor::NewStreamingWriterANSIAware(dst, secrets);
  widenInputPipe(in);
  std::string buf(kReadSize, '\0');
  base::Error err;
  for (;;) {
    base::Result<size_t> n = readSome(in, buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) {
      err = writer.Flush();
      break;
    }
    if ((err = writer.Write(std::string_view(buf.data(), *n)))) break;
  }
  base::SecureWipe(buf.data(), buf.size());
  return err;
}

base::Error redactCommand(const base::Context& ctx, std::istream& in, std::ostream& out,
                          const base::Environment& env) {
  auto handle = openVaultWithPasswordOnly(ctx, env);
  if (!handle) return handle.error();
  return redactStream(in, out, redactor::Secrets(handle->ListItems()));
}

}  // namespace velk::app::secretops
