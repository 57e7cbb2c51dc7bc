/*
 * Drives the staged scan and checks its matches, issues, skips and counts, with most tests using
 * real Git repositories whose index is prepared by git commands. Most tests call ScanStaged with
 * the fixture's secrets_ and env_; one splits the work into ReadStagedAhead and ScanStagedAhead
 * and compares both routes. Git can be replaced at two levels: env_.processes swaps the process
 * runner under the index parser, while ScanDeps swaps the name, size and blob operations. A scan
 * can return findings together with an error, so tests of partial failure check both the result
 * and o.err.
 */
#include <sys/wait.h>

#include <cerrno>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "gitsafe/gitsafe.hpp"
#include "reposcan/internal.hpp"
#include "scan_support.hpp"

namespace velk::reposcan {
namespace {

TEST_F(ScanTest, Staged_ScansWhatTheIndexHoldsNotTheWorkingTree) {
  const std::string repo = NewRepo("staged");
  WriteFile(repo + "/config.env", "TOKEN=" + kAlpha + "\n");
  // git add stores the blob now, so the later overwrite of config.env changes only the working
  // tree. A scan that opened files from disk would lose ALPHA here.
  Git(repo, {"add", "config.env"});
  // The working tree no longer holds the value, the index still does.
  WriteFile(repo + "/config.env", "TOKEN=\n");
  WriteFile(repo + "/notes.txt", kBravo);  // untracked, not staged

  // The size cap of 0 does not skip the non-empty blob, so it is not a limit of zero bytes. The
  // empty ScanDeps leaves the work to git, run through env_.
  ScanOutcome o = ScanStaged(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.result.Walker, "git-staged");
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"config.env", "ALPHA"}}));
  // The count of 1 shows that notes.txt is not even listed, rather than listed and then dropped.
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 1);
  EXPECT_EQ(o.result.Stats.SourcesScanned, 1);
  EXPECT_TRUE(o.result.Complete);
}

TEST_F(ScanTest, Staged_NothingStagedStartsNoReader) {
  const std::string repo = NewRepo("empty");
  // Every git found is run to its end through the environment: none is kept as a reader.
  int found = 0;
  std::vector<std::string> runs;
  // The init capture copies the current function before the member is overwritten. Calling
  // env_.processes.LookPath inside the lambda instead would recurse without end.
  env_.processes.LookPath = [&found, real = env_.processes.LookPath](std::string_view name) {
    ++found;
    return real(name);
  };
  env_.processes.Run = [&runs, real = env_.processes.Run](
                           const base::Context& ctx, base::SpawnOptions opts, std::string_view in) {
    // The arguments are recorded before opts is moved into the real call, because opts may be
    // empty afterwards.
    runs.push_back(base::Join(opts.argv, " "));
    return real(ctx, std::move(opts), in);
  };
  ScanOutcome o = ScanStaged(base::Background(), repo, secrets_, 0, {}, env_);
  // Each git that is looked up must also appear as a completed Run. A reader started by another
  // route would raise found without adding to runs, and the counts would differ.
  EXPECT_EQ(found, static_cast<int>(runs.size())) << base::Join(runs, "\n");
  // An assertion rather than an expectation, since the next check indexes runs[0].
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs[0].find(" diff "), std::string::npos) << runs[0];
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.result.Complete);
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 0);
  // Items is 2 although no source was listed, so it does not count sources.
  EXPECT_EQ(o.result.Stats.Items, 2);
}

