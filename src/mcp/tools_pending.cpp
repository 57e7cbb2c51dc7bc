// Handlers of the tools that are not served yet: each refuses the call with a tool error.
#include "mcp/tools.hpp"

namespace velk::mcp {
namespace {

// Refuses each tool defined here with an error that carries the tool's own name, reading neither
// the call's context nor its arguments. The handlers differ only in the name they pass to
// `notServed`, so a call of `velk_run` fails with "velk_run is not available in this build".
ToolResult notServed(std::string_view name) {
  return ToolResult::Fail(base::NewError("{} is not available in this build", name));
}

}  // namespace

// A program may hold one definition of each handler, so a stub here has to go when a working
// handler of the same name and signature is linked in.
ToolResult velkTargets(CallContext&, const base::Json&) { return notServed("velk_targets"); }
ToolResult velkTargetExplain(CallContext&, const base::Json&) {
  return notServed("velk_target_explain");
}
ToolResult velkRun(CallContext&, const base::Json&) { return notServed("velk_run"); }
ToolResult velkInject(CallContext&, const base::Json&) { return notServed("velk_inject"); }
ToolResult velkCapture(CallContext&, const base::Json&) { return notServed("velk_capture"); }
ToolResult velkSecretAdd(CallContext&, const base::Json&) { return notServed("velk_secret_add"); }
ToolResult velkSecretUpdate(CallContext&, const base::Json&) {
  return notServed("velk_secret_update");
}
ToolResult velkSecretDelete(CallContext&, const base::Json&) {
  return notServed("velk_secret_delete");
}
ToolResult velkSecretExpose(CallContext&, const base::Json&) {
  return notServed("velk_secret_expose");
}
ToolResult velkSecretHide(CallContext&, const base::Json&) { return notServed("velk_secret_hide"); }
ToolResult velkJobStart(CallContext&, const base::Json&) { return notServed("velk_job_start"); }
ToolResult velkJobStatus(CallContext&, const base::Json&) { return notServed("velk_job_status"); }
ToolResult velkJobCancel(CallContext&, const base::Json&) { return notServed("velk_job_cancel"); }

}  // namespace velk::mcp
