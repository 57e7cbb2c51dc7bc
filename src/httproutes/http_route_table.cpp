/*
 * Holds the local HTTP API as constant rows and turns rows into a router. `newRouter` walks the
 * rows once and wraps each handler in a closure that applies the row's gate and then calls the
 * handler; the method, pattern, filter and 405 wording go over unchanged. Matching a request to a
 * row is left to the router, so a closure runs for requests already matched. The closures all
 * share the one `httpSide` they are given, which therefore lives at least as long as they do.
 */
#include "httproutes/http_route_table.hpp"

#include <vector>

#include "httproutes/http_audit_routes.hpp"
#include "httproutes/http_backup_routes.hpp"
#include "httproutes/http_integration_routes.hpp"
#include "httproutes/http_reveal_routes.hpp"
#include "httproutes/http_settings_routes.hpp"
#include "httproutes/http_state_routes.hpp"
#include "httproutes/http_vault_routes.hpp"

namespace velk::httproutes {
namespace {

// Marks the rows where one handler takes whatever method arrives: the two reveal prefixes and the
// closing `/v1/integrations/` row, which has no filter and stands after the filtered ones.
constexpr std::string_view kAny = httpapi::Route::kAnyMethod;
// Shared by the profiles and doctor rows. They differ in both method and filter, so the method of
// one row alone would not tell a client about the other operation.
constexpr std::string_view kTargetOps = "GET profiles or POST doctor is required";

// clang-format off
const route kRoutes[] = {
    // method    pattern                            gate                   handler
    {"GET",      "/v1/health",                      gate::none,            handleHealth},
    {"HEAD",     "/v1/health",                      gate::none,            handleHealth},
    {"POST",     "/v1/vault/unlock",                gate::adminTransport,  handleUnlock},
    {"POST",     "/v1/vault/lock",                  gate::adminTransport,  handleLock},
    {"GET",      "/v1/daemon/http-key/fingerprint", gate::none,            handleKeyFingerprint},
    {"POST",     "/v1/daemon/restart",              gate::none,            handleRestart},
    {"GET",      "/v1/vault/status",                gate::none,            handleVaultStatus},
    {"POST",     "/v1/vault/init",                  gate::none,            handleVaultInit},
    {"POST",     "/v1/vault/master-password",       gate::adminTransport,  handleMasterPasswordRotation},
    // Below these only a reveal request is served; the handler answers every other one.
    {kAny,       "/v1/items/",                      gate::none,            handleReveal},
    {kAny,       "/v1/secrets/",                    gate::none,            handleReveal},
    {"POST",     "/v1/backup",                      gate::adminTransport,  handleBackup},
    {"POST",     "/v1/backups/export",              gate::adminTransport,  handleBackup},
    {"GET",      "/v1/backups/passphrase",          gate::none,            getBackupPassphrase},
    {"PUT",      "/v1/backups/passphrase",          gate::none,            putBackupPassphrase},
    {"DELETE",   "/v1/backups/passphrase",          gate::none,            deleteBackupPassphrase},
    {"GET",      "/v1/dashboard",                   gate::none,            handleDashboard},
    {"GET",      "/v1/dashboard/",                  gate::none,            handleDashboardSection},
    {"GET",      "/v1/leases",                      gate::none,            handleLeases},
    {"POST",     "/v1/leases/",                     gate::none,            handleLeaseRevoke},
    {"POST",     "/v1/leases/bulk-revoke",          gate::none,            handleBulkRevoke},
    {"GET",      "/v1/approvals",                   gate::none,            handleApprovals},
    {"GET",      "/v1/approvals/",                  gate::none,            handleApprovalDetail},
    {"POST",     "/v1/approvals/",                  gate::adminTransport,  handleApprovalDecision},
    {"GET",      "/v1/access/matrix",               gate::none,            handleAccessMatrix},
    {"GET",      "/v1/config",                      gate::none,            handleConfig},
    {"PUT",      "/v1/config/",                     gate::adminTransport,  handleConfigKey},
    {"GET",      "/v1/policy",                      gate::none,            getPolicy},
    {"PUT",      "/v1/policy",                      gate::adminTransport,  putPolicy},
    {"GET",      "/v1/secrets",                     gate::none,            handleSecrets},
    {"GET",      "/v1/audit",                       gate::none,            handleAuditList},
    {"GET",      "/v1/audit/export",                gate::none,            handleAuditExport},
    {"GET",      "/v1/audit/verify",                gate::none,            handleAuditVerify},
    {"POST",     "/v1/audit/verify",                gate::none,            handleAuditVerify},
    {"GET",      "/v1/events",                      gate::none,            handleEvents},
    {"GET",      "/v1/integrations",                gate::none,            handleIntegrations},
    {"GET",      "/v1/integrations/",               gate::none,            listProfileCatalog,       isProfileCatalogPath},
    {"POST",     "/v1/integrations/",               gate::none,            createProfile,            isProfileCatalogPath},
    {"PUT",      "/v1/integrations/",               gate::none,            updateProfile,            isProfilePath},
    {"DELETE",   "/v1/integrations/",               gate::none,            deleteProfile,            isProfilePath},
    {"GET",      "/v1/integrations/",               gate::none,            listTargetProfiles,       isTargetProfilesPath, kTargetOps},
    {"POST",     "/v1/integrations/",               gate::none,            runDoctor,                isDoctorPath,         kTargetOps},
    {kAny,       "/v1/integrations/",               gate::none,            integrationPathNotFound},
};
// clang-format on

}  // namespace

// The span views a static array, so a caller may keep it for the whole run without copying the
// rows.
std::span<const route> routeTable() { return kRoutes; }

// Gives one router entry per row, in table order. Passing another `table` serves other rows behind
// the same gates.
httpapi::Router newRouter(const std::shared_ptr<httpSide>& side, std::span<const route> table) {
  std::vector<httpapi::Route> routes;
  routes.reserve(table.size());
  for (const route& row : table) {
    // The closure copies `side`, which keeps the shared state alive, and copies the gate and
    // handler out of the row, because `row` is a loop reference that ends with the iteration.
    httpapi::Handler serve = [side, g = row.g, handler = row.handler](httpapi::Request& r,
                                                                      httpapi::Response& w) {
      // A refusing gate has already written the 403 reply, so the closure returns without touching
      // `w` again. For example, POST `/v1/vault/lock` over TCP stops here unless `adminOverTCP` is
      // set, while GET `/v1/vault/status` has `gate::none` and goes straight to its handler
      // without a look at the transport.
      if (g == gate::adminTransport && !requireLocalAdminTransport(*side, w, r)) return;
      handler(side, r, w);
    };
    // A row that names no filter or 405 wording passes on the defaults of `route`, a null filter
    // and an empty view.
    routes.push_back({row.method, row.pattern, row.filter, std::move(serve), row.required});
  }
  return httpapi::Router(std::move(routes));
}

}  // namespace velk::httproutes
