#include "app/auditops/audit_cmd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/auditops/auditops.hpp"
#include "app/auditops/views.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/help_words.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "audit/errors.hpp"
#include "auditlog/auditlog.hpp"
#include "base/crypto.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::auditops {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr std::string_view kAuditUsage = "usage: velk audit [verify] [--json] [--incident-bundle]";
constexpr std::string_view kExportUsage =
    "usage: velk audit export [--from <RFC3339>] [--to <RFC3339>] [--format ndjson]";
constexpr std::string_view kRecoverUsage =
    "usage: velk audit recover [--output <dir>] [--reason <text>] [--force] [--json]";
constexpr std::string_view kTailUsage =
    "usage: velk audit tail [-n N | --all] [--since DUR] [-f] [--json] [filters]";

// The detail filters shared by the view and `tail`.
struct auditFilter {
  std::string reference;
  std::string projectRoot;
  std::string agent;
  std::string action;
  std::optional<bool> blocked;
  base::Time since;

  bool on() const {
    return !reference.empty() || !projectRoot.empty() || !agent.empty() || !action.empty() ||
           blocked.has_value() || !since.IsZero();
  }
  std::vector<audit::Event> apply(const std::vector<audit::Event>& events) const {
    return auditops::auditFilterEvents(events, reference, projectRoot, agent, action, blocked,
                                       since);
  }
};

struct filterFlags {
  std::string* secret;
  std::string* projectRoot;
  std::string* agent;
  std::string* action;
  bool* blocked;
};

filterFlags defineFilterFlags(base::FlagSet& fs) {
  return {fs.String("secret", "", "filter on the detail \"reference\""),
          fs.String("project-root", "", "filter on the detail \"project_root\""),
          fs.String("agent", "", "filter on the detail \"agent\""),
          fs.String("action", "", "filter on the detail \"action\""),
          fs.Bool("blocked", false, "filter on the blocked value")};
}

// The filter from parsed flags (the project root expanded, blocked only when given).
Result<auditFilter> filterFrom(const base::FlagSet& fs, const filterFlags& f,
                               const base::Environment& env) {
  auditFilter filter{.reference = *f.secret, .agent = *f.agent, .action = *f.action};
  auto root = cli::expandUserPath(base::TrimSpace(*f.projectRoot), env);
  if (!root) return Fail(base::Wrap(root.error(), "--project-root"));
  filter.projectRoot = *root;
  if (fs.IsSet("blocked")) filter.blocked = *f.blocked;
  return filter;
}

Error writeOut(std::ostream& out, std::string_view data) {
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) return Error::New("write: short write");
  return {};
}

Result<base::Time> parseSince(std::string_view text, const base::Environment& env) {
  if (auto d = base::ParseDuration(text)) return env.clock.Now().Add(-*d);
  if (auto t = base::ParseRFC3339(text)) return *t;
  return Fail(Error::New("--since: must be an RFC 3339 timestamp or a duration such as 1h (got " +
                         base::Quote(text) + ")"));
}

// Whether the log, read without a key, stops at a keyed line only because no key is held.
bool failsForWantOfKey(const audit::Log& log) {
  auto report = log.VerifyDetailed();
  return report && !report->OK && base::Is(report->Err, audit::ErrHMACKeyNotInstalled);
}

// The refusal of a verification that stopped at a keyed line for want of the key.
Error keyUnavailableError() {
  return cli::withHint(
      cli::newAppError(cli::E_VAULT_LOCKED,
                       "audit log is keyed and the audit key is not available; cannot "
                       "tell corruption from a missing key"),
      "set VELK_MASTER_PASSWORD so the keyed chain can be verified");
}

// How a verification ended, as the report names it.
struct verifyOutcome {
  std::string status;  // "ok", "corrupt", "unauthenticated" or "key_unavailable"
  std::optional<std::int64_t> firstUnauthenticatedAt;
  std::string error;
  bool keyedStartMissing = false;  // the log does not hold the start the vault recorded
};

