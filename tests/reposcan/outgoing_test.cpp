/*
 * Checks the parsing of the lines git hands to a pre-push hook and the scan of the objects such a
 * push would send. The parser cases go through a string stream and compare the updates or the
 * exact error text. The scan cases commit to a scratch repository, turn the commit ids into an
 * update, and expect hits under paths of the form git:type:id. For answers real git would not give
 * on demand, a shell script takes its place through the environment's LookPath, which has to be
 * replaced before the scan starts.
 */
#include <sstream>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "reposcan/internal.hpp"
#include "scan_support.hpp"

namespace velk::reposcan {
namespace {

// The null object id of a SHA-1 repository. As the remote id it marks a branch the remote does not
// have yet; as the local id it marks a deletion.
const std::string kZero(40, '0');

TEST(ReadRefUpdates, ParsesGitsPrePushLines) {
  // Object ids have 40 hex digits with SHA-1 and 64 with SHA-256, so both lengths must parse, but
  // not mixed within one line.
  const std::string a(40, 'a'), b(40, 'b'), c64(64, 'c');
  struct Case {
    std::string name;
    std::string input;
    size_t updates;
    // Empty when the input must parse. Otherwise the whole message, and `updates` is not looked
    // at.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, ""},
      {"one", "refs/heads/main " + a + " refs/heads/main " + b + "\n", 1, ""},
      {"no final newline, CRLF and runs of blanks",
       "refs/heads/x\t" + a + "  refs/heads/x " + kZero + "\r\nrefs/heads/y " + c64 +
           " refs/heads/y " + std::string(64, '0'),
       2, ""},
      {"three fields", "refs/heads/main " + a + " refs/heads/main\n", 0,
       "invalid pre-push ref update on line 1; expected local-ref local-oid remote-ref "
       "remote-oid"},
      {"39 digits on line 2",
       "refs/heads/main " + a + " refs/heads/main " + b + "\nr " + a + " r " + b.substr(1) + "\n",
       0,
       "invalid pre-push ref update on line 2; expected local-ref local-oid remote-ref "
       "remote-oid"},
      {"40 and 64 digits", "r " + a + " r " + c64 + "\n", 0,
       "invalid pre-push ref update on line 1; expected local-ref local-oid remote-ref "
       "remote-oid"},
      {"not hexadecimal", "r " + std::string(40, 'g') + " r " + b + "\n", 0,
       "invalid pre-push ref update on line 1; expected local-ref local-oid remote-ref "
       "remote-oid"},
      {"empty line", "r " + a + " r " + b + "\n\nr " + a + " r " + b + "\n", 0,
       "invalid pre-push ref update on line 2; expected local-ref local-oid remote-ref "
       "remote-oid"},
      {"line too long", std::string(70000, 'r') + "\n", 0,
       "read pre-push ref updates: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    auto got = ReadRefUpdates(in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.updates);
  }

  // Hex digits in upper case come back in lower case, so ids can be compared as strings. The ref
  // names keep their spelling.
  std::istringstream upper("refs/heads/main " + std::string(40, 'A') + " refs/heads/dev " +
                           std::string(40, 'F') + "\n");
  auto got = ReadRefUpdates(upper);
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ((*got)[0].LocalRef, "refs/heads/main");
  EXPECT_EQ((*got)[0].LocalOID, std::string(40, 'a'));
  EXPECT_EQ((*got)[0].RemoteRef, "refs/heads/dev");
  EXPECT_EQ((*got)[0].RemoteOID, std::string(40, 'f'));

  // A line of exactly 64 KiB with its newline still fits.
  std::istringstream longest("r " + a + " r " + b + std::string(65536 - 86, ' ') + "\n");
  // The fields take 2 + 40 + 3 + 40 = 85 bytes and the newline one more, hence the 86: the blanks
  // fill the line up to 65536 bytes. Blanks at the end must not count as a fifth field.
  EXPECT_TRUE(ReadRefUpdates(longest));
}

class OutgoingTest : public ScanTest {
 protected:
  // The ref is the same on both sides because these tests vary just the two ids that bound the
  // scan.
  std::vector<RefUpdate> Push(const std::string& local, const std::string& remote) {
    return {{"refs/heads/main", local, "refs/heads/main", remote}};
  }
  // Returns the id of the new HEAD, ready for Push. Hooks are bypassed with --no-verify, so a hook
  // set up on the machine cannot refuse a commit that holds a secret on purpose.
  std::string Commit(const std::string& repo, const std::string& file, const std::string& data,
                     const std::string& message = "change") {
    WriteFile(repo + "/" + file, data);
    Git(repo, {"add", file});
    Git(repo, {"commit", "-q", "--no-verify", "-m", message});
    return GitOut(repo, {"rev-parse", "HEAD"});
  }
};

// With a null remote id nothing bounds the walk, so the scan must cover the same objects that
// rev-list reaches from HEAD.
TEST_F(OutgoingTest, NewBranchScansEveryReachableObject) {
  const std::string repo = NewRepo("new-branch");
  const std::string head = Commit(repo, "creds.json", "{\"k\":\"" + kAlpha + "\"}");
  const std::string blob = GitOut(repo, {"rev-parse", "HEAD:creds.json"});
  // Without object names each line is a single id, so the number of blank-separated fields is the
  // number of objects.
  const std::string all = GitOut(repo, {"rev-list", "--objects", "--no-object-names", "HEAD"});

  ScanOutcome o = ScanOutgoing(base::Background(), repo, secrets_, 0, Push(head, kZero), "", env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.result.Walker, "git-outgoing");
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"git:blob:" + blob, "ALPHA"}}));
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, static_cast<int64_t>(base::Fields(all).size()));
  EXPECT_EQ(o.result.Stats.SourcesScanned, o.result.Stats.SourcesEnumerated);
  EXPECT_TRUE(o.result.Complete);
}

