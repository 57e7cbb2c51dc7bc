// Helpers the daemon's HTTP view and settings routes share: the strict one-object body reader,
// the recognition of a vault the daemon cannot open, whole-number query parameters and the
// decoding of path segments.
//
// Stateless functions; safe to call from the HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "httpapi/http.hpp"

namespace velk::runtime {

class rpcServer;

// A route handler over the daemon's server state.
using serverHandler = void (*)(const std::shared_ptr<rpcServer>&, httpapi::Request&,
                               httpapi::Response&);
// Registers `handler` for `pattern`, holding `server`.
void handleRoute(httpapi::Mux& mux, std::string pattern, const std::shared_ptr<rpcServer>& server,
                 serverHandler handler);

// The members a strict body may hold at one level: each name (matched without regard to case)
// with the shape of its value's members, when the value is an object or a list of objects.
struct jsonShape {
  struct member {
    std::string_view name;
    const jsonShape* inner = nullptr;
  };
  std::vector<member> members;
};

enum class emptyBody { refused, accepted };

// Reads the request body as exactly one JSON object of `shape` (at most 1 MiB). An empty body
// (when refused), a syntax error, a member the shape lacks or an oversized body answers the
// public 400 "bad_request"; anything but white space after the first value answers 400
// "bad_request" with `extraMessage` as the detail. An accepted empty body reads as {}.
// Nothing once the request has been answered.
std::optional<base::Json> decodeJSONObject(const httpapi::Request& r, httpapi::Response& w,
                                           const jsonShape& shape, std::string_view extraMessage,
                                           emptyBody empty = emptyBody::refused);

// True for the errors of a vault the daemon cannot open: no master password ("keyring
// convenience unlock unavailable"), a wrong one, or no vault.
bool isVaultClosedError(const base::Error& err);
// Answers the public 423 "vault_locked".
void writeVaultLocked(httpapi::Response& w, const base::Error& err);

// A whole number of 0 or more in decimal, else nullopt.
std::optional<std::int64_t> parseNonNegativeInt(std::string_view text);

// Splits the escaped `rest` at every "/" and decodes each part as a path segment; nullopt
// unless there are `count` parts, each non-empty, decodable, without "/" and without
// surrounding white space once decoded.
std::optional<std::vector<std::string>> decodePathSegments(std::string_view rest,
                                                           std::size_t count);

}  // namespace velk::runtime
