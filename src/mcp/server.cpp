#include "mcp/server.hpp"

#include <istream>
#include <ostream>

namespace velk::mcp {

base::Error Serve(const base::Context&, std::istream&, std::ostream&) { return {}; }

}  // namespace velk::mcp
