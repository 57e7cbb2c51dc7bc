// The request and response records that the local HTTP API's handlers see, the handler type,
// the JSON error envelopes and the router of a route table.
//
// The server engine (server.cpp) fills a `Request` from the wire, including the marks of the
// connection it came on (unix transport, peer process and user id), calls the handler chain
// and writes the `Response` back. Handlers never see the engine's own types.
//
// `Router` is built once before serving and only read afterwards, so it may serve from several
// threads at once; `Request` and `Response` belong to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::httpapi {

struct Request {
  std::string method;  // exactly as received
  std::string target;  // the request-target of the request line, as received
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::optional<std::uint64_t> declaredLength;  // Content-Length when sent
  bool bodyOverLimit = false;                   // the body was longer than the engine reads
  std::string remoteAddr;                       // "127.0.0.1:51234", "[::1]:51234"; "" on unix
  bool unixTransport = false;                   // came over the unix listener
  std::uint32_t peerPID = 0;                    // unix peers only; 0 when unknown
  std::optional<std::uint32_t> peerUID;         // unix peers only

  // The first value of the header `name` (matched without regard to case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The path of the target as sent (percent-encoding kept), "" for an empty target. Of an
  // absolute-form target ("http://localhost/v1/health") it is the part after the authority,
  // "/" when there is none.
  std::string rawPath() const;
  // The path in its escaped form: the path as sent when it is a valid percent-encoding,
  // else the decoded path escaped again.
  std::string escapedPath() const;
  // The decoded path ("" when the encoding is invalid).
  std::string path() const;
  // Everything after the first "?", exactly as sent.
  std::string rawQuery() const;
  // Every value of the query parameter `name`, decoded ("+" as a blank), in order; pairs
  // with an invalid escape are skipped.
  std::vector<std::string> queryValues(std::string_view name) const;
  // The first value of `name` with surrounding white space removed; "" when absent.
  std::string query(std::string_view name) const;
};

// What a streamed reply writes its body with. The engine sends the status and the headers
// first, then each flushed piece at once (chunked transfer coding; to a client older than
// HTTP/1.1 the bytes as they are, and the connection ends with the body).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Adds `data` to what the next `Flush` sends.
  virtual base::Error Write(std::string_view data) = 0;
  // Sends what was written; an error once the peer is gone.
  virtual base::Error Flush() = 0;
  // Ends when the peer goes away or the server closes.
  virtual const base::Context& context() const = 0;
};
using StreamBody = std::function<void(StreamWriter&)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is written by this function after the handler returns, on the
  // connection's thread, and `body` is ignored.
  StreamBody stream;

  // Replaces every header `name` (case-free) by one with `value`.
  void setHeader(std::string_view name, std::string_view value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// The standard reason phrase of an HTTP status ("Unauthorized"), "" for an unknown one.
std::string StatusText(int status);

// Percent-decodes a path segment or path; an invalid escape is an error.
base::Result<std::string> PathUnescape(std::string_view escaped);
// Escapes a decoded path: every byte outside the unreserved and path characters as %XX.
std::string PathEscape(std::string_view path);

// Writes the error envelope {"_schema":"v1","error":{"code","detail","title"}} and a line feed
// with Content-Type "application/json" and the status.
void WriteErrorEnvelope(Response& w, int status, std::string_view code, std::string_view title,
                        std::string_view detail);
// The envelope whose detail is the trimmed title, or the status's reason phrase when the
// trimmed title is empty: it never carries an internal error text.
void WritePublicErrorEnvelope(Response& w, int status, std::string_view code,
                              std::string_view title);
std::string publicErrorDetail(int status, std::string_view title);

// The plain-text "404 page not found" reply.
void NotFound(Request& r, Response& w);

// Answers 405 "method_not_allowed" "Method Not Allowed" with `detail`.
void WriteMethodNotAllowed(Response& w, std::string_view detail);
// The detail of a 405 that names the allowed methods in order: "GET is required", "GET or POST
// is required", "GET, PUT, or DELETE is required".
std::string RequiredMethods(const std::vector<std::string_view>& methods);

// Which of the requests that a route's pattern matches it serves (null: all of them).
using RequestFilter = bool (*)(const Request&);

// One row of a route table: what serves `method` on the paths of `pattern`. The texts are views:
// a table names constants.
struct Route {
  static constexpr std::string_view kAnyMethod = "*";
  std::string_view method;   // as received ("GET"), or kAnyMethod: the handler takes every one
  std::string_view pattern;  // a path, or every path below it when it ends in "/"
  RequestFilter filter = nullptr;
  Handler handler;
  // The detail of the 405 answer on this route's paths; empty: `RequiredMethods` of the methods.
  std::string_view required = {};
};

// A route table that serves requests. A request's decoded path is matched against the patterns
// and the longest matching pattern wins; a path that no pattern matches gets `NotFound`. Of that
// pattern's routes, those whose filter accepts the request come first, then those without a
// filter: the first one found, with every route of the same pattern and filter, makes the
// request's resource (none: `NotFound`). The resource's route for the request's method, or for
// any method, serves it; when there is none, the answer is `WriteMethodNotAllowed` with the
// resource's `required` text, else the `RequiredMethods` of its routes in table order. The
// router does nothing else: what a route needs beyond its method is its handler's to check.
class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {}
  void Serve(Request& r, Response& w) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace velk::httpapi
