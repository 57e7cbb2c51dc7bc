/*
 * Turns raw request bodies, numbers and path parts into checked values for the routes. The body
 * readers answer a refused request themselves, so after false or nullopt from them the caller must
 * return without writing. parseNonNegativeInt and decodePathSegments write nothing and leave the
 * answer to the caller.
 */
#include "httproutes/http_route_support.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "httpapi/auth.hpp"
#include "httproutes/http_side.hpp"
#include "store/errors.hpp"

namespace velk::httproutes {

bool decodeJSONBody(std::ostream* log, const httpapi::Request& r, httpapi::Response& w,
                    const jsonShape& shape, std::string_view extraMessage,
                    const std::function<base::Error(base::Json&)>& read, emptyBody empty,
                    std::size_t limit) {
  auto refuse = [&](const base::Error& err) {
    writeBadRequest(log, w, err);
    return false;
  };
  // Either sign is enough, the request's flag or this call's own limit; a body of exactly limit
  // bytes passes.
  if (r.bodyOverLimit || r.body.size() > limit) {
    return refuse(base::Error::New("http: request body too large"));
  }
  // White space alone counts as empty. read still runs on {}, so its own checks for required
  // members apply.
  if (empty == emptyBody::accepted && base::TrimSpace(r.body).empty()) {
    base::Json none = base::Json::object();
    if (base::Error err = read(none)) return refuse(err);
    return true;
  }
  auto first = decodeFirstValue(r.body, shape);
  if (!first) return refuse(first.error());
  if (!first->value.is_object()) {
    return refuse(
        base::NewError("json: cannot unmarshal {} into an object", base::KindName(first->value)));
  }
  // Runs before the test for trailing text, so read must not cause lasting effects: the request
  // may still be refused below.
  if (base::Error err = read(first->value)) return refuse(err);
  if (first->trailing) {
    httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request", extraMessage);
    return false;
  }
  return true;
}

std::optional<base::Json> decodeJSONObject(std::ostream* log, const httpapi::Request& r,
                                           httpapi::Response& w, const jsonShape& shape,
                                           std::string_view extraMessage, emptyBody empty,
                                           std::size_t limit) {
  std::optional<base::Json> out;
  auto keep = [&out](base::Json& body) {
    out = std::move(body);
    return base::Error();
  };
  // keep may already have filled out when trailing text is found, so the result is decided by the
  // return value and not by out.
  if (!decodeJSONBody(log, r, w, shape, extraMessage, keep, empty, limit)) return std::nullopt;
  return out;
}

void writeBadRequest(std::ostream* log, httpapi::Response& w, const base::Error& err) {
  writeRedactedHTTPError(log, w, 400, "bad_request", "Bad request", err);
}

// leadReveal tests the same three errors itself; change both together.
bool isVaultClosedError(const base::Error& err) {
  return base::Is(err, store::ErrKeyringUnavailable) ||
         base::Is(err, store::ErrInvalidMasterPassword) ||
         base::Is(err, store::ErrVaultNotInitialized);
}

void writeVaultLocked(std::ostream* log, httpapi::Response& w, const base::Error& err) {
  writeRedactedHTTPError(log, w, 423, "vault_locked", "Vault locked", err);
}

std::optional<std::int64_t> parseNonNegativeInt(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    // A single leading plus is allowed: "+5" gives 5, while "+" alone, "-5" and empty text give
    // nullopt.
    if (text.size() < 2 || text.front() == '-') return std::nullopt;
    text.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The end test refuses leftovers such as "12x", and ec reports a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> decodePathSegments(std::string_view rest,
                                                           std::size_t count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // Splits before decoding, so an escaped slash cannot create a part: with count 2,
    // "a%20b/doctor" gives "a b" and "doctor", while "a%2Fb/doctor" is refused.
    const std::size_t slash = rest.find('/', start);
    std::string_view part =
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Also refuses a leading, doubled or trailing slash, as in "a/".
    if (part.empty()) return std::nullopt;
    auto decoded = httpapi::PathUnescape(part);
    if (!decoded || decoded->find('/') != std::string::npos ||
        base::TrimSpace(*decoded) != *decoded) {
      return std::nullopt;
    }
    out.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace velk::httproutes
