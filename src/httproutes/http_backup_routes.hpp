// The backup routes of the local HTTP API: an encrypted backup of the whole vault
// (/v1/backup and /v1/backups/export, unix socket only, into the configured backup directory)
// and the custody of the backup passphrase in the OS keyring (/v1/backups/passphrase).
//
// The work is the broker's (backup_methods.hpp); these handlers add the method rules, the
// strict bodies and the mapping of failures to answers. Safe to run concurrently.
#pragma once

#include <memory>

#include "httpapi/http.hpp"
#include "httproutes/http_side.hpp"

namespace velk::httproutes {

// POST /v1/backup and /v1/backups/export (after the admin gate): a backup of the whole vault.
void handleBackup(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
// GET, PUT and DELETE /v1/backups/passphrase: the custody of the backup passphrase.
void getBackupPassphrase(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                         httpapi::Response& w);
void putBackupPassphrase(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                         httpapi::Response& w);
void deleteBackupPassphrase(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                            httpapi::Response& w);

}  // namespace velk::httproutes
