// The velk executable as the end-to-end tests run it: the release settings, the telemetry
// endpoint and the HTTPS routing come from VELK_TESTHOOK_* variables, so the tests can serve
// releases and receive pings on 127.0.0.1 with their own CA, and the version it reports from
// VELK_TESTHOOK_VERSION (when not blank), so they can act as any release. Built only as the test
// program velk_hooked, which carries no build stamp (a development build); the velk executable
// never reads these variables.
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/ui/settings.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "https/client.hpp"

int main(int argc, char** argv) {
  velk::base::Environment env = velk::base::Environment::System();
  const auto getenv = env.processes.Getenv;
  auto hookVar = [&getenv](const char* name) { return getenv(name).value_or(""); };

  velk::app::ui::Settings settings = velk::app::ui::BuiltInSettings();
  settings.release.BaseURL = hookVar("VELK_TESTHOOK_RELEASE_BASE_URL");
  settings.release.PinnedHost = hookVar("VELK_TESTHOOK_RELEASE_HOST");
  settings.release.PublicKeys = hookVar("VELK_TESTHOOK_RELEASE_KEYS");
  settings.telemetry.Endpoint = hookVar("VELK_TESTHOOK_TELEMETRY_ENDPOINT");
  velk::https::TestRouting routing;
  routing.caFile = hookVar("VELK_TESTHOOK_CA_FILE");
  for (const std::string& entry : velk::base::Split(hookVar("VELK_TESTHOOK_CONNECT_TO"), ",")) {
    if (!entry.empty()) routing.connectTo.push_back(entry);
  }
  settings.release.Routing = routing;
  settings.telemetry.Routing = routing;

  env.processes.VersionOverride = [getenv] { return getenv("VELK_TESTHOOK_VERSION"); };
  velk::app::Main(argc, argv, env, settings);
}
