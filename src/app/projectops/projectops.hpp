// The `project` and `template` command families: binding a repository to the vault (bind,
// adopt, status, unbind), its git hooks, and the value-free project manifest (init, target add,
// target review, requirements, targets, examples, doctor).
//
// Every subcommand runs on the calling thread, opens the vault in this process where it needs
// it and prints JSON or the human layout. Files in the repository (the manifest and the example
// files) are replaced through a temporary file and a rename, keeping the mode of the file they
// replace, and never through a symbolic link. Nothing here prints a stored value.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/manifest.hpp"
#include "store/store.hpp"

namespace velk::app::projectops {

// What the families reach outside their own package.
struct projectDeps {
  // Prints the help topic of the words (the command line's help printer).
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
};

// The `project` dispatcher. The "still works" notice of bind goes to `err` when it is given.
base::Error projectCommandWithStderr(const base::Context& ctx, const std::vector<std::string>& args,
                                     std::ostream& out, std::ostream* err, const projectDeps& deps,
                                     const base::Environment& env);
// The `template` dispatcher: the manifest handlers under their template words.
base::Error templateCommand(const base::Context& ctx, const std::vector<std::string>& args,
                            std::ostream& out, const projectDeps& deps,
                            const base::Environment& env);
// The subcommands of `project` and of `template` as the rest of the command line knows them.
std::vector<cli::subcommandWord> projectSubcommands();
std::vector<cli::subcommandWord> templateSubcommands();

// The repeatable alias=item value of --alias: each value is cut at its first "=" and both sides
// trimmed (a later pair replaces an earlier one for the same alias); a value without "=", or
// with a side left empty, fails with "aliases must be in alias=item form". Absent until its first
// use. Owned by one flag set.
class aliasFlags final : public base::FlagValue {
 public:
  base::Error Set(std::string_view text) override;
  // The map as JSON; "" while absent.
  std::string String() const override;
  // The pairs, or null when the flag was never given.
  const projectcontext::AliasMap* Values() const { return values_ ? &*values_ : nullptr; }

 private:
  std::optional<projectcontext::AliasMap> values_;
};

// The one binding step of bind, adopt, setup and bootstrap: installs the git hooks first when
// `installHooks` (their failure leaves the project unbound), then writes the binding of `root`
// with the aliases (none: no new aliases) and the policy.
base::Result<store::Binding> bindProject(const base::Context& ctx, store::Handle& handle,
                                         std::string_view root,
                                         const projectcontext::AliasMap* aliases,
                                         std::string_view policy, bool installHooks,
                                         const base::Environment& env);

// The canonical roots of the git repositories at or below `dir` (a ".git" directory or file),
// sorted in byte order. Symbolic links are not followed; nested repositories are found too.
base::Result<std::vector<std::string>> discoverProjectRoots(const base::Context& ctx,
                                                            std::string_view dir,
                                                            const base::Environment& env);

// --- manifest authoring ---------------------------------------------------------------------

// The item name of a named reference "@NAME" (trimmed; no blank, tab, CR or LF inside).
std::optional<std::string> manifestItemNameFromNamedRef(std::string_view ref);
// Alias to item for every reference whose alias and item are both non-blank.
projectcontext::AliasMap manifestAliasMap(const store::RepoManifest& manifest);
// Declares the requirement (and, for an item without a reference, a neutral alias for it) that
// a delivery of the named reference `ref` of `kind` needs. `mapping` names the delivery in the
// refusal of a reference that is not "@NAME" (such as "--env API"): that text is never repeated,
// since it may be a value typed in the wrong place.
base::Error ensureManifestRequirementForNamedRef(store::RepoManifest& manifest,
                                                 projectcontext::AliasMap& aliases,
                                                 std::string_view ref, std::string_view kind,
                                                 std::string_view mapping);
// Validates the manifest's file form for `root` and replaces `<root>/.velk.manifest.json` with
// it atomically (mode kept, 0600 for a new file). A symbolic link there is refused.
base::Error writeProjectManifest(std::string_view root, const store::RepoManifest& manifest,
                                 const base::Environment& env);

// Replaces the file at `path` with `data` through a temporary file in its directory, keeping
// the existing file's permission bits (0600 for a new file). Refuses a symbolic link at `path`
// with "refusing to overwrite symbolic link %q" and leaves it as it is.
base::Error replaceRepoFile(const std::string& path, std::string_view data,
                            const base::Environment& env);

// --- example files ----------------------------------------------------------------------------

// The content of one example file of `format` ("env" or "xcconfig") for the target.
base::Result<std::string> renderProjectExample(std::string_view format, std::string_view path,
                                               const store::RepoManifest& manifest,
                                               const store::ManifestTarget& target);

}  // namespace velk::app::projectops
