/*
 * Builds the name-to-method table that request dispatch looks up, wrapping each broker member
 * function so that decoding and running are separate steps. The first step turns the JSON
 * parameter into a typed request; the second calls the broker and encodes its reply.
 */
#include "runtime/method_table.hpp"

#include <nlohmann/json.hpp>

#include "runtime/daemon_state.hpp"

namespace velk::runtime {
namespace {

// A table row for a broker method `Error (brokerRPC::*)(const Req&, Resp&) const`.
template <class Req, class Resp>
rpcMethod method(base::Error (brokerRPC::*fn)(const Req&, Resp&) const) {
  return rpcMethod{[fn](const brokerRPC& broker,
                        const base::Json& param) -> base::Result<PreparedCall> {
    Req request;
    if (base::Error err = FromJson(param, request)) return base::Fail(err);
    // The broker and the request are captured by value, so the prepared call can outlive both
    // arguments and run on another thread.
    return PreparedCall([fn, broker, request = std::move(request)]() -> base::Result<std::string> {
      Resp reply;
      if (base::Error err = (broker.*fn)(request, reply)) return base::Fail(err);
      return base::Encode(ToJson(reply));
    });
  }};
}

}  // namespace

const std::map<std::string, rpcMethod, std::less<>>& methodTable() {
  // Built on the first call; concurrent first callers wait for it, and later calls return the same
  // map.
  static const std::map<std::string, rpcMethod, std::less<>> table = [] {
    std::map<std::string, rpcMethod, std::less<>> rows = {
        {"Ping", method(&brokerRPC::Ping)},
        {"OpenSession", method(&brokerRPC::OpenSession)},
        {"ResolveSession", method(&brokerRPC::ResolveSession)},
        {"RevokeSession", method(&brokerRPC::RevokeSession)},
        {"RevokeAllSessions", method(&brokerRPC::RevokeAllSessions)},
        {"LockVault", method(&brokerRPC::LockVault)},
    };
    addStateMethods(rows);  // status, process binding, leases, approvals (daemon_state.cpp)
    return rows;
  }();
  return table;
}

}  // namespace velk::runtime
