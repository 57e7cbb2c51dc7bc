// Internal to reposcan: compiled items, the multi-literal matcher, result bookkeeping, git
// helpers and the object reader that the three scans share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "gitsafe/gitsafe.hpp"
#include "redactor/literal_db.hpp"
#include "reposcan/reposcan.hpp"

namespace velk::reposcan {

// One item prepared for matching: its name and its needles (each value's forms in order).
// The needles are wiped when the item goes away.
struct compiledItem {
  std::string name;
  std::vector<std::string> needles;
  // The base64 and hex forms, also those inside a longer base64 text, searched for in the text
  // with its line breaks taken out (`redactor::WrappedNeedles`).
  std::vector<std::string> wrapped;

  compiledItem() = default;
  compiledItem(std::string n, std::vector<std::string> ns, std::vector<std::string> ws = {})
      : name(std::move(n)), needles(std::move(ns)), wrapped(std::move(ws)) {}
  compiledItem(compiledItem&&) noexcept = default;
  compiledItem& operator=(compiledItem&&) noexcept = default;
  ~compiledItem();
};

// The confidential items that have needles, in the order given; counts configuration items.
struct compiledItems {
  std::vector<compiledItem> items;
  int64_t configurationItems = 0;
  int64_t patterns = 0;
};
compiledItems compileItems(const std::vector<redactor::Secret>& items);

// Per-thread scan space of an `itemMatcher`.
class matcherScratch {
 public:
  matcherScratch() = default;
  matcherScratch(const matcherScratch&) = delete;
  matcherScratch& operator=(const matcherScratch&) = delete;

 private:
  friend class itemMatcher;
  friend class matchPlan;
  redactor::detail::LiteralScratch literal_;  // made for the database once there is one
  std::vector<char> hit_;    // per item, reused between scans
  // The positions of the last text probed, chained by the hash of the bytes they start with.
  std::vector<uint32_t> head_, next_;
  // The text without its line breaks and the scratch of the matcher that searches it.
  std::string joined_;
  std::unique_ptr<matcherScratch> wrapped_;
};

// Finds which items occur in a text; every engine gives the same answers:
// - `probe` indexes the text's positions by their first bytes and looks every needle of every
//   item up in that index: nothing is built beforehand and a search costs about the text's
//   length plus the number of needles, so a few small texts are searched at once;
// - `table` builds a table of the distinct needles keyed by their first bytes and looks at
//   every position of a text (a few nanoseconds per byte), cheaper than probing once the
//   texts are many or large;
// - `compiled` is a Hyperscan literal database, several times faster per byte than the table
//   but costly to compile (about a second per ten thousand needles).
// `automatic` probes the first few small texts, then searches with the table (built on first
// use) until the bytes searched would have paid for the database, then compiles it once, so a
// small scan waits for no build and a large one soon runs at full speed. Should the database
// not compile, the table goes on; a text whose index would be slow to probe (the same bytes at
// very many positions) is searched with the table. The built forms live in memory only. The
// matcher refers to the needles of the items it was built from, which must outlive it. Safe to
// share between threads; each thread scans with its own scratch.
class itemMatcher {
 public:
  enum class Engine { automatic, probe, table, compiled };

  explicit itemMatcher(const std::vector<compiledItem>& items, Engine engine = Engine::automatic);
  itemMatcher(const itemMatcher&) = delete;
  itemMatcher& operator=(const itemMatcher&) = delete;
  ~itemMatcher();