// Whether any entry of the log is hashed under a key.
bool holdsKeyedEntry(const audit::Log& log) {
  auto events = log.Events();
  if (!events) return true;  // unreadable now: the verification just read it; judge by it
  return std::any_of(events->begin(), events->end(),
                     [](const audit::Event& ev) { return ev.Scheme == audit::kSchemeHMACSHA256; });
}

// With the key held, every entry from the first keyed one on must be keyed, and a log that
// holds entries must hold a keyed one: an unkeyed chain proves nothing about who wrote it.
// Where the vault recorded the start of its keyed chain, the log must hold that entry: a log
// replaced by an unkeyed chain and then seeded again would otherwise pass.
// A chain that links but lacks the events of a written vault change is "incomplete".
verifyOutcome judge(const auditops::VerifyResult& r, const audit::Log& log,
                    const std::string& gap = {}) {
  if (!r.OK) {
    if (log.HMACKey().empty() && failsForWantOfKey(log)) return {"key_unavailable", {}, r.Error};
    return {"corrupt", {}, r.Error};
  }
  if (!gap.empty()) return {"incomplete", {}, gap};
  if (log.HMACKey().empty()) return {"ok", {}, {}};
  if (r.UnauthenticatedAfterKeyed > 0 && r.FirstUnauthenticatedAt) {
    const std::int64_t at = *r.FirstUnauthenticatedAt;
    return {"unauthenticated", at,
            fmt::format("audit entry {} is not authenticated under the vault's audit key", at)};
  }
  if (r.TotalEntries > 0 && !holdsKeyedEntry(log)) {
    return {"unauthenticated", 1,
            "no entry of the audit log is authenticated under the vault's audit key"};
  }
  if (r.KeyedStartMissingAt) {
    const std::int64_t start = *r.KeyedStartMissingAt;
    return {"unauthenticated", start,
            fmt::format("the audit log does not hold entry {} where the vault's keyed audit chain "
                        "began; it was replaced or cut short",
                        start),
            true};
  }
  return {"ok", {}, {}};
}

Error notAuthenticatedError(const verifyOutcome& outcome) {
  return base::NewError("audit chain is not authenticated from entry {} on: {}",
                        outcome.firstUnauthenticatedAt.value_or(1), outcome.error);
}

// Whether a log that links cleanly is still not the vault's history: it lost the entry where the
// vault's keyed chain began (cut back, deleted or replaced), or no entry of it is keyed.
bool replacedHistory(const verifyOutcome& outcome, const auditops::VerifyResult& r) {
  return outcome.status == "unauthenticated" &&
         (outcome.keyedStartMissing || r.UnauthenticatedAfterKeyed == 0);
}