// The entries read and the reader started before the items are known: the scan finishes with
// the same findings and counts, and the time read ahead is part of its total. Read ahead and
// dropped unused, the reader is stopped.
TEST_F(ScanTest, Staged_ReadAheadFinishesWithTheItems) {
  const std::string repo = NewRepo("ahead");
  WriteFile(repo + "/a.env", "TOKEN=" + kAlpha + "\n");
  // The value is stored Base64-encoded, so the BRAVO match below also shows that the encoded form
  // is recognised.
  WriteFile(repo + "/b.txt", base::Base64Encode(kBravo));
  Git(repo, {"add", "a.env", "b.txt"});

  // The secrets are not an argument here; they are first handed over in the next call, which takes
  // ownership of the read-ahead state by move.
  StagedReadAhead ahead = ReadStagedAhead(base::Background(), repo, env_);
  ScanOutcome o = ScanStagedAhead(base::Background(), secrets_, 0, nullptr, std::move(ahead));
  // The ordinary route over the same index serves as the baseline for matches and pattern count.
  ScanOutcome direct = ScanStaged(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(MatchList(o.result), MatchList(direct.result));
  EXPECT_EQ(MatchList(o.result),
            (std::vector<PathAndName>{{"a.env", "ALPHA"}, {"b.txt", "BRAVO"}}));
  EXPECT_EQ(o.result.Walker, "git-staged");
  EXPECT_TRUE(o.result.Complete);
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 2);
  EXPECT_EQ(o.result.Stats.SourcesScanned, 2);
  EXPECT_EQ(o.result.Stats.Patterns, direct.result.Stats.Patterns);
  // The inequality fails if the total starts only at ScanStagedAhead, because the phases done
  // earlier would then be missing from it. It is not an equality, as time may pass between phases.
  EXPECT_GE(o.result.Stats.TotalMS, o.result.Stats.EnumerationMS + o.result.Stats.ReadMS +
                                        o.result.Stats.CompileMS + o.result.Stats.MatchMS);

  { StagedReadAhead unused = ReadStagedAhead(base::Background(), repo, env_); }
  // With WNOHANG, waitpid returns 0 while a child still runs and a process id for one that has
  // exited but was not reaped. Only -1 with ECHILD means that no child is left, so destroying the
  // unused read-ahead must both stop and reap its reader.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left running";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ScanTest, Staged_FirstCommitOfANewRepository) {
  // The repository is built by hand because HEAD must not name a commit yet; other tests resolve
  // HEAD in what NewRepo returns. A listing that simply compares the index with HEAD would fail
  // here.
  const std::string repo = base::JoinPath(tmp_, "unborn");
  ASSERT_FALSE(base::MkdirAll(repo));
  Git(repo, {"init", "-q", "-b", "main"});
  WriteFile(repo + "/key.pem", base::Base64Encode(kBravo));
  Git(repo, {"add", "key.pem"});
  ScanOutcome o = ScanStaged(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"key.pem", "BRAVO"}}));
}

TEST_F(ScanTest, Staged_SubmodulesArePassedOverAndConflictsAreIssues) {
  const std::string repo = NewRepo("entries");
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  // Mode 160000 marks a submodule entry, whose id names a commit instead of a blob. Writing it
  // with --cacheinfo needs no vendor/lib directory on disk.
  Git(repo, {"update-index", "--add", "--cacheinfo", "160000," + head + ",vendor/lib"});
  WriteFile(repo + "/side.txt", "side");
  // The -w option stores the blob, so the conflict entries below refer to an object that exists.
  // side.txt itself is never staged.
  const std::string blob = GitOut(repo, {"hash-object", "-w", "side.txt"});
  {
    // Three stages of one path: an unresolved merge.
    base::SpawnOptions opts;
    opts.path = *base::LookPath("git");
    // With --index-info, git reads the entries from standard input, which is why this command goes
    // through RunCapture with info as its input.
    opts.argv = {"git", "-C", repo, "update-index", "--index-info"};
    opts.env = {"PATH=/usr/bin:/bin", "HOME=" + home_, "GIT_CONFIG_NOSYSTEM=1"};
    // Each record is mode, id, stage, a tab and the path. Stages 1, 2 and 3 are the merge base,
    // ours and theirs; with no stage 0 there is no agreed content to scan.
    const std::string info = "100644 " + blob + " 1\tmerge.txt\n100644 " + blob +
                             " 2\tmerge.txt\n100644 " + blob + " 3\tmerge.txt\n";
    auto run = base::RunCapture(base::Background(), opts, info);
    // If git ran and failed, its error output is shown; if it could not be run, run holds no
    // result and its own error is shown instead.
    ASSERT_TRUE(run && run->status.Success()) << (run ? run->err : run.error().message());
  }
  // The name sorts after merge.txt, so finding ALPHA shows that the scan carries on past the
  // conflict.
  WriteFile(repo + "/zz.txt", kAlpha);
  Git(repo, {"add", "zz.txt"});

  ScanOutcome o = ScanStaged(base::Background(), repo, secrets_, 0, {}, env_);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"zz.txt", "ALPHA"}}));
  // The three stages of merge.txt give one issue, not three.
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{"merge.txt", "index_read_failed"}}));
  EXPECT_EQ(o.result.Issues[0].Detail, "index entry \"merge.txt\" has no scannable stage-0 blob");
  EXPECT_FALSE(o.result.Complete);
  // The issue also becomes the returned error, while the findings from the other entries are kept.
  EXPECT_EQ(o.err.message(), "index entry \"merge.txt\" has no scannable stage-0 blob");
  // The submodule is listed but, holding no content, neither scanned nor an issue.
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 3);
  // The three listed sources are vendor/lib, merge.txt and zz.txt; only zz.txt has content that
  // can be scanned.
  EXPECT_EQ(o.result.Stats.SourcesScanned, 1);

  // A commit that only adds a submodule is complete and clean.
  const std::string sub = NewRepo("submodule-only");
  // The commit id comes from the first repository. Git accepts a submodule entry whose commit is
  // not in the enclosing repository.
  Git(sub, {"update-index", "--add", "--cacheinfo", "160000," + head + ",vendor/lib"});
  ScanOutcome only = ScanStaged(base::Background(), sub, secrets_, 0, {}, env_);
  EXPECT_FALSE(only.err) << only.err.message();
  EXPECT_TRUE(only.result.Complete);
  EXPECT_TRUE(only.result.Issues.empty());
}