  std::unique_ptr<matcherScratch> NewScratch() const;
  // The indices of the items with at least one needle in `text`, ascending, into `out`.
  void Hits(std::string_view text, matcherScratch& scratch, std::vector<uint32_t>& out) const;
  // True once the needle table has been built.
  bool tableBuilt() const { return tableReady_.load(std::memory_order_acquire); }
  // True once the Hyperscan database has been compiled.
  bool compiled() const { return db_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct literalTable;
  struct distinctNeedles;
  // The distinct needles and their table, built on first use.
  const distinctNeedles& distinct() const;
  // True when `text` is probed: the engine says so, or it is automatic and `text` is one of the
  // first few small texts.
  bool probes(std::string_view text) const;
  // Probes `text`, marking the items found in `hit`; false when the index turned out too
  // crowded to probe quickly (nothing is then marked).
  bool probe(std::string_view text, matcherScratch& scratch, char* hit) const;
  // The database when this text should be searched with it (compiling it on the way), else
  // nullptr.
  const redactor::detail::LiteralDatabase* databaseFor(size_t textSize) const;

  const std::vector<compiledItem>& items_;
  size_t needleCount_ = 0;  // of all items, duplicates included
  size_t keyLen_ = 8;       // the shortest needle's length, at most 8
  uint64_t keyMask_ = ~uint64_t{0};
  Engine engine_;
  mutable std::atomic<uint64_t> probedTexts_{0};
  mutable std::atomic<uint64_t> probedBytes_{0};
  mutable std::once_flag distinctOnce_;
  mutable std::unique_ptr<distinctNeedles> distinct_;
  mutable std::atomic<bool> tableReady_{false};
  mutable std::atomic<uint64_t> tableBytes_{0};
  mutable std::once_flag compileOnce_;
  mutable std::atomic<const redactor::detail::LiteralDatabase*> db_{nullptr};
};

// The matching rules of one scan: the compiled items and either the multi-literal matcher (the
// byte-exact search) or a caller's own `Index`, tried needle by needle.
class matchPlan {
 public:
  matchPlan(std::vector<compiledItem> items, const IndexFunc& index);
  const std::vector<compiledItem>& items() const { return items_; }
  std::unique_ptr<matcherScratch> NewScratch() const;
  // The indices of the items that hit in `text`, ascending (the first needle found ends an
  // item's search).
  void Hits(std::string_view text, matcherScratch* scratch, std::vector<uint32_t>& out) const;