Error verificationReport(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                         const audit::Log& log, const std::optional<audit::ChainHead>& keyedStart,
                         const std::string& gap) {
  const base::Time at = log.environment().clock.Now();
  auto res = auditops::Verify(&log, at, keyedStart);
  if (!res) return res.error();
  const auditops::VerifyResult& r = *res;
  const verifyOutcome outcome = judge(r, log, gap);
  const std::string& status = outcome.status;
  base::OrderedJson payload;
  payload["status"] = status;
  payload["chain"] = r.OK ? "verified" : (status == "corrupt" ? "corrupt" : "unverified");
  payload["chain_ok"] = r.OK;
  payload["last_verified_at"] = base::FormatRFC3339Nano(r.LastVerifiedAt);
  payload["total_entries"] = r.TotalEntries;
  // A line that could not be checked for want of the key is no corruption.
  payload["first_corruption_at"] = r.FirstCorruptionAt && status == "corrupt"
                                       ? base::OrderedJson(*r.FirstCorruptionAt)
                                       : base::OrderedJson();
  if (r.UnauthenticatedAfterKeyed > 0 || outcome.firstUnauthenticatedAt) {
    payload["unauthenticated_after_keyed"] = r.UnauthenticatedAfterKeyed;
    const auto first =
        outcome.firstUnauthenticatedAt ? outcome.firstUnauthenticatedAt : r.FirstUnauthenticatedAt;
    payload["first_unauthenticated_at"] = first ? base::OrderedJson(*first) : base::OrderedJson();
  }
  if (!outcome.error.empty()) payload["error"] = outcome.error;
  std::string lead = "The local audit chain authenticates under the current vault key.";
  if (status == "corrupt") {
    lead = "The local audit chain failed verification.";
  } else if (status == "incomplete") {
    lead =
        "The local audit chain links cleanly, but lacks the events of a vault change that was "
        "written; they could not be appended.";
  } else if (status == "key_unavailable") {
    lead =
        "The local audit chain holds entries keyed under the vault's audit key, which is not "
        "available; they were not verified.";
  } else if (outcome.keyedStartMissing) {
    lead =
        "The local audit chain does not hold the entry where the vault's keyed chain began; the "
        "log was replaced or cut short and must be treated as untrusted.";
  } else if (status == "unauthenticated" && r.UnauthenticatedAfterKeyed == 0) {
    lead =
        "No entry of the local audit chain is HMAC-authenticated under the current vault key; "
        "the whole chain must be treated as untrusted.";
  } else if (r.UnauthenticatedAfterKeyed > 0) {
    lead =
        "The chain links cleanly, but some entries written while the vault was locked are not "
        "HMAC-authenticated and must be treated as untrusted.";
  }
  std::vector<cli::labelValue> details = {{"Status", status},
                                          {"Entries", std::to_string(r.TotalEntries)}};
  if (r.UnauthenticatedAfterKeyed > 0) {
    details.push_back({"Unauthenticated entries", std::to_string(r.UnauthenticatedAfterKeyed)});
  }
  if (outcome.firstUnauthenticatedAt) {
    details.push_back({"First unauthenticated", std::to_string(*outcome.firstUnauthenticatedAt)});
  }
  if (Error err = cli::renderJSONOrHuman(ctx, out, jsonFlag, payload, [&](std::ostream& w) {
        // Only a chain that verifies cleanly gets the success mark; every other report says
        // the log must not be trusted and is marked as a warning.
        const bool clean =
            status == "ok" && r.UnauthenticatedAfterKeyed == 0 && !outcome.keyedStartMissing;
        return cli::renderSimpleAction(ctx, w, "Audit verified", lead, details,
                                       clean ? cli::leadMark::success : cli::leadMark::warning);
      })) {
    return err;
  }
  if (status == "corrupt") return Error::New("audit chain verification failed");
  if (status == "incomplete") return base::NewError("audit log is incomplete: {}", outcome.error);
  if (status == "key_unavailable") {
    return keyUnavailableError();
  }
  if (status == "unauthenticated") return notAuthenticatedError(outcome);
  return {};
}

Error incidentBundle(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                     const audit::Log& log, const auditFilter& filter) {
  auto events = log.Events();
  if (!events) return events.error();
  std::vector<audit::Event> chosen = filter.on() ? filter.apply(*events) : std::move(*events);
  base::OrderedJson list = base::OrderedJson::array();
  for (audit::Event& ev : chosen) {
    if (!ev.Details.is_null()) ev.Details = auditops::redactDetailsForHuman(ev.Details);
    list.push_back(audit::EventJson(ev));
  }
  base::OrderedJson payload;
  payload["status"] = "ok";
  payload["events"] = std::move(list);
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, payload, [&](std::ostream& w) {
    return cli::renderSimpleAction(ctx, w, "Incident bundle",
                                   "Exported redacted time-ordered audit evidence.",
                                   {{"Events", std::to_string(chosen.size())}, {"Status", "ok"}});
  });
}

