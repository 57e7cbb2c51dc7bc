// One HTTPS request at a time, with the peer's certificate chain and host name verified.
//
// `ParseURL` and `Do` share one URL parser, so the host a caller checked is the host that is
// contacted. `Do` never follows a redirect by itself: a redirect comes back as a response with
// its absolute target in `location`, and the caller decides whether the next hop is allowed.
// Everything here is safe to call from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::https {

// The parts of a URL. `host` keeps a port written in the URL ("example.com:8443") and its case
// as written; `scheme` is lower-cased. A text without a scheme parses as a relative reference:
// everything lands in `path`.
struct URL {
  std::string scheme;
  std::string host;
  std::string path;
  std::string rawQuery;
  bool hasQuery = false;  // a "?" was written, even with nothing after it
  std::string text;       // the URL written out again
};

// Errors: `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view text);

struct Header {
  std::string name;
  std::string value;
};

// Where test programs send requests: a CA bundle to trust instead of the system's, and
// "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that reach a named host at a local address
// (the certificate is still checked against the name in the URL). Empty in production.
struct TestRouting {
  std::string caFile;
  std::vector<std::string> connectTo;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  TestRouting routing;  // empty: the system's trust store and the host's own address
};

struct Response {
  int status = 0;
  std::string statusText;  // code and reason: "503 Service Unavailable"
  std::string location;    // the absolute redirect target of a 3xx response, else empty
  std::string body;        // at most the body limit given to `Do`
  bool bodyCut = false;    // more than the limit arrived; the rest was not read
};

// Sends `req` over HTTPS (no other protocol), bounded by `ctx`: a cancelled or expired context
// ends the transfer with "context canceled" or "context deadline exceeded". Reads at most
// `bodyLimit` bytes of the body. Transport errors carry libcurl's text.
base::Result<Response> Do(const base::Context& ctx, const Request& req, size_t bodyLimit);

// The reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view StatusReason(int status);

}  // namespace velk::https
