// The leak scanner: finds stored secret values in a repository's files, in what the next commit
// would record, and in the objects a push would send.
//
// A value is looked for in every form under which redaction recognises it (its raw bytes and
// its encodings); the scanner reports only item names and paths, never a value. All needles of
// all items are searched at once with one multi-literal matcher per scan, and the working-tree
// scan reads files on a bounded pool of threads while reporting in enumeration order.
//
// The scans share nothing between calls and may run on several threads at once. The members of
// a `ScanDeps` record may be called from several threads during one working-tree scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "redactor/redactor.hpp"

namespace velk::reposcan {

// The size cap per source when a caller passes zero or less: 4 MiB.
inline constexpr int64_t kDefaultMaxBytes = 4194304;

// One finding: at most one per item per source.
struct Match {
  std::string Path;      // "path"
  std::string ItemName;  // "item_name"
};

// A source that was not scanned because of a failure.
struct Issue {
  std::string Path;    // "path"
  std::string Reason;  // "reason": enumeration_failed, stat_failed, read_failed, cancelled,
                       // index_read_failed, object_scan_failed
  std::string Detail;  // "detail": the error's text
};

// A source left unscanned because of the size cap.
struct Skipped {
  std::string Path;    // "path"
  int64_t Size = 0;    // "size" in bytes
  std::string Reason;  // "reason": always "over_max_bytes"
};

// Counters and timings (milliseconds). VaultMS and CommandMS are filled by callers only.
struct Stats {
  int64_t SourcesEnumerated = 0;   // "sources_enumerated"
  int64_t SourcesScanned = 0;      // "sources_scanned"
  int64_t BytesScanned = 0;        // "bytes_scanned"
  int64_t Items = 0;               // "items"
  int64_t ConfigurationItems = 0;  // "configuration_items"
  int64_t Patterns = 0;            // "patterns"
  int64_t Skipped = 0;             // "skipped"
  int64_t Issues = 0;              // "issues"
  int64_t Deleted = 0;             // "deleted"
  double EnumerationMS = 0;        // "enumeration_ms"
  double CompileMS = 0;            // "compile_ms"
  double ReadMS = 0;               // "read_ms"
  double MatchMS = 0;              // "match_ms"
  double TotalMS = 0;              // "total_ms"
  double VaultMS = 0;              // "vault_ms", left out when zero
  double CommandMS = 0;            // "command_ms", left out when zero
};

// The outcome of a scan. `Complete` starts true and turns false with every issue, skipped
// source and cancellation. `Walker` says how the sources were found: "git-ls-files",
// "walkdir", "git-staged" or "git-outgoing".
struct Result {
  reposcan::Stats Stats;
  bool Complete = false;
  std::vector<std::string> Deleted;  // tracked files missing from the working tree
  std::vector<Issue> Issues;
  std::vector<Match> Matches;
  std::vector<reposcan::Skipped> Skipped;
  std::string Walker;
};

// JSON forms of the records (keys as commented above; a Stats leaves out zero vault_ms and
// command_ms). An empty list is null.
nlohmann::ordered_json ToJson(const Stats& stats);
nlohmann::ordered_json MatchesJson(const std::vector<Match>& matches);
nlohmann::ordered_json IssuesJson(const std::vector<Issue>& issues);
nlohmann::ordered_json SkippedJson(const std::vector<Skipped>& skipped);

// --- Replaceable operations ----------------------------------------------------------------------

// An entry met by a directory walk.
struct DirEntry {
  std::string name;  // the last path element
  bool isDir = false;
};
// Returned by a visit function to skip a directory's contents (or, for a file, the rest of its
// directory).
inline const base::Error SkipDir = base::Error::Sentinel("skip this directory");
// Called for every entry of a walk with its path (the root joined with the entry's relative
// path). `err` is set when the entry (or a directory's listing) could not be read; `entry` is
// then null for a root that could not be looked up. A returned error other than `SkipDir` ends
// the walk with that error.
using WalkVisit = std::function<base::Error(const std::string& path, const DirEntry* entry,
                                            const base::Error& err)>;
using WalkDirFunc = std::function<base::Error(const std::string& root, const WalkVisit& visit)>;
using GitListFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx,
                                                                         const std::string& root)>;
// The position of `needle` in `haystack`, or -1.
using IndexFunc = std::function<std::ptrdiff_t(std::string_view haystack, std::string_view needle)>;

struct ScanDeps {
  std::function<base::Result<base::FileInfo>(const std::string& path)> Stat;
  std::function<base::Result<std::string>(const std::string& path)> ReadFile;
  WalkDirFunc WalkDir;
  GitListFunc GitLsFiles;
  GitListFunc GitLsDeleted;
  IndexFunc Index;
  GitListFunc GitStagedNames;
  std::function<base::Result<int64_t>(const base::Context& ctx, const std::string& root,
                                      const std::string& path)>
      GitStagedSize;
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& root,
                                          const std::string& path)>
      GitStagedBlob;
};

