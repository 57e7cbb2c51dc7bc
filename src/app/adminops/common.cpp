/*
 * Runs the parts that the administration commands have in common. A command's words enter
 * dispatchFamily, which picks a handler from the family's table. The handler can then obtain a
 * daemon client from Ensure, and that client's destructor closes the connection when the handler
 * returns.
 */
#include "app/adminops/common.hpp"

#include <nlohmann/json.hpp>

#include "app/cli/global_flags.hpp"
#include "app/cli/help_words.hpp"
#include "app/cli/vault_access.hpp"
#include "base/quote.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"

namespace velk::app::adminops {

base::Error dispatchFamily(const base::Context& ctx, const std::vector<std::string>& args,
                           std::ostream& out, const StarterPtr& starter, std::string_view family,
                           std::string_view usageLine, subcommandTable table,
                           const base::Environment& env) {
  if (args.empty() || cli::isHelpArg(args.front())) {
    return cli::writeOut(out, std::string(usageLine) + "\n");
  }
  // The handler gets the words after its own name: for "get k" it receives just "k".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const cli::subcommandRow<subcommandFunc>& row : table) {
    if (args.front() == row.name) return row.handler(ctx, rest, out, starter, env);
  }
  return base::NewError("unknown {} subcommand {}", family, base::Quote(args.front()));
}

bool jsonMode(const base::Context& ctx, bool flag) {
  return flag || cli::globalFlagsFromContext(ctx).json;
}

base::Result<daemonClient> daemonClient::Ensure(const base::Context& ctx,
                                                const StarterPtr& starter) {
  if (!starter) return base::Fail(base::Error::New("velk daemon unreachable"));
  auto client = cli::ensureClient(ctx, starter);
  if (!client) return base::Fail(client.error());
  return daemonClient(std::move(*client));
}

daemonClient::~daemonClient() {
  // A moved-from wrapper holds null, so only the last owner closes. The result is dropped because
  // a destructor cannot return it.
  if (client_) (void)client_->Close();
}

base::Error usageError(std::string_view message) { return base::Error::New(std::string(message)); }

}  // namespace velk::app::adminops