Error auditView(const base::Context& ctx, std::vector<std::string> args, std::ostream& out,
                const base::Environment& env) {
  bool verifyWord = false;
  if (!args.empty() && args[0] == "verify") {
    verifyWord = true;
    args.erase(args.begin());
  }
  base::FlagSet fs("audit");
  bool* jsonFlag = fs.Bool("json", false, "JSON output");
  bool* bundle = fs.Bool("incident-bundle", false, "print the redacted incident bundle");
  filterFlags ff = defineFilterFlags(fs);
  std::string* since = fs.String("since", "", "only events after a point in time");
  bool* verify = fs.Bool("verify", false, "print the verification report");
  std::string* format = fs.String("format", "", "\"timeline\" or \"table\"");
  if (Error err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) return Error::New(std::string(kAuditUsage));
  if (verifyWord) *verify = true;

  auto filter = filterFrom(fs, ff, env);
  if (!filter) return filter.error();
  if (!since->empty()) {
    auto t = parseSince(*since, env);
    if (!t) return t.error();
    filter->since = *t;
  }

  auto opened = openKeyedAuditLogWithStart(ctx, env);
  if (!opened) return opened.error();
  auto log = base::Result<audit::LogPtr>(opened->log);
  if (*verify) {
    return verificationReport(ctx, out, *jsonFlag, **log, opened->keyedStart(), opened->gap);
  }
  // One verification serves both checks: the chain's links, and (as the verification report
  // judges it) whether a log that links is the history the vault recorded; no view shows a log
  // that fails either.
  {
    auto report = (*log)->VerifyDetailed(opened->keyedStart());
    if (!report) return report.error();
    if (!report->OK) {
      if (base::Is(report->Err, audit::ErrHMACKeyNotInstalled)) return keyUnavailableError();
      return report->Err;
    }
    const auditops::VerifyResult r = auditops::SummaryOf(*report, env.clock.Now());
    const verifyOutcome outcome = judge(r, **log);
    if (replacedHistory(outcome, r)) return notAuthenticatedError(outcome);
  }

  if (*format == "timeline" || *format == "table") {
    auto events = (*log)->Events();
    if (!events) return events.error();
    std::vector<audit::Event> shown = filter->on() ? filter->apply(*events) : std::move(*events);
    return *format == "timeline" ? auditops::auditRenderTimeline(shown, out)
                                 : auditops::auditRenderTable(shown, out);
  }
  if (*bundle || filter->on()) return incidentBundle(ctx, out, *jsonFlag, **log, *filter);
  base::OrderedJson payload;
  payload["status"] = "ok";
  return cli::renderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    return cli::renderSimpleAction(ctx, w, "Audit verified", "Verified the local audit log chain.",
                                   {{"Status", "ok"}});
  });
}

// The bound of an export: empty when blank, else an RFC 3339 time.
Result<base::Time> exportBound(const std::string& text, std::string_view flag) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Time{};
  auto t = base::ParseRFC3339(trimmed);
  if (!t) return Fail(base::Wrap(t.error(), flag));
  return *t;
}

// The vault as `openVaultHandle` opens it, without installing its audit key.
Result<store::Handle> openVaultForAuditKey(const base::Context& ctx, const base::Environment& env) {
  auto vault = store::Store::New(env);
  if (!vault) return Fail(vault.error());
  if (auto password = cli::loadMasterPassword(env)) {
    return vault->OpenWithPassword(ctx, password->view());
  }
  return vault->OpenWithConvenienceUnlock(ctx);
}

}  // namespace

std::optional<audit::ChainHead> keyedAuditLog::keyedStart() const {
  if (!vault) return installedStart;
  const auto& start = vault->state().keyed_audit_start;
  if (!start) return std::nullopt;
  return audit::ChainHead{start->Sequence, start->Hash};
}

