/*
 * Sends single HTTPS requests through a libcurl opened at run time, and takes URLs apart with the
 * same library's parser. Do and ParseURL both reach the library through parseHandle, whose success
 * is what permits the later calls of curl(). During a request, libcurl calls onBody, onHeader and
 * onProgress, which share one transfer record on the stack of Do: they fill the response and watch
 * the context. Do then turns libcurl's result into a context error, a transport error or a
 * finished response; a redirect is reported, not followed.
 */
#include "https/client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "base/dynlib.hpp"
#include "base/quote.hpp"

namespace velk::https {
namespace {

// The libcurl functions this client calls. The library is opened on the first request or URL
// parse, not with the executable: most runs of velk never speak HTTPS.
#define VELK_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_url)                  \
  X(curl_url_set)              \
  X(curl_url_get)              \
  X(curl_url_cleanup)          \
  X(curl_url_strerror)         \
  X(curl_free)                 \
  X(curl_easy_init)            \
  X(curl_easy_setopt)          \
  X(curl_easy_perform)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_strerror)        \
  X(curl_easy_cleanup)         \
  X(curl_slist_append)         \
  X(curl_slist_free_all)
// The same name list declares the members here and binds them in loadCurl, so a function added to
// the list gets both.
struct curlLibrary {
  VELK_CURL_FUNCTIONS(VELK_LIBRARY_FUNCTION)
};

// The library with its global state set up, once per process.
base::Result<curlLibrary> loadCurl() {
  base::Result<void*> lib = base::OpenLibrary("libcurl.so.4");
  if (!lib) return base::Fail(lib.error());
  curlLibrary c;
  base::Error err;
  VELK_BIND_LIBRARY_FUNCTIONS(VELK_CURL_FUNCTIONS, *lib, c, err);
  if (err) return base::Fail(err);
  (void)c.curl_global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

// The static is initialized once even when threads race for it. A failed load is kept as well:
// later calls get the same error without another try.
const base::Result<curlLibrary>& curlOnce() {
  static const base::Result<curlLibrary> lib = loadCurl();
  return lib;
}

// The loaded library; only called once `curlOnce` has succeeded (every handle comes from it).
const curlLibrary& curl() { return *curlOnce(); }

// unique_ptr skips its deleter for a null pointer, so a handle that could not be created never
// reaches the library.
struct urlDeleter {
  void operator()(CURLU* u) const { curl().curl_url_cleanup(u); }
};
struct easyDeleter {
  void operator()(CURL* c) const { curl().curl_easy_cleanup(c); }
};
struct listDeleter {
  void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;
using easyHandle = std::unique_ptr<CURL, easyDeleter>;
using headerList = std::unique_ptr<curl_slist, listDeleter>;

// Schemes that libcurl cannot transfer still parse, and dot segments such as "/a/../b" stay as
// written. Do limits the scheme to https separately.
constexpr unsigned int kURLFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` starts with "scheme:" (a letter, then letters, digits, "+", "-" or ".").
bool startsWithScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // "ab:c" succeeds at index 2, while "a/b:c" fails at the slash before its colon is seen.
    if (c == ':') return true;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

base::Error parseError(std::string_view text, std::string_view reason) {
  return base::NewError("parse {}: {}", base::Quote(text), reason);
}

// The part of a parsed URL, or "" when the URL has none.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // A part the URL lacks comes back as an error code, which is read as "" here. The string is
  // allocated by libcurl, so it is copied and then given back with curl_free.
  if (curl().curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl().curl_free(value);
  return out;
}

base::Result<urlHandle> parseHandle(std::string_view text) {
  const base::Result<curlLibrary>& lib = curlOnce();
  if (!lib) return base::Fail(parseError(text, lib.error().message()));
  urlHandle u(lib->curl_url());
  if (!u) return base::Fail(parseError(text, "out of memory"));
  // curl_url_set wants a NUL-terminated string, which a view does not promise. An embedded NUL is
  // refused because libcurl would silently parse only the text before it.
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return base::Fail(parseError(text, "invalid NUL"));
  CURLUcode rc = lib->curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kURLFlags);
  if (rc != CURLUE_OK) return base::Fail(parseError(text, lib->curl_url_strerror(rc)));
  return u;
}

// The real clock, which context deadlines are measured on.
base::Time realNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return base::Time::FromUnixNano(ns.count());
}

// Borrowed pointers into the frame of Do, which must stay valid until curl_easy_perform returns.
struct transfer {
  const base::Context* ctx = nullptr;
  size_t limit = 0;
  Response* resp = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  // The body never grows past the limit, so this cannot wrap. With a limit of 10 and 8 bytes held,
  // a chunk of 5 leaves room for 2: those are kept and the body is marked as cut. A chunk that
  // fits exactly is not a cut.
  size_t room = t->limit - t->resp->body.size();
  if (len > room) {
    t->resp->body.append(data, room);
    t->resp->bodyCut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  t->resp->body.append(data, len);
  return len;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 503 Service Unavailable").
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // The line is not NUL-terminated, hence the view with its length. An interim response has its
  // own status line, and the later one overwrites its phrase.
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    // "HTTP/1.1 503 Service Unavailable" leaves "503 Service Unavailable" and then the phrase. A
    // line without a phrase, as in HTTP/2, gives "", which Do fills from StatusReason.
    t->resp->statusText = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  // A nonzero result makes libcurl abort the transfer, so a cancelled context ends a request that
  // is still waiting for data.
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  URL url;
  // Text without a scheme becomes the path as a whole, and libcurl is not loaded for it.
  if (!startsWithScheme(text)) {
    if (!text.empty() && text[0] == ':')
      return base::Fail(parseError(text, "missing protocol scheme"));
    url.path = std::string(text);
    url.text = url.path;
    return url;
  }
  auto u = parseHandle(text);
  if (!u) return base::Fail(u.error());
  url.scheme = urlPart(u->get(), CURLUPART_SCHEME);
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  url.host = urlPart(u->get(), CURLUPART_HOST);
  // Only a port written in the URL is added, as no default is asked for: host "h" with port 8443
  // gives "h:8443".
  if (std::string port = urlPart(u->get(), CURLUPART_PORT); !port.empty()) {
    url.host += ":" + port;
  }
  url.path = urlPart(u->get(), CURLUPART_PATH);
  url.rawQuery = urlPart(u->get(), CURLUPART_QUERY);
  // An empty query and a missing one both read as "" above, so the "?" is looked for in the text
  // itself. One after "#" belongs to the fragment and does not count.
  size_t hash = text.find('#');
  url.hasQuery = text.substr(0, hash).find('?') != std::string_view::npos;
  url.text = urlPart(u->get(), CURLUPART_URL);
  return url;
}

base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t bodyLimit) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // Declared before the transfer handle, which uses it, and so destroyed after it.
  auto u = parseHandle(req.url);
  if (!u) return base::Fail(u.error());
  const curlLibrary& lib = curl();
  easyHandle c(lib.curl_easy_init());
  if (!c) return base::Fail(base::Error::New("http: cannot create a transfer handle"));
  CURL* h = c.get();

  Response resp;
  transfer t{&ctx, bodyLimit, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};

  lib.curl_easy_setopt(h, CURLOPT_CURLU, u->get());
  lib.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  lib.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  lib.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  lib.curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib.curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress reports are off by default; without this onProgress would not be called.
  lib.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (req.method == "GET") {
    lib.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    lib.curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so the request must outlive the transfer. The explicit
    // size lets a body contain NUL bytes.
    lib.curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    lib.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    lib.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  headerList headers;
  auto addHeader = [&headers, &lib](const std::string& line) {
    // Appending returns the head of the list, usually the same pointer. Without the release, reset
    // would free the list it had just been given.
    headers.reset(lib.curl_slist_append(headers.release(), line.c_str()));
  };
  addHeader("Expect:");  // no "100 Continue" round trip before a body
  for (const Header& hd : req.headers) addHeader(hd.name + ": " + hd.value);
  lib.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  headerList connectTo;
  const TestRouting& routing = req.routing;
  if (!routing.caFile.empty()) lib.curl_easy_setopt(h, CURLOPT_CAINFO, routing.caFile.c_str());
  if (!routing.connectTo.empty()) {
    for (const std::string& entry : routing.connectTo) {
      connectTo.reset(lib.curl_slist_append(connectTo.release(), entry.c_str()));
    }
    // Only the connection goes elsewhere: the Host header and the certificate check still use the
    // URL's host. Proxies are bypassed so that the routing entries decide the peer.
    lib.curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    lib.curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  const std::optional<base::Time> deadline = ctx.Deadline();
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline->Sub(realNow()));
    // Less than a millisecond left rounds down to 0, which libcurl would take as no timeout at
    // all.
    if (left.count() <= 0) return base::Fail(base::ErrDeadlineExceeded);
    lib.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  CURLcode rc = lib.curl_easy_perform(h);
  // The write error that onBody causes at the limit counts as success: the status and the first
  // bytes have arrived, and bodyCut tells the caller.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.bodyCut)) {
    // The context goes first, so an abort by onProgress is reported as its cause and not as a
    // libcurl callback error. libcurl's timer can fire just before the context notices its
    // deadline, hence the next check.
    if (base::Error err = ctx.Err()) return base::Fail(err);
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) return base::Fail(base::ErrDeadlineExceeded);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : lib.curl_easy_strerror(rc);
    return base::Fail(base::Error::New(detail));
  }

  long status = 0;
  lib.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  std::string reason = resp.statusText;
  if (reason.empty()) reason = std::string(StatusReason(resp.status));
  resp.statusText = std::to_string(resp.status) + (reason.empty() ? "" : " " + reason);
  if (resp.status >= 300 && resp.status < 400) {
    char* target = nullptr;
    // The target belongs to the transfer handle, so it is copied before that is cleaned up.
    // Without a redirect target, as with a plain 304, the location stays empty.
    if (lib.curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      resp.location = target;
    }
  }
  return resp;
}

// For a code outside this table the result is "", and Do then gives the bare number without a
// trailing space.
std::string_view StatusReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace velk::https
