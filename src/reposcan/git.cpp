/*
 * Runs git through `gitsafe` and turns its NUL-separated or numeric output into paths, sizes,
 * blobs and staged entries. Most functions build a command, pass it to `gitOutput`, which folds
 * build, start and exit failures into one error, and then parse the text it gives.
 * `readIndexObjects` runs its command itself, because it keeps the records git wrote before a
 * failure. `outgoingGitCommand` only prepares a command and leaves running it to the caller.
 */
#include <charconv>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {

using base::Context;
using base::Error;
using base::Fail;

// Cuts at each NUL, so a path may hold blanks or newlines: "a\0b c\0" gives "a" and "b c". A last
// piece without its NUL is still taken as a path.
std::vector<std::string> splitGitPaths(std::string_view out) {
  std::vector<std::string> paths;
  while (!out.empty()) {
    const size_t nul = out.find('\0');
    std::string_view piece = out.substr(0, nul);
    if (!piece.empty()) paths.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    out.remove_prefix(nul + 1);
  }
  return paths;
}

// Takes the builder's result unopened, so a command that could not be built comes back as its own
// error and nothing is run.
base::Result<std::string> gitOutput(const base::Result<gitsafe::Command>& cmd) {
  if (!cmd) return Fail(cmd.error());
  base::Result<base::RunResult> res = cmd->Run();
  if (!res) return Fail(res.error());
  // Output written before a non-zero exit is dropped here, so callers never see a partial list.
  if (!res->status.Success()) return Fail(gitsafe::Failure(*res));
  return std::move(res->out);
}

base::Result<gitsafe::Command> outgoingGitCommand(const Context& ctx, const std::string& root,
                                                  const std::vector<std::string>& args,
                                                  const base::Environment& env) {
  // This is an option of git itself, so it has to stand before the subcommand in `args`. With it,
  // replacement refs cannot substitute other content for an object.
  std::vector<std::string> all = {"--no-replace-objects"};
  all.insert(all.end(), args.begin(), args.end());
  base::Result<gitsafe::Command> cmd = gitsafe::BuildCommand(ctx, root, all, env);
  if (cmd) {
    // In a partial clone git would otherwise fetch a missing object from the remote; the empty
    // graft file keeps local grafts from changing the parents of commits.
    cmd->spawn.env.emplace_back("GIT_NO_LAZY_FETCH=1");
    cmd->spawn.env.emplace_back("GIT_GRAFT_FILE=/dev/null");
  }
  return cmd;
}

namespace {

base::Result<std::vector<std::string>> listPaths(const Context& ctx, const std::string& root,
                                                 const std::vector<std::string>& args,
                                                 const base::Environment& env) {
  base::Result<std::string> out = gitOutput(gitsafe::BuildCommand(ctx, root, args, env));
  if (!out) return Fail(out.error());
  return splitGitPaths(*out);
}

}  // namespace

base::Result<std::vector<std::string>> defaultGitLsFiles(const Context& ctx,
                                                         const std::string& root,
                                                         const base::Environment& env) {
  // With -z git prints names raw instead of quoting unusual ones. The list joins tracked files
  // with untracked ones that the ignore rules do not exclude, and a tracked file stays in it even
  // when it is gone from the working tree.
  return listPaths(ctx, root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"},
                   env);
}

base::Result<std::vector<std::string>> defaultGitLsDeleted(const Context& ctx,
                                                           const std::string& root,
                                                           const base::Environment& env) {
  return listPaths(ctx, root, {"ls-files", "--deleted", "-z"}, env);
}

base::Result<std::vector<std::string>> gitLsSkipWorktree(const Context& ctx,
                                                         const std::string& root,
                                                         const base::Environment& env) {
  base::Result<std::vector<std::string>> tagged =
      listPaths(ctx, root, {"ls-files", "-z", "-v", "--cached"}, env);
  if (!tagged) return tagged;
  // Each record is a tag, a blank and the path; "S" (or "s", also assumed unchanged) marks an
  // entry that is not checked out.
  std::vector<std::string> paths;
  for (const std::string& rec : *tagged) {
    // The length test requires at least one byte of path after the tag and blank: "S a.txt" gives
    // "a.txt", while "H a.txt" is passed over.
    if (rec.size() > 2 && (rec[0] == 'S' || rec[0] == 's') && rec[1] == ' ') {
      paths.push_back(rec.substr(2));
    }
  }
  return paths;
}

