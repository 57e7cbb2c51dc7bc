/*
 * Describes how four process records map to JSON keys and sends two of them as daemon calls. Each
 * record has one `Describe` template, whose visitor `v` is handed key and field together, so the
 * codec needs no second field list. Both stubs build a request, pass it to `callRecord` with the
 * method name, and keep no state between calls.
 */
#include "daemonclient/lineage_calls.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

// --- Records -------------------------------------------------------------------------------

template <typename V, base::RecordOf<RegisterProcessRequest> R>
void Describe(V& v, R& r) {
  v.Str("session_token", r.SessionToken);
  v.Int("pid", r.PID);
}

template <typename V, base::RecordOf<RegisterProcessResponse> R>
void Describe(V& v, R& r) {
  v.Bool("registered", r.Registered);
}

template <typename V, base::RecordOf<ResolveProcessRequest> R>
void Describe(V& v, R& r) {
  v.Int("pid", r.PID);
}

template <typename V, base::RecordOf<ResolveProcessResponse> R>
void Describe(V& v, R& r) {
  v.Bool("found", r.Found);
  v.Str("session_token", r.SessionToken, base::Empty::omit);
  v.Record("session", r.Session);
}

VELK_RUNTIME_RECORD_CODEC(RegisterProcessRequest)
VELK_RUNTIME_RECORD_CODEC(RegisterProcessResponse)
VELK_RUNTIME_RECORD_CODEC(ResolveProcessRequest)
VELK_RUNTIME_RECORD_CODEC(ResolveProcessResponse)

base::Error CallRegisterProcess(Client& client, const base::Context& ctx,
                                std::string_view token, std::int64_t pid) {
  // The braces fill the request by position, so they depend on `SessionToken` being declared
  // before `PID`.
  auto reply = callRecord<RegisterProcessResponse>(
      client, ctx, "VELK.RegisterProcess", RegisterProcessRequest{base::SecretString(token), pid});
  if (!reply) return reply.error();
  // The call itself succeeded here; a refusal in the reply still has to become an error, since the
  // caller gets no record to inspect.
  if (!reply->Registered) return Error::New("process registration failed");
  return {};
}

// An unknown pid is not turned into an error here: a reply with `Found` false comes back as a
// successful result, so callers must test `Found` as well.
base::Result<ResolveProcessResponse> CallResolveProcess(Client& client,
                                                        const base::Context& ctx,
                                                        std::int64_t pid) {
  return callRecord<ResolveProcessResponse>(client, ctx, "VELK.ResolveProcess",
                                                          ResolveProcessRequest{pid});
}

}  // namespace velk::daemonclient
