// The methods of the "VELK" service: name to the code that decodes its request record and
// runs it on a broker copy. The table is fixed at build time and read-only (safe to share).
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/broker.hpp"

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

}  // namespace velk::runtime
