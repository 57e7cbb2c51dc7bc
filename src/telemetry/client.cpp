/*
 * Sends usage pings and erasure requests over one shared POST routine. Both paths resolve the
 * endpoint, check it against the built-in one and only then reach postJSON, which applies the time
 * limit and turns the answer into an error or success. A ping also goes through the store: the
 * state is loaded, built into a payload, and saved with cleared counters only after a 2xx answer.
 * Erasures touch no stored state.
 */
#include "telemetry/client.hpp"

#include <chrono>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "telemetry/payload.hpp"

namespace velk::telemetry {
namespace {

constexpr std::string_view kPingPath = "/v1/cli/ping";
constexpr std::string_view kErasurePath = "/v1/cli/erasure";
constexpr size_t kResponseReadLimit = 1024;
constexpr auto kDefaultTimeout = std::chrono::seconds(2);
// Measured from the time taken before the last accepted ping was sent: one at 09:00 lets the next
// go from 08:00 the following day.
constexpr auto kPingInterval = std::chrono::hours(23);

// The host of the built-in endpoint, "" when there is none.
std::string builtInHost(std::string_view builtIn) {
  std::string endpoint = base::TrimSpace(builtIn);
  if (endpoint.empty()) return "";
  auto url = https::ParseURL(endpoint);
  return url ? url->host : "";
}

}  // namespace

// A blank text succeeds with an empty string, so callers must test for empty as well as for an
// error. Without a usable built-in host, no other text is accepted.
base::Result<std::string> ValidateEndpoint(std::string_view text, std::string_view builtIn) {
  std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::string();
  auto url = https::ParseURL(trimmed);
  if (!url) return base::Fail(url.error());
  const std::string host = builtInHost(builtIn);
  if (url->scheme == "https" && !host.empty() && url->host == host && url->path == kPingPath &&
      !url->hasQuery) {
    return url->text;
  }
  return base::Fail(ErrUntrustedEndpoint);
}

base::Duration Client::timeout() const {
  return Timeout.count() > 0 ? Timeout : base::Duration(kDefaultTimeout);
}

HTTPDoer Client::httpClient() const {
  if (Doer) return Doer;
  return [](const base::Context& ctx, const https::Request& req) {
    return https::Do(ctx, req, kResponseReadLimit);
  };
}

std::string Client::endpoint() const {
  std::string own = base::TrimSpace(Endpoint);
  return own.empty() ? base::TrimSpace(Build.Endpoint) : own;
}

base::Error Client::postJSON(const base::Context& ctx, const std::string& url,
                             const std::string& body) const {
  auto [limited, cancel] = base::WithTimeout(ctx, timeout());
  https::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "velk-cli-telemetry"}};
  req.routing = Build.Routing;
  auto resp = httpClient()(limited, req);
  // Read before cancel(), so that it tells whether the time limit ended the request and not that
  // this function cancelled it.
  base::Error limitErr = limited.Err();
  cancel();
  if (!resp) {
    if (base::Is(limitErr, base::ErrDeadlineExceeded)) return base::ErrDeadlineExceeded;
    return resp.error();
  }
  if (resp->status < 200 || resp->status > 299) {
    return base::NewError("telemetry endpoint returned {}", resp->statusText);
  }
  return {};
}

void Client::TrySendPing(const base::Context& ctx, const Store& store,
                         std::string_view version) const {
  auto url = ValidateEndpoint(endpoint(), Build.Endpoint);
  if (!url || DisabledByEnv(store.env) || url->empty()) return;
  auto state = store.Load();
  if (!state || !state->Enabled) return;
  const base::Time at = store.env.clock.Now();
  // A last ping later than now, as after the clock is set back, counts as not due.
  if (!state->LastPingAt.IsZero()) {
    if (state->LastPingAt.After(at) || at.Sub(state->LastPingAt) < kPingInterval) return;
  }
  auto built = BuildPayload(*state, version, "unknown", at, store.env);
  if (!built) return;
  auto body = EncodePayload(built->payload);
  if (!body) return;
  // On failure nothing is saved: the counters keep growing and the next call may try again at
  // once.
  if (postJSON(ctx, *url, *body)) return;
  // Starts from the built state, not the loaded one, so that an install id made for this ping is
  // kept. CommandsTotal is not reset.
  State next = std::move(built->state);
  next.LastPingAt = at;
  next.Commands24h = 0;
  next.RootCommands.clear();
  next.Setup.clear();
  next.Features.clear();
  next.Safety.clear();
  next.Errors.clear();
  next.Performance.clear();
  (void)store.Save(next);
}

base::Error Client::SendErasure(const base::Context& ctx, std::string_view hash,
                                const base::Environment& env) const {
  auto url = ValidateEndpoint(endpoint(), Build.Endpoint);
  if (!url || url->empty() || base::TrimSpace(hash).empty() || DisabledByEnv(env)) return {};
  std::string target = *url;
  if (target.ends_with(kPingPath)) target.resize(target.size() - kPingPath.size());
  target += kErasurePath;
  std::string body =
      fmt::format("{{\"schema_version\":{},\"install_id_hash\":{},\"action\":\"delete\"}}", 1,
                  base::Quote(hash));
  return postJSON(ctx, target, body);
}

// With three hashes and a failure on the second, the first is already accepted and the third is
// never sent. A blank hash counts as success and the loop goes on.
base::Error Client::SendErasures(const base::Context& ctx, const std::vector<std::string>& hashes,
                                 const base::Environment& env) const {
  for (const std::string& hash : hashes) {
    if (base::Error err = SendErasure(ctx, hash, env)) return err;
  }
  return {};
}

}  // namespace velk::telemetry
