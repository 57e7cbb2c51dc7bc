// The usage ping and the erasure requests: HTTPS POSTs of compact JSON to the built-in
// telemetry endpoint, each bounded by a time limit (2 seconds by default). A `Client` is a
// plain value; its operations may run on several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "https/client.hpp"
#include "telemetry/state.hpp"

namespace velk::telemetry {

// The build-time texts of telemetry: the ping endpoint (an HTTPS address whose path is
// "/v1/cli/ping"; empty means nothing is ever sent) and the privacy contact named when an
// erasure request fails. The command line hands them down from its start; test programs give
// their own, and only they set `Routing`.
struct BuildSettings {
  std::string Endpoint;
  std::string PrivacyContact;
  https::TestRouting Routing;
};
// The executable's built-in settings (no routing).
BuildSettings BuiltInSettings();

// Sends one request and gives its response (at most 1024 bytes of the body are read).
using HTTPDoer =
    std::function<base::Result<https::Response>(const base::Context&, const https::Request&)>;

// The normalised endpoint when `text` is an https URL on the host of the built-in endpoint
// `builtIn` (no port), path "/v1/cli/ping" and no query; "" for a blank text; else the error
// "untrusted telemetry endpoint" or the URL's parse error.
base::Result<std::string> ValidateEndpoint(std::string_view text, std::string_view builtIn);

inline const base::Error ErrUntrustedEndpoint =
    base::Error::Sentinel("untrusted telemetry endpoint");

struct Client {
  BuildSettings Build;              // the built-in endpoint and the requests' routing
  std::string Endpoint;             // empty: the built-in endpoint
  HTTPDoer Doer;                    // empty: the HTTPS client
  base::Duration Timeout{0};        // 0 or less: 2 seconds

  // Sends the usage ping when one is due (at least 23 hours after the last accepted one) and
  // then resets the period's counters. Silent: every failure just ends it. The store's
  // environment decides whether telemetry is blocked and gives the time.
  void TrySendPing(const base::Context& ctx, const Store& store, std::string_view version) const;
  // Asks the endpoint to erase what it holds under `hash`. Nothing is sent (and no error given)
  // without a trusted endpoint, for a blank hash or while `env` blocks telemetry.
  base::Error SendErasure(const base::Context& ctx, std::string_view hash,
                          const base::Environment& env) const;
  // One erasure request per hash, in order, stopping at the first failure.
  base::Error SendErasures(const base::Context& ctx, const std::vector<std::string>& hashes,
                           const base::Environment& env) const;
  // POSTs `body` as JSON; a status outside 200..299 gives "telemetry endpoint returned %s".
  base::Error postJSON(const base::Context& ctx, const std::string& url,
                       const std::string& body) const;

  base::Duration timeout() const;
  HTTPDoer httpClient() const;
  // The endpoint to validate: `Endpoint` when not blank, else the built-in one (trimmed).
  std::string endpoint() const;
};

}  // namespace velk::telemetry
