/*
 * Runs the audit command in process against a scratch log and checks its errors, output text and
 * JSON reports. Each test writes hash-chained events through the fixture, some keyed and some not,
 * then may edit the file or drop the key before running a subcommand. Event times are fixed at
 * one-minute steps, so expected sequences and time bounds can be worked out by hand. The follow
 * test differs: the command blocks on the test thread while a second thread adds events, and the
 * two meet through the watched output stream and a cancellable context.
 */
#include "app/auditops/audit_cmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/vault_access.hpp"
#include "auditlog/auditlog.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "support/invocation.hpp"
#include "support/support.hpp"

namespace velk::app::auditops {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::EnvGuard;

// This is 2027-01-15 08:00:00 UTC. The literal timestamps in the tests below are counted from it,
// so changing it means changing them too.
constexpr std::int64_t kStart = 1'800'000'000;

// An output stream another thread can wait on: the command's output is its readiness signal.
class WatchedOutput : public std::ostream {
 public:
  // The base class is built before buf_, so it receives the address of a member that does not
  // exist yet. That works because the base only stores the pointer; nothing may be written until
  // construction ends.
  WatchedOutput() : std::ostream(&buf_) {}
  std::string text() const {
    std::lock_guard lock(buf_.mu);
    return buf_.text;
  }
  // Waits until `n` whole lines were written (two minutes at most); false when they were not.
  bool waitForLines(std::size_t n) {
    // The predicate runs with the lock held and is checked before the first wait, so lines written
    // before this call count and no wake-up is lost. Only newlines count: a half-written line does
    // not satisfy the wait.
    std::unique_lock lock(buf_.mu);
    return buf_.changed.wait_for(lock, std::chrono::seconds(120), [&] {
      return static_cast<std::size_t>(std::count(buf_.text.begin(), buf_.text.end(), '\n')) >= n;
    });
  }

 private:
  // Sets up no put area, so every write reaches xsputn or overflow at once and a waiting thread
  // sees it without a flush.
  struct Buf : std::streambuf {
    // Mutable because text() is const and still has to lock it.
    mutable std::mutex mu;
    std::condition_variable changed;
    std::string text;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      {
        std::lock_guard lock(mu);
        text.append(s, static_cast<std::size_t>(n));
      }
      // Notifying after the lock is released lets a woken waiter take the mutex straight away.
      changed.notify_all();
      return n;
    }
    // Single characters arrive here because there is no buffer to hold them; they take the same
    // locked path, so a lone newline also wakes the waiter.
    int_type overflow(int_type c) override {
      // An eof argument carries no character to write, and returning not_eof reports success
      // rather than failure.
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
  };
  Buf buf_;
};

// GoogleTest builds a new fixture object for each test, so the event counter, the clock and the
// environment copy start afresh every time.
class AuditCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::ScratchDir("velk-audit-cmd");
    env_.Set("VELK_HOME", home_.string());
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    // Tests start with the key held; those about a missing key clear it themselves.
    machine_.auditKey->Set(key_);
  }
  void TearDown() override {
    machine_.auditKey->Clear();
    fs::remove_all(home_);
  }

  std::string auditPath() const { return (home_ / "audit.jsonl").string(); }

  // Appends one event per minute from kStart, keyed unless told otherwise.
  void append(const std::vector<Json>& details, bool keyed = true, std::int64_t at = 0) {
    // The writer's own clock stands at each event's minute.
    std::int64_t when = 0;
    // The writer gets an environment of its own, so fixing its clock leaves the clock in machine_,
    // which the commands read, untouched.
    base::Environment stamped = base::Environment::System();
    // The clock reads `when` by reference, so the loop below moves time forward by assigning to it
    // before each Append.
    stamped.clock.Now = [&when] { return base::Time::FromUnix(when, 0); };
    audit::Log log(auditPath(), stamped);
    if (keyed) log.WithKey(key_);
    for (const Json& d : details) {
      // An `at` of 0 means the next free minute. The counter lives in the fixture, so a later
      // append continues where the last one stopped: after two events, the third is stamped kStart
      // + 120.
      when = at != 0 ? at : kStart + 60 * next_++;
      // A failed assertion here leaves only this helper; the calling test records the failure but
      // carries on.
      ASSERT_TRUE(log.Append("secret.resolve", "user", d));
    }
  }

  // Replaces the first match only and leaves the stored hashes as they were, which is what breaks
  // the chain. The text must be present, or the test fails here instead of passing on an unchanged
  // log.
  void tamper(std::string_view from, std::string_view to) {
    std::string text = testsupport::ReadAll(auditPath());
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    testsupport::WriteAll(auditPath(), text);
  }

  struct Outcome {
    base::Error err;
    std::string out;
  };
  // Runs the command to its end and returns its error and standard output; the error stream is
  // dropped. The background context is never cancelled, so a following tail must not be run
  // through here.
  Outcome run(const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, errOut;
    base::Error err = testsupport::Invoke(auditCommandWithArgs, machine_,
                                          base::Context::Background(), args, in, out, errOut);
    return {err, out.str()};
  }

  static Json parse(const std::string& text) { return Json::parse(text); }

  fs::path home_;
  EnvGuard env_;
  base::Environment machine_ = base::Environment::System();  // the commands' machine
  // Exactly 32 bytes, the length the export trailer requires of its key.
  const std::string key_ = std::string(32, 'k');
  int next_ = 0;
};

