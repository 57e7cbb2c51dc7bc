/*
 * Checks that exactly one passphrase source was named, reads it, and strips the line ending. The
 * count comes first, so a refused call has opened and read nothing. Standard input and a
 * descriptor share one bounded read loop, while the environment value is taken as given; all three
 * then meet in the same trimming and emptiness check.
 */
#include "app/cli/passphrase.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace velk::app::cli {
namespace {

// Reads until the end or the limit; the error is the read's, in the file's name.
base::Result<base::SecretString> readLimited(int fd, std::string_view fileName) {
  base::SecretString buf(kPassphraseReadLimit, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // A pipe may hand over fewer bytes than asked for, so each read continues at `got` with only
    // the room left.
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", fileName, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unused zero bytes, which would otherwise count as part of the passphrase.
  buf.resize(got);
  return buf;
}

}  // namespace

base::Result<base::SecretString> readPassphrase(bool fromStdin, int fd, std::string_view envValue,
                                                std::string_view envName,
                                                const passphraseSources& from) {
  std::string name = envName.empty() ? "VELK_BACKUP_PASSPHRASE" : std::string(envName);
  // Descriptor 0 counts as a source because only negative numbers mean none; standard input
  // together with fd 3 gives 2 and is refused.
  int sources = (fromStdin ? 1 : 0) + (fd >= 0 ? 1 : 0) + (envValue.empty() ? 0 : 1);
  if (sources == 0) {
    return base::Fail(base::NewError(
        "passphrase is required; use --recovery-passphrase-stdin, --recovery-passphrase-fd N, "
        "or set {}",
        name));
  }
  if (sources > 1) {
    return base::Fail(
        base::NewError("specify exactly one passphrase source (--recovery-passphrase-stdin, "
                       "--recovery-passphrase-fd, or {})",
                       name));
  }
  base::SecretString text;
  if (fromStdin) {
    auto read = readLimited(from.stdinFD, "/dev/stdin");
    if (!read) return base::Fail(base::Wrap(read.error(), "read passphrase from stdin"));
    text = std::move(*read);
  } else if (fd >= 0) {
    base::UniqueFd file(from.openFD(fd));
    if (!file.valid()) {
      return base::Fail(base::NewError("could not open fd {} for passphrase", fd));
    }
    auto read = readLimited(file.get(), "passphrase-fd");
    file.reset();
    if (!read) {
      return base::Fail(base::Wrap(read.error(), fmt::format("read passphrase from fd {}", fd)));
    }
    text = std::move(*read);
  } else {
    text = envValue;
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // Tested after the trimming, so input of just CR and LF is refused too, while a single blank
  // passes.
  if (text.empty()) return base::Fail(base::NewError("passphrase must not be empty"));
  return text;
}

}  // namespace velk::app::cli
