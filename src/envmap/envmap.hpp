// Environment mappings of a brokered command.
//
// A brokered command receives values three ways at once: variables filled from references
// ("env"), variables holding the path of a private file filled from a reference ("files"), and
// variables set to plain configuration values ("literal_env"). `Validate` is the one check that
// the three tables of destination names together make a safe, unambiguous environment;
// `LiteralFlag` is the repeatable `--literal-env NAME=VALUE` flag value.
//
// The free functions are stateless and safe to call from several threads. A `LiteralFlag` is
// owned by one flag set and is not shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"

namespace velk::envmap {

// Destination name -> reference ("env", "files") or literal text ("literal_env"). An absent
// table is an empty one.
using Table = std::map<std::string, std::string>;

// Checks the groups "env", "files" and "literal_env" in this order, names in ascending byte
// order within a group; the first failure is returned:
//   "invalid environment name %q in %s"
//   "environment destination %q appears in both %s and %s"
//   "%s value for %q contains NUL"
//   "literal_env destination %q is reserved for VELK"
//   "%s reference for %q is empty; use --literal-env (MCP literal_env) for configuration values"
base::Error Validate(const Table& env, const Table& files, const Table& literalEnv);

// The names of a table in ascending byte order.
std::vector<std::string> Names(const Table& table);

// The value of the repeatable `--literal-env NAME=VALUE` flag (give it to `FlagSet::Var`): one
// occurrence adds one entry.
class LiteralFlag : public base::FlagValue {
 public:
  // Adds one NAME=VALUE entry, cut at the first "="; neither part is trimmed and the value may be
  // empty. Errors: "expected NAME=VALUE", the literal_env errors of `Validate`, and
  // "duplicate literal_env destination %q".
  base::Error Set(std::string_view text) override;
  // The names in ascending byte order joined by ","; values never appear here.
  std::string String() const override;
  // Nor in the flag parser's refusals.
  bool QuotedInErrors() const override { return false; }

  // The collected entries (empty until the flag is given).
  const Table& Values() const { return values_; }

 private:
  Table values_;
};

}  // namespace velk::envmap
