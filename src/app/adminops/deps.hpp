// The administration commands' view of the command line: the `Deps` record through which
// `config`, `policy`, `lease`, `approval` and `access` reach the daemon and the output
// functions. None of them opens the vault: every one asks the daemon over its socket.
//
// The command line fills the record for each command (`defaultAdminDeps` in `app`); the
// family only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "daemonclient/client.hpp"

namespace velk::app::adminops {

struct Deps {
  // A client of the daemon, started when none answers; the command closes it.
  std::function<base::Result<std::shared_ptr<daemonclient::Client>>(const base::Context& ctx)>
      EnsureClient;
  // "-h", "help" or "--help".
  std::function<bool(std::string_view word)> IsHelpArg;
  // The common JSON response writer.
  std::function<base::Error(std::ostream& out, const base::OrderedJson& value)> WriteJSON;
};

}  // namespace velk::app::adminops