Result<keyedAuditLog> openKeyedAuditLogWithStart(const base::Context& ctx,
                                                 const base::Environment& env) {
  auto log = audit::New(env);
  if (!log) return Fail(log.error());
  keyedAuditLog opened{*log, std::nullopt, std::nullopt, {}};
  // Events a stopped vault write still owes are appended before anything reads the log, under
  // the audit key (an unkeyed one would read as forged): with the installed key here, else by
  // the vault's open below. Without either they stay owed, and the gap is reported.
  auto home = store::Store::New(env);
  auto owedGap = [&] { return home ? store::PendingAuditGap(*home) : std::string(); };
  base::SecureBytes key = env.auditKey->Get();
  if (key.size() > 0) {
    (*log)->WithKey(key);
    opened.installedStart = auditlog::KeyedChainStart(env);
    if (home && home->auditLog()) {
      home->auditLog()->WithKey(key);
      (void)store::SettlePendingAuditEvents(*home);
    }
    opened.gap = owedGap();
    return opened;
  }
  // The key is taken without installing it: the seed of a keyed chain, appended now, would
  // vouch for whatever unkeyed chain the log holds before anyone checked it.
  if (auto handle = openVaultForAuditKey(ctx, env)) {
    (*log)->WithKey(handle->AuditHMACKey());
    opened.vault.emplace(std::move(*handle));
  }
  opened.gap = owedGap();
  return opened;
}

Result<auditChainCheck> checkAuditChain(const base::Context& ctx, const base::Environment& env) {
  auto opened = openKeyedAuditLogWithStart(ctx, env);
  if (!opened) return Fail(opened.error());
  auto res = auditops::Verify(opened->log.get(), env.clock.Now(), opened->keyedStart());
  if (!res) return Fail(res.error());
  verifyOutcome outcome = judge(*res, *opened->log, opened->gap);
  return auditChainCheck{std::move(outcome.status), std::move(outcome.error)};
}

Result<audit::LogPtr> openKeyedAuditLog(const base::Context& ctx, const base::Environment& env) {
  auto opened = openKeyedAuditLogWithStart(ctx, env);
  if (!opened) return Fail(opened.error());
  return opened->log;
}

Error auditExportCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("audit export");
  std::string* fromText = fs.String("from", "", "earliest timestamp (RFC 3339)");
  std::string* toText = fs.String("to", "", "latest timestamp (RFC 3339)");
  std::string* format = fs.String("format", "ndjson", "export format");
  if (Error err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) return Error::New(std::string(kExportUsage));
  if (base::TrimSpace(*format) != "ndjson") {
    return base::NewError("unsupported audit export format {}", base::Quote(*format));
  }
  auto from = exportBound(*fromText, "--from");
  if (!from) return from.error();
  auto to = exportBound(*toText, "--to");
  if (!to) return to.error();
  if (!from->IsZero() && !to->IsZero() && to->Before(*from)) {
    return Error::New("--to must be greater than or equal to --from");
  }
  auto log = openKeyedAuditLog(ctx, env);
  if (!log) return log.error();
  auto events = (*log)->Events();
  if (!events) return events.error();
  const base::SecureBytes key = (*log)->HMACKey();
  auto written = auditops::ExportNDJSON(
      [&out](std::string_view data) { return writeOut(out, data); }, *events, key, *from, *to);
  if (!written) return written.error();
  out.flush();
  return {};
}