TEST_F(AuditCmdTest, Plain_VerifiesOrFailsSilently) {
  append({{{"i", 1}}, {{"i", 2}}});
  Outcome ok = run({});
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_NE(ok.out.find("Audit verified"), std::string::npos);
  EXPECT_NE(ok.out.find("Verified the local audit log chain."), std::string::npos);
  EXPECT_NE(ok.out.find("ok"), std::string::npos);

  Outcome js = run({"--json"});
  ASSERT_FALSE(js.err);
  EXPECT_EQ(parse(js.out)["status"], "ok");

  // Changes the second event's details without recomputing its hash.
  tamper("\"i\":2", "\"i\":3");
  // The plain, table and bundle views must all fail before printing anything. The filter \"@A\"
  // matches no event here, yet the broken chain is still reported.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--format", "table"}, {"--secret", "@A"}}) {
    Outcome bad = run(args);
    EXPECT_TRUE(bad.err) << base::Join(args, " ");
    EXPECT_EQ(bad.out, "") << base::Join(args, " ");
  }
}

TEST_F(AuditCmdTest, VerifyReport_IntactUnauthenticatedAndCorrupt) {
  append({{{"i", 1}}});
  Outcome ok = run({"verify", "--json"});
  ASSERT_FALSE(ok.err) << ok.err.message();
  Json report = parse(ok.out);
  EXPECT_EQ(report["status"], "ok");
  EXPECT_EQ(report["chain"], "verified");
  EXPECT_EQ(report["chain_ok"], true);
  EXPECT_EQ(report["total_entries"], 1);
  EXPECT_TRUE(report["first_corruption_at"].is_null());
  // On an intact chain these fields are left out altogether, not set to zero or to an empty
  // string.
  EXPECT_FALSE(report.contains("unauthenticated_after_keyed"));
  EXPECT_FALSE(report.contains("error"));
  EXPECT_TRUE(base::ParseRFC3339(report["last_verified_at"].get<std::string>()));
  Outcome okHuman = run({"verify"});
  ASSERT_FALSE(okHuman.err) << okHuman.err.message();
  EXPECT_NE(okHuman.out.find("[ok] The local audit chain authenticates"), std::string::npos)
      << okHuman.out;

  // Becomes sequence 2, directly after the keyed sequence 1. The links still hold, so the chain
  // stays verified while the status changes.
  append({{{"i", 2}}}, /*keyed=*/false);
  Outcome unauth = run({"--verify", "--json"});
  ASSERT_TRUE(unauth.err) << "an unkeyed entry after a keyed one is not ok while the key is held";
  // Unlike the plain view, verify prints its report even when it returns an error.
  report = parse(unauth.out);
  EXPECT_EQ(report["status"], "unauthenticated");
  EXPECT_EQ(report["chain"], "verified");
  EXPECT_EQ(report["unauthenticated_after_keyed"], 1);
  EXPECT_EQ(report["first_unauthenticated_at"], 2);
  Outcome human = run({"verify"});
  ASSERT_TRUE(human.err);
  EXPECT_NE(human.out.find("The chain links cleanly, but some entries written while the vault "
                           "was locked are not HMAC-authenticated and must be treated as "
                           "untrusted."),
            std::string::npos);
  EXPECT_NE(human.out.find("Unauthenticated entries"), std::string::npos);
  // A report that says the log must not be trusted never carries the success mark.
  EXPECT_NE(human.out.find("[warn] The chain links cleanly"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("[ok]"), std::string::npos) << human.out;

  // Entry 2 is still unkeyed, so this also shows that corruption takes precedence over the
  // unauthenticated status.
  tamper("\"i\":1", "\"i\":5");
  Outcome bad = run({"verify", "--json"});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(), "audit chain verification failed");
  report = parse(bad.out);
  EXPECT_EQ(report["status"], "corrupt");
  EXPECT_EQ(report["chain"], "corrupt");
  EXPECT_EQ(report["chain_ok"], false);
  EXPECT_EQ(report["first_corruption_at"], 1);
  EXPECT_FALSE(report["error"].get<std::string>().empty());
  Outcome badHuman = run({"verify"});
  EXPECT_TRUE(badHuman.err);
  EXPECT_NE(badHuman.out.find("[warn] The local audit chain failed verification."),
            std::string::npos)
      << badHuman.out;
  EXPECT_EQ(badHuman.out.find("[ok]"), std::string::npos) << badHuman.out;
}

