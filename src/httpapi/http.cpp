/*
 * Turns the raw target and headers of a request into decoded values, builds the plain and JSON
 * error replies, and picks the route that answers a request. The `Request` accessors parse
 * `target` anew on each call and store nothing. `Router::Serve` starts from the decoded path,
 * chooses a pattern, then a group of routes with one filter, then a method, and ends in one
 * handler call or in a 404 or 405 reply. The path helpers share `hexValue` and `pathByteKept`, so
 * checking, decoding and escaping agree on what an escape is.
 */
#include "httpapi/http.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"

namespace velk::httpapi {
namespace {

// The result -1 marks a character that is no hex digit; callers test for it before they combine
// two digits, as in "4A": 4 * 16 + 10 = 74.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a path keeps unescaped: the unreserved characters and the sub-delimiters, ":", "@"
// and "/".
bool pathByteKept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Whether `raw` is a valid escaped path: kept bytes and complete %XX escapes only.
bool validEncodedPath(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      // The bound is tested first, so the two reads after it stay inside `raw`: "%4" fails because
      // 0 + 2 >= 2, while "%41" passes.
      if (i + 2 >= raw.size() || hexValue(raw[i + 1]) < 0 || hexValue(raw[i + 2]) < 0) {
        return false;
      }
      i += 2;
      continue;
    }
    if (!pathByteKept(c)) return false;
  }
  return true;
}

// Decodes one query component: "+" is a blank, %XX a byte; nullopt for an invalid escape.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The length of the "scheme://authority" that starts an absolute-form request target
// ("http://localhost/v1/health"), 0 for any other target. `target` holds no query.
std::size_t absoluteFormPrefix(std::string_view target) {
  const std::size_t colon = target.find(':');
  // Ruling out a colon at 0 also guarantees that `target[0]` exists below.
  if (colon == std::string_view::npos || colon == 0 ||
      !base::HasPrefix(target.substr(colon), "://")) {
    return 0;
  }
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(target[0])) return 0;
  for (const char c : target.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return std::min(target.size(), target.find('/', colon + 3));
}

}  // namespace

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  // This copy must outlive the loop, because `rest` and `pair` are views into it.
  const std::string raw = rawQuery();
  std::string_view rest = raw;
  while (!rest.empty()) {
    // Splitting comes before decoding, so an escaped %26 or %3D stays part of its key or value.
    // "a=1&&b" yields "a=1", an empty pair that is skipped, and "b", whose value is "".
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value && *key == name) out.push_back(std::move(*value));
  }
  return out;
}

std::string Request::query(std::string_view name) const {
  std::vector<std::string> values = queryValues(name);
  return values.empty() ? "" : base::TrimSpace(values.front());
}

// An absent header and one sent with an empty value both give ""; `hasHeader` tells them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string Request::rawPath() const {
  std::string_view t = target;
  if (const auto q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  // An absolute-form target names the same resource as its path part, which is "/" when
  // nothing follows the authority.
  if (const std::size_t prefix = absoluteFormPrefix(t); prefix > 0) {
    t = prefix < t.size() ? t.substr(prefix) : std::string_view("/");
  }
  return std::string(t);
}

std::string Request::escapedPath() const {
  const std::string raw = rawPath();
  if (validEncodedPath(raw)) return raw;
  // Decoding first keeps valid escapes from being escaped twice: "/a b%41" becomes "/a bA" and
  // then "/a%20bA". An escaped slash comes back as a plain "/" this way. When decoding fails, as
  // for "/50%", the raw text is escaped instead, giving "/50%25".
  auto decoded = PathUnescape(raw);
  return decoded ? PathEscape(*decoded) : PathEscape(raw);
}

// In `Router::Serve` the "" of an invalid escape can match only an empty pattern, so without such
// a route the request ends in `NotFound`.
std::string Request::path() const { return PathUnescape(rawPath()).value_or(""); }

