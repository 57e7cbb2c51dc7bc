#include "httproutes/http_vault_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/fs.hpp"
#include "base/json_secret.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "broker/access_matrix_methods.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/manager.hpp"
#include "httproutes/http_route_support.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

constexpr std::size_t kInitBodyLimit = 65536;
constexpr std::size_t kRotationBodyLimit = 1048576;
constexpr std::size_t kMinMasterPasswordBytes = 12;
const jsonShape kInitBody = {{{"master_password"}}};
const jsonShape kRotationBody = {{{"current_password"}, {"new_password"}}};

// The text of a string member as a view into the decoded body; a member of another kind is
// an error, an absent or null one reads as "".
base::Result<std::string_view> textMember(const base::Json& body, std::string_view key) {
  const base::Json* v = base::Member(body, key);
  if (v == nullptr || v->is_null()) return std::string_view();
  if (!v->is_string()) {
    return base::Fail(base::NewError("json: cannot unmarshal {} into field {} of type string",
                                     v->type_name(), key));
  }
  return std::string_view(v->get_ref<const std::string&>());
}

// A decoded body that holds passwords: its strings are wiped when it is dropped.
struct passwordBody {
  base::Json json;
  explicit passwordBody(base::Json j) : json(std::move(j)) {}
  passwordBody(passwordBody&& o) noexcept : json(std::move(o.json)) {}
  passwordBody(const passwordBody&) = delete;
  passwordBody& operator=(const passwordBody&) = delete;
  ~passwordBody() { base::WipeStrings(json); }
};

// A strict body whose members, all those of `shape`, are text (or absent or null); a member of
// another kind is refused like a body that does not decode. Nothing once answered.
std::optional<passwordBody> textBody(std::ostream* log, const Request& r, Response& w,
                                     const jsonShape& shape, std::string_view extraMessage,
                                     std::size_t limit) {
  std::optional<passwordBody> out;
  auto keepText = [&](base::Json& body) -> base::Error {
    for (const jsonShape::member& m : shape.members) {
      if (auto text = textMember(body, m.name); !text) {
        base::WipeStrings(body);
        return text.error();
      }
    }
    out.emplace(std::move(body));
    return {};
  };
  if (!decodeJSONBody(log, r, w, shape, extraMessage, keepText, emptyBody::refused, limit)) {
    return std::nullopt;
  }
  return out;
}

// Whether the keyring can keep the convenience key: it answers a read of the vault's entry,
// holding it or not. Its refusal otherwise.
base::Error keyringServes(store::Keyring& keyring, const store::Store& vault) {
  auto stored = keyring.Get(store::kKeyringService, vault.keyringAccount());
  if (stored) return {};
  if (store::IsKeyringItemNotFound(stored.error())) return {};
  return base::Errorf(stored.error(), "keyring cannot keep the convenience key: {}",
                      stored.error());
}

// Removes the vault file that this request created (and a previous copy, should one exist),
// under the vault's lock. The failure is reported beside the cause of the removal.
base::Error removeCreatedVault(const store::Store& vault, const base::Error& cause) {
  const base::Environment& env = vault.env();
  const std::string path = vault.paths().StatePath;
  base::Error removed;
  if (auto lock = store::lockVaultStatePath(path); !lock) {
    removed = lock.error();
  } else {
    for (const std::string& p : {path, path + ".prev"}) {
      if (base::Error err = env.files.Remove(p);
          err && !base::Is(err, base::ErrNotExist) && !removed) {
        removed = err;
      }
    }
  }
  if (!removed) return cause;
  return base::Errorf(cause, "{} (the new vault file {} could not be removed: {})", cause, path,
                      removed);
}

}  // namespace

void handleVaultStatus(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  const std::shared_ptr<brokerstate::SessionStore>& sessions = side->server->sessions;
  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  if (!sessions || sessions->IsLocked()) {
    reply["state"] = "locked";
    reply["locked"] = true;
  } else {
    base::Time latest;
    for (const brokerstate::Session& s : sessions->Snapshot()) {
      if (s.ExpiresAt.After(latest)) latest = s.ExpiresAt;
    }
    reply["state"] = "unlocked";
    reply["locked"] = false;
    reply["remaining_ttl"] = secondsUntil(latest, side->server->env());
  }
  writeJSON(w, reply);
}

