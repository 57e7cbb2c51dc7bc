// The agent tool server's wire: JSON-RPC 2.0 over a byte stream, one message per line.
//
// `Serve` reads requests from `in` and writes one reply line per request that has an id to
// `out`: `initialize`, `tools/list` and `tools/call` (see tools.hpp); notifications are skipped.
// A message that cannot be decoded is answered with a parse error (-32700) and one that is not a
// request object with an invalid-request error (-32600), both with id null, and the server reads
// on from the next line; so is text that is not valid UTF-8 (-32700).
//
// Requests are answered one at a time, in order. A reading thread takes the input while a tool
// call runs on a thread of its own, so that `notifications/cancelled` can reach it: a cancelled
// call is stopped (the process group of a run interrupted, then killed after a grace period),
// never answered, and the next request is served at once. When the input ends, the calls still
// winding down are waited for and the broker sessions the connection opened are closed.
#pragma once

#include <iosfwd>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::mcp {

struct Connection;  // mcp/context.hpp

// The largest message read, in bytes; a longer line is refused whole.
inline constexpr std::size_t kMaxMessageBytes = 8 << 20;

// Serves one connection until `in` ends (success) or a reply cannot be written (that error).
// Tool calls read variables, files and the clock of `env`.
base::Error Serve(const base::Context& ctx, std::istream& in, std::ostream& out,
                  const base::Environment& env);
// `Serve` over the caller's connection state.
base::Error ServeConnection(const base::Context& ctx, std::istream& in, std::ostream& out,
                            Connection& conn);

}  // namespace velk::mcp
