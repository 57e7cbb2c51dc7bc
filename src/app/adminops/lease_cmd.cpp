// `velk lease list|revoke` and `velk approval list|decide`: the daemon's lease views of broker
// sessions and its approval queue.
#include <nlohmann/json.hpp>

#include "app/adminops/adminops.hpp"
#include "app/adminops/common.hpp"
#include "app/cli/json_output.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "daemonclient/approval_calls.hpp"
#include "daemonclient/lease_calls.hpp"

namespace velk::app::adminops {
namespace {

using base::Error;

constexpr std::string_view kLeaseUsage = "usage: velk lease (list|revoke) [options]";
constexpr std::string_view kLeaseListUsage =
    "usage: velk lease list [--json] [--consumer=<id>] [--status=active|revoked|expired] "
    "[--expiring-in=<duration>] [--cursor=<cursor>] [--limit=<n>]";
constexpr std::string_view kLeaseRevokeUsage =
    "usage: velk lease revoke <lease-id> [--reason=<text>] [--json] OR velk lease revoke "
    "--all-for-consumer=<id> [--reason=<text>] [--json]";
constexpr std::string_view kApprovalUsage = "usage: velk approval list [options]";
constexpr std::string_view kApprovalListUsage =
    "usage: velk approval list [--json] [--status=pending|granted|denied|expired] "
    "[--consumer=<id>]";

std::string secondText(const base::Time& t) { return base::FormatRFC3339(t); }

// Prints the leases in the order the daemon sent them; an empty list gives a sentence instead of a
// bare header row. Header and cells match by position, seven in each row, so a new column goes in
// at the same place in both.
Error renderLeaseList(std::ostream& out, const std::vector<leases::Lease>& list) {
  if (list.empty()) return cli::writeOut(out, "No leases.\n");
  std::vector<std::vector<std::string>> rows = {
      {"STATUS", "ID", "SECRET", "CONSUMER", "SCOPE", "LAST_USED", "EXPIRES"}};
  for (const leases::Lease& l : list) {
    rows.push_back({l.Status, l.ID, l.SecretID, l.ConsumerID, l.Scope, secondText(l.LastUsedAt),
                    secondText(l.ExpiresAt)});
  }
  return cli::writeTable(out, rows);
}

// Same layout rule as renderLeaseList, but CONSUMER comes before SECRET here, so the cell order
// cannot be copied from one table to the other.
Error renderApprovalList(std::ostream& out, const std::vector<approvals::Approval>& list) {
  if (list.empty()) return cli::writeOut(out, "No approvals.\n");
  std::vector<std::vector<std::string>> rows = {
      {"STATUS", "ID", "CONSUMER", "SECRET", "SCOPE", "REQUESTED", "EXPIRES"}};
  for (const approvals::Approval& a : list) {
    rows.push_back({a.Status, a.ID, a.RequesterConsumerID, a.SecretID, a.RequestedScope,
                    secondText(a.RequestedAt), secondText(a.ExpiresAt)});
  }
  return cli::writeTable(out, rows);
}

// Arguments are checked before the daemon is contacted, so a misspelt option costs no connection.
// The filters travel in the request and the reply is printed as it came; nothing is filtered here.
Error leaseList(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                const StarterPtr& starter, const base::Environment&) {
  base::FlagSet flags("lease list");
  bool jsonFlag = false;
  std::string consumer, status, cursor;
  base::Duration expiringIn{0};
  std::int64_t limit = 100;
  flags.BoolVar(&jsonFlag, "json", false, "print JSON");
  flags.StringVar(&consumer, "consumer", "", "consumer id");
  flags.StringVar(&status, "status", "", "lease status");
  flags.DurationVar(&expiringIn, "expiring-in", base::Duration(0), "expiring within");
  flags.StringVar(&cursor, "cursor", "", "page cursor");
  flags.Int64Var(&limit, "limit", 100, "page size");
  if (Error err = flags.Parse(args)) return err;
  if (flags.NArg() != 0) return usageError(kLeaseListUsage);
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  daemonclient::ListLeasesRequest request;
  request.ConsumerID = base::TrimSpace(consumer);
  request.Status = base::TrimSpace(status);
  // Only a positive duration becomes a filter; zero, the default, leaves the request field
  // untouched. The cast drops fractions of a second: 1m30.5s is sent as 90.
  if (expiringIn > base::Duration(0)) {
    request.ExpiringInS = std::chrono::duration_cast<std::chrono::seconds>(expiringIn).count();
  }
  request.Cursor = base::TrimSpace(cursor);
  request.Limit = limit;
  auto reply = daemonclient::CallListLeases(**client, ctx, request);
  if (!reply) return reply.error();
  if (jsonMode(ctx, jsonFlag)) return cli::writeJSONResponse(out, leases::ToJson(*reply));
  return renderLeaseList(out, reply->Leases);
}

// Revokes either one lease by id or the leases of one consumer, never both in one call. A
// non-empty `consumer` marks the second form and steers the later choices: which request field is
// filled, whether an unrevoked answer is an error, and which sentence is printed.
Error leaseRevoke(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                  const StarterPtr& starter, const base::Environment&) {
  base::FlagSet flags("lease revoke");
  bool jsonFlag = false;
  std::string reason, allForConsumer;
  flags.BoolVar(&jsonFlag, "json", false, "print JSON");
  flags.StringVar(&reason, "reason", "", "why");
  flags.StringVar(&allForConsumer, "all-for-consumer", "", "revoke every lease of a consumer");
  if (Error err = flags.Parse(normalizeLeaseRevokeArgs(args))) return err;
  const std::string consumer = base::TrimSpace(allForConsumer);
  if (!consumer.empty() && flags.NArg() > 0) {
    return Error::New("choose either <lease-id> or --all-for-consumer");
  }
  // After this check either `consumer` is set and no word is left, or exactly one word is left;
  // the front() call below relies on that.
  if (consumer.empty() && flags.NArg() != 1) return usageError(kLeaseRevokeUsage);
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  daemonclient::RevokeLeaseRequest request;
  request.Reason = base::TrimSpace(reason);
  request.AllForConsumer = consumer;
  const std::string id = consumer.empty() ? base::TrimSpace(flags.Args().front()) : "";
  request.LeaseID = id;
  auto reply = daemonclient::CallRevokeLease(**client, ctx, request);
  if (!reply) return reply.error();
  // An unknown lease fails in both output modes; JSON still shows the daemon's answer.
  Error notFound;
  // Only the single-lease form can fail this way. For a consumer, a reply that revoked nothing is
  // still a success and prints a count of 0.
  if (consumer.empty() && !reply->Revoked) {
    notFound = base::NewError("lease {} not found or already revoked", id);
  }
  if (jsonMode(ctx, jsonFlag)) {
    base::OrderedJson body = base::OrderedJson::object();
    body["_schema"] = 1;
    body["revoked"] = reply->Revoked;
    body["revoked_count"] = reply->RevokedCount;
    // The body goes out first and the error is returned after it, so a script gets both the JSON
    // and a failing result. A write error takes precedence over notFound.
    if (Error err = cli::writeJSONResponse(out, body)) return err;
    return notFound;
  }
  if (!consumer.empty()) {
    return cli::writeOut(out,
                         fmt::format("Revoked {} leases for {}\n", reply->RevokedCount, consumer));
  }
  // From here on the reply concerns one lease. Revoked false is the error, Revoked with a non-zero
  // count is a revocation by this call, and Revoked with a count of 0 is reported as an earlier
  // one.
  if (notFound) return notFound;
  if (reply->RevokedCount != 0) return cli::writeOut(out, "Revoked lease " + id + "\n");
  return cli::writeOut(out, "Lease " + id + " was already revoked\n");
}

Error approvalList(const base::Context& ctx, const std::vector<std::string>& args,
                   std::ostream& out, const StarterPtr& starter, const base::Environment&) {
  base::FlagSet flags("approval list");
  bool jsonFlag = false;
  std::string status, consumer;
  flags.BoolVar(&jsonFlag, "json", false, "print JSON");
  flags.StringVar(&status, "status", "", "approval status");
  flags.StringVar(&consumer, "consumer", "", "requester consumer id");
  if (Error err = flags.Parse(args)) return err;
  if (flags.NArg() != 0) return usageError(kApprovalListUsage);
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  // Filled by position, status first and consumer second, so the order must follow the members of
  // ListApprovalsRequest; both values are strings, and a swap would still compile.
  daemonclient::ListApprovalsRequest request{base::TrimSpace(status), base::TrimSpace(consumer)};
  auto result = (**client).call(ctx, "VELK.ListApprovals", daemonclient::ToJson(request));
  if (!result) return result.error();
  approvals::Response reply;
  if (Error err = approvals::FromJson(*result, reply)) {
    return base::NewError("reading body {}", err);
  }
  if (jsonMode(ctx, jsonFlag)) return cli::writeJSONResponse(out, approvals::ToJson(reply));
  return renderApprovalList(out, reply.Approvals);
}

// Answers with a fixed error, reading no arguments and contacting no daemon, so this command can
// neither grant nor deny an approval.
Error approvalDecide(const base::Context&, const std::vector<std::string>&, std::ostream&,
                     const StarterPtr&, const base::Environment&) {
  return Error::New("approval decisions require the trusted local app approval path");
}

}  // namespace

// Puts the flags in front of the positional words, so the lease id may be typed before or between
// them. Order inside each group is kept. For example {"L1", "--reason", "lost key", "--json"}
// becomes {"--reason", "lost key", "--json", "L1"}.
std::vector<std::string> normalizeLeaseRevokeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> flagsGroup, positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!base::HasPrefix(a, "--")) {
      positional.push_back(a);
      continue;
    }
    flagsGroup.push_back(a);
    // These two flags may have their value in the next word, which must move with them or it would
    // be taken for a lease id. The `--reason=text` form is one word and needs nothing more. A new
    // flag that takes a value has to be added here too.
    if ((a == "--reason" || a == "--all-for-consumer") && i + 1 < args.size()) {
      flagsGroup.push_back(args[++i]);
    }
  }
  flagsGroup.insert(flagsGroup.end(), positional.begin(), positional.end());
  return flagsGroup;
}

