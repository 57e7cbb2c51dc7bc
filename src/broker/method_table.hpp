// The methods of the "VELK" service: name to the code that decodes its request record and
// runs it on a broker copy. The table is fixed at build time and read-only (safe to share).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"

namespace velk::broker {

// A decoded call, ready to run: gives the reply record as compact JSON, or the method's error.
using PreparedCall = std::function<base::Result<std::string>()>;

struct rpcMethod {
  // Decodes the first parameter (null when the parameter array is empty) into the method's
  // request record; the decoder's error when it does not fit.
  std::function<base::Result<PreparedCall>(const brokerRPC& broker, const base::Json& param)>
      prepare;
};

// Size bounds of the free-text members of requests: texts that reach the session table, the
// audit log, events and replies. A request whose member (at any depth of the parameter, the
// name compared without regard to case, as the records decode it) holds more bytes than its
// bound is refused before the method runs, with "<member> is too long: <n> bytes (at most
// <bound>)". For a list of texts (the job's "Command") the bound is on the sum of its texts.
//
//   host_label, consumer_name                        256 bytes
//   cause                                            256 bytes
//   reason                                          1024 bytes
//   project_root, ProjectRoot, WorkingDir           4096 bytes (PATH_MAX)
//   Command (all words together)                 131072 bytes
struct textBound {
  std::string_view member;
  std::size_t maxBytes;
};
inline constexpr textBound kTextBounds[] = {
    {"host_label", 256},   {"consumer_name", 256}, {"cause", 256},        {"reason", 1024},
    {"project_root", 4096}, {"ProjectRoot", 4096},  {"WorkingDir", 4096}, {"Command", 131072},
};
// The refusal of the first member of `param` over its bound, or nothing.
base::Error checkTextBounds(const base::Json& param);
// The refusal of `value` for `member` when it is over that member's bound, or nothing.
base::Error checkTextBound(std::string_view member, std::string_view value);

// Method names (without the service prefix) to methods.
const std::map<std::string, rpcMethod, std::less<>>& methodTable();

// A table row for `fn`, called as fn(broker, request, reply): it decodes the request record,
// and its prepared call runs `fn` on its own broker copy and encodes the reply record.
template <class Req, class Resp, class Fn>
rpcMethod methodRowOf(Fn fn) {
  return rpcMethod{[fn](const brokerRPC& broker,
                        const base::Json& param) -> base::Result<PreparedCall> {
    Req request;
    if (base::Error err = FromJson(param, request)) return base::Fail(err);
    return PreparedCall([fn, broker, request = std::move(request)]() -> base::Result<std::string> {
      Resp reply;
      if (base::Error err = std::invoke(fn, broker, request, reply)) return base::Fail(err);
      return base::Encode(ToJson(reply));
    });
  }};
}
// A row for a broker method `Error (brokerRPC::*)(const Req&, Resp&) const`.
template <class Req, class Resp>
rpcMethod methodRow(base::Error (brokerRPC::*fn)(const Req&, Resp&) const) {
  return methodRowOf<Req, Resp>(fn);
}
// A row for a method `Error fn(const brokerRPC&, const Req&, Resp&)`.
template <class Req, class Resp>
rpcMethod methodRow(base::Error (*fn)(const brokerRPC&, const Req&, Resp&)) {
  return methodRowOf<Req, Resp>(fn);
}

}  // namespace velk::broker
