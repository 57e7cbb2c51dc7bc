// The `write-env` command: brokered secret values written into a line-based file on the user's
// explicit request.
//
// A `.env` file gets NAME=value lines, an `.xcconfig` file of a manifest target NAME = value
// lines. Because the values outlive the command, the write is fenced more than `run`: the
// destination may not be a symbolic link, an existing file is replaced only with --force or
// merged with --append into a marked block, names that are not environment names (as for `run`)
// and values with line breaks are refused, and besides the project lease and secret grants
// every write needs a convenience approval for the exact destination and reference set. The
// file is always written whole through an exclusive temporary file (mode 0600, no link
// followed), fsynced and renamed into place, so a crash leaves either the old file or the new
// one. Everything runs on the calling thread.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/starter.hpp"
#include "app/execops/exec.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "store/store.hpp"

namespace velk::app::execops {

// The start and end lines of the block that --append rewrites.
inline constexpr std::string_view kWriteEnvBeginMarker = "# --- velk begin ---";
inline constexpr std::string_view kWriteEnvEndMarker = "# --- velk end ---";

// What one write asks the vault for.
struct writeEnvRequest {
  std::string ProjectRoot;
  std::string OutputPath;
  std::string BindingID;
  base::SecretString SessionToken;
  std::map<std::string, std::string> Mapping;  // destination name -> reference
  std::string Separator;                       // "=" or " = "
  std::string ProjectScope;
  std::string SecretScope;
  std::string ConvenienceScope;
  base::Duration Window{0};
};

// The root handler of "write-env".
base::Error writeEnvCommand(const ui::Invocation& call);

// The command body with its starter and replaceable operations.
base::Error writeEnvCommandWithDeps(const base::Context& ctx, const std::vector<std::string>& args,
                                    std::ostream& out, std::ostream& err, const cli::starterPtr& st,
                                    const execDeps& deps, const base::Environment& env);

// Refuses a symbolic link at the output (and, with `append`, at its ".tmp" sibling); gives the
// inside-project warning when the output lies inside the canonical project root, else "".
base::Result<std::string> preflightWriteEnvDestination(const base::Context& ctx,
                                                       std::string_view projectRoot,
                                                       std::string_view outputPath, bool append,
                                                       const base::Environment& env);

// "refusing to write %s %s because it is a symlink; choose a regular file path" (label, path);
// "inspect <label> <path>: <cause>" (wrapping the cause) when the path cannot be examined; a
// missing path passes.
base::Error rejectWriteEnvSymlink(std::string_view path, std::string_view label,
                                  const base::Environment& env);

// Whether `path` lies inside `root` (equal, or below it), both made absolute and with links
// resolved where they resolve.
bool pathInsideProject(std::string_view path, std::string_view root, const base::Environment& env);
// `pathInsideProject`, and for a path that does not exist yet, the answer for its
// nearest existing ancestor with the remaining names appended.
bool pathInsideProjectForWrite(std::string_view path, std::string_view root,
                               const base::Environment& env);

// The one xcconfig output of a target, else "target %q must declare exactly one output for
// write-env".
base::Result<std::string> singleTargetOutput(const store::ManifestTargetExpansion& target);

// Resolves every entry, passes the plaintext gate of agent-protected contexts for its items,
// mints the project lease and convenience approval the flags allow, then authorizes all entries
// in one locked batch (the convenience approval of the destination and reference set once for
// the write, the lease and each item's grant per entry: a once lease or once secret grant serves
// one entry only), spending once grants only when every entry is allowed. Gives the lines
// NAME<separator>value in the mapping's order.
base::Result<std::vector<base::SecretString>> authorizeWriteEnvExport(
    const base::Context& ctx, store::Handle& handle, const execDeps& deps,
    const writeEnvRequest& request);

// Mints the project lease and the convenience approval that the decision table asks for, from
// the request's scopes; "project lease required for write-env" / "convenience approval required
// for write-env" when a needed scope is empty.
base::Error authorizeWriteEnvConvenience(store::Handle& handle,
                                         const std::vector<std::string>& references,
                                         const writeEnvRequest& request);

// "secret %q contains a newline and cannot be delivered via a line-based env/xcconfig file; use
// file delivery instead" for a value holding a line feed or a carriage return.
base::Error rejectLineDeliveryNewline(std::string_view name, std::string_view value);

// The content of `existing` with its marked block replaced by one holding `lines` (appended
// when there is none). Error: "ambiguous velk blocks in %s: found %d begin markers, refusing to
// rewrite" (`path` names the file).
base::Result<base::SecretString> rewriteWriteEnvBlock(std::string_view existing,
                                                      const std::vector<base::SecretString>& lines,
                                                      std::string_view path);

}  // namespace velk::app::execops
