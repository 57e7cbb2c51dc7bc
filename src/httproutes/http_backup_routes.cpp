/*
 * Turns backup and passphrase requests into broker calls and their outcomes into JSON replies.
 * Handlers that take a body decode it first, against a fixed shape and size limit, and call the
 * broker only when that succeeds.
 */
#include "httproutes/http_backup_routes.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fd.hpp"
#include "broker/backup_methods.hpp"
#include "broker/rpc_server.hpp"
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

// Storing and deleting the passphrase both end here on failure, so clients see one code for
// either.
void custodyFailed(const httpSide& side, Response& w, const base::Error& err) {
  writeRedactedHTTPError(side.steps.errorLog, w, 400, "backup_passphrase_failed",
                         "Backup passphrase custody failed", err);
}

}  // namespace

void handleBackup(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  broker::BackupRequest request;  // its passphrase wipes itself on every way out
  // A false result means the refusal is already written to `w`, so the handler must return without
  // adding a reply.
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

// Has no error branch: whatever the broker finds out about the custody is carried in the status
// reply.
void getBackupPassphrase(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  writeJSON(w, ToJson(broker::backupPassphraseStatus(*side->steps.keyring(), side->server->env())));
}

void putBackupPassphrase(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  // Held in a local so the keyring stays alive through the decoding and the broker call.
  std::shared_ptr<store::Keyring> keyring = side->steps.keyring();
  broker::BackupPassphraseRequest request;
  if (!decodeJSONRecord(side->steps.errorLog, r, w, kPassphraseBody,
                        "backup passphrase body must contain exactly one JSON object", request,
                        emptyBody::refused, kPassphraseBodyLimit)) {
    return;
  }
  // The result holds either the reply or the error, so exactly one of the branches below answers.
  auto set = broker::setBackupPassphrase(side->broker(), *keyring, request);
  if (set) {
    writeJSON(w, ToJson(*set));
  } else {
    custodyFailed(*side, w, set.error());
  }
}

void deleteBackupPassphrase(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  auto removed = broker::deleteBackupPassphrase(side->broker(), *side->steps.keyring());
  if (removed) {
    writeJSON(w, ToJson(*removed));
  } else {
    custodyFailed(*side, w, removed.error());
  }
}

}  // namespace velk::httproutes