// Every operation at its default: stat(2) following links; reading a whole regular file
// (anything else, such as a FIFO or a device, fails to read instead of blocking); a walk in
// lexical order that does not follow links; `git ls-files -z --cached --others
// --exclude-standard`; `git ls-files --deleted -z`; the byte-exact `ByteIndex`; and the three
// staged operations over `git diff --cached --name-only`, `git cat-file -s :path` and `git
// cat-file blob :path`. Git runs through the safe runner with `env`, which must outlive the
// record.
ScanDeps DefaultDeps(const base::Environment& env);

// The byte-exact substring search (the default matcher). Scans recognise it, and an empty
// `Index`, and search all needles at once instead of one after another.
std::ptrdiff_t ByteIndex(std::string_view haystack, std::string_view needle);

// The number of threads a working-tree scan reads and matches files with: `env`'s processor
// count, at least 1 and at most 8.
int ReaderCount(const base::Environment& env);

// --- Scans ---------------------------------------------------------------------------------------

// The sources of a working tree, relative to `root`: git's tracked and untracked files (ignore
// rules applied) when `root/.git` exists and the listing works (walked = false), else a walk
// that skips `.git` directories (walked = true; errors met on the way are joined).
struct Enumeration {
  std::vector<std::string> paths;
  bool walked = false;
  base::Error err;
};
// Operations `deps` leaves empty are those of `DefaultDeps(env)`, here and in the scans below.
Enumeration Enumerate(const base::Context& ctx, const std::string& root, const ScanDeps& deps,
                      const base::Environment& env);

// A scan's result together with its error; the result is meaningful either way (a failed scan
// holds what was found before and the issues).
struct ScanOutcome {
  reposcan::Result result;
  base::Error err;
};

// Scans the working tree under `root` for the confidential values of `items`. `maxBytes` <= 0
// means 4 MiB. The error joins the enumeration error, every per-source failure ("<path>:
// <error>") and the cancellation; it is empty when everything was read, leaks or not.
ScanOutcome Scan(const base::Context& ctx, const std::string& root,
                 const std::vector<redactor::Secret>& items, int64_t maxBytes, const ScanDeps& deps,
                 const base::Environment& env);
// The staged blobs (what the next commit records, through GIT_INDEX_FILE when set). With any of
// the three staged operations set in `deps` each name is read by its own git call; otherwise one
// object reader serves all entries and only `deps.Index` is used.
ScanOutcome ScanStaged(const base::Context& ctx, const std::string& root,
                       const std::vector<redactor::Secret>& items, int64_t maxBytes,
                       const ScanDeps& deps, const base::Environment& env);

// What a staged scan over the object reader does before it needs the items: the staged entries
// read and, when there are any, the reader started. A caller that first opens the vault may have
// it done meanwhile and finish the scan with the items. Dropped unused, it stops the reader.
struct StagedReadAhead {
  struct state;
  std::unique_ptr<state> s;

  StagedReadAhead();
  StagedReadAhead(StagedReadAhead&&) noexcept;
  StagedReadAhead& operator=(StagedReadAhead&&) noexcept;
  ~StagedReadAhead();
};
StagedReadAhead ReadStagedAhead(const base::Context& ctx, const std::string& root,
                                const base::Environment& env);
// The staged scan over what `ReadStagedAhead` read, matching with `index` (empty: the byte-exact
// search); the same result as `ScanStaged` without staged operations in its `ScanDeps`.
ScanOutcome ScanStagedAhead(const base::Context& ctx, const std::vector<redactor::Secret>& items,
                            int64_t maxBytes, const IndexFunc& index, StagedReadAhead ahead);

// One line of git's pre-push input. Object ids are lower case.
struct RefUpdate {
  std::string LocalRef;
  std::string LocalOID;
  std::string RemoteRef;
  std::string RemoteOID;
};
// Parses the pre-push input: lines of "local-ref local-oid remote-ref remote-oid" with ids of
// 40 or 64 hexadecimal digits (equal lengths per line). One bad line fails the whole input.
base::Result<std::vector<RefUpdate>> ReadRefUpdates(std::istream& in);

// Every commit, tree, tag and blob reachable from the pushed commits and not from remote
// commits the repository has, matched byte for byte (replacement refs and grafts ignored).
// `remote` is the remote the push goes to (the pre-push hook's first argument, may be empty):
// what its refs reach, as the repository at its push URL names them now (`git ls-remote`), is
// on the remote already and is left out too, so a new branch is scanned for its new objects
// only. A name that cannot be a remote's (a URL, a pattern), or a remote that cannot be asked,
// leaves out nothing more. Any failure ends the scan with one
// "object_scan_failed" issue. git runs with `env`.
ScanOutcome ScanOutgoing(const base::Context& ctx, const std::string& root,
                         const std::vector<redactor::Secret>& items, int64_t maxBytes,
                         const std::vector<RefUpdate>& updates, std::string_view remote,
                         const base::Environment& env);

// True for 40 or 64 hexadecimal digits of either case.
bool validObjectID(std::string_view id);
// True for an id made only of "0" (no object).
bool zeroObjectID(std::string_view id);

}  // namespace velk::reposcan