Error auditTailCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, base::Duration pollInterval,
                       const base::Environment& env) {
  if (pollInterval < base::Duration(1)) pollInterval = kAuditTailPollInterval;
  base::FlagSet fs("audit tail");
  int* n = fs.Int("n", 50, "show the last N events");
  bool follow = false;
  fs.BoolVar(&follow, "follow", false, "keep printing new events");
  fs.BoolVar(&follow, "f", false, "keep printing new events");
  bool* jsonFlag = fs.Bool("json", false, "one JSON event per line");
  bool* all = fs.Bool("all", false, "show every stored event");
  base::Duration* since =
      fs.Duration("since", base::Duration(0), "only events at most this long ago");
  filterFlags ff = defineFilterFlags(fs);
  if (Error err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) return Error::New(std::string(kTailUsage));
  if (*all && fs.IsSet("n")) return Error::New("--all and -n are mutually exclusive");
  if (!*all && *n < 1) return Error::New("--n: must be a positive integer");
  if (*since < base::Duration(0) || (fs.IsSet("since") && *since == base::Duration(0))) {
    return Error::New("--since: must be a positive duration");
  }
  auto filter = filterFrom(fs, ff, env);
  if (!filter) return filter.error();
  // The root command line takes a "--json" anywhere as the global switch, so both count.
  const bool asJSON = *jsonFlag || cli::globalFlagsFromContext(ctx).json;

  auto log = openKeyedAuditLog(ctx, env);
  if (!log) return log.error();
  auto events = (*log)->Events();
  if (!events) return events.error();
  std::int64_t highest = 0;
  for (const audit::Event& ev : *events) highest = std::max(highest, ev.Sequence);
  std::vector<audit::Event> shown = filter->on() ? filter->apply(*events) : std::move(*events);
  if (*since > base::Duration(0)) {
    const base::Time cutoff = env.clock.Now().Add(-*since);
    std::erase_if(shown, [&cutoff](const audit::Event& ev) { return ev.Timestamp.Before(cutoff); });
  }
  if (!*all && shown.size() > static_cast<size_t>(*n)) {
    shown.erase(shown.begin(), shown.end() - *n);
  }
  if (Error err = auditops::renderAuditTail(shown, asJSON, out)) return err;
  if (!follow) return {};

  while (!ctx.WaitFor(pollInterval)) {
    auto again = (*log)->Events();
    if (!again) return again.error();
    std::vector<audit::Event> fresh;
    for (audit::Event& ev : *again) {
      if (ev.Sequence <= highest) continue;
      highest = ev.Sequence;
      fresh.push_back(std::move(ev));
    }
    if (fresh.empty()) continue;
    if (filter->on()) fresh = filter->apply(fresh);
    if (Error err = auditops::renderAuditTail(fresh, asJSON, out)) return err;
  }
  return {};
}

namespace {

// 20260510T140309Z
std::string recoveryStamp(base::Time t) {
  std::string stamp;
  for (char c : base::FormatRFC3339Nano(t).substr(0, 19)) {
    if (c != '-' && c != ':') stamp += c;
  }
  return stamp + "Z";
}

base::Json recoveryMarkerDetails(const std::string& archivePath, const std::string& digest,
                                 const auditops::VerifyResult& before, const std::string& reason) {
  base::Json details = {{"archived_path", archivePath},
                        {"archive_sha256", digest},
                        {"chain_ok_before", before.OK},
                        {"total_entries_before", before.TotalEntries}};
  if (before.FirstCorruptionAt) details["first_corruption_at"] = *before.FirstCorruptionAt;
  if (!before.Error.empty()) details["verification_error"] = before.Error;
  if (!reason.empty()) details["reason"] = reason;
  return details;
}

// Whether something (a link included) exists at the path; other failures are errors.
Result<bool> pathExists(const base::Environment& env, const std::string& path) {
  auto info = env.files.Lstat(path);
  if (info) return true;
  if (base::Is(info.error(), base::ErrNotExist)) return false;
  return Fail(info.error());
}

}  // namespace