void handleVaultInit(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  auto body =
      textBody(side->steps.errorLog, r, w, kInitBody, "unexpected trailing JSON", kInitBodyLimit);
  if (!body) return;
  auto password = textMember(body->json, "master_password");  // text: `textBody` checked it
  if (password->size() < kMinMasterPasswordBytes) {
    httpapi::WriteErrorEnvelope(w, 422, "invalid_master_password", "Invalid master password",
                                "master password must be at least 12 characters");
    return;
  }
  const base::Context ctx = base::Context::Background();
  std::shared_ptr<store::Keyring> keyring = side->steps.keyring();
  const store::Store vault = store::Store::NewForPaths(side->server->paths, side->server->env(), keyring);
  auto initFailed = [&](const base::Error& err) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "vault_init_failed",
                           "Vault initialization failed", err);
  };
  auto vaultExists = [&] {
    httpapi::WriteErrorEnvelope(w, 409, "vault_exists", "Vault already exists",
                                "unlock the existing vault instead");
  };

  // Every prerequisite is checked before the vault file exists.
  if (vault.env().files.Stat(vault.paths().StatePath)) {
    vaultExists();
    return;
  }
  if (base::Error err =
          keyring ? keyringServes(*keyring, vault) : base::Error(store::ErrKeyringUnavailable)) {
    initFailed(err);
    return;
  }
  if (base::Error err = vault.Init(ctx, *password)) {
    if (base::Is(err, store::ErrVaultAlreadyExists)) {
      vaultExists();
    } else {
      initFailed(err);
    }
    return;
  }
  auto opened = vault.OpenWithPassword(ctx, *password);
  if (!opened) {
    initFailed(removeCreatedVault(vault, opened.error()));
    return;
  }
  if (base::Error err = opened->EnableConvenienceUnlock(ctx)) {
    initFailed(removeCreatedVault(vault, err));
    return;
  }
  daemonclient::OpenSessionResponse session;
  if (base::Error err = side->openAppSession(session)) {
    writeRedactedHTTPError(side->steps.errorLog, w, 500, "vault_unlock_failed",
                           "Vault unlock failed", err);
    return;
  }
  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  reply["initialized"] = true;
  reply["unlocked"] = true;
  reply["remaining_ttl"] = secondsUntil(session.ExpiresAt, side->server->env());
  writeJSON(w, reply);
}

void handleMasterPasswordRotation(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  auto body = textBody(side->steps.errorLog, r, w, kRotationBody,
                       "password body must contain exactly one JSON object", kRotationBodyLimit);
  if (!body) return;
  // Both are text: `textBody` checked them.
  auto current = textMember(body->json, "current_password");
  auto next = textMember(body->json, "new_password");

  const std::string caller = masterPasswordCallerKey(r);
  base::Json details = httpAuditDetails(r, "vault.master_password.change");
  auto audit = [&](std::string_view type, std::string_view result, const base::Error& err = {}) {
    details["result"] = std::string(result);
    if (err) details["error"] = err.message();
    side->appendDaemonSecurityAudit(type, details);
  };
  auto wrongCurrent = [&] {
    // The reserved attempt stays as the recorded failure.
    audit("deny", "invalid_current_password");
    httpapi::WriteErrorEnvelope(w, 403, "invalid_master_password", "Invalid master password",
                                "current master password is incorrect");
  };

  const base::Time at = side->server->env().clock.Now();
  if (const base::Duration wait = side->throttle.reserve(caller, at); wait.count() > 0) {
    const std::int64_t seconds = retryAfterSeconds(wait);
    details["retry_after_seconds"] = seconds;
    audit("deny", "rate_limited");
    w.setHeader("Retry-After", std::to_string(seconds));
    httpapi::WriteErrorEnvelope(
        w, 429, "master_password_rate_limited", "Too many attempts",
        "too many failed master password change attempts; wait before retrying");
    return;
  }

  const base::Context ctx = base::Context::Background();
  const store::Store vault = store::Store::NewForPaths(
      side->server->paths, side->server->env(), std::make_shared<store::unsupportedKeyring>());
  auto opened = vault.OpenWithPassword(ctx, *current);
  if (!opened) {
    const base::Error& err = opened.error();
    if (base::Is(err, store::ErrInvalidMasterPassword)) {
      wrongCurrent();
      return;
    }
    side->throttle.release(caller, at);
    if (base::Is(err, store::ErrVaultNotInitialized)) {
      audit("deny", "vault_not_initialized");
      writeRedactedHTTPError(side->steps.errorLog, w, 423, "vault_locked", "Vault locked", err);
    } else {
      audit("deny", "open_failed", err);
      writeRedactedHTTPError(side->steps.errorLog, w, 500, "vault_rekey_failed",
                             "Vault rekey failed", err);
    }
    return;
  }
  if (base::Error err = opened->RekeyPassword(ctx, *current, *next)) {
    if (base::Is(err, store::ErrInvalidMasterPassword)) {
      wrongCurrent();
      return;
    }
    side->throttle.release(caller, at);
    audit("deny", "invalid_new_password", err);
    writeRedactedHTTPError(side->steps.errorLog, w, 422, "invalid_new_master_password",
                           "Invalid new master password", err);
    return;
  }
  side->throttle.clear(caller);
  audit("approve", "rotated");
  // The daemon opens the vault for configuration, policy, backups and the access matrix with
  // the master password it holds: it holds the new one from now on (none stays none).
  if (const auto& secrets = side->server->secrets;
      secrets && !base::TrimSpaceView(secrets->Get("VELK_MASTER_PASSWORD").view()).empty()) {
    secrets->Set("VELK_MASTER_PASSWORD", base::SecretString(*next));
  }

  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  reply["rotated"] = true;
  daemonclient::LockVaultResponse locked;
  if (base::Error err = side->steps.lockVault(side->broker(), {"master-password-change"}, locked)) {
    // The password has changed all the same: say so, and that sessions may still be open.
    logHTTPError(side->steps.errorLog, "vault_lock_failed", err);
    reply["revoked_count"] = 0;
    reply["warning"] = "master password rotated, but locking the vault afterwards failed";
  } else {
    reply["revoked_count"] = locked.RevokedCount;
  }
  writeJSON(w, reply);
}

}  // namespace velk::httproutes
