#include "httproutes/http_backup_routes.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fd.hpp"
#include "broker/backup_methods.hpp"
#include "httproutes/http_route_support.hpp"
#include "httproutes/http_vault_routes.hpp"
#include "store/errors.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

constexpr std::size_t kBackupBodyLimit = 1048576;
constexpr std::size_t kPassphraseBodyLimit = 65536;
const jsonShape kBackupBody = {{{"destination_path"}, {"passphrase"}}};
const jsonShape kPassphraseBody = {{{"passphrase"}}};

void handleHTTPBackup(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  if (r.method != "POST") {
    writeMethodNotAllowed(w, "POST is required");
    return;
  }
  // A whole-vault backup is an administration operation.
  if (!requireLocalAdminTransport(*side, w, r)) return;
  broker::BackupRequest request;  // its passphrase wipes itself on every way out
  if (!decodeJSONRecord(side->steps.errorLog, r, w, kBackupBody,
                        "backup body must contain exactly one JSON object", request,
                        emptyBody::refused, kBackupBodyLimit)) {
    return;
  }
  broker::BackupResponse reply;
  base::Error err = broker::backupMethod(side->broker(), request, reply);
  if (!err) {
    writeJSON(w, ToJson(reply));
  } else if (isVaultClosedError(err)) {
    writeVaultLocked(side->steps.errorLog, w, err);
  } else {
    writeRedactedHTTPError(side->steps.errorLog, w, 400, "backup_failed", "Backup failed", err);
  }
}

void handleHTTPBackupPassphrase(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  auto custodyFailed = [&](const base::Error& err) {
    writeRedactedHTTPError(side->steps.errorLog, w, 400, "backup_passphrase_failed",
                           "Backup passphrase custody failed", err);
  };
  std::shared_ptr<store::Keyring> keyring = side->steps.keyring();
  if (r.method == "GET") {
    writeJSON(w, ToJson(broker::backupPassphraseStatus(*keyring)));
  } else if (r.method == "PUT") {
    broker::BackupPassphraseRequest request;
    if (!decodeJSONRecord(side->steps.errorLog, r, w, kPassphraseBody,
                          "backup passphrase body must contain exactly one JSON object", request,
                          emptyBody::refused, kPassphraseBodyLimit)) {
      return;
    }
    auto set = broker::setBackupPassphrase(side->broker(), *keyring, request);
    if (set) {
      writeJSON(w, ToJson(*set));
    } else {
      custodyFailed(set.error());
    }
  } else if (r.method == "DELETE") {
    auto removed = broker::deleteBackupPassphrase(side->broker(), *keyring);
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

void registerBackupRoutes(httpapi::Mux& mux, const std::shared_ptr<httpSide>& side) {
  handleRoute(mux, "/v1/backup", side, handleHTTPBackup);
  handleRoute(mux, "/v1/backups/export", side, handleHTTPBackup);
  handleRoute(mux, "/v1/backups/passphrase", side, handleHTTPBackupPassphrase);
}

}  // namespace velk::httproutes
