// Internal to the administration commands: what their subcommands share.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/stream_write.hpp"
#include "app/cli/subcommand_table.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/starter.hpp"

namespace velk::app::adminops {

using StarterPtr = daemonclient::StarterPtr;

using subcommandFunc = base::Error (*)(const base::Context& ctx,
                                       const std::vector<std::string>& args, std::ostream& out,
                                       const StarterPtr& starter, const base::Environment& env);
// A family's subcommands, in table order.
using subcommandTable = std::span<const cli::subcommandRow<subcommandFunc>>;

// No words, or a help word first: the usage line on `out`. Otherwise the subcommand named
// exactly by the first word, or "unknown <family> subcommand %q".
base::Error dispatchFamily(const base::Context& ctx, const std::vector<std::string>& args,
                           std::ostream& out, const StarterPtr& starter, std::string_view family,
                           std::string_view usageLine, subcommandTable table,
                           const base::Environment& env);

// The command's own --json, else the global switch.
bool jsonMode(const base::Context& ctx, bool flag);

// The daemon client of one command, closed when the command ends on every path.
class daemonClient {
 public:
  // A client through `starter`, starting the daemon when none answers; without a starter,
  // "velk daemon unreachable".
  static base::Result<daemonClient> Ensure(const base::Context& ctx, const StarterPtr& starter);
  daemonClient(daemonClient&&) = default;
  daemonClient& operator=(daemonClient&&) = default;
  ~daemonClient();
  daemonclient::Client& operator*() const { return *client_; }

 private:
  explicit daemonClient(std::shared_ptr<daemonclient::Client> client)
      : client_(std::move(client)) {}
  std::shared_ptr<daemonclient::Client> client_;
};

// A plain error whose text is `message` (a usage error when it begins with "usage:").
base::Error usageError(std::string_view message);

}  // namespace velk::app::adminops