// The blob of old.env is still part of the new tree, but it is reachable from the remote's commit
// as well, so ALPHA must not be reported.
TEST_F(OutgoingTest, RemoteCommitsTheRepositoryHasBoundWhatIsScanned) {
  const std::string repo = NewRepo("bounded");
  const std::string old = Commit(repo, "old.env", kAlpha);
  const std::string head = Commit(repo, "new.env", kBravo);
  const std::string newBlob = GitOut(repo, {"rev-parse", "HEAD:new.env"});

  ScanOutcome o = ScanOutgoing(base::Background(), repo, secrets_, 0, Push(head, old), "", env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"git:blob:" + newBlob, "BRAVO"}}));
  EXPECT_EQ(o.result.Stats.SourcesEnumerated, 3);  // commit, tree, blob

  // A remote id the repository does not have excludes nothing.
  o = ScanOutgoing(base::Background(), repo, secrets_, 0, Push(head, std::string(40, 'e')), "",
                   env_);
  // The made-up id has a valid form and is no error. With no bound left, both old.env and new.env
  // are scanned, which gives two matches.
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.result.Matches.size(), 2u);
}

// The file's content holds no value, so the hit can come from the commit object alone, and its
// path carries the type "commit" with the commit's own id.
TEST_F(OutgoingTest, ValueInACommitMessageIsFound) {
  const std::string repo = NewRepo("message");
  const std::string base = GitOut(repo, {"rev-parse", "HEAD"});
  const std::string head = Commit(repo, "a.txt", "clean", "fix: use " + kBravo);
  ScanOutcome o = ScanOutgoing(base::Background(), repo, secrets_, 0, Push(head, base), "", env_);
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"git:commit:" + head, "BRAVO"}}));
}

// After `git replace`, git by default serves the leak's content when asked for the stored blob.
// The push sends the stored object itself, so a scan that followed the replacement would report
// ALPHA for content that is not sent. The leak is written to the object store without being
// committed, so the walk from HEAD does not reach it.
TEST_F(OutgoingTest, ReplacementObjectsAreIgnored) {
  const std::string repo = NewRepo("replace");
  const std::string head = Commit(repo, "a.txt", "innocent");
  const std::string stored = GitOut(repo, {"rev-parse", "HEAD:a.txt"});
  WriteFile(repo + "/leak.txt", kAlpha);
  const std::string leak = GitOut(repo, {"hash-object", "-w", "leak.txt"});
  Git(repo, {"replace", stored, leak});

  ScanOutcome o = ScanOutgoing(base::Background(), repo, secrets_, 0, Push(head, kZero), "", env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.result.Matches.empty());
}