TEST_F(ScanTest, Staged_SizeCapReadsTheCapAndSkipsOneByteMore) {
  const std::string repo = NewRepo("cap");
  // The value ends exactly at the cap, so it is matched only if the last permitted byte is read as
  // well.
  WriteFile(repo + "/at-cap", std::string(12, 'a') + kAlpha);
  WriteFile(repo + "/over-cap", std::string(13, 'a') + kAlpha);
  Git(repo, {"add", "at-cap", "over-cap"});
  const int64_t cap = static_cast<int64_t>(12 + kAlpha.size());
  ScanOutcome o = ScanStaged(base::Background(), repo, secrets_, cap, {}, env_);
  // A file over the cap is not an error, but it does make the scan incomplete. Callers that look
  // only at err would miss that.
  EXPECT_FALSE(o.err);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"at-cap", "ALPHA"}}));
  EXPECT_EQ(SkipList(o.result),
            (std::vector<std::pair<std::string, int64_t>>{{"over-cap", cap + 1}}));
  EXPECT_FALSE(o.result.Complete);
}

// A commit in progress names its own index in GIT_INDEX_FILE; that is the one scanned.
TEST_F(ScanTest, Staged_ReadsTheIndexNamedByTheEnvironment) {
  const std::string repo = NewRepo("index-file");
  WriteFile(repo + "/partial.txt", kBravo);
  const std::string alt = base::JoinPath(tmp_, "alt-index");
  const std::vector<std::string> altEnv = {"GIT_INDEX_FILE=" + alt};
  // Filling the second index from HEAD first leaves partial.txt as its only difference. An index
  // without the committed entries would show those as staged deletions.
  ASSERT_TRUE(RunGit(repo, {"read-tree", "HEAD"}, altEnv).status.Success());
  ASSERT_TRUE(RunGit(repo, {"add", "partial.txt"}, altEnv).status.Success());

  // The default index must be scanned first, because the variable stays set in vars_ once the
  // second pass has added it. partial.txt was added only to the second index, so the matches go
  // from 0 to 1.
  for (bool useAlt : {false, true}) {
    SCOPED_TRACE(useAlt);
    if (useAlt) vars_.Set("GIT_INDEX_FILE", alt);
    ScanOutcome o = ScanStaged(base::Background(), repo, secrets_, 0, {}, env_);
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.result.Matches.size(), useAlt ? 1u : 0u);
  }
}

