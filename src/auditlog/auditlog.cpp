#include "auditlog/auditlog.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace velk::auditlog {

namespace {

std::shared_mutex keyMutex;
base::SecureBytes processKey;
std::optional<audit::ChainHead> processChainStart;  // guarded by keyMutex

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

}  // namespace

std::function<base::Result<audit::LogPtr>()> OpenLogFunc = [] { return audit::New(); };
std::function<base::Result<std::vector<audit::Event>>(const audit::Log&)> ReadEventsFunc =
    [](const audit::Log& log) { return log.Events(); };
std::function<base::Result<std::string>()> CurrentUserNameFunc = currentUserName;

void SetHMACKey(base::ByteView key) {
  std::unique_lock lock(keyMutex);
  processKey = base::SecureBytes(key.data(), key.size());
  processChainStart.reset();
}

void ClearHMACKey() { SetHMACKey(base::ByteView()); }

base::SecureBytes GetHMACKey() {
  std::shared_lock lock(keyMutex);
  return processKey;
}

std::optional<audit::ChainHead> KeyedChainStart() {
  std::shared_lock lock(keyMutex);
  return processChainStart;
}

std::optional<audit::ChainHead> EnsureKeyedChainSeed(
    const std::optional<audit::ChainHead>& recorded) {
  try {
    base::SecureBytes key = GetHMACKey();
    if (key.empty()) return std::nullopt;
    auto remember = [&key](const audit::ChainHead& start) {
      std::unique_lock lock(keyMutex);
      // Only for the key this call started with: another thread may have installed another.
      if (processKey == key) processChainStart = start;
    };
    if (recorded) {
      remember(*recorded);
      return std::nullopt;
    }
    auto log = OpenLogFunc();
    if (!log || !*log) return std::nullopt;
    auto events = ReadEventsFunc(**log);
    if (!events) return std::nullopt;
    for (const audit::Event& e : *events) {
      if (e.Scheme == audit::kSchemeHMACSHA256) {
        const audit::ChainHead start{e.Sequence, e.Hash};
        remember(start);
        return start;
      }
    }
    auto seed = (*log)->WithKey(key).Append("approve", "user",
                                            base::Json{{"action", "audit.hmac_key.seed"}});
    if (!seed) return std::nullopt;
    const audit::ChainHead start{seed->Sequence, seed->Hash};
    remember(start);
    return start;
  } catch (...) {
    // Seeding is best effort: a failure here must never reach the command that opened the vault.
    return std::nullopt;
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
