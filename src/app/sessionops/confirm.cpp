// The operator's confirmation of a one-time grant: a question on the controlling terminal and
// the answer typed there.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "app/sessionops/session_command.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::sessionops {
namespace {

constexpr std::size_t kAnswerLimit = 4096;

// One line from the terminal, up to and including its newline; the end of input ends it too.
base::Result<std::string> readAnswerLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kAnswerLimit) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A terminal whose other side hung up reads as its end.
      if (errno == EIO) break;
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read approval"));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

base::Error confirmPlaintextGrant(const brokerstate::SessionView& session,
                                  std::string_view itemName, std::string_view actionWord,
                                  std::string_view terminalPath) {
  std::string project = base::TrimSpace(session.ProjectRoot);
  if (project.empty()) project = "(no project root)";
  const std::string path = terminalPath.empty() ? "/dev/tty" : std::string(terminalPath);
  const base::UniqueFd terminal(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int fd = terminal.get();
  if (fd < 0 || ::isatty(fd) != 1) {
    return base::NewError("plaintext grants require local interactive operator approval");
  }

  const std::string phrase = fmt::format("grant {} {}", actionWord, itemName);
  const std::string prompt =
      fmt::format("Approve one-time {} of {} for {}\nProject: {}\nType {} to approve: ", actionWord,
                  itemName, session.HostLabel, project, base::Quote(phrase));
  if (int e = base::WriteAll(fd, prompt)) {
    return base::Wrap(base::ErrnoError(e), "write approval prompt");
  }
  auto line = readAnswerLine(fd);
  if (!line) return line.error();
  if (base::TrimSpace(*line) != phrase) {
    return base::NewError("plaintext grant approval was cancelled");
  }
  return {};
}

}  // namespace velk::app::sessionops
