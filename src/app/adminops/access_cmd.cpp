// `velk access matrix`: the consumer-by-secret grants as the daemon builds them. Metadata only:
// the matrix never holds a value.
#include <nlohmann/json.hpp>

#include "app/adminops/adminops.hpp"
#include "app/adminops/common.hpp"
#include "app/cli/json_output.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/access_matrix_calls.hpp"

namespace velk::app::adminops {
namespace {

using base::Error;

constexpr std::string_view kAccessUsage = "usage: velk access matrix [options]";
constexpr std::string_view kMatrixUsage =
    "usage: velk access matrix [--json] [--consumer=<id>] [--secret=<id>] [--scope=<scope>] "
    "[--source=policy|manual] [--has-active-lease=true|false] [--cursor=<cursor>] [--limit=<n>]";

// An empty list prints one sentence instead of a table with only a header. The header is the first
// row, so the cells below must keep its order.
Error renderAccessMatrix(std::ostream& out, const std::vector<accessmatrix::Grant>& grants) {
  if (grants.empty()) return cli::writeOut(out, "No access grants.\n");
  std::vector<std::vector<std::string>> rows = {
      {"CONSUMER", "SECRET", "SCOPE", "SOURCE", "LEASES", "LAST_USED"}};
  for (const accessmatrix::Grant& g : grants) {
    rows.push_back(
        {g.ConsumerID, g.SecretID, g.Scope, g.Source, std::to_string(g.LeaseCount), g.LastUsedAt});
  }
  return cli::writeTable(out, rows);
}

// Checks what it can on this side before Ensure, which may start the daemon: the flags, stray
// words and the lease filter. The other text filters are only trimmed, and the limit is sent as
// given with no range check here.
Error accessMatrix(const base::Context& ctx, const std::vector<std::string>& args,
                   std::ostream& out, const StarterPtr& starter, const base::Environment&) {
  base::FlagSet flags("access matrix");
  bool jsonFlag = false;
  std::string consumer, secret, scope, source, hasActiveLease, cursor;
  std::int64_t limit = 100;
  flags.BoolVar(&jsonFlag, "json", false, "print JSON");
  flags.StringVar(&consumer, "consumer", "", "consumer id");
  flags.StringVar(&secret, "secret", "", "secret id or path");
  flags.StringVar(&scope, "scope", "", "grant scope");
  flags.StringVar(&source, "source", "", "policy or manual");
  flags.StringVar(&hasActiveLease, "has-active-lease", "", "true or false");
  flags.StringVar(&cursor, "cursor", "", "page cursor");
  flags.Int64Var(&limit, "limit", 100, "page size");
  if (Error err = flags.Parse(args)) return err;
  if (flags.NArg() != 0) return usageError(kMatrixUsage);
  auto active = parseHasActiveLease(hasActiveLease);
  if (!active) return active.error();
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  daemonclient::AccessMatrixRequest request;
  request.Consumer = base::TrimSpace(consumer);
  request.Secret = base::TrimSpace(secret);
  request.Scope = base::TrimSpace(scope);
  request.Source = base::TrimSpace(source);
  // The star opens only the Result. The optional inside stays empty when the flag was not given,
  // which keeps "no filter" apart from false.
  request.HasActiveLease = *active;
  request.Cursor = base::TrimSpace(cursor);
  request.Limit = limit;
  auto reply = daemonclient::CallAccessMatrix(**client, ctx, request);
  if (!reply) return reply.error();
  // JSON mode writes the whole reply and returns here, so the "No access grants." sentence appears
  // only in the table view.
  if (jsonMode(ctx, jsonFlag)) return cli::writeJSONResponse(out, accessmatrix::ToJson(*reply));
  return renderAccessMatrix(out, reply->Grants);
}

}  // namespace

// Three outcomes share the return type: an error, a success holding no value, and a success
// holding true or false. Callers must test the Result first and then the optional.
base::Result<std::optional<bool>> parseHasActiveLease(std::string_view text) {
  const std::string v = base::TrimSpace(text);
  if (v.empty()) return std::optional<bool>();
  // Words are compared exactly after trimming, so " true " is accepted and "yes" falls through
  // both lists to the error.
  for (std::string_view yes : {"1", "t", "TRUE", "True", "true"}) {
    if (v == yes) return std::optional<bool>(true);
  }
  for (std::string_view no : {"0", "f", "FALSE", "False", "false"}) {
    if (v == no) return std::optional<bool>(false);
  }
  return base::Fail(base::NewError("invalid has-active-lease {}", base::Quote(v)));
}

namespace {

// Every access subcommand, in table order.
constexpr cli::subcommandRow<subcommandFunc> kAccessSubcommands[] = {
    {"matrix", accessMatrix},
};

}  // namespace

// Hands the words to the shared dispatcher, so a bare `velk access` prints the usage line with no
// daemon contacted.
Error AccessCommand(const ui::Invocation& call) {
  return dispatchFamily(call.ctx, call.args, call.out, call.starter, "access", kAccessUsage,
                        kAccessSubcommands, call.env);
}

std::vector<cli::subcommandWord> accessSubcommands() {
  return cli::subcommandDeclarations(kAccessSubcommands);
}

}  // namespace velk::app::adminops