base::Result<std::vector<std::string>> defaultGitStagedNames(const Context& ctx,
                                                             const std::string& root,
                                                             const base::Environment& env) {
  // The filter has no D, so staged deletions are left out. The two --no options keep git from
  // running external diff or text conversion programs set up in the configuration.
  base::Result<std::string> out =
      gitOutput(gitsafe::BuildIndexCommand(ctx, root,
                                           {"diff", "--cached", "--no-ext-diff", "--no-textconv",
                                            "--name-only", "--diff-filter=ACMRTU", "-z"},
                                           env));
  if (!out) return Fail(out.error());
  return splitGitPaths(*out);
}

base::Result<int64_t> defaultGitStagedSize(const Context& ctx, const std::string& root,
                                           const std::string& path, const base::Environment& env) {
  // ":" before the path names the entry in the index, so the size is that of the staged content,
  // not of the file on disk.
  base::Result<std::string> out =
      gitOutput(gitsafe::BuildIndexCommand(ctx, root, {"cat-file", "-s", ":" + path}, env));
  if (!out) return Fail(out.error());
  const std::string text = base::TrimSpace(*out);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The number must fill the whole trimmed text: "12" passes, while "12x", empty text or a value
  // beyond int64_t is an error.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(base::NewError("invalid Git object size {}", base::Quote(text)));
  }
  return size;
}

base::Result<std::string> defaultGitStagedBlob(const Context& ctx, const std::string& root,
                                               const std::string& path,
                                               const base::Environment& env) {
  // The output is returned untrimmed, since trailing blanks and newlines belong to the blob.
  return gitOutput(gitsafe::BuildIndexCommand(ctx, root, {"cat-file", "blob", ":" + path}, env));
}

indexObjects readIndexObjects(const Context& ctx, const std::string& root,
                              const base::Environment& env) {
  indexObjects res;
  // --no-renames keeps each record to one path, which the pairing below relies on, and --no-abbrev
  // gives full object ids.
  base::Result<gitsafe::Command> cmd = gitsafe::BuildIndexCommand(
      ctx, root,
      {"diff", "--cached", "--raw", "--no-abbrev", "--no-renames", "--no-ext-diff", "--no-textconv",
       "--ignore-submodules=none", "--diff-filter=ACMRTU", "-z"},
      env);
  std::string out;
  Error cmdErr;
  if (!cmd) {
    cmdErr = cmd.error();
  } else if (base::Result<base::RunResult> run = cmd->Run(); !run) {
    cmdErr = run.error();
  } else {
    // Taken before the exit status is looked at, so complete records from a failed run are still
    // parsed.
    out = std::move(run->out);
    if (!run->status.Success()) cmdErr = gitsafe::Failure(*run);
  }

  // Pairs of (raw header, path), then the empty piece after the final NUL.
  std::vector<std::string_view> pieces;
  // The pieces are views into `out`, which must stay unchanged while they are in use. Empty output
  // gives a single empty piece.
  for (std::string_view rest = out;;) {
    const size_t nul = rest.find('\0');
    pieces.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // One record gives three pieces: header, path and the empty end. At i = 0 three are left and the
  // record is read; at i = 2 one empty piece is left and the loop ends. An odd count ends at one
  // piece left, an even count at two, so `pieces[i + 1]` stays in range.
  for (size_t i = 0;; i += 2) {
    const size_t left = pieces.size() - i;
    if (left == 1 && pieces[i].empty()) {
      // Well-formed output ends here, with the command's own error if it had one; a parse error
      // below is reported in place of that error.
      res.err = cmdErr;
      return res;
    }
    if (left == 1) {
      res.err = Error::New("unterminated Git index record");
      return res;
    }
    if (left == 2) {
      res.err = Error::New("incomplete Git index record");
      return res;
    }
    std::vector<std::string> fields = base::Fields(pieces[i]);
    std::string_view path = pieces[i + 1];
    // The five fields are old mode with its colon, new mode, old id, new id and status; the entry
    // takes the new mode and id, those of the staged side.
    if (fields.size() != 5 || !base::HasPrefix(fields[0], ":") || !validObjectID(fields[3]) ||
        path.empty()) {
      res.err = Error::New("invalid Git index record");
      return res;
    }
    res.entries.push_back({std::string(path), fields[3], fields[1], fields[4]});
  }
}

}  // namespace velk::reposcan
