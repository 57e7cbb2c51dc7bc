/*
 * Packs two compile-time strings, the endpoint and the privacy contact, into one value;
 * definitions given by the build win.
 */
#include "telemetry/client.hpp"

#ifndef VELK_TELEMETRY_ENDPOINT
#define VELK_TELEMETRY_ENDPOINT ""
#endif
#ifndef VELK_PRIVACY_CONTACT
#define VELK_PRIVACY_CONTACT ""
#endif

namespace velk::telemetry {

BuildSettings BuiltInSettings() {
  return BuildSettings{VELK_TELEMETRY_ENDPOINT, VELK_PRIVACY_CONTACT};
}

}  // namespace velk::telemetry
