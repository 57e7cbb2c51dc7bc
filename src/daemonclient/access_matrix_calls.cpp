/*
 * Turns an access-matrix filter into the parameters of the "VELK.AccessMatrix" daemon call and
 * back; both directions use the same member names, so a renamed member must change in both.
 */
#include "daemonclient/access_matrix_calls.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/keyring.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

// Members at their empty or zero value are left out, so a default request encodes as `{}`.
OrderedJson ToJson(const AccessMatrixRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.Range.empty()) j["range"] = v.Range;
  if (!v.Consumer.empty()) j["consumer"] = v.Consumer;
  if (!v.Secret.empty()) j["secret"] = v.Secret;
  if (!v.Scope.empty()) j["scope"] = v.Scope;
  if (!v.Source.empty()) j["source"] = v.Source;
  // Tests presence, not the value: an explicit false is sent as `"has_active_lease": false`, while
  // an unset filter sends nothing.
  if (v.HasActiveLease) j["has_active_lease"] = *v.HasActiveLease;
  if (!v.Cursor.empty()) j["cursor"] = v.Cursor;
  if (v.Limit != 0) j["limit"] = v.Limit;
  return j;
}

// Resets `out` first, so null gives a default request and no earlier filter survives a decode.
Error FromJson(const Json& j, AccessMatrixRequest& out) {
  out = AccessMatrixRequest{};
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "AccessMatrixRequest");
  base::MemberReader r(j);
  r.Str("range", out.Range);
  r.Str("consumer", out.Consumer);
  r.Str("secret", out.Secret);
  r.Str("scope", out.Scope);
  r.Str("source", out.Source);
  // A missing or null member leaves the optional unset, keeping "no filter" distinct from false.
  if (const Json* v = r.Find("has_active_lease"); v != nullptr && !v->is_null()) {
    bool b = false;
    r.Bool("has_active_lease", b);
    out.HasActiveLease = b;
  }
  r.Str("cursor", out.Cursor);
  r.Int("limit", out.Limit);
  return r.err;
}

base::Result<accessmatrix::Response> CallAccessMatrix(Client& client,
                                                      const base::Context& ctx,
                                                      const AccessMatrixRequest& request) {
  return callRecord<accessmatrix::Response>(client, ctx, "VELK.AccessMatrix",
                                                          request);
}

}  // namespace velk::daemonclient
