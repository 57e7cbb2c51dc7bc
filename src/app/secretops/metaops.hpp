// Pieces shared by the value-free secret subcommands (list, search, diff, expose, hide and
// classify): the metadata view of an item, the names a command works on, the project target
// of expose and hide, and the diff of the vault against a dotenv file.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/secretops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// The value-free view of `item`: effective classification, named reference, times in RFC 3339
// with whole seconds, and its exposures.
MetadataView metadataViewOf(const Deps& deps, store::Handle& handle, const store::Item& item);

// Each argument trimmed, or one name asked with "Key name" when there are none; a blank name
// fails with "secret name is required".
base::Result<std::vector<std::string>> secretNameInputs(const std::vector<std::string>& args,
                                                        Prompt& prompt);

// What expose and hide work on: the open vault, the names and the project's canonical root.
struct secretProjectTarget {
  store::Handle handle;
  std::vector<std::string> names;
  std::string root;
  bool json = false;
};
// Parses `--json` and `--project-root`, opens the vault, takes the names and resolves the
// project; a directory that is no repository fails with "secret <command> requires a git repo
// context or --project-root". Notes an implicitly resolved root on `err`.
base::Result<secretProjectTarget> secretProjectTargetFor(const base::Context& ctx,
                                                         const std::vector<std::string>& args,
                                                         std::istream& in, std::ostream& out,
                                                         const Deps& deps, std::ostream& err,
                                                         std::string_view command,
                                                         const base::Environment& env);

// The not-found error of the family for `names` (one or more): "secret %q not found in vault"
// (or "secrets %q, %q not found in vault") with the hint to list the managed names.
base::Error secretsNotFoundError(const Deps& deps, const std::vector<std::string>& names);

// The rows under the payload member `member`, or `RenderSecretMutations` with `title` and the
// summary "Processed %d %s.".
base::Error renderProjectMutations(const base::Context& ctx, std::ostream& out, const Deps& deps,
                                   bool json, std::string_view member, std::string_view title,
                                   const std::vector<MutationView>& rows);

// The names of the vault's key-value secrets against a dotenv file, each list sorted by byte.
struct SecretDiff {
  std::vector<std::string> Same, Changed, Missing, Extra;
};
// "Secret diff vs <path>" and one line per category ("  same    (1): A, B").
base::Error renderSecretDiff(std::ostream& out, std::string_view path, const SecretDiff& diff);

}  // namespace velk::app::secretops