// How the report judges a chain by which entries are keyed and whether the key is held.
TEST_F(AuditCmdTest, VerifyReport_KeyedEntriesAndTheKeyDecideTheStatus) {
  struct Case {
    std::string name;
    std::vector<bool> keyed;  // one entry each, in order
    bool keyHeld;
    std::string status;
    int exit;
    // The one-based sequence expected in the report; when empty, the field must be absent.
    std::optional<int> firstUnauthenticated;
  };
  // Unkeyed entries before the first keyed one are accepted, later ones are not: in {false, true,
  // false, true}, entry 1 is passed over and entry 3 is reported. With no keyed entry at all,
  // there is no such prefix and entry 1 is reported.
  const std::vector<Case> cases = {
      {"all keyed", {true, true}, true, "ok", 0, {}},
      {"an unkeyed prefix from before the key", {false, false, true, true}, true, "ok", 0, {}},
      {"unkeyed after keyed", {false, true, false, true}, true, "unauthenticated", 1, 3},
      {"no keyed entry at all", {false, false}, true, "unauthenticated", 1, 1},
      {"empty log", {}, true, "ok", 0, {}},
      {"keyed entries without the key", {false, true}, false, "key_unavailable", 3, {}},
      {"unkeyed entries without the key", {false, false}, false, "ok", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log file, so sequences begin at 1 again; the empty case verifies
    // with no file present.
    fs::remove(auditPath());
    for (bool keyed : c.keyed) append({{{"i", 1}}}, keyed);
    // Set or cleared in every round, since the previous case may have left the key in the other
    // state.
    if (c.keyHeld) {
      machine_.auditKey->Set(key_);
    } else {
      machine_.auditKey->Clear();
    }
    Outcome r = run({"verify", "--json"});
    EXPECT_EQ(cli::appErrorExitCode(r.err), c.exit) << r.err.message();
    Json report = parse(r.out);
    EXPECT_EQ(report["status"], c.status);
    if (c.firstUnauthenticated) {
      EXPECT_EQ(report["first_unauthenticated_at"], *c.firstUnauthenticated);
      EXPECT_FALSE(report["error"].get<std::string>().empty());
    } else {
      EXPECT_FALSE(report.contains("first_unauthenticated_at")) << r.out;
    }
    // Without the key the chain can be called neither intact nor corrupt, so it has a status and
    // an exit code, 3, of its own.
    if (c.status == "key_unavailable") {
      EXPECT_EQ(report["chain"], "unverified");
      EXPECT_TRUE(report["first_corruption_at"].is_null()) << "a missing key is no corruption";
      EXPECT_EQ(cli::classifyAppError(r.err)->Hint,
                "set VELK_MASTER_PASSWORD so the keyed chain can be verified");
      Outcome plain = run({});
      EXPECT_EQ(cli::appErrorExitCode(plain.err), 3) << "the plain view says the same";
      EXPECT_EQ(plain.out, "");
    }
  }
}

TEST_F(AuditCmdTest, ArgumentErrors) {
  // A valid log rules out the chain as the cause of the errors below.
  append({{{"i", 1}}});
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the whole message, or its start when it ends with "*"
  };
  const std::vector<Case> cases = {
      {{"verify", "extra"}, "usage: velk audit [verify] [--json] [--incident-bundle]"},
      {{"--since", "yesterday"}, "--since: must be an RFC 3339 timestamp or a duration*"},
      {{"--project-root", "~bob/x"}, "--project-root: *"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"export", "--format", "json"}, "unsupported audit export format \"json\""},
      {{"export", "--from", "2026-05-10T00:00:00Z", "--to", "2026-05-09T00:00:00Z"},
       "--to must be greater than or equal to --from"},
      {{"export", "--from", "soon"}, "--from: *"},
      {{"export", "x"},
       "usage: velk audit export [--from <RFC3339>] [--to <RFC3339>] [--format ndjson]"},
      {{"tail", "x"},
       "usage: velk audit tail [-n N | --all] [--since DUR] [-f] [--json] [filters]"},
      {{"tail", "--all", "-n", "5"}, "--all and -n are mutually exclusive"},
      {{"tail", "-n", "0"}, "--n: must be a positive integer"},
      {{"tail", "--since", "0s"}, "--since: must be a positive duration"},
      {{"tail", "--since", "-1h"}, "--since: must be a positive duration"},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    const std::string name = base::Join(c.args, " ");
    ASSERT_TRUE(got.err) << name;
    if (c.want.ends_with('*')) {
      // Drops the final \"*\" and compares the rest as a prefix, for messages whose ending is not
      // pinned down here.
      EXPECT_TRUE(got.err.message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << name << ": " << got.err.message();
    } else {
      EXPECT_EQ(got.err.message(), c.want) << name;
    }
    EXPECT_EQ(got.out, "") << name;
  }
}

