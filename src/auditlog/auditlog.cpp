/*
 * Ties the audit key held in the environment to the log on disk. Each append builds a new log from
 * the environment and gives it the key held at that moment, or none. The key has to be set before
 * EnsureKeyedChainSeed runs, which notes in the same slot where the keyed chain began, and
 * KeyedChainStart reads that note back. Log errors are dropped here, so callers cannot tell
 * whether an event was written.
 */
#include "auditlog/auditlog.hpp"

#include <unistd.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "base/account.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace velk::auditlog {

std::optional<audit::ChainHead> KeyedChainStart(const base::Environment& env) {
  auto start = env.auditKey->Start();
  if (!start) return std::nullopt;
  return audit::ChainHead{start->sequence, start->hash};
}

std::optional<audit::ChainHead> EnsureKeyedChainSeed(
    const std::optional<audit::ChainHead>& recorded, const base::Environment& env) {
  try {
    base::SecureBytes key = env.auditKey->Get();
    if (key.empty()) return std::nullopt;
    auto remember = [&key, &env](const audit::ChainHead& start) {
      // Only for the key this call started with: another thread may have installed another.
      env.auditKey->NoteStart(key, {start.Sequence, start.Hash});
    };
    if (recorded) {
      remember(*recorded);
      return std::nullopt;
    }
    auto log = audit::New(env);
    if (!log || !*log) return std::nullopt;
    auto events = (*log)->Events();
    // A log that cannot be read gets no seed, since it may already hold a keyed event.
    if (!events) return std::nullopt;
    // The earliest keyed event wins: with unkeyed events at 1 and 2 and keyed ones at 3 and 4, the
    // start is 3.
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

void Append(std::string_view type, std::string_view actor, const base::Json& details,
            const base::Environment& env) {
  try {
    // Each call has its own Log, so concurrent appends are ordered by the lock file, not by a
    // shared mutex.
    auto log = audit::New(env);
    if (!log || !*log) return;
    (void)(*log)->WithKey(env.auditKey->Get()).Append(type, actor, details);
  } catch (const std::exception&) {
    // An audit failure never fails a command.
  }
}

void AppendCLI(std::string_view type, const base::Json& details, const base::Environment& env) {
  Append(type, "user", details, env);
}

std::string ActorLabel(const base::Environment& env) {
  // A user known only by a numeric id is an error from AccountName, so such a user falls through
  // to $USER. The name is trimmed only for the blank test and returned as it stands.
  if (auto name = base::AccountName(env); name && !base::TrimSpace(*name).empty()) {
    return *name;
  }
  if (std::string user = base::TrimSpace(env.processes.Getenv("USER").value_or(""));
      !user.empty()) {
    return user;
  }
  return "unknown";
}

}  // namespace velk::auditlog
