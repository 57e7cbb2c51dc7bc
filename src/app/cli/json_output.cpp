/*
 * Sends a command's result either to the shared JSON response writer or to the command's human
 * renderer, as the switches decide.
 */
#include "app/cli/json_output.hpp"

#include "app/cli/global_flags.hpp"
#include "jsonwire/jsonwire.hpp"

namespace velk::app::cli {

base::Error writeJSONResponse(std::ostream& out, const base::Json& value) {
  return jsonwire::WriteResponse(out, value);
}

base::Error writeJSONResponse(std::ostream& out, const base::OrderedJson& value) {
  return jsonwire::WriteResponse(out, value);
}

// Either switch is enough: a false `jsonFlag` does not override the global one. A context without
// stored flags counts as all false.
bool wantsJSON(const base::Context& ctx, bool jsonFlag) {
  return jsonFlag || globalFlagsFromContext(ctx).json;
}

base::Error renderJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                              const base::Json& payload, const humanRenderer& human) {
  if (wantsJSON(ctx, jsonFlag)) return jsonwire::WriteResponse(out, payload);
  // The renderer runs only on this path, so work that JSON output also needs must not be placed in
  // it.
  return human(out);
}

base::Error renderJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                              const base::OrderedJson& payload, const humanRenderer& human) {
  if (wantsJSON(ctx, jsonFlag)) return jsonwire::WriteResponse(out, payload);
  return human(out);
}

}  // namespace velk::app::cli
