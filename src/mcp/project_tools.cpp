// The status, list, check and redact tools.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "mcp/tool_reply.hpp"
#include "mcp/tools.hpp"
#include "redactor/redactor.hpp"
#include "reposcan/reposcan.hpp"

namespace velk::mcp {

namespace {

// The largest file `velk_check` reads: 4 MiB.
constexpr int64_t kCheckMaxBytes = 4194304;

// The scan result as the tool reports it: the scanner's records with their own member order,
// `vault_ms` and `command_ms` left out.
base::Json checkResultMap(const reposcan::Result& r) {
  reposcan::Stats stats = r.Stats;
  stats.VaultMS = 0;
  stats.CommandMS = 0;
  base::Json out = base::Json::object();
  out["matches"] = base::Json(reposcan::MatchesJson(r.Matches));
  out["skipped"] = base::Json(reposcan::SkippedJson(r.Skipped));
  out["walker"] = r.Walker;
  out["complete"] = r.Complete;
  out["deleted"] = r.Deleted.empty() ? base::Json(nullptr) : base::Json(r.Deleted);
  out["issues"] = base::Json(reposcan::IssuesJson(r.Issues));
  out["stats"] = base::Json(reposcan::ToJson(stats));
  return out;
}

// A key that is present must hold a boolean.
base::Error requireBoolean(const base::Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it != args.end() && !it->is_boolean()) return base::NewError("{} must be a boolean", key);
  return {};
}

bool boolArgument(const base::Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The "visible" rows of a listing, each with the members of `store::ToJson`, all in key order
// as the encoder orders them.
void writeRows(ResultWriter& out, const std::vector<store::VisibleReference>& rows) {
  auto member = [&out](std::string_view key, const std::string& value) {
    out.Key(key);
    out.String(value);
  };
  out.BeginArray();
  for (const store::VisibleReference& ref : rows) {
    out.BeginObject();
    member("alias", ref.Alias);
    member("classification", ref.Classification);
    member("item_name", ref.ItemName);
    member("kind", ref.Kind);
    member("lease_status", ref.LeaseStatus);
    if (!ref.NamedReference.empty()) member("named_reference", ref.NamedReference);
    member("policy_level", ref.PolicyLevel);
    out.EndObject();
  }
  out.EndArray();
}

// The rows as each kind of writer writes them as the "visible" member of the listing's map.
std::shared_ptr<const ListingState::RowsText> rowsText(
    const std::vector<store::VisibleReference>& rows) {
  auto written = [&rows](bool text) {
    std::string out;
    ResultWriter w(out, text);
    w.BeginObject();
    w.Key("visible");
    const size_t from = out.size();
    writeRows(w, rows);
    return std::make_shared<const KeptText>(out.substr(from));
  };
  return std::make_shared<const ListingState::RowsText>(
      ListingState::RowsText{written(true), written(false)});
}

}  // namespace

ToolResult velkStatus(CallContext&, const base::Json&) {
  return ToolResult::Ok({{"connection", "connected"},
                         {"scope", "this_mcp_transport"},
                         {"client_shell_protection", "not_attested"},
                         {"authorization", "not_checked"}});
}

ToolResult velkList(CallContext& call, const base::Json& args) {
  auto access = requireMCPProjectAuthorization(call, args, projectRootArgument(args, call.env));
  if (!access) return ToolResult::Fail(access.error());
  // A project may expose thousands of items: the reply is written straight from the rows, and
  // the rows a listing kept from an earlier call go out from where they are kept, as they were
  // written then.
  auto listed = std::make_shared<const ProjectAccess>(std::move(*access));
  std::shared_ptr<const ListingState::RowsText> kept;
  if (call.listing && call.listing->served) {
    if (!call.listing->rowsText) call.listing->rowsText = rowsText(call.listing->references);
    kept = call.listing->rowsText;
  }
  return ToolResult::Written(
      [listed, kept,
       expiresAt = base::FormatRFC3339Nano(listed->session.Session.ExpiresAt)](ResultWriter& out) {
        out.BeginObject();
        out.Key("lease_active");
        out.Bool(true);
        out.Key("session_expires_at");
        out.String(expiresAt);
        out.Key("session_id");
        out.String(listed->session.Session.ID);
        out.Key("visible");
        if (kept) {
          out.Written(out.Text() ? kept->text : kept->compact);
        } else {
          writeRows(out, listed->project.References);
        }
        out.EndObject();
        return true;
      });
}

ToolResult velkCheck(CallContext& call, const base::Json& args) {
  for (std::string_view key : {"staged", "fail_on_skipped"}) {
    if (base::Error e = requireBoolean(args, key)) return ToolResult::Fail(e);
  }
  const std::string projectRoot = projectRootArgument(args, call.env);
  auto access = requireMCPProjectAuthorization(call, args, projectRoot);
  if (!access) return ToolResult::Fail(access.error());
  auto root = store::CanonicalProjectRoot(call.ctx, projectRoot, call.env);
  if (!root) return ToolResult::Fail(root.error());
  const auto scan = boolArgument(args, "staged") ? reposcan::ScanStaged : reposcan::Scan;
  reposcan::ScanOutcome outcome = scan(call.ctx, *root, redactor::Secrets(call.vault->ListItems()),
                                       kCheckMaxBytes, reposcan::DefaultDeps(call.env), call.env);
  base::Json result = checkResultMap(outcome.result);
  base::Error err = outcome.err;
  if (!err && boolArgument(args, "fail_on_skipped") && !outcome.result.Skipped.empty()) {
    err =
        base::NewError("{} source(s) skipped without being scanned", outcome.result.Skipped.size());
  }
  if (!err) return ToolResult::Ok(std::move(result));
  result["complete"] = false;
  result["error"] = {{"code", "E_SCAN_INCOMPLETE"}, {"message", err.message()}};
  return ToolResult{std::move(result), err};
}

ToolResult velkRedact(CallContext& call, const base::Json& args) {
  // Through the escape-aware writer: a value split by a terminal control sequence is found too;
  // text without one comes out as one-shot redaction gives it.
  std::string text;
  redactor::FuncWriter dst([&text](std::string_view p) {
    text.append(p);
    return base::Error{};
  });
  redactor::StreamingWriter writer =
      redactor::NewStreamingWriterANSIAware(dst, redactor::Secrets(call.vault->ListItems()));
  // Read where it lies: the text may hold values, and the arguments are wiped after the call.
  auto it = args.find("text");
  if (it != args.end() && it->is_string()) (void)writer.Write(it->get_ref<const std::string&>());
  (void)writer.Flush();  // the destination never fails
  return ToolResult::Ok(
      {{"text", std::move(text)}, {"redacted", writer.Stats().Redacted}, {"suppressed", false}});
}

}  // namespace velk::mcp
