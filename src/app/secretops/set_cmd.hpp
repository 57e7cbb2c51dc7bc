// `velk set`: stores one value under a name without prompting (deprecated in favour of
// `velk secret add --vault-only`), and the value source it shares with `velk capture`.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// The vault of the resolved home opened with VELK_MASTER_PASSWORD only (never convenience
// unlock): the way `set`, `capture` and `redact` open it. A successful open installs the
// vault's audit key (`setAuditHMACKey`), so the events the command appends afterwards are
// keyed. Errors of the store, the password and the open come back unchanged.
base::Result<store::Handle> openVaultWithPasswordOnly(const base::Context& ctx,
                                                      const base::Environment& env);

// The warning set prints when a value was given with --value.
inline constexpr std::string_view kArgvValueWarning =
    "WARNING: --value puts the secret on argv (visible in ps, shell history); prefer "
    "--value-stdin\n";

// The value of `--value` or `--from-file`: both given fails with "choose either --value or
// --from-file"; a file gives its whole contents as they are (its read error unchanged);
// otherwise the value's bytes.
base::Result<base::SecureBytes> resolveValue(std::string_view value, std::string_view file,
                                             const base::Environment& env);

// `velk set --name <name> [--kind kv|file] [--value <value> | --value-stdin | --from-file
// <path>] [--json]`. Without any value source it fails instead of storing an empty value.
base::Error setCommand(const ui::Invocation& call);

}  // namespace velk::app::secretops
