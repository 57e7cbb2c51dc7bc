// The request of the daemon's access-matrix method (`VELK.AccessMatrix`) as client and daemon
// exchange it, and its client stub. Plain values and a stateless call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accessmatrix/accessmatrix.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {

class Client;

struct AccessMatrixRequest {
  std::string Range;                   // "range", omitted when empty
  std::string Consumer;                // "consumer", omitted when empty
  std::string Secret;                  // "secret", omitted when empty
  std::string Scope;                   // "scope", omitted when empty
  std::string Source;                  // "source", omitted when empty
  std::optional<bool> HasActiveLease;  // "has_active_lease", omitted when absent
  std::string Cursor;                  // "cursor", omitted when empty
  std::int64_t Limit = 0;              // "limit", omitted when 0
};

base::OrderedJson ToJson(const AccessMatrixRequest& v);
base::Error FromJson(const base::Json& j, AccessMatrixRequest& out);

base::Result<accessmatrix::Response> CallAccessMatrix(Client& client,
                                                      const base::Context& ctx,
                                                      const AccessMatrixRequest& request);

}  // namespace velk::daemonclient