// A deletion sends no objects, so the scan has to return before it looks for git at all. The
// replaced LookPath fails the test if it is called, and tmp_ is passed in place of a repository.
TEST_F(OutgoingTest, DeletionsOnlyStartNoGit) {
  env_.processes.LookPath = [](std::string_view name) -> base::Result<std::string> {
    ADD_FAILURE() << "unexpected " << name;
    return base::Fail(base::Error::New("no git here"));
  };
  for (const auto& updates : {Push(kZero, std::string(40, 'a')), std::vector<RefUpdate>{}}) {
    ScanOutcome o = ScanOutgoing(base::Background(), tmp_, secrets_, 0, updates, "", env_);
    EXPECT_FALSE(o.err);
    EXPECT_TRUE(o.result.Complete);
    EXPECT_EQ(o.result.Stats.SourcesEnumerated, 0);
    EXPECT_EQ(o.result.Stats.Items, 0);  // not even compiled
  }
}

// The blob has 1000 + 19 = 1019 bytes against a cap of 500. It is listed as skipped with its full
// size, and its value goes unreported. There is no error, so a caller has to look at Complete to
// learn that something was left out.
TEST_F(OutgoingTest, LargeObjectsAreSkippedAndMakeTheScanIncomplete) {
  const std::string repo = NewRepo("large");
  const std::string head = Commit(repo, "big.bin", std::string(1000, 'x') + kAlpha);
  const std::string blob = GitOut(repo, {"rev-parse", "HEAD:big.bin"});
  ScanOutcome o =
      ScanOutgoing(base::Background(), repo, secrets_, 500, Push(head, kZero), "", env_);
  EXPECT_FALSE(o.err);
  EXPECT_FALSE(o.result.Complete);
  EXPECT_EQ(SkipList(o.result),
            (std::vector<std::pair<std::string, int64_t>>{
                {"git:blob:" + blob, 1000 + static_cast<int64_t>(kAlpha.size())}}));
  EXPECT_TRUE(o.result.Matches.empty());
}

// Both ids are well formed taken alone, but their lengths differ. ScanOutgoing checks this itself,
// since a caller can build a RefUpdate without going through ReadRefUpdates.
TEST_F(OutgoingTest, InvalidUpdateIDsFailTheScan) {
  ScanOutcome o = ScanOutgoing(base::Background(), tmp_, secrets_, 0,
                               Push(std::string(40, 'a'), std::string(64, '0')), "", env_);
  EXPECT_EQ(o.err.message(), "invalid pre-push object ID");
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{".", "object_scan_failed"}}));
  EXPECT_FALSE(o.result.Complete);
}

// A stand-in for git, written to `dir` and found in place of git: `rev-list` prints `listing`;
// `cat-file` answers "info" and "contents" with the printf formats `info` and `contents` (the
// object id as their argument).
std::string fakeGit(const std::string& dir, const std::string& listing, const std::string& info,
                    const std::string& contents, int revListStatus = 0) {
  // The error object converts to true on failure, so EXPECT_FALSE asserts success.
  EXPECT_FALSE(base::MkdirAll(dir, 0700));
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"listing", listing}, {"info", info}, {"contents", contents}}) {
    EXPECT_FALSE(base::WriteFileAtomic(dir + "/" + name, text));
  }
  // The answers are read whole from the files (a trailing newline kept).
  std::string script =
      "#!/bin/bash\nD='" + dir + "'\nSTATUS=" + std::to_string(revListStatus) + "\n";
  // Command substitution strips trailing newlines, so an x is added and cut off again to keep
  // them. The loop skips global options up to the subcommand. rev-list drains its input before it
  // prints, so the writer does not meet a closed pipe. cat-file answers any number of info
  // requests but exits after one contents request: the stream then ends, and a reader waiting for
  // more bytes sees the end of the file instead of hanging. The files serve as printf formats, so
  // a percent sign or backslash in them is interpreted.
  script += R"(
LISTING=$(cat "$D/listing"; echo x); LISTING=${LISTING%x}
INFO=$(cat "$D/info"; echo x); INFO=${INFO%x}
CONTENTS=$(cat "$D/contents"; echo x); CONTENTS=${CONTENTS%x}
while [ $# -gt 0 ]; do case "$1" in rev-list|cat-file) break ;; esac; shift; done
case "$1" in
  rev-list) cat >/dev/null; printf '%s\n' "$LISTING"; exit "$STATUS" ;;
  cat-file)
    while read -r cmd id; do
      case "$cmd" in
        info) printf "$INFO" "$id" ;;
        contents) printf "$CONTENTS" "$id"; exit ;;
      esac
    done ;;
