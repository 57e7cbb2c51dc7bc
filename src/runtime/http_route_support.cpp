/*
 * Turns raw request text into checked values for route handlers: JSON bodies, whole numbers and
 * path segments. A body passes a size check, a parse, a check of its member names against a shape
 * and a check for trailing text, in that order, and the first failure decides the reply. The body
 * reader answers a bad request itself, while the number and path parsers only return nullopt and
 * leave the reply to their caller.
 */
#include "runtime/http_route_support.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.hpp"
#include "httpapi/auth.hpp"
#include "runtime/http_side.hpp"
#include "store/errors.hpp"

namespace velk::runtime {
namespace {

// The first member of `value` (at any depth of the shape) that the shape does not define.
base::Error unknownMember(const base::Json& value, const jsonShape& shape) {
  // A list adds no level of its own: each element is held against the same shape, so one stray
  // member in the second object of a list is found too.
  if (value.is_array()) {
    for (const base::Json& item : value) {
      if (base::Error err = unknownMember(item, shape)) return err;
    }
    return {};
  }
  // Only names are checked, not types: a number where the shape expects an object passes here and
  // is left to the later decoding.
  if (!value.is_object()) return {};
  for (const auto& [key, inner] : value.items()) {
    const jsonShape::member* found = nullptr;
    for (const jsonShape::member& m : shape.members) {
      if (base::EqualFold(key, m.name)) found = &m;
    }
    if (found == nullptr) return base::NewError("json: unknown field {}", base::EncodeString(key));
    // Without an inner shape the value is not looked into, so members nested below it pass
    // whatever their names.
    if (found->inner != nullptr) {
      if (base::Error err = unknownMember(inner, *found->inner)) return err;
    }
  }
  return {};
}

}  // namespace

void handleRoute(httpapi::Mux& mux, std::string pattern, const std::shared_ptr<rpcServer>& server,
                 serverHandler handler) {
  // The lambda holds its own shared_ptr, which keeps the server alive as long as the route is
  // registered.
  mux.Handle(std::move(pattern), [server, handler](httpapi::Request& r, httpapi::Response& w) {
    handler(server, r, w);
  });
}

std::optional<base::Json> decodeJSONObject(const httpapi::Request& r, httpapi::Response& w,
                                           const jsonShape& shape, std::string_view extraMessage,
                                           emptyBody empty) {
  auto refuse = [&](const base::Error& err) {
    writeRedactedHTTPError(w, 400, "bad_request", "Bad request", err);
    return std::nullopt;
  };
  if (r.bodyOverLimit || r.body.size() > static_cast<std::size_t>(httpapi::kDefaultMaxBodyBytes)) {
    return refuse(base::Error::New("http: request body too large"));
  }
  if (empty == emptyBody::accepted && base::TrimSpace(r.body).empty()) {
    return base::Json::object();
  }
  // Extraction from a stream stops after one value and leaves the rest unread, which is what
  // allows trailing text to be told from a syntax error below.
  std::istringstream in(r.body);
  base::Json value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return refuse(base::Error::New(e.what()));
  }
  if (!value.is_object()) {
    return refuse(
        base::NewError("json: cannot unmarshal {} into an object", base::KindName(value)));
  }
  // Checked before the trailing text, so {"x":1} {} with no "x" in the shape is answered as an
  // unknown field.
  if (base::Error err = unknownMember(value, shape)) return refuse(err);
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!base::TrimSpace(rest).empty()) {
    httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request", extraMessage);
    return std::nullopt;
  }
  return value;
}

bool isVaultClosedError(const base::Error& err) {
  return base::Is(err, store::ErrKeyringUnavailable) ||
         base::Is(err, store::ErrInvalidMasterPassword) ||
         base::Is(err, store::ErrVaultNotInitialized);
}

void writeVaultLocked(httpapi::Response& w, const base::Error& err) {
  writeRedactedHTTPError(w, 423, "vault_locked", "Vault locked", err);
}

std::optional<std::int64_t> parseNonNegativeInt(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    if (text.size() < 2 || text.front() == '-') return std::nullopt;
    // std::from_chars takes no leading plus sign, so it is dropped first: "+5" gives 5, while "+"
    // alone was refused above.
    text.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // An `end` short of the text means leftover characters, as in "12a"; a value too large for 64
  // bits sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> decodePathSegments(std::string_view rest,
                                                           std::size_t count) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    std::string_view part =
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty()) return std::nullopt;
    // Decoding comes after the split, so an escaped slash cannot add a segment: "a%2Fb" is one
    // part, decodes to "a/b" and is refused.
    auto decoded = httpapi::PathUnescape(part);
    if (!decoded || decoded->find('/') != std::string::npos ||
        base::TrimSpace(*decoded) != *decoded) {
      return std::nullopt;
    }
    out.push_back(std::move(*decoded));
    // The last part has no slash after it. A trailing slash, as in "a/", leads to one more round
    // with an empty part, which is refused.
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace velk::runtime
