#include <nlohmann/json.hpp>

#include "app/runtimeops/helpers.hpp"

namespace velk::app::runtimeops {
namespace {

// The socket path cut to fit a terminal of `width` columns: "…" and its last width-9 bytes.
std::string shortenedSocket(const std::string& path, int width) {
  if (width > 0 && static_cast<std::size_t>(width) < path.size() + 8 && width >= 10) {
    return "\u2026" + path.substr(path.size() - static_cast<std::size_t>(width - 9));
  }
  return path;
}

std::string boolText(bool v) { return v ? "true" : "false"; }

}  // namespace

base::Error renderStatusHumanFallback(std::ostream& out, const std::function<int()>& columns,
                                      const daemonclient::StatusResponse& status) {
  const int width = columns ? columns() : 0;
  std::vector<std::vector<std::string>> rows = {
      {"socket", shortenedSocket(status.SocketPath, width)},
      {"pid", std::to_string(status.PID)},
      {"started_at", base::FormatRFC3339(status.StartedAt)},
      {"active_sessions", std::to_string(status.ActiveSessions)},
      {"audit_degraded", boolText(status.AuditDegraded)},
  };
  if (status.AuditDegradedAt) {
    rows.push_back({"audit_degraded_at", base::FormatRFC3339(*status.AuditDegradedAt)});
  }
  rows.push_back({"process_identity_degraded", boolText(status.ProcessIdentityDegraded)});
  if (!status.ProcessIdentityDegradedReason.empty()) {
    rows.push_back({"process_identity_degraded_reason", status.ProcessIdentityDegradedReason});
  }
  return cli::writeTable(out, rows);
}

base::Error statusHandler(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const Deps& deps) {
  auto start = startReadOnly(ctx, "status", args, out, deps);
  if (!start) return start.error();
  if (!start->client) return {};
  const auto closer = closeOnExit(start->client);

  auto status = start->client->Status(ctx);
  if (!status) return status.error();
  const std::function<int()> columns =
      deps.TerminalColumns ? deps.TerminalColumns : std::function<int()>([] { return 0; });
  auto table = [&](std::ostream& w) { return renderStatusHumanFallback(w, columns, *status); };
  if (start->json) {
    if (deps.WriteJSONResponse) return deps.WriteJSONResponse(out, daemonclient::ToJson(*status));
    if (deps.RenderJSONOrHuman) {
      return deps.RenderJSONOrHuman(ctx, out, true, daemonclient::ToJson(*status), table);
    }
  }
  if (deps.RenderStatusHuman) return deps.RenderStatusHuman(out, *status, columns);
  return table(out);
}

}  // namespace velk::app::runtimeops