TEST_F(AuditCmdTest, Formats_LayoutsOnlyForTimelineAndTable) {
  append({{{"reference", "@A"}, {"api_token", "tok"}}});
  // The json format has no event layout and falls back to the plain verification view.
  Outcome json = run({"--format", "json"});
  ASSERT_FALSE(json.err);
  EXPECT_NE(json.out.find("Audit verified"), std::string::npos);

  // The timeline layout wins even when --json is given as well.
  Outcome timeline = run({"--format", "timeline", "--json"});
  ASSERT_FALSE(timeline.err);
  EXPECT_EQ(timeline.out, "2027-01-15 08:00:00  secret.resolve  @A  user  api_token=[REDACTED]\n");

  // No event matches, so only the header row remains. The explicit table format also takes
  // precedence over the bundle that --secret alone would select.
  Outcome table = run({"--format", "table", "--secret", "@none"});
  ASSERT_FALSE(table.err);
  EXPECT_EQ(table.out, "time  action  ref  agent  project  blocked  details\n");
}

TEST_F(AuditCmdTest, IncidentBundle_FiltersAndMasks) {
  // Sequences 1, 2 and 3 at 08:00, 08:01 and 08:02; only the first is marked blocked.
  append({{{"reference", "@OPENAI_API_KEY"}, {"secret_value", "sk-live"}, {"blocked", true}},
          {{"reference", "@OTHER"}},
          {{"reference", "@OPENAI_API_KEY"}}});
  Outcome got = run({"--secret", "@OPENAI_API_KEY", "--json"});
  ASSERT_FALSE(got.err) << got.err.message();
  // Searches the raw output, so the secret may not appear in any field, not just the one checked
  // below.
  EXPECT_EQ(got.out.find("sk-live"), std::string::npos);
  Json bundle = parse(got.out);
  EXPECT_EQ(bundle["status"], "ok");
  ASSERT_EQ(bundle["events"].size(), 2u);
  EXPECT_EQ(bundle["events"][0]["sequence"], 1);
  EXPECT_EQ(bundle["events"][0]["details"]["secret_value"], "[REDACTED]");
  EXPECT_EQ(bundle["events"][0]["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(bundle["events"][1]["sequence"], 3);

  // Events without a blocked field count as not blocked, which leaves 2 and 3.
  Json notBlocked = parse(run({"--blocked=false", "--json"}).out);
  ASSERT_EQ(notBlocked["events"].size(), 2u);
  EXPECT_EQ(notBlocked["events"][0]["sequence"], 2);

  Json all = parse(run({"--incident-bundle", "--json"}).out);
  EXPECT_EQ(all["events"].size(), 3u);

  // The bundle's lower bound is exclusive: event 2 falls exactly on 08:01:00 and is left out.
  // Export's --from, tested below, keeps an event on the bound.
  Json since = parse(run({"--since", "2027-01-15T08:01:00Z", "--json"}).out);
  ASSERT_EQ(since["events"].size(), 1u);
  EXPECT_EQ(since["events"][0]["sequence"], 3);

  // A filter that matches nothing gives an empty array, neither null nor an error.
  Json none = parse(run({"--secret", "@MISSING", "--json"}).out);
  EXPECT_TRUE(none["events"].is_array());
  EXPECT_TRUE(none["events"].empty());
  Outcome human = run({"--secret", "@MISSING"});
  ASSERT_FALSE(human.err);
  EXPECT_NE(human.out.find("Incident bundle"), std::string::npos);
  EXPECT_NE(human.out.find("Exported redacted time-ordered audit evidence."), std::string::npos);
}

TEST_F(AuditCmdTest, Export_WritesBoundedLinesAndTrailer) {
  append({{{"i", 1}}, {{"i", 2}}, {{"i", 3}}});
  // Both bounds are inclusive: events 2 and 3 fall exactly on them and are kept, while event 1 at
  // 08:00 is dropped.
  Outcome got = run({"export", "--from", "2027-01-15T08:01:00Z", "--to", "2027-01-15T08:02:00Z"});
  ASSERT_FALSE(got.err) << got.err.message();
  std::vector<std::string> lines = base::Split(got.out, "\n");
  ASSERT_EQ(lines.size(), 4u);  // two events, the trailer, the empty rest
  EXPECT_EQ(parse(lines[0])["sequence"], 2);
  EXPECT_EQ(parse(lines[1])["sequence"], 3);
  Json trailer = parse(lines[2]);
  EXPECT_EQ(trailer["_trailer"], true);
  EXPECT_EQ(trailer["count"], 2);
  // The trailer's digest covers the event lines with their newlines, but not the trailer line
  // itself.
  const std::string body = lines[0] + "\n" + lines[1] + "\n";
  EXPECT_EQ(trailer["sha256"], base::Sha256Hex(body));
  // The HMAC is taken over the digest returned by Sha256, not over its hex text.
  const auto digest = base::Sha256(body);
  EXPECT_EQ(trailer["hmac"], base::HexEncode(base::HmacSha256(key_, digest)));

  // Export does not refuse a broken chain; the altered event is written out as it stands.
  tamper("\"i\":1", "\"i\":7");
  Outcome broken = run({"export"});
  ASSERT_FALSE(broken.err) << broken.err.message();
  EXPECT_NE(broken.out.find("\"i\":7"), std::string::npos);
}

TEST_F(AuditCmdTest, Export_WithoutAnyKeyWritesNothing) {
  append({{{"i", 1}}}, /*keyed=*/false);
  machine_.auditKey->Clear();
  // The event itself needs no key, but the trailer does, and the failure must come before any
  // event line is written.
  Outcome got = run({"export"});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "audit export trailer key must be 32 bytes");
  EXPECT_EQ(got.out, "");
}

TEST_F(AuditCmdTest, Tail_CutsByCountAndAge) {
  // No event has been written yet: a missing log gives empty output, not an error.
  Outcome empty = run({"tail"});
  ASSERT_FALSE(empty.err) << empty.err.message();
  EXPECT_EQ(empty.out, "");

  append({{{"i", 1}}, {{"i", 2}}, {{"i", 3}}, {{"i", 4}}, {{"i", 5}}});
  // Runs a tail and returns the printed sequence numbers. It uses EXPECT because ASSERT needs a
  // function returning void, and it skips the empty piece that Split leaves after the last
  // newline.
  auto seqs = [&](const std::vector<std::string>& args) {
    Outcome got = run(args);
    EXPECT_FALSE(got.err) << got.err.message();
    std::vector<std::int64_t> out;
    for (const std::string& line : base::Split(got.out, "\n")) {
      if (!line.empty()) out.push_back(parse(line)["sequence"].get<std::int64_t>());
    }
    return out;
  };
  EXPECT_EQ(seqs({"tail", "--json", "-n", "2"}), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(seqs({"tail", "--json", "-n", "20"}), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seqs({"tail", "--json", "--all"}), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seqs({"tail", "--json", "--blocked=false", "-n", "1"}), (std::vector<std::int64_t>{5}));

  // The root command line hands "--json" over as the global switch.
  std::ostringstream global;
  ASSERT_FALSE(
      auditTailCommand(cli::contextWithGlobalFlags(base::Context::Background(), {.json = true}),
                       {"-n", "1"}, global, kAuditTailPollInterval, machine_));
  EXPECT_EQ(parse(global.str())["sequence"], 5);

  // Exactly one hour before "now" stays in.
  machine_.clock.Now = [] { return base::Time::FromUnix(kStart + 3 * 60 + 3600, 0); };
  EXPECT_EQ(seqs({"tail", "--json", "--since", "1h"}), (std::vector<std::int64_t>{4, 5}));
}

TEST_F(AuditCmdTest, Tail_FollowPrintsEachNewEventOnceUntilCancelled) {
  append({{{"i", 1}}, {{"i", 2}}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  WatchedOutput out;
  // If the first line never arrives, the thread cancels, because the command on the test thread
  // would otherwise follow forever.
  std::thread writer([&, cancel = cancel] {
    // New events only once the last stored one is printed, so that they count as new.
    if (!out.waitForLines(1)) return cancel();
    // A stray line that repeats an old sequence number is never printed. It goes before the
    // new events: the read that finds them has passed it too.
    audit::Event stray;
    stray.Sequence = 2;
    stray.Timestamp = base::Time::FromUnix(kStart, 0);
    stray.Type = "stray";
    stray.Hash = std::string(64, '0');
    // The temporary stream closes at the end of this statement, so the stray line is in the file
    // before append opens it.
    std::ofstream(auditPath(), std::ios::app) << *audit::EncodeEvent(stray) << "\n";
    append({{{"i", 3}}, {{"i", 4}, {"agent", "x"}}});
    // The three lines are sequence 2 from -n 1, then 3 and 4. The result is not checked: after a
    // timeout, cancel still ends the command and the final comparison fails.
    out.waitForLines(3);
    cancel();
  });
  // Blocks until the writer cancels; the 5 ms poll interval keeps the test short.
  base::Error err = auditTailCommand(ctx, {"-f", "--json", "-n", "1"}, out,
                                     std::chrono::milliseconds(5), machine_);
  // Must come before the assertion: leaving the test with a joinable thread would terminate the
  // process.
  writer.join();
  // Cancelling is the normal way to end a follow, so it must not surface as an error.
  ASSERT_FALSE(err) << err.message();
  std::vector<std::int64_t> seqs;
  for (const std::string& line : base::Split(out.text(), "\n")) {
    if (!line.empty()) seqs.push_back(parse(line)["sequence"].get<std::int64_t>());
  }
  // Had the stray line been printed, 2 would appear twice.
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{2, 3, 4}));
}

}  // namespace
}  // namespace velk::app::auditops
