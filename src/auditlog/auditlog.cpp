#include "auditlog/auditlog.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace velk::auditlog {

namespace {

std::shared_mutex keyMutex;
base::SecureBytes processKey;

base::Result<std::string> currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::Fail(base::SyscallError("getpwuid_r", rc));
    if (result == nullptr) {
      return base::Fail(base::NewError("user: unknown userid {}", ::getuid()));
    }
    return std::string(pw.pw_name);
  }
}

// How much of the log's end is searched for a keyed event before the whole log is read.
constexpr size_t kKeyedTailBytes = 16 * 1024;

// Whether one of the whole lines in the last kKeyedTailBytes of the log at `path` is a keyed
// event, searched from the end. Once a chain is seeded every keyed process appends keyed events,
// so the last line usually answers at once and a long log is not read. False says nothing
// (unreadable, still unkeyed or only unkeyed lines at the end): the caller reads the whole log.
bool keyedEventNearEnd(const std::string& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size <= 0) return false;
  const off_t from = size > static_cast<off_t>(kKeyedTailBytes) ? size - kKeyedTailBytes : 0;
  std::string buf(static_cast<size_t>(size - from), '\0');
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t got =
        ::pread(fd.get(), buf.data() + done, buf.size() - done, from + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  std::string_view rest(buf);
  // The first line is cut unless the window starts the file.
  if (from > 0) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
  while (!rest.empty()) {
    if (rest.back() == '\n') rest.remove_suffix(1);
    const size_t nl = rest.rfind('\n');
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = rest.substr(start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that does not decode (one being appended right now) is passed over.
    if (auto event = audit::DecodeEvent(line); event && event->Scheme == audit::kSchemeHMACSHA256) {
      return true;
    }
    rest.remove_suffix(rest.size() - start);
  }
  return false;
}

}  // namespace

std::function<base::Result<audit::LogPtr>()> OpenLogFunc = [] { return audit::New(); };
std::function<base::Result<std::vector<audit::Event>>(const audit::Log&)> ReadEventsFunc =
    [](const audit::Log& log) { return log.Events(); };
std::function<base::Result<std::string>()> CurrentUserNameFunc = currentUserName;

void SetHMACKey(base::ByteView key) {
  std::unique_lock lock(keyMutex);
  processKey = base::SecureBytes(key.data(), key.size());
}

void ClearHMACKey() { SetHMACKey(base::ByteView()); }

base::SecureBytes GetHMACKey() {
  std::shared_lock lock(keyMutex);
  return processKey;
}

void EnsureKeyedChainSeed() {
  try {
    base::SecureBytes key = GetHMACKey();
    if (key.empty()) return;
    auto log = OpenLogFunc();
    if (!log || !*log) return;
    if (keyedEventNearEnd((*log)->path())) return;
    auto events = ReadEventsFunc(**log);
    if (!events) return;
    for (const audit::Event& e : *events) {
      if (e.Scheme == audit::kSchemeHMACSHA256) return;
    }
    (void)(*log)->WithKey(key).Append("approve", "user",
                                      base::Json{{"action", "audit.hmac_key.seed"}});
  } catch (...) {
    // Seeding is best effort: a failure here must never reach the command that opened the vault.
  }
}

void Append(std::string_view type, std::string_view actor, const base::Json& details) {
  try {
    auto log = OpenLogFunc();
    if (!log || !*log) return;
    (void)(*log)->WithKey(GetHMACKey()).Append(type, actor, details);
  } catch (const std::exception&) {
    // An audit failure never fails a command.
  }
}

void AppendCLI(std::string_view type, const base::Json& details) { Append(type, "user", details); }

std::string ActorLabel() {
  if (auto name = CurrentUserNameFunc(); name && !base::TrimSpace(*name).empty()) return *name;
  if (const char* user = std::getenv("USER")) {
    if (std::string trimmed = base::TrimSpace(user); !trimmed.empty()) return trimmed;
  }
  return "unknown";
}

}  // namespace velk::auditlog