std::string Request::rawQuery() const {
  const auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

void Response::setHeader(std::string_view name, std::string_view value) {
  // Every spelling of the name is removed before the new entry is added, so one header remains, at
  // the end of the list.
  std::erase_if(headers, [&](const auto& h) { return base::EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

base::Result<std::string> PathUnescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Unlike in `queryUnescape`, a "+" is an ordinary byte here and stays as it is.
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    if (i + 2 >= escaped.size() || hexValue(escaped[i + 1]) < 0 || hexValue(escaped[i + 2]) < 0) {
      // The message quotes at most three bytes, fewer at the end of the text: "%zz9" reports "%zz"
      // and "/a%4" reports "%4".
      const std::size_t end = std::min(escaped.size(), i + 3);
      return base::Fail(
          base::Error::New("invalid URL escape " + base::EncodeString(escaped.substr(i, end - i))));
    }
    out.push_back(static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2])));
    i += 2;
  }
  return out;
}

std::string PathEscape(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // The unsigned type keeps both table indexes within 0 to 15 for bytes from 0x80 up: 0xE9 gives
    // 14 and 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (pathByteKept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void WriteErrorEnvelope(Response& w, int status, std::string_view code, std::string_view title,
                        std::string_view detail) {
  base::Json envelope = {{"_schema", "v1"},
                         {"error",
                          {{"code", std::string(code)},
                           {"detail", std::string(detail)},
                           {"title", std::string(title)}}}};
  w.setHeader("Content-Type", "application/json");
  w.status = status;
  w.body = base::Encode(envelope) + "\n";
}

std::string publicErrorDetail(int status, std::string_view title) {
  std::string detail = base::TrimSpace(title);
  return detail.empty() ? StatusText(status) : detail;
}

void WritePublicErrorEnvelope(Response& w, int status, std::string_view code,
                              std::string_view title) {
  WriteErrorEnvelope(w, status, code, title, publicErrorDetail(status, title));
}

void NotFound(Request&, Response& w) {
  w.status = 404;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to keep to the declared type instead of guessing one from the body.
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

void WriteMethodNotAllowed(Response& w, std::string_view detail) {
  WriteErrorEnvelope(w, 405, "method_not_allowed", "Method Not Allowed", detail);
}

std::string RequiredMethods(const std::vector<std::string_view>& methods) {
  std::string out;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    // Two methods are parted by a blank alone, three or more by a comma and a blank; the last one
    // also gets "or " in front.
    if (i > 0) out += methods.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == methods.size()) out += "or ";
    out += methods[i];
  }
  return out + " is required";
}

void Router::Serve(Request& r, Response& w) const {
  const std::string path = r.path();
  const auto matches = [&path](std::string_view pattern) {
    // "/v1/" matches "/v1/" and "/v1/x" but not "/v1", which needs a row of its own.
    const bool subtree = !pattern.empty() && pattern.back() == '/';
    return subtree ? base::HasPrefix(path, pattern) : path == pattern;
  };
  const std::string_view* best = nullptr;
  for (const Route& route : routes_) {
    // Two different patterns of the same length cannot both match one path, so a tie only means
    // further rows of the same pattern.
    if (matches(route.pattern) && (best == nullptr || route.pattern.size() > best->size())) {
      best = &route.pattern;
    }
  }
  if (best == nullptr) return NotFound(r, w);
  const Route* resource = nullptr;
  // The first pass looks at rows with a filter, the second at rows without one, so a filtered row
  // wins even if it stands later in the table. If all are refused, no shorter pattern is tried.
  for (const bool filtered : {true, false}) {
    for (const Route& route : routes_) {
      if (route.pattern != *best || (route.filter != nullptr) != filtered) continue;
      if (route.filter == nullptr || route.filter(r)) {
        resource = &route;
        break;
      }
    }
    if (resource != nullptr) break;
  }
  if (resource == nullptr) return NotFound(r, w);
  std::vector<std::string_view> methods;
  std::string_view required;
  for (const Route& route : routes_) {
    if (route.pattern != resource->pattern || route.filter != resource->filter) continue;
    // The first fitting row in table order serves, so a `kAnyMethod` row placed before a "GET" row
    // of the same group takes GET as well. The comparison is exact, and HEAD is not served by a
    // GET row.
    if (route.method == r.method || route.method == Route::kAnyMethod) return route.handler(r, w);
    methods.push_back(route.method);
    if (required.empty()) required = route.required;
  }
  // `methods` holds at least the method of `resource` itself here, so the text names one or more
  // methods.
  WriteMethodNotAllowed(w, required.empty() ? RequiredMethods(methods) : std::string(required));
}

}  // namespace velk::httpapi
