// Shared by the JSON forms of the daemon's records: their codec from one description, the error
// of a value that is not an object, and one typed call over an open daemon client (encode the
// request record, send it, decode the reply record). Stateless; safe wherever the client is
// (it is shared between threads).
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_secret.hpp"
#include "base/record.hpp"
#include "daemonclient/client.hpp"

namespace velk::daemonclient {

// "json: cannot unmarshal <kind> into Go value of type runtime.<record>".
inline base::Error notAnObject(const base::Json& j, std::string_view record) {
  return base::UnmarshalTypeError(base::KindName(j),
                                  "Go value of type runtime." + std::string(record));
}

// `ToJson` and `FromJson` of a daemon record from its `Describe`: null leaves the record as it
// is; anything but an object or null fails as "... into Go value of type runtime.<record>".
#define VELK_RUNTIME_RECORD_CODEC(T)                                           \
  base::OrderedJson ToJson(const T& v) { return base::WriteRecord(v); }        \
  base::Error FromJson(const base::Json& j, T& out) {                          \
    return base::ReadRecordUnlessNull(j, out, "Go value of type runtime." #T); \
  }

// The reply of `method`, or the call's error; a reply that does not decode gives
// "reading body <decode error>".
template <class Resp, class Req>
base::Result<Resp> callRecord(Client& client, const base::Context& ctx, std::string_view method,
                              const Req& request) {
  // Requests and replies may carry secrets (values, tokens): their JSON is wiped once read.
  base::OrderedJson params = ToJson(request);
  auto result = client.call(ctx, method, params);
  base::WipeStrings(params);
  if (!result) return base::Fail(result.error());
  Resp reply;
  base::Error err = FromJson(*result, reply);
  base::WipeStrings(*result);
  if (err) return base::Fail(base::NewError("reading body {}", err));
  return reply;
}

}  // namespace velk::daemonclient
