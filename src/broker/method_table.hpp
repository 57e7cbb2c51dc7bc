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

namespace velk::runtime {

// A decoded call, ready to run: gives the reply record as compact JSON, or the method's error.
using PreparedCall = std::function<base::Result<std::string>()>;

struct rpcMethod {
  // Decodes the first parameter (null when the parameter array is empty) into the method's
  // request record; the decoder's error when it does not fit.
  std::function<base::Result<PreparedCall>(const brokerRPC& broker, const base::Json& param)>
      prepare;
};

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

}  // namespace velk::runtime