Error auditRecoverCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("audit recover");
  std::string* output = fs.String("output", "", "recovery directory");
  std::string* reasonText = fs.String("reason", "", "recorded in the marker and the report");
  bool* force = fs.Bool("force", false, "rotate even when the chain verifies");
  bool* jsonFlag = fs.Bool("json", false, "JSON output");
  if (Error err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) return Error::New(std::string(kRecoverUsage));
  auto p = paths::Resolve(env);
  if (!p) return p.error();
  auto opened = openKeyedAuditLogWithStart(ctx, env);
  if (!opened) return opened.error();
  auto log = base::Result<audit::LogPtr>(opened->log);
  const base::SecureBytes key = (*log)->HMACKey();
  const base::Time now = env.clock.Now();
  auto before = auditops::Verify(log->get(), now, opened->keyedStart());
  if (!before) return before.error();
  // Keyed lines that cannot be checked for want of the key are not corruption: archiving them
  // would let anyone without the key replace an authenticated trail.
  if (!before->OK && key.size() == 0 && !*force && failsForWantOfKey(**log)) {
    return cli::withHint(
        cli::newAppError(cli::E_VAULT_LOCKED,
                         "audit log is keyed and the audit key is not available; cannot "
                         "tell corruption from a missing key, so nothing was changed"),
        "set VELK_MASTER_PASSWORD so the keyed chain can be verified, or pass --force "
        "to rotate the log anyway");
  }
  // A log that links but is not the vault's history (it lost the vault's keyed start, or holds
  // no keyed entry) was replaced or cut short: recovery is due, and the report and the marker
  // say what the verification found.
  if (before->OK) {
    const verifyOutcome outcome = judge(*before, **log);
    if (replacedHistory(outcome, *before)) {
      before->OK = false;
      before->Error = outcome.error;
    } else if (!*force) {
      return Error::New("audit chain verifies; recovery not needed (use --force to rotate anyway)");
    }
  }
  auto bytes = env.files.ReadFile(p->AuditPath);
  // A log deleted after the vault's keyed chain began is what the verification asks to recover
  // from: its archive is an empty file, and the fresh chain starts as for any other.
  const bool deleted =
      !bytes && base::Is(bytes.error(), base::ErrNotExist) && before->KeyedStartMissingAt;
  if (deleted) bytes = std::string();
  if (!bytes) return base::Wrap(bytes.error(), "read audit log");
  const std::string digest = base::Sha256Hex(*bytes);

  std::string dirText = base::TrimSpace(*output);
  if (dirText.empty()) {
    dirText = base::JoinPath(base::JoinPath(p->HomeDir, "audit-recovery"), recoveryStamp(now));
  }
  auto dir = cli::expandUserPath(dirText, env);
  if (!dir) return base::Wrap(dir.error(), "--output");
  if (Error err = env.files.MkdirAll(*dir, 0700)) return base::Wrap(err, "create recovery dir");
  const std::string archivePath = base::JoinPath(*dir, "audit.jsonl");
  const std::string reportPath = base::JoinPath(*dir, "recovery-report.json");
  auto liveAbs = env.files.Abs(p->AuditPath);
  auto archiveAbs = env.files.Abs(archivePath);
  if (liveAbs && archiveAbs && *liveAbs == *archiveAbs) {
    return Error::New("--output must not be the active VELK home directory");
  }
  auto archiveExists = pathExists(env, archivePath);
  if (!archiveExists) return base::Wrap(archiveExists.error(), "check archive path");
  if (*archiveExists) return Error::New("archive path already exists: " + archivePath);
  auto reportExists = pathExists(env, reportPath);
  if (!reportExists) return base::Wrap(reportExists.error(), "check recovery report path");
  if (*reportExists) return Error::New("recovery report already exists: " + reportPath);

  if (Error err = deleted ? env.files.WriteNew(archivePath, "", 0600)
                          : env.files.Rename(p->AuditPath, archivePath)) {
    return base::Wrap(err, "archive degraded audit log");
  }
  audit::LogPtr fresh = audit::NewForPaths(*p, env);
  if (key.size() > 0) fresh->WithKey(key);
  const std::string reason = base::TrimSpace(*reasonText);
  auto marker = fresh->Append("audit.recovery.rotate", "user",
                              recoveryMarkerDetails(archivePath, digest, *before, reason));
  if (!marker) {
    if (Error restore =
            deleted ? env.files.Remove(archivePath) : env.files.Rename(archivePath, p->AuditPath)) {
      return base::Errorf(marker.error(),
                          "append recovery marker: {}; restore archived audit log: {}",
                          marker.error(), restore);
    }
    return base::Wrap(marker.error(), "append recovery marker");
  }
  // The vault's keyed chain begins again at the keyed marker of the fresh log.
  // A failure here leaves the rotation in place (the report below still records it) and is
  // the command's error: the vault would not take the fresh chain as its history.
  Error recorded;
  if (opened->vault && marker->Scheme == audit::kSchemeHMACSHA256) {
    auto kept = opened->vault->RecordKeyedAuditStart({marker->Sequence, marker->Hash},
                                                     /*replace=*/true);
    if (!kept) recorded = kept.error();
  }

  base::OrderedJson report;
  report["status"] = "recovered";
  report["recovered_at"] = base::FormatRFC3339Nano(now);
  if (!reason.empty()) report["reason"] = reason;
  report["original_path"] = p->AuditPath;
  report["archived_path"] = archivePath;
  report["report_path"] = reportPath;
  report["new_audit_path"] = p->AuditPath;
  report["archive_sha256"] = digest;
  report["chain_ok_before"] = before->OK;
  report["total_entries_before"] = before->TotalEntries;
  if (before->FirstCorruptionAt) report["first_corruption_at"] = *before->FirstCorruptionAt;
  if (!before->Error.empty()) report["verification_error"] = before->Error;
  report["recovery_marker_sequence"] = marker->Sequence;
  report["recovery_marker_hash"] = marker->Hash;
  report["recovery_marker_scheme"] = marker->Scheme;
  auto encoded = base::EncodeIndentChecked(report);
  if (!encoded) return base::Wrap(encoded.error(), "write recovery report");
  if (Error err = env.files.WriteFile(reportPath, *encoded + "\n", 0600)) {
    return base::Wrap(err, "write recovery report");
  }
  if (recorded) {
    return base::Errorf(recorded,
                        "record the fresh audit chain's start in the vault: {}; run velk audit "
                        "recover again",
                        recorded);
  }

  base::OrderedJson payload;
  payload["status"] = "recovered";
  payload["archived_path"] = archivePath;
  payload["report_path"] = reportPath;
  payload["new_audit_path"] = p->AuditPath;
  payload["archive_sha256"] = digest;
  payload["chain_ok_before"] = before->OK;
  payload["total_entries_before"] = before->TotalEntries;
  payload["first_corruption_at"] = before->FirstCorruptionAt
                                       ? base::OrderedJson(*before->FirstCorruptionAt)
                                       : base::OrderedJson();
  payload["verification_error"] = before->Error;
  payload["recovery_marker_sequence"] = marker->Sequence;
  const std::string firstCorruption =
      before->FirstCorruptionAt ? std::to_string(*before->FirstCorruptionAt) : "-";
  return cli::renderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    return cli::renderSimpleAction(
        ctx, w, "Audit recovered",
        "Archived the degraded audit log and started a fresh chain with a recovery marker.",
        {{"Archive", archivePath},
         {"Report", reportPath},
         {"New audit", p->AuditPath},
         {"First corruption", firstCorruption},
         {"Status", "recovered"}});
  });
}

