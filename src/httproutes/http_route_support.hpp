// Helpers the daemon's HTTP routes share: the strict one-object body reader, the recognition of
// a vault the daemon cannot open, whole-number query parameters and the decoding of path
// segments.
//
// Stateless functions; safe to call from the HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "httpapi/auth.hpp"
#include "httpapi/http.hpp"
#include "httproutes/strict_json.hpp"

namespace velk::httproutes {

// Answers the public 400 "bad_request", logging `err` to `log`.
void writeBadRequest(std::ostream* log, httpapi::Response& w, const base::Error& err);

enum class emptyBody { refused, accepted };
inline constexpr std::size_t kStrictBodyLimit =
    static_cast<std::size_t>(httpapi::kDefaultMaxBodyBytes);

// Reads the request body as exactly one JSON object of `shape` (see `decodeFirstValue`), taking
// at most `limit` bytes, and passes it to `read`. An empty body (when refused), a syntax error,
// a value that is not an object, a member the shape lacks, an oversized body or an error of
// `read` answers the public 400 "bad_request" with the cause logged to `log`; then anything but
// white space after the first value answers 400 "bad_request" with `extraMessage` as the
// detail. An accepted empty body reads as {}. False once the request has been answered.
bool decodeJSONBody(std::ostream* log, const httpapi::Request& r, httpapi::Response& w,
                    const jsonShape& shape, std::string_view extraMessage,
                    const std::function<base::Error(base::Json&)>& read,
                    emptyBody empty = emptyBody::refused, std::size_t limit = kStrictBodyLimit);

// `decodeJSONBody` that keeps the object; nothing once the request has been answered.
std::optional<base::Json> decodeJSONObject(std::ostream* log, const httpapi::Request& r,
                                           httpapi::Response& w, const jsonShape& shape,
                                           std::string_view extraMessage,
                                           emptyBody empty = emptyBody::refused,
                                           std::size_t limit = kStrictBodyLimit);

// `decodeJSONBody` that reads the object into `out` with its `FromJson`.
template <typename Record>
bool decodeJSONRecord(std::ostream* log, const httpapi::Request& r, httpapi::Response& w,
                      const jsonShape& shape, std::string_view extraMessage, Record& out,
                      emptyBody empty = emptyBody::refused, std::size_t limit = kStrictBodyLimit) {
  return decodeJSONBody(
      log, r, w, shape, extraMessage, [&out](base::Json& body) { return FromJson(body, out); },
      empty, limit);
}

// True for the errors of a vault the daemon cannot open: no master password ("keyring
// convenience unlock unavailable"), a wrong one, or no vault.
bool isVaultClosedError(const base::Error& err);
// Answers the public 423 "vault_locked", logging `err` to `log`.
void writeVaultLocked(std::ostream* log, httpapi::Response& w, const base::Error& err);

// A whole number of 0 or more in decimal, else nullopt.
std::optional<std::int64_t> parseNonNegativeInt(std::string_view text);

// Splits the escaped `rest` at every "/" and decodes each part as a path segment; nullopt
// unless there are `count` parts, each non-empty, decodable, without "/" and without
// surrounding white space once decoded.
std::optional<std::vector<std::string>> decodePathSegments(std::string_view rest,
                                                           std::size_t count);

}  // namespace velk::httproutes
