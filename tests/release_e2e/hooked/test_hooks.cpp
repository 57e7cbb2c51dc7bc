// Test-only start-up of the velk executable: before main runs, the release settings, the
// telemetry endpoint and the HTTPS routing are taken from VELK_TESTHOOK_* variables, so the
// end-to-end tests can serve releases and receive pings on 127.0.0.1 with their own CA, and the
// version it reports from VELK_TESTHOOK_VERSION (when not blank), so they can act as any
// release. This file is linked only into the test program velk_hooked, which carries no build
// stamp (a development build); the velk executable never reads these variables.
#include "base/proc.hpp"
#include "base/text.hpp"
#include "daemonclient/version.hpp"
#include "https/client.hpp"
#include "release/artifacts.hpp"
#include "telemetry/client.hpp"

namespace {

std::string hookVar(const char* name) { return velk::base::Getenv(name).value_or(""); }

struct installHooks {
  installHooks() {
    velk::release::BuildSettings& release = velk::release::Settings();
    release.BaseURL = hookVar("VELK_TESTHOOK_RELEASE_BASE_URL");
    release.PinnedHost = hookVar("VELK_TESTHOOK_RELEASE_HOST");
    release.PublicKeys = hookVar("VELK_TESTHOOK_RELEASE_KEYS");
    velk::telemetry::Settings().Endpoint = hookVar("VELK_TESTHOOK_TELEMETRY_ENDPOINT");
    velk::base::Env().processes.VersionOverride = [] {
      return velk::base::Getenv("VELK_TESTHOOK_VERSION");
    };
    velk::https::TestRouting routing;
    routing.caFile = hookVar("VELK_TESTHOOK_CA_FILE");
    for (const std::string& entry : velk::base::Split(hookVar("VELK_TESTHOOK_CONNECT_TO"), ",")) {
      if (!entry.empty()) routing.connectTo.push_back(entry);
    }
    release.Routing = routing;
    velk::telemetry::Settings().Routing = routing;
  }
};

const installHooks hooks;

}  // namespace
