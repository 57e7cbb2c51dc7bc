/*
 * Serves vault backups and the custody of a backup passphrase over HTTP. One handler makes a
 * backup on POST and is reachable under two paths; the other reads, stores or deletes the
 * passphrase through the keyring. Bodies are decoded strictly before a backup method runs, and the
 * request's passphrase is wiped as soon as that method returns. Once a helper has refused a
 * request, the handler returns without writing a reply of its own.
 */
#include "runtime/http_backup_routes.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "runtime/backup_methods.hpp"
#include "runtime/http_vault_routes.hpp"
#include "store/errors.hpp"

namespace velk::runtime {
namespace {

using httpapi::Request;
using httpapi::Response;

constexpr std::size_t kBackupBodyLimit = 1048576;
constexpr std::size_t kPassphraseBodyLimit = 65536;

// The string keeps its length, so a wiped passphrase does not read as an empty one.
void wipe(std::string& s) { base::SecureWipe(s.data(), s.size()); }

// A strict body decoded into `out`; false once the request has been answered.
template <typename Record>
bool decodeStrict(const Request& r, Response& w, std::size_t limit,
                  std::initializer_list<std::string_view> keys, std::string_view trailingDetail,
                  Record& out) {
  // readStrictBody writes its own refusal, so only a failed conversion to the record is answered
  // here.
  auto body = readStrictBody(r, w, limit, keys, trailingDetail);
  if (!body) return false;
  if (base::Error err = FromJson(*body, out)) {
    writeRedactedHTTPError(w, 400, "bad_request", "Bad request", err);
    return false;
  }
  return true;
}

void handleHTTPBackup(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  if (r.method != "POST") {
    writeMethodNotAllowed(w, "POST is required");
    return;
  }
  // A whole-vault backup is an administration operation.
  if (!requireLocalAdminTransport(w, r)) return;
  BackupRequest request;
  if (!decodeStrict(r, w, kBackupBodyLimit, {"destination_path", "passphrase"},
                    "backup body must contain exactly one JSON object", request)) {
    return;
  }
  BackupResponse reply;
  base::Error err = backupMethod(side->broker(), request, reply);
  // Wiped before the result is looked at, so that the success and both error replies pass through
  // here.
  wipe(request.Passphrase);
  // A vault that cannot be opened answers 423, which lets a client tell it from a backup that
  // failed in an open vault (400).
  if (!err) {
    writeJSON(w, ToJson(reply));
  } else if (base::Is(err, store::ErrKeyringUnavailable) ||
             base::Is(err, store::ErrInvalidMasterPassword) ||
             base::Is(err, store::ErrVaultNotInitialized)) {
    writeRedactedHTTPError(w, 423, "vault_locked", "Vault locked", err);
  } else {
    writeRedactedHTTPError(w, 400, "backup_failed", "Backup failed", err);
  }
}

void handleHTTPBackupPassphrase(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  auto custodyFailed = [&](const base::Error& err) {
    writeRedactedHTTPError(w, 400, "backup_passphrase_failed", "Backup passphrase custody failed",
                           err);
  };
  std::shared_ptr<store::Keyring> keyring = httpKeyring();
  if (r.method == "GET") {
    writeJSON(w, ToJson(backupPassphraseStatus(*keyring)));
  } else if (r.method == "PUT") {
    BackupPassphraseRequest request;
    if (!decodeStrict(r, w, kPassphraseBodyLimit, {"passphrase"},
                      "backup passphrase body must contain exactly one JSON object", request)) {
      return;
    }
    auto set = setBackupPassphrase(side->broker(), *keyring, request);
    // The outcome is held in `set` so that the wipe comes before the branch and covers a failed
    // store too.
    wipe(request.Passphrase);
    if (set) {
      writeJSON(w, ToJson(*set));
    } else {
      custodyFailed(set.error());
    }
  } else if (r.method == "DELETE") {
    auto removed = deleteBackupPassphrase(side->broker(), *keyring);
    if (removed) {
      writeJSON(w, ToJson(*removed));
    } else {
      custodyFailed(removed.error());
    }
  } else {
    writeMethodNotAllowed(w, "GET, PUT, or DELETE is required");
  }
}

}  // namespace

// Both backup paths share one handler, so a change to its body or replies shows under both.
void registerBackupRoutes(httpapi::Mux& mux, const std::shared_ptr<httpSide>& side) {
  handleRoute(mux, "/v1/backup", side, handleHTTPBackup);
  handleRoute(mux, "/v1/backups/export", side, handleHTTPBackup);
  handleRoute(mux, "/v1/backups/passphrase", side, handleHTTPBackupPassphrase);
}

}  // namespace velk::runtime