 private:
  std::vector<compiledItem> items_;
  IndexFunc index_;                       // set when the caller brought its own search
  std::unique_ptr<itemMatcher> matcher_;  // else this
  // The items' wrapped forms as needles (same order as `items_`) and their matcher.
  std::vector<compiledItem> wrapItems_;
  std::unique_ptr<itemMatcher> wrapMatcher_;
};

// `deps` with every empty member taken from `DefaultDeps`.
ScanDeps withDefaults(ScanDeps deps, const base::Environment& env);

// True for an empty `Index` or `ByteIndex` itself.
bool isByteIndex(const IndexFunc& index);

// Milliseconds since `start`, with fractions.
using clock = std::chrono::steady_clock;
double elapsedMS(clock::time_point start);

// Adds the duration of `f()` to `acc` (milliseconds) and gives `f()`'s result.
template <typename F>
auto measure(double& acc, F&& f) {
  const clock::time_point start = clock::now();
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    acc += elapsedMS(start);
  } else {
    auto r = f();
    acc += elapsedMS(start);
    return r;
  }
}

// Result bookkeeping shared by the scans.
void addIssue(Result& r, Issue issue);
void addSkip(Result& r, std::string path, int64_t size);
// Compiles `items` into a plan and fills Items, ConfigurationItems, Patterns and CompileMS.
matchPlan compile(Result& r, const std::vector<redactor::Secret>& items, const IndexFunc& index);
// Fills the same statistics without building a matcher, for a scan with nothing to search.
void countItems(Result& r, const std::vector<redactor::Secret>& items);
// Counts one scanned source and appends a match per item that hits, in item order.
void match(Result& r, const std::string& path, std::string_view bytes, const matchPlan& plan,
           matcherScratch* scratch);
// Appends the matches of already computed hits and counts the source.
void recordHits(Result& r, const std::string& path, int64_t size, const matchPlan& plan,
                const std::vector<uint32_t>& hits);
// TotalMS and the list counters.
void finish(Result& r, clock::time_point start);
int64_t effectiveMaxBytes(int64_t maxBytes);

// git's NUL-separated output as paths, empty pieces dropped.
std::vector<std::string> splitGitPaths(std::string_view out);
// The output of a git command run to its end; a failure to start, or a non-zero exit with git's
// message ("exit status 128: fatal: ...").
base::Result<std::string> gitOutput(const base::Result<gitsafe::Command>& cmd);

// The git operations of `DefaultDeps`.
base::Result<std::vector<std::string>> defaultGitLsFiles(const base::Context& ctx,
                                                         const std::string& root,
                                                         const base::Environment& env);
base::Result<std::vector<std::string>> defaultGitLsDeleted(const base::Context& ctx,
                                                           const std::string& root,
                                                           const base::Environment& env);
// The tracked files that a sparse checkout leaves out of the working tree (skip-worktree).
base::Result<std::vector<std::string>> gitLsSkipWorktree(const base::Context& ctx,
                                                         const std::string& root,
                                                         const base::Environment& env);
base::Result<std::vector<std::string>> defaultGitStagedNames(const base::Context& ctx,
                                                             const std::string& root,
                                                             const base::Environment& env);
base::Result<int64_t> defaultGitStagedSize(const base::Context& ctx, const std::string& root,
                                           const std::string& path, const base::Environment& env);
base::Result<std::string> defaultGitStagedBlob(const base::Context& ctx, const std::string& root,
                                               const std::string& path,
                                               const base::Environment& env);

// The safe git command for the root, with "--no-replace-objects" before `args` and
// GIT_NO_LAZY_FETCH=1 and GIT_GRAFT_FILE=/dev/null in its environment.
base::Result<gitsafe::Command> outgoingGitCommand(const base::Context& ctx, const std::string& root,
                                                  const std::vector<std::string>& args,
                                                  const base::Environment& env);

// One staged entry as `git diff --cached --raw -z` reports it.
struct indexObject {
  std::string path;
  std::string oid;
  std::string mode;    // octal, "160000" for a submodule
  std::string status;  // one letter
};
// The staged entries; on a malformed record the entries before it and the parse error.
struct indexObjects {
  std::vector<indexObject> entries;
  base::Error err;
};
indexObjects readIndexObjects(const base::Context& ctx, const std::string& root,
                              const base::Environment& env);

// One long-lived `git cat-file --batch-command` for a scan. Not safe for concurrent use.
class objectBatch {
 public:
  struct Header {
    std::string type;
    int64_t size = 0;
    bool found = false;
  };

  objectBatch(const objectBatch&) = delete;
  objectBatch& operator=(const objectBatch&) = delete;
  ~objectBatch();  // aborts when not closed

  static base::Result<std::unique_ptr<objectBatch>> start(const base::Context& ctx,
                                                          const std::string& root,
                                                          const base::Environment& env);
  // The type and size of an object, or found = false.
  base::Result<Header> info(const std::string& id);
  // Exactly `size` bytes of the object, which must still have that type and size.
  base::Result<std::string> contents(const std::string& id, const std::string& type, int64_t size);
  // Sends no more requests: the reader ends once it has answered the last one, while the
  // caller works on that answer. Only `close` may follow.
  void finishRequests() { in_.reset(); }
  // Ends the reader: closes its input, kills it with `abort`, and waits.
  base::Error close(bool abort);

 private:
  objectBatch() = default;
  base::Result<Header> header(std::string_view command, const std::string& id);
  base::Error writeAll(std::string_view data);
  // Reads one line with its newline; false at the end of output.
  base::Error readLine(std::string& line);
  base::Error readFull(char* dst, size_t n);

  pid_t pid_ = -1;
  base::UniqueFd in_;   // git's standard input (a socket, so a write never raises SIGPIPE)
  base::UniqueFd out_;  // git's standard output
  std::vector<char> buf_;
  size_t bufStart_ = 0, bufEnd_ = 0;
  struct killer;
  std::shared_ptr<killer> killer_;
  std::function<bool()> stopKiller_;
  bool closed_ = false;
};

}  // namespace velk::reposcan
