/*
 * Runs the directory scan on real files in scratch directories and repositories and checks the
 * whole outcome: matches, issues, skipped and deleted files, counters and the joined error. A scan
 * lists its sources with git or by walking the directory, looks each one up, reads it and matches
 * it against the items. ScanDeps replaces single steps, such as a listing, the file reader or the
 * search, to force failures or a cancellation at a known point. The processor count in the
 * environment sets the number of readers, which must not change the report. The last test fixes
 * the JSON form of the records.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "redactor/redactor.hpp"
#include "scan_support.hpp"

namespace velk::reposcan {
namespace {

// std::toupper is undefined for negative values other than EOF, and a plain char may be negative,
// hence the cast to unsigned char.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Applies the format to each byte as a number: 'p' is 0x70, so "&#x{:02X};" gives "&#x70;" and
// "%25{:02X}" gives "%2570". The unsigned loop variable keeps bytes above 0x7F from turning
// negative. fmt::runtime is needed because the format is not a compile-time constant.
std::string perByte(std::string_view v, const char* format) {
  std::string out;
  for (unsigned char c : v) out += fmt::format(fmt::runtime(format), c);
  return out;
}

// The URL alphabet has - and _ in place of + and /. The padding is dropped as well, as is usual in
// tokens.
std::string base64URL(std::string_view v) {
  std::string s = base::Base64Encode(v);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Each way a program may print the stored value, written out independently of the scanner.
TEST_F(ScanTest, Scan_FindsTheValueInEveryEncodedForm) {
  const std::string v = "p@ss/w0rd+42";
  const std::string quoted = "a\"b<c>d&e-9";
  struct Case {
    std::string name;
    std::string value;
    std::string text;
  };
  // Escaped texts are spelled out or built by the helpers above, not taken from the scanner's own
  // list of forms, so a form missing there shows up here. The base32 text stands for 12 bytes: 96
  // bits fill 20 characters, and four = pad them to 24.
  const std::vector<Case> cases = {
      {"raw", v, v},
      {"base64", v, base::Base64Encode(v)},
      {"base64url", v, base64URL(v)},
      {"hex", v, base::HexEncode(v)},
      {"HEX", v, upper(base::HexEncode(v))},
      {"query", v, "p%40ss%2Fw0rd%2B42"},
      {"path", v, "p@ss%2Fw0rd+42"},
      {"base32", v, "OBAHG4ZPO4YHEZBLGQZA===="},
      {"html", v, perByte(v, "&#x{:02X};")},
      {"double-percent", v, perByte(v, "%25{:02X}")},
      {"unicode", v, perByte(v, "\\u{:04X}")},
      {"json", quoted, "a\\\"b\\u003cc\\u003ed\\u0026e-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = PlainDir("forms-" + c.name);
    WriteFile(dir + "/config.txt", "key = " + c.text + "\n");
    WriteFile(dir + "/clean.txt", "nothing to see\n");
    // The views point into a temporary vector of items. It lives until the end of this full
    // expression, so it outlasts the Scan call; views stored in a variable first would dangle.
    ScanOutcome o = Scan(base::Background(), dir, Views({MakeItem("API", c.value)}), 0, {}, env_);
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"config.txt", "API"}}));
    EXPECT_TRUE(o.result.Complete);
    EXPECT_EQ(o.result.Walker, "walkdir");
  }
}

// ALPHA stands three times in both.env, twice raw and once in base64, yet gives one match. The
// items are passed with BRAVO first, the reverse of their order in the file, so the expected list
// shows that matches follow the items and not the positions in the text.
TEST_F(ScanTest, Scan_OneMatchPerItemPerSourceInTheItemsOrder) {
  const std::string dir = PlainDir("order");
  WriteFile(dir + "/both.env",
            kAlpha + "\n" + base::Base64Encode(kAlpha) + "\n" + kBravo + "\n" + kAlpha + "\n");
  WriteFile(dir + "/one.env", base::HexEncode(kBravo));
  std::vector<store::Item> items = {MakeItem("BRAVO", kBravo), MakeItem("ALPHA", kAlpha)};
  ScanOutcome o = Scan(base::Background(), dir, Views(items), 0, {}, env_);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(MatchList(o.result),
            (std::vector<PathAndName>{
                {"both.env", "BRAVO"}, {"both.env", "ALPHA"}, {"one.env", "BRAVO"}}));
  EXPECT_EQ(o.result.Stats.Items, 2);
  // Each of the two values has 14 forms.
  EXPECT_EQ(o.result.Stats.Patterns, 28);  // equal forms of one value are kept apart
}

// With nothing to search for, the files are still read and counted, so the statistics do not
// depend on what is stored. A configuration item is counted apart and not searched. Values that
// are too short, like the 5 bytes of PIN, or empty appear in neither count.
TEST_F(ScanTest, Scan_WithoutUsableItemsStillReadsEverySource) {
  struct Case {
    std::string name;
    std::vector<store::Item> items;
    int64_t configurationItems;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"configuration only", {MakeItem("HOST", kAlpha, "configuration")}, 1},
      {"short values", {MakeItem("PIN", "12345"), MakeItem("EMPTY", "")}, 0},
  };
  const std::string dir = PlainDir("nothing");
  WriteFile(dir + "/a.txt", kAlpha);
  WriteFile(dir + "/b/c.txt", "12345 " + kAlpha);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOutcome o = Scan(base::Background(), dir, Views(c.items), 0, {}, env_);
    EXPECT_FALSE(o.err);
    EXPECT_TRUE(o.result.Matches.empty());
    EXPECT_EQ(o.result.Stats.SourcesEnumerated, 2);
    EXPECT_EQ(o.result.Stats.SourcesScanned, 2);
    // a.txt holds the 19 bytes of kAlpha, b/c.txt the same after the 6 bytes "12345 ", so 44 bytes
    // in all.
    EXPECT_EQ(o.result.Stats.BytesScanned, static_cast<int64_t>(2 * kAlpha.size() + 6));
    EXPECT_EQ(o.result.Stats.Items, 0);
    EXPECT_EQ(o.result.Stats.Patterns, 0);
    EXPECT_EQ(o.result.Stats.ConfigurationItems, c.configurationItems);
  }
}

// In a repository git supplies the list of files, so the ignore rules hold: debug.log has both
// values and must not be reported.
TEST_F(ScanTest, Scan_GitListingCoversTrackedAndUntrackedButNotIgnoredFiles) {
  const std::string repo = NewRepo("listing");
  WriteFile(repo + "/.gitignore", "*.log\n");
  WriteFile(repo + "/tracked.txt", kAlpha);
  Git(repo, {"add", ".gitignore", "tracked.txt"});
  Git(repo, {"commit", "-q", "--no-verify", "-m", "add"});
  WriteFile(repo + "/untracked.txt", kBravo);
  WriteFile(repo + "/debug.log", kAlpha + kBravo);

  ScanOutcome o = Scan(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.result.Walker, "git-ls-files");
  std::vector<PathAndName> found = MatchList(o.result);  // in git's order
  // Sorted because the test does not rely on the order in which git lists tracked and untracked
  // files.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<PathAndName>{{"tracked.txt", "ALPHA"}, {"untracked.txt", "BRAVO"}}));
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 4);  // .gitignore, README, tracked, untracked
  EXPECT_TRUE(o.result.Complete);

  // A listing that fails falls back to the walk, which knows no ignore rules and reports no
  // issue for the failure.
  ScanDeps deps;
  // Replaces the git listing by one that fails; the steps left unset in `deps` keep their normal
  // behaviour.
  deps.GitLsFiles = [](const base::Context&,
                       const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail(base::Error::New("git is broken"));
  };
  o = Scan(base::Background(), repo, secrets_, 0, deps, env_);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.result.Walker, "walkdir");
  EXPECT_TRUE(o.result.Issues.empty());
  // Not sorted here, since the walk goes through the names in lexical order. The two matches of
  // debug.log follow the order of the items.
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"debug.log", "ALPHA"},
                                                           {"debug.log", "BRAVO"},
                                                           {"tracked.txt", "ALPHA"},
                                                           {"untracked.txt", "BRAVO"}}));
}

// The index still lists gone.txt after the unlink, so it counts as enumerated but not as scanned.
// Its absence is a normal state of a working tree, which is why the scan stays complete and has no
// error.
TEST_F(ScanTest, Scan_TrackedFileMissingFromTheWorkingTreeIsDeletedNotAnIssue) {
  const std::string repo = NewRepo("deleted");
  WriteFile(repo + "/gone.txt", kAlpha);
  Git(repo, {"add", "gone.txt"});
  Git(repo, {"commit", "-q", "--no-verify", "-m", "add"});
  ASSERT_EQ(::unlink((repo + "/gone.txt").c_str()), 0);

  ScanOutcome o = Scan(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.result.Deleted, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(o.result.Stats.Deleted, 1);
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 2);
  EXPECT_EQ(o.result.Stats.SourcesScanned, 1);
  EXPECT_TRUE(o.result.Complete);
  EXPECT_TRUE(o.result.Matches.empty());

  // Without the deleted listing the missing file is a lookup failure.
  ScanDeps deps;
  // A failing list of deleted files is not reported itself. It takes away the knowledge that
  // gone.txt was deleted on purpose, and so the failed lookup of that file becomes the issue.
  deps.GitLsDeleted = [](const base::Context&,
                         const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail(base::Error::New("no listing"));
  };
  o = Scan(base::Background(), repo, secrets_, 0, deps, env_);
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{"gone.txt", "stat_failed"}}));
  EXPECT_FALSE(o.result.Complete);
  // The joined error keeps its cause, so callers can test for ErrNotExist as well as read the
  // text.
  EXPECT_TRUE(base::Is(o.err, base::ErrNotExist));
  EXPECT_EQ(o.err.message(), "gone.txt: stat " + repo + "/gone.txt: no such file or directory");
}

// A sparse checkout leaves files out of the working tree: they are passed over, neither deleted
// nor an issue, while a deleted file inside the checkout stays deleted and a left-out file that
// is put back by hand is scanned.
TEST_F(ScanTest, Scan_FilesASparseCheckoutLeavesOutArePassedOver) {
  // Three kinds of absence or presence are set up: in/gone.txt is deleted inside the checkout,
  // out/deep/left.txt is left out by it, and out/back.txt is left out and then written again.
  const std::string repo = NewRepo("sparse");
  WriteFile(repo + "/in/kept.txt", "kept\n");
  WriteFile(repo + "/in/gone.txt", "gone\n");
  WriteFile(repo + "/out/deep/left.txt", "left\n");
  WriteFile(repo + "/out/back.txt", "back\n");
  Git(repo, {"add", "in", "out"});
  Git(repo, {"commit", "-q", "--no-verify", "-m", "add"});
  // With a sparse index git may store the whole of out/ as one directory entry instead of its
  // files, so the scanner has to cope with that form too.
  Git(repo, {"sparse-checkout", "set", "--cone", "--sparse-index", "in"});
  // Makes sure the sparse checkout took effect. If the file were still there, the checks below
  // would say nothing about files left out.
  ASSERT_FALSE(base::Lstat(repo + "/out/deep/left.txt"));
  ASSERT_EQ(::unlink((repo + "/in/gone.txt").c_str()), 0);
  WriteFile(repo + "/in/new.txt", kAlpha);
  WriteFile(repo + "/out/back.txt", kBravo);

  ScanOutcome o = Scan(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.result.Issues.empty()) << IssueList(o.result).size();
  EXPECT_TRUE(o.result.Complete);
  EXPECT_EQ(o.result.Deleted, std::vector<std::string>{"in/gone.txt"});
  // Both values were written after the commit, over a new file and over the one put back, so these
  // matches show that the working tree is read and not the committed content.
  EXPECT_EQ(MatchList(o.result),
            (std::vector<PathAndName>{{"in/new.txt", "ALPHA"}, {"out/back.txt", "BRAVO"}}));
}

// In a linked worktree or a submodule .git is a plain file that points to the real directory. The
// walk passes over .git as a directory, but a file of that name is a source like any other. That
// leaves two sources: nested/code.txt and worktree/.git.
TEST_F(ScanTest, Scan_WalkSkipsGitDirectoriesButScansAGitFile) {
  const std::string dir = PlainDir("walk");
  WriteFile(dir + "/nested/.git/config", kAlpha);
  WriteFile(dir + "/nested/code.txt", "clean");
  WriteFile(dir + "/worktree/.git", "gitdir: " + kBravo);
  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.result.Walker, "walkdir");
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"worktree/.git", "BRAVO"}}));
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 2);
}

TEST_F(ScanTest, Scan_SizeCapSkipsLargerSourcesWithoutFailing) {
  const std::string dir = PlainDir("cap");
  // The filler leaves exactly the room for kAlpha, so the first file ends on the cap and the
  // second is one byte over it. Putting the value at the end also shows that a file at the cap is
  // searched to its last byte.
  std::string atCap(kDefaultMaxBytes - kAlpha.size(), 'x');
  WriteFile(dir + "/a-at-cap.bin", atCap + kAlpha);
  WriteFile(dir + "/b-over-cap.bin", atCap + kAlpha + "y");
  // Zero and negative caps both select the default, so all three runs must agree.
  for (int64_t maxBytes : {int64_t{0}, int64_t{-1}, kDefaultMaxBytes}) {
    SCOPED_TRACE(maxBytes);
    ScanOutcome o = Scan(base::Background(), dir, secrets_, maxBytes, {}, env_);
    EXPECT_FALSE(o.err);
    EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"a-at-cap.bin", "ALPHA"}}));
    EXPECT_EQ(
        SkipList(o.result),
        (std::vector<std::pair<std::string, int64_t>>{{"b-over-cap.bin", kDefaultMaxBytes + 1}}));
    EXPECT_EQ(o.result.Stats.Skipped, 1);
    // A skipped source makes the result incomplete without setting an error.
    EXPECT_FALSE(o.result.Complete);
  }

  // A file that grew between the lookup and the read is skipped with the bytes read.
  ScanDeps deps;
  // Reads the real file and adds 5 bytes, so the size seen at the lookup is still within the cap
  // and the data read is not. The cap therefore has to be checked again after the read. The second
  // file is already over it at the lookup and keeps its size of one byte over.
  deps.ReadFile = [](const std::string& path) -> base::Result<std::string> {
    auto data = base::ReadFile(path);
    if (data && base::HasSuffix(path, "a-at-cap.bin")) *data += "grown";
    return data;
  };
  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, deps, env_);
  EXPECT_EQ(SkipList(o.result),
            (std::vector<std::pair<std::string, int64_t>>{
                {"a-at-cap.bin", kDefaultMaxBytes + 5}, {"b-over-cap.bin", kDefaultMaxBytes + 1}}));
  EXPECT_TRUE(o.result.Matches.empty());
}

// A link to a file is read through and reported under the link's own name. A link to a directory
// counts as a source but is not entered, so secret.txt gives no second match and there is no
// issue. A link without a target fails at the lookup. Three sources are enumerated and one is
// scanned.
TEST_F(ScanTest, Scan_FollowsSymbolicLinksAndReportsDanglingOnes) {
  const std::string dir = PlainDir("links");
  const std::string outside = PlainDir("outside");
  WriteFile(outside + "/secret.txt", kAlpha);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (dir + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);

  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, {}, env_);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"to-file", "ALPHA"}}));
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{"dangling", "stat_failed"}}));
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 3);
  EXPECT_EQ(o.result.Stats.SourcesScanned, 1);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.message(), "dangling: stat " + dir + "/dangling: no such file or directory");
}

TEST_F(ScanTest, Scan_UnreadableSourcesAreIssuesAndTheScanGoesOn) {
  const std::string dir = PlainDir("unreadable");
  // Opening a FIFO that has no writer blocks by default, so a reader that treated it like a file
  // could hang the scan. The lookup succeeds, which makes this a read failure and not a failed
  // stat.
  ASSERT_EQ(::mkfifo((dir + "/a-fifo").c_str(), 0600), 0);
  WriteFile(dir + "/b-open.txt", kAlpha);
  const bool root = ::geteuid() == 0;  // root reads a file of mode 0000
  // Mode 0000 stops other users but not root, so the file and the issue expected for it are left
  // out when the tests run as root, as they may in a container.
  if (!root) WriteFile(dir + "/c-locked.txt", kBravo, 0000);

  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, {}, env_);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"b-open.txt", "ALPHA"}}));
  std::vector<PathAndName> want = {{"a-fifo", "read_failed"}};
  if (!root) want.emplace_back("c-locked.txt", "read_failed");
  EXPECT_EQ(IssueList(o.result), want);
  EXPECT_FALSE(o.result.Complete);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.result.Issues[0].Detail, "read " + dir + "/a-fifo: not a regular file");
  // The error joins the issues with newlines, each as its path, a colon and the issue's detail.
  // The first line therefore belongs to the first issue.
  EXPECT_EQ(base::Split(o.err.message(), "\n")[0],
            "a-fifo: read " + dir + "/a-fifo: not a regular file");
  if (!root) {
    EXPECT_EQ(o.result.Issues[1].Detail, "open " + dir + "/c-locked.txt: permission denied");
    EXPECT_TRUE(base::Is(o.err, base::ErrPermission));
  }
}

// No source exists that could carry the issue, so its path is "." for the root, while the error's
// text names the directory itself.
TEST_F(ScanTest, Scan_MissingRootIsAnEnumerationIssue) {
  const std::string dir = base::JoinPath(tmp_, "absent");
  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, {}, env_);
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{".", "enumeration_failed"}}));
  EXPECT_TRUE(base::Is(o.err, base::ErrNotExist));
  EXPECT_EQ(o.err.message(), dir + ": lstat " + dir + ": no such file or directory");
}

// A cancellation in the middle keeps what was found up to then and adds one issue at the source
// where the scan stopped.
TEST_F(ScanTest, Scan_CancellationStopsBeforeTheNextSource) {
  const std::string dir = PlainDir("cancel");
  for (const char* name : {"a", "b", "c", "d"}) WriteFile(dir + "/" + name, kAlpha);
  // With one reader the files are read strictly in turn, which makes the stopping point exact.
  env_.processes.ProcessorCount = [] { return 1; };

  auto [ctx, cancel] = base::WithCancel(base::Background());
  ScanDeps deps;
  // A structured binding cannot be captured directly by a C++17 lambda, so `cancel` is copied
  // through an init capture. The cancellation happens while b is being read, and the read still
  // returns its data: b is matched, c carries the issue, and d is not mentioned.
  deps.ReadFile = [&, cancel = cancel](const std::string& path) {
    if (base::HasSuffix(path, "/b")) cancel();
    return base::ReadFile(path);
  };
  ScanOutcome o = Scan(ctx, dir, secrets_, 0, deps, env_);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"a", "ALPHA"}, {"b", "ALPHA"}}));
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{"c", "cancelled"}}));
  EXPECT_EQ(o.result.Issues[0].Detail, "context canceled");
  EXPECT_TRUE(base::Is(o.err, base::ErrCanceled));
  EXPECT_FALSE(o.result.Complete);

  // With several readers running ahead the cancellation lands on some later source; nothing
  // after it is reported.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  env_.processes.ProcessorCount = [] { return 4; };
  // Binds the second context's cancel function; the first context is already cancelled.
  deps.ReadFile = [&, cancel = cancel2](const std::string& path) {
    if (base::HasSuffix(path, "/b")) cancel();
    return base::ReadFile(path);
  };
  o = Scan(ctx2, dir, secrets_, 0, deps, env_);
  ASSERT_EQ(o.result.Issues.size(), 1u);
  EXPECT_EQ(o.result.Issues[0].Reason, "cancelled");
  EXPECT_LT(o.result.Matches.size(), 4u);
  // Each file holds the value once, so the number of scanned sources must equal the number of
  // matches. A source read ahead but dropped after the cancellation must not be counted.
  EXPECT_EQ(o.result.Stats.SourcesScanned, static_cast<int64_t>(o.result.Matches.size()));
  EXPECT_TRUE(base::Is(o.err, base::ErrCanceled));

  // Cancelled before the walk: the walk itself stops and nothing is read.
  o = Scan(ctx, dir, secrets_, 0, {}, env_);
  // `ctx` is still cancelled from the first part, so the listing fails before it yields a source,
  // and the issue falls on the root.
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{".", "enumeration_failed"}}));
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 0);
  EXPECT_TRUE(base::Is(o.err, base::ErrCanceled));
}

// Many readers report exactly what one reader does, in the same order.
TEST_F(ScanTest, Scan_ParallelReadersKeepTheSequentialReport) {
  // The files mix the possible outcomes by divisibility: 7 adds ALPHA, 11 adds BRAVO in base64,
  // and 13 adds 3000 bytes, which puts the file over the cap of 2000 used below. File 77 has both
  // values, and file 0 has all three and is therefore skipped.
  const std::string dir = PlainDir("parallel");
  for (int i = 0; i < 300; ++i) {
    std::string body = fmt::format("file {}\n", i);
    if (i % 7 == 0) body += kAlpha;
    if (i % 11 == 0) body += base::Base64Encode(kBravo);
    if (i % 13 == 0) body += std::string(3000, 'z');
    WriteFile(fmt::format("{}/d{}/f{:03}.txt", dir, i % 5, i), body);
  }
  // Adds an issue between the matches of other directories, so its place in the order and the
  // error text are compared as well.
  ASSERT_EQ(::symlink("missing", (dir + "/d2/zz-dangling").c_str()), 0);

  std::vector<ScanOutcome> runs;
  for (int readers : {1, 3, 8}) {
    // Each run gets its own copy of the environment, so the processor count does not carry over.
    // The run with one reader comes first and is the reference for the others.
    base::Environment env = env_;
    env.processes.ProcessorCount = [readers] { return readers; };
    runs.push_back(Scan(base::Background(), dir, secrets_, 2000, {}, env));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(MatchList(runs[i].result), MatchList(runs[0].result));
    EXPECT_EQ(IssueList(runs[i].result), IssueList(runs[0].result));
    EXPECT_EQ(SkipList(runs[i].result), SkipList(runs[0].result));
    EXPECT_EQ(runs[i].err.message(), runs[0].err.message());
    EXPECT_EQ(runs[i].result.Stats.BytesScanned, runs[0].result.Stats.BytesScanned);
  }
  // Agreement among the runs does not show that they are right, so the totals are worked out from
  // the rules that built the files.
  size_t matches = 0, skipped = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 13 == 0) {
      ++skipped;
      continue;
    }
    // Each comparison adds 0 or 1, so file 77 counts twice. The multiples of 13 were passed over
    // above, because a skipped file gives no match whatever it holds. This comes to 24 skipped
    // files and 64 matches.
    matches += (i % 7 == 0) + (i % 11 == 0);
  }
  EXPECT_EQ(runs[0].result.Matches.size(), matches);
  EXPECT_EQ(runs[0].result.Skipped.size(), skipped);
  EXPECT_EQ(IssueList(runs[0].result),
            (std::vector<PathAndName>{{"d2/zz-dangling", "stat_failed"}}));
}

TEST_F(ScanTest, Scan_UsesTheCallersSearchWhenGiven) {
  const std::string dir = PlainDir("index");
  WriteFile(dir + "/a.txt", base::HexEncode(kBravo));
  // Atomic because the search may be called from several reader threads.
  std::atomic<int> calls{0};
  ScanDeps deps;
  // Keeps the contract of the built-in search: the offset of the first occurrence, or -1 when
  // there is none. Having a search of its own makes the scan go through the needles one by one,
  // which is what allows the calls to be counted.
  deps.Index = [&calls](std::string_view h, std::string_view n) -> std::ptrdiff_t {
    ++calls;
    size_t at = h.find(n);
    return at == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(at);
  };
  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, deps, env_);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"a.txt", "BRAVO"}}));
  // Every form of ALPHA, its forms searched across line breaks, then BRAVO's forms up to its
  // lower-case hex (the sixth).
  EXPECT_EQ(calls.load(), 14 + static_cast<int>(redactor::WrappedNeedles(kAlpha).size()) + 6);
}

// The phases must fit in the elapsed time even when several readers work at once; adding up each
// reader's own time could exceed the total.
TEST_F(ScanTest, Scan_PhaseTimesFitInTheTotalAndCallerTimesStayOut) {
  const std::string dir = PlainDir("times");
  for (int i = 0; i < 50; ++i) WriteFile(fmt::format("{}/f{}", dir, i), kAlpha);
  ScanOutcome o = Scan(base::Background(), dir, secrets_, 0, {}, env_);
  const Stats& s = o.result.Stats;
  EXPECT_GE(s.TotalMS, s.EnumerationMS + s.CompileMS + s.ReadMS + s.MatchMS);
  EXPECT_GT(s.ReadMS, 0);
  // Scan leaves these two at zero for its caller to fill in, and the JSON omits them while they
  // are zero.
  EXPECT_EQ(s.VaultMS, 0);
  EXPECT_EQ(s.CommandMS, 0);
  base::OrderedJson j = ToJson(s);
  EXPECT_FALSE(j.contains("vault_ms"));
  EXPECT_FALSE(j.contains("command_ms"));
}

// The texts are compared byte for byte, so a changed key order, a renamed key or another number
// format fails the test.
TEST(ScanJson, RecordsKeepTheirKeyOrderAndEmptyListsAreNull) {
  Stats s;
  s.SourcesEnumerated = 3;
  s.BytesScanned = 10;
  // 1.5 and 2.25 have exact binary values, so they print without rounding digits. VaultMS is set
  // and appears after the total, while CommandMS stays zero and is left out.
  s.TotalMS = 1.5;
  s.VaultMS = 2.25;
  EXPECT_EQ(base::Encode(ToJson(s)),
            "{\"sources_enumerated\":3,\"sources_scanned\":0,\"bytes_scanned\":10,\"items\":0,"
            "\"configuration_items\":0,\"patterns\":0,\"skipped\":0,\"issues\":0,\"deleted\":0,"
            "\"enumeration_ms\":0,\"compile_ms\":0,\"read_ms\":0,\"match_ms\":0,\"total_ms\":1.5,"
            "\"vault_ms\":2.25}");
  // An empty list is written as null and not as [], so readers of the output have to accept both
  // null and an array.
  EXPECT_EQ(base::Encode(MatchesJson({})), "null");
  EXPECT_EQ(base::Encode(IssuesJson({})), "null");
  EXPECT_EQ(base::Encode(SkippedJson({})), "null");
  EXPECT_EQ(base::Encode(MatchesJson({{"a<b", "X"}})),
            "[{\"path\":\"a\\u003cb\",\"item_name\":\"X\"}]");
  EXPECT_EQ(base::Encode(IssuesJson({{".", "cancelled", "context canceled"}})),
            "[{\"path\":\".\",\"reason\":\"cancelled\",\"detail\":\"context canceled\"}]");
  EXPECT_EQ(base::Encode(SkippedJson({{"big", 5, "over_max_bytes"}})),
            "[{\"path\":\"big\",\"size\":5,\"reason\":\"over_max_bytes\"}]");
}

}  // namespace
}  // namespace velk::reposcan