TEST_F(ScanTest, Staged_CallersOperationsReadOneNameAtATime) {
  ScanDeps deps;
  deps.GitStagedNames = [](const base::Context&, const std::string& root) {
    return base::Result<std::vector<std::string>>({"a.env", "b.env", "c.env", "d.env"});
  };
  deps.GitStagedSize = [](const base::Context&, const std::string&,
                          const std::string& path) -> base::Result<int64_t> {
    // A failed size lookup affects just this name: b.env becomes an issue and the later names are
    // still processed.
    if (path == "b.env") return base::Fail(base::Error::New("exit status 128"));
    return path == "c.env" ? 100 : 20;
  };
  deps.GitStagedBlob = [](const base::Context&, const std::string&,
                          const std::string& path) -> base::Result<std::string> {
    // The cap of 25 is applied twice. c.env is skipped on its reported size of 100, while d.env
    // reports 20, passes, and is skipped once its blob turns out to hold 30 bytes.
    if (path == "d.env") return std::string(30, 'x');  // larger than its size said
    return "K=" + kAlpha;
  };
  ScanOutcome o = ScanStaged(base::Background(), tmp_, secrets_, 25, deps, env_);
  EXPECT_EQ(o.result.Walker, "git-staged");
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"a.env", "ALPHA"}}));
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{"b.env", "index_read_failed"}}));
  EXPECT_EQ(o.result.Issues[0].Detail, "exit status 128");
  EXPECT_EQ(SkipList(o.result),
            (std::vector<std::pair<std::string, int64_t>>{{"c.env", 100}, {"d.env", 30}}));
  // The returned error is prefixed with the path, whereas the issue keeps the bare detail because
  // it has its own path field.
  EXPECT_EQ(o.err.message(), "b.env: exit status 128");
}

// What `git diff --cached --raw -z` may answer, fed to the parser through the git runner.
TEST_F(ScanTest, Staged_IndexRecordsAreParsedStrictly) {
  const std::string oid(40, 'a');
  // A raw record holds the old mode, new mode, old id, new id and status. The two ids differ here,
  // so the check of e.oid below proves that the new side is taken.
  const std::string header = ":100644 100644 " + std::string(40, '0') + " " + oid + " M";
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> paths;
    std::string err;
  };
  // NULs are appended as separate characters because one inside a literal would end the string
  // early. Where the first record is good and the second is cut off, both the path "a" and an
  // error are expected: entries parsed before the fault are kept.
  const std::vector<Case> cases = {
      {"empty", "", {}, ""},
      {"two entries", header + '\0' + "a b" + '\0' + header + '\0' + "c" + '\0', {"a b", "c"}, ""},
      {"path without its NUL", header + '\0' + "a", {}, "incomplete Git index record"},
      {"header without a path",
       header + '\0' + "a" + '\0' + header,
       {"a"},
       "unterminated Git index record"},
      {"four fields",
       ":100644 100644 " + oid + " M" + '\0' + "a" + '\0',
       {},
       "invalid Git index record"},
      {"short id",
       ":100644 100644 0 abc M" + std::string(1, '\0') + "a" + '\0',
       {},
       "invalid Git index record"},
      {"empty path", header + '\0' + '\0', {}, "invalid Git index record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner is replaced on a copy, so no case changes env_ for the next one.
    base::Environment env = env_;
    env.processes.Run = [&](const base::Context&, base::SpawnOptions, std::string_view) {
      return base::Result<base::RunResult>(base::RunResult{{true, 0}, c.output, ""});
    };
    indexObjects got = readIndexObjects(base::Background(), tmp_, env);
    std::vector<std::string> paths;
    for (const indexObject& e : got.entries) {
      paths.push_back(e.path);
      EXPECT_EQ(e.oid, oid);
      EXPECT_EQ(e.mode, "100644");
      EXPECT_EQ(e.status, "M");
    }
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(got.err.message(), c.err);
  }

  // A failing git is an enumeration issue of the scan.
  env_.processes.Run = [](const base::Context&, base::SpawnOptions, std::string_view) {
    return base::Result<base::RunResult>(
        base::RunResult{{true, 128}, "", "fatal: bad revision 'HEAD'\n"});
  };
  ScanOutcome o = ScanStaged(base::Background(), tmp_, secrets_, 0, {}, env_);
  // The failure concerns the listing as a whole, so the issue is filed under "." instead of a file
  // path.
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{".", "enumeration_failed"}}));
  // The message joins the exit status and git's error output, with the trailing newline removed.
  EXPECT_EQ(o.err.message(), "exit status 128: fatal: bad revision 'HEAD'");
}

}  // namespace
}  // namespace velk::reposcan