namespace {

// Every lease subcommand, in table order.
constexpr cli::subcommandRow<subcommandFunc> kLeaseSubcommands[] = {
    {"list", leaseList},
    {.name = "revoke", .handler = leaseRevoke, .positional = true},
};

}  // namespace

Error LeaseCommand(const ui::Invocation& call) {
  return dispatchFamily(call.ctx, call.args, call.out, call.starter, "lease", kLeaseUsage,
                        kLeaseSubcommands, call.env);
}

// Built from the table that LeaseCommand dispatches on, so a new row reaches both the dispatcher
// and these declarations.
std::vector<cli::subcommandWord> leaseSubcommands() {
  return cli::subcommandDeclarations(kLeaseSubcommands);
}

namespace {

// Every approval subcommand, in table order; completion offers only "list".
constexpr cli::subcommandRow<subcommandFunc> kApprovalSubcommands[] = {
    {"list", approvalList},
    {.name = "decide", .handler = approvalDecide, .offered = false, .positional = true},
};

}  // namespace

Error ApprovalCommand(const ui::Invocation& call) {
  return dispatchFamily(call.ctx, call.args, call.out, call.starter, "approval", kApprovalUsage,
                        kApprovalSubcommands, call.env);
}

std::vector<cli::subcommandWord> approvalSubcommands() {
  return cli::subcommandDeclarations(kApprovalSubcommands);
}

}  // namespace velk::app::adminops