esac
)";
  const std::string path = dir + "/git";
  EXPECT_FALSE(base::WriteFileAtomic(path, script, 0700));
  return path;
}

// Runs the stand-in wherever git would run.
void useGit(base::Environment& env, std::string path) {
  // The path is moved into the lambda, because the lambda is called after this function has
  // returned and its parameter is gone.
  env.processes.LookPath = [path = std::move(path)](std::string_view) {
    return base::Result<std::string>(path);
  };
}

// Each case spoils one step of the exchange: the listing, the info header, or the contents header
// and body. Every one must fail the scan as a whole, with one issue on "." and an exact message.
TEST_F(OutgoingTest, ObjectReaderAnswersAreCheckedStrictly) {
  const std::string id(40, 'a');
  const std::string head(40, 'b');
  struct Case {
    std::string name;
    std::string listing, info, contents;
    int status;
    std::string err;
  };
  // The format "%.39s0" prints the first 39 digits of the id and then a 0: a well-formed id, but
  // not the one asked for. "short contents" announces 5 bytes and sends 2; "no newline after
  // contents" sends all 5 but an X where the closing newline belongs.
  const std::vector<Case> cases = {
      {"changed between info and contents", id, "%s blob 5\n", "%s blob 6\n123456\n", 0,
       "object " + id + " changed during Git scan"},
      {"vanished", id, "%s blob 5\n", "%s missing\n", 0,
       "object " + id + " changed during Git scan"},
      {"missing", id, "%s missing\n", "", 0, "outgoing Git object " + id + " is unavailable"},
      {"garbled header", id, "what\n", "", 0, "invalid Git object header for " + id},
      {"other id", id, "%.39s0 blob 5\n", "", 0, "invalid Git object header for " + id},
      {"unknown type", id, "%s thing 5\n", "", 0, "unknown Git object type for " + id},
      {"negative size", id, "%s blob -1\n", "", 0, "invalid Git object size for " + id},
      {"short contents", id, "%s blob 5\n", "%s blob 5\n12", 0,
       "read Git object " + id + " contents: unexpected EOF"},
      {"no newline after contents", id, "%s blob 5\n", "%s blob 5\n12345X", 0,
       "incomplete Git object " + id + " contents"},
      {"not an id", "nothex", "", "", 0, "invalid outgoing object ID returned by Git"},
      {"listing fails", id, "", "", 3, "enumerate outgoing Git objects: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Environment env = env_;
    useGit(env, fakeGit(tmp_ + "/fake-" + std::to_string(&c - cases.data()), c.listing, c.info,
                        c.contents, c.status));
    ScanOutcome o = ScanOutgoing(base::Background(), tmp_, secrets_, 0, Push(head, kZero), "", env);
    EXPECT_EQ(o.err.message(), c.err);
    EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{".", "object_scan_failed"}}));
    EXPECT_FALSE(o.result.Complete);
  }

  // A well-formed exchange: the contents are matched byte for byte under the object's path.
  useGit(env_, fakeGit(tmp_ + "/fake-ok", id, "%s tag 19\n", "%s tag 19\n" + kAlpha + "\n"));
  // The announced 19 is the length of kAlpha, and the newline after it is the separator, not
  // content. The type in the header, here "tag", becomes part of the match's path.
  ScanOutcome o = ScanOutgoing(base::Background(), tmp_, secrets_, 0, Push(head, kZero), "", env_);
  EXPECT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(MatchList(o.result), (std::vector<PathAndName>{{"git:tag:" + id, "ALPHA"}}));
}

// The context is cancelled before the call, so the outcome does not depend on timing. The error's
// text is left open; the issue and the incomplete result are what callers can rely on.
TEST_F(OutgoingTest, CancellationEndsTheScanWithAnIssue) {
  const std::string repo = NewRepo("cancel");
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ScanOutcome o = ScanOutgoing(ctx, repo, secrets_, 0, Push(head, kZero), "", env_);
  ASSERT_TRUE(o.err);
  EXPECT_EQ(IssueList(o.result), (std::vector<PathAndName>{{".", "object_scan_failed"}}));
  EXPECT_FALSE(o.result.Complete);
}

}  // namespace
}  // namespace velk::reposcan
