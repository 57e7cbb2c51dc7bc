// How the daemon keys its own audit log.
//
// Commands open their daemon session before they open the vault, so a daemon cannot wait to
// be told the audit key by them; it learns the key itself from the master password it was
// started with. Called once at start, before the daemon serves; a daemon that started before
// the vault existed learns the key before its first event after the vault appears.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "audit/log.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "paths/paths.hpp"

namespace velk::daemonclient {

// The audit key of the vault under `paths`, opened with `masterPassword` (one key derivation)
// in `env`.
base::Result<base::SecureBytes> vaultAuditKeyWithPassword(const base::Context& ctx,
                                                          const paths::Paths& paths,
                                                          std::string_view masterPassword,
                                                          const base::Environment& env);
using vaultAuditKeySource = std::function<base::Result<base::SecureBytes>(
    const base::Context& ctx, const paths::Paths& paths, std::string_view masterPassword,
    const base::Environment& env)>;

class DaemonSecrets;

// Keys `log` with the audit key of the vault under `paths` (found by `keyOf`) when the daemon
// holds the master password (`secrets`, handed over at start). When that gives no key (no
// vault yet, or one the password does not open), `log` asks again before each later event,
// so a vault created while the daemon runs keys its events from then on; a failed attempt is
// repeated only once the vault file has changed. The key goes nowhere else.
void keyDaemonAuditLog(const base::Context& ctx, const paths::Paths& paths, audit::Log* log,
                       std::shared_ptr<const DaemonSecrets> secrets,
                       vaultAuditKeySource keyOf = vaultAuditKeyWithPassword);

}  // namespace velk::daemonclient