std::vector<cli::subcommandWord> auditSubcommands() {
  // Completion offers none of them.
  std::vector<cli::subcommandWord> words;
  for (const char* name : {"verify", "tail", "export", "recover"}) {
    words.push_back({.name = name, .offered = false});
  }
  return words;
}

Error auditCommandWithArgs(const ui::Invocation& call) {
  const base::Context& ctx = call.ctx;
  const std::vector<std::string>& args = call.args;
  std::ostream& out = call.out;
  std::vector<std::string> topic = {"audit"};
  Error result;
  if (!args.empty() && (args[0] == "tail" || args[0] == "export" || args[0] == "recover")) {
    topic.push_back(args[0]);
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (!rest.empty() && cli::isHelpArg(rest[0])) return call.printHelp(out, topic);
    if (args[0] == "tail") {
      result = auditTailCommand(ctx, rest, out, kAuditTailPollInterval, call.env);
    } else if (args[0] == "export") {
      result = auditExportCommand(ctx, rest, out, call.env);
    } else {
      result = auditRecoverCommand(ctx, rest, out, call.env);
    }
  } else {
    result = auditView(ctx, args, out, call.env);
  }
  // A help flag among the flags ("-h", "-help", "--help") asks for the subcommand's help.
  if (base::Is(result, base::ErrHelp)) return call.printHelp(out, topic);
  return result;
}

}  // namespace velk::app::auditops
