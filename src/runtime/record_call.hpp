// One typed call over an open daemon client: encodes the request record, sends it and decodes
// the reply record. Used by the client stubs of the status, process, lease and approval
// methods. Safe wherever the client is (it is shared between threads).
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/client.hpp"

namespace velk::runtime {

// The reply of `method`, or the call's error; a reply that does not decode gives
// "reading body <decode error>".
template <class Resp, class Req>
base::Result<Resp> callRecord(Client& client, const base::Context& ctx, std::string_view method,
                              const Req& request) {
  auto result = client.call(ctx, method, ToJson(request));
  if (!result) return base::Fail(result.error());
  Resp reply;
  if (base::Error err = FromJson(*result, reply)) {
    return base::Fail(base::NewError("reading body {}", err));
  }
  return reply;
}

}  // namespace velk::runtime
