// The audit key of a run and the one append helper every command uses.
//
// A command line, an agent tool-server connection or the daemon learns the vault's audit key
// only after it has opened the vault; it installs the key in the audit key of its environment
// (`env.auditKey->Set`, then `EnsureKeyedChainSeed`) and every later `Append` with that
// environment writes keyed events. Nothing here reports an error: an audit failure never fails
// a command. All functions are safe to call from several threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::auditlog {

// Makes sure the keyed chain of the vault whose key is installed in `env` has begun, given where
// that vault recorded its start (`recorded`; absent for a vault that has no record yet). Nothing
// happens without a key. With a record nothing is appended: a log that no longer holds the
// recorded start was replaced, and a fresh seed would make the replacement read as an unkeyed
// prefix of a legitimate keyed chain; the verification reports such a log. Without a record,
// the start is the log's first "hmac-sha256-v1" event, or, when it holds none, one keyed
// "approve" event with details {"action":"audit.hmac_key.seed"} appended now. The start
// (recorded or found) becomes `KeyedChainStart` of `env`. Gives the start when the vault has no
// record of it, for the caller to record; else none. Never fails or throws.
std::optional<audit::ChainHead> EnsureKeyedChainSeed(
    const std::optional<audit::ChainHead>& recorded, const base::Environment& env);
// The keyed chain's start known to `env` since its key was installed; none when unknown.
std::optional<audit::ChainHead> KeyedChainStart(const base::Environment& env);

// Appends to the per-user log, keyed with the audit key of `env` when one is installed. Errors
// are dropped.
void Append(std::string_view type, std::string_view actor, const base::Json& details,
            const base::Environment& env);
// Append with the actor "user".
void AppendCLI(std::string_view type, const base::Json& details, const base::Environment& env);

// The local operator's name for "actor_label": the account's user name, else $USER trimmed,
// else "unknown".
std::string ActorLabel(const base::Environment& env);

}  // namespace velk::auditlog
