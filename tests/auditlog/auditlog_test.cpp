/*
 * Writes real audit logs through an environment and reads them back to check which entries are
 * keyed, when a seed is added and what verification reports. A test installs a key in the
 * environment's slot, appends, then reopens the log with the fixed test key and compares schemes
 * and actors. The key slot and the log on disk carry over between steps, so the tests that loop
 * over logs clear both before each case. Failing lookups, clocks and directories are simulated by
 * replacing functions in a copy of the environment.
 */
#include "auditlog/auditlog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "audit/log.hpp"
#include "auditlog/export.hpp"
#include "base/audit_key.hpp"
#include "base/environment.hpp"
#include "helpers.hpp"

namespace velk::auditlog {
namespace {

using app::testing::HomeTest;

// Keeps two keys apart: the slot in sys_, which decides how new entries are written, and key_,
// which is used to read the log back.
class AuditlogTest : public HomeTest {
 protected:
  // The audit key of the run these tests append in.
  base::AuditKeySlot& key() { return *sys_.auditKey; }

  // Reads the log with key_ whatever the slot holds now, so a test may change or clear the slot
  // first. Verify returns a false value on success. An entry keyed with a different key makes the
  // verification fail here, and an unreadable log yields an empty list after recording the
  // failure.
  std::vector<audit::Event> events() {
    auto log = std::make_shared<audit::Log>(auditPath(), sys_);
    log->WithKey(key_);
    auto all = log->Events();
    EXPECT_TRUE(all) << all.error().message();
    EXPECT_FALSE(log->Verify()) << log->Verify().message();
    return all ? *all : std::vector<audit::Event>{};
  }

  const std::string key_ = std::string(32, 'a');
};

// Changes the caller's string after Set and the returned bytes after Get; neither change may reach
// the slot. Setting an empty view must empty the slot just as Clear does.
TEST_F(AuditlogTest, Key_IsACopyPerCaller) {
  EXPECT_TRUE(key().Get().empty());
  std::string given = key_;
  key().Set(given);
  given[0] = 'b';
  base::SecureBytes got = key().Get();
  EXPECT_EQ(got.view(), key_);
  got[1] = 'c';
  EXPECT_EQ(key().Get().view(), key_);
  key().Set(base::ByteView());
  EXPECT_TRUE(key().Get().empty());
  key().Set(key_);
  key().Clear();
  EXPECT_TRUE(key().Get().empty());
}

// Every run (a command line, a tool-server connection, the daemon) appends with the key it
// installed itself: a key installed in one environment keys nothing appended through another,
// while a copy of an environment (a later step of the same run) shares its key.
TEST_F(AuditlogTest, Key_BelongsToOneEnvironmentAndItsCopies) {
  // Compares the slot pointers, not the keys in them: two calls to System() must not share a slot.
  EXPECT_NE(base::Environment::System().auditKey, base::Environment::System().auditKey);
  // Copied before the key is installed, so it sees the key only because the copy shares the slot.
  const base::Environment sameRun = sys_;
  base::Environment otherRun = sys_;
  // A copy shares the slot until it is given a new one; without this line the two runs would be
  // the same.
  otherRun.auditKey = std::make_shared<base::AuditKeySlot>();
  key().Set(key_);
  Append("run", "user", base::Json(), otherRun);
  Append("run", "user", base::Json(), sameRun);
  // Installed after otherRun's append, and before the last append through sys_. If it leaked into
  // sys_, that entry would be keyed with 'b' and events() would fail to verify it.
  otherRun.auditKey->Set(std::string(32, 'b'));
  EXPECT_EQ(key().Get().view(), key_) << "another run's key replaced this run's";
  Append("run", "user", base::Json(), sys_);
  auto all = events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Scheme, "sha256") << "keyed with another run's key";
  EXPECT_EQ(all[1].Scheme, "hmac-sha256-v1");
  EXPECT_EQ(all[2].Scheme, "hmac-sha256-v1");
}

// The first append happens before a key is installed and the second after, so one chain holds both
// schemes. AppendCLI is passed no actor, and the entry must name "user".
TEST_F(AuditlogTest, Append_KeysEventsWithTheRunsKey) {
  Append("run", "agent", base::Json{{"action", "run"}}, sys_);
  key().Set(key_);
  AppendCLI("capture", base::Json{{"action", "capture"}}, sys_);
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Scheme, "sha256");
  EXPECT_EQ(all[0].Actor, "agent");
  EXPECT_EQ(all[1].Scheme, "hmac-sha256-v1");
  EXPECT_EQ(all[1].Actor, "user");
  EXPECT_EQ(all[1].Type, "capture");
}

TEST_F(AuditlogTest, EnsureKeyedChainSeed_AppendsOneSeedWhenTheChainHasNoKeyedEvent) {
  struct Case {
    std::string name;
    bool withKey;
    std::vector<bool> before;  // existing events: keyed or not
    // Growth of the log after both seeding calls, so 1 also proves that the second call added
    // nothing.
    size_t wantAdded;
  };
  std::vector<Case> cases = {
      {"no key", false, {false}, 0},
      {"no log", true, {}, 1},
      {"only unkeyed events", true, {false, false}, 1},
      {"a keyed event anywhere", true, {false, true, false}, 0},
  };
  // A keyed event far from the end, behind more unkeyed events than the end that is looked at
  // first holds: the whole log still counts.
  std::vector<bool> keyedThenManyUnkeyed(300, false);
  keyedThenManyUnkeyed[0] = true;
  cases.push_back({"a keyed event far from the end", true, keyedThenManyUnkeyed, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the slot outlast a case; a keyed entry left over from the previous one would
    // suppress the seed.
    app::testing::fs::remove_all(home_);
    key().Clear();
    for (bool keyed : c.before) {
      // The scheme is settled at each append, so switching the key in between builds a mixed chain
      // such as unkeyed, keyed, unkeyed.
      key().Set(keyed ? base::ByteView(key_) : base::ByteView());
      Append("t", "user", base::Json(), sys_);
    }
    key().Set(c.withKey ? base::ByteView(key_) : base::ByteView());
    EnsureKeyedChainSeed(std::nullopt, sys_);
    EnsureKeyedChainSeed(std::nullopt, sys_);  // the second call finds the seed
    auto all = events();
    ASSERT_EQ(all.size(), c.before.size() + c.wantAdded);
    if (c.wantAdded == 1) {
      const audit::Event& seed = all.back();
      EXPECT_EQ(seed.Type, "approve");
      EXPECT_EQ(seed.Actor, "user");
      EXPECT_EQ(seed.Scheme, "hmac-sha256-v1");
      // The extra parentheses keep the macro from splitting its argument at the comma inside the
      // braces.
      EXPECT_EQ(seed.Details, (base::Json{{"action", "audit.hmac_key.seed"}}));
    }
  }
}

// A vault that records where its keyed chain began keeps a replaced log from passing: opening
// the vault again does not seed the replacement, and the verification misses the start.
TEST_F(AuditlogTest, KeyedChainStart_ReplacedLogsAreNotVouchedFor) {
  using Start = std::optional<audit::ChainHead>;
  // One opening of the vault: install the key, seed, and record the start the vault lacks.
  auto open = [this](Start& vaultRecord) {
    key().Set(key_);
    // A start comes back only when the vault has none to keep: from a new seed, or from the first
    // keyed entry of an existing log.
    if (auto start = EnsureKeyedChainSeed(vaultRecord, sys_)) {
      EXPECT_FALSE(vaultRecord) << "a recorded start is never replaced by a seed";
      vaultRecord = start;
    }
    // Must match the vault's record after each opening, even when the log it described has been
    // replaced or removed.
    const Start known = KeyedChainStart(sys_);
    // A failed ASSERT leaves only this lambda, not the test; the lambda must therefore return
    // void.
    ASSERT_EQ(known.has_value(), vaultRecord.has_value());
    if (known) {
      EXPECT_EQ(known->Sequence, vaultRecord->Sequence);
      EXPECT_EQ(known->Hash, vaultRecord->Hash);
    }
  };
  auto replaceWithUnkeyedChain = [this] {
    app::testing::fs::remove(auditPath());
    audit::Log forged(auditPath(), sys_);
    // No key is given to this log, so the three entries form a valid unkeyed chain. Its hashes
    // verify, and only the recorded start can show that it is a replacement.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(forged.Append("init", "user", base::Json{{"i", i}}));
  };
  struct Case {
    std::string name;
    std::function<void(Start& vaultRecord)> history;
    // Sequence of the recorded start when the log no longer holds it, or nothing when it is found.
    std::optional<std::int64_t> wantMissingAt;
    std::int64_t wantUnauthenticated;
  };
  const std::vector<Case> cases = {
      {"new vault: the seed starts the chain",
       [&](Start& r) {
         open(r);
         AppendCLI("capture", base::Json(), sys_);
         ASSERT_EQ(r->Sequence, 1);
       },
       std::nullopt, 0},
      {"replaced before any opening",
       [&](Start& r) {
         // The unkeyed entry takes sequence 1 and the seed 2. The replacement has an entry 2 as
         // well, but not the recorded one, so the start is missing at 2.
         Append("init", "user", base::Json(), sys_);
         open(r);
         replaceWithUnkeyedChain();
       },
       2, 0},
      {"replaced, then a command opens the vault",
       [&](Start& r) {
         Append("init", "user", base::Json(), sys_);
         open(r);
         replaceWithUnkeyedChain();
         // The record already exists, so this opening must not seed, although the log now has no
         // keyed entry.
         open(r);
         AppendCLI("capture", base::Json(), sys_);
         ASSERT_EQ(contents().find("audit.hmac_key.seed"), std::string::npos) << "seeded again";
       },
       2, 0},
      {"removed, then a command opens the vault",
       [&](Start& r) {
         // The seed is entry 1. After the removal the capture becomes the new entry 1, with
         // another hash, so the start is reported missing at 1.
         open(r);
         app::testing::fs::remove(auditPath());
         open(r);
         AppendCLI("capture", base::Json(), sys_);
       },
       1, 0},
      {"old vault with a keyed log: its first keyed entry is recorded, nothing appended",
       [&](Start& r) {
         // Gives one unkeyed entry and two keyed ones; the start is the first keyed entry,
         // sequence 2.
         Append("init", "user", base::Json(), sys_);
         key().Set(key_);
         AppendCLI("capture", base::Json(), sys_);
         AppendCLI("capture", base::Json(), sys_);
         const std::string before = contents();
         open(r);
         EXPECT_EQ(contents(), before);
         ASSERT_EQ(r->Sequence, 2);
       },
       std::nullopt, 0},
      {"old vault with an unkeyed log: seeded and recorded",
       [&](Start& r) {
         Append("init", "user", base::Json(), sys_);
         Append("init", "user", base::Json(), sys_);
         // Two unkeyed entries precede the seed, so it gets sequence 3. The second opening below
         // must leave that record alone.
         open(r);
         ASSERT_EQ(r->Sequence, 3);
         open(r);
       },
       std::nullopt, 0},
      {"restored pair of vault and log",
       [&](Start& r) {
         open(r);
         AppendCLI("capture", base::Json(), sys_);
         const std::string backupLog = contents();
         // The record is saved with the log it belongs to; restoring both makes the start match
         // again.
         const Start backupRecord = r;
         replaceWithUnkeyedChain();
         testsupport::WriteAll(auditPath(), backupLog);
         r = backupRecord;
         open(r);
         AppendCLI("restore", base::Json(), sys_);
       },
       std::nullopt, 0},
      {"an unkeyed entry after the start",
       [&](Start& r) {
         open(r);
         // Clearing the slot after the seed makes the next append unkeyed, the one entry counted
         // as unauthenticated.
         key().Clear();
         Append("run", "daemon", base::Json(), sys_);
       },
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::testing::fs::remove_all(home_);
    key().Clear();
    Start vaultRecord;
    c.history(vaultRecord);
    ASSERT_TRUE(vaultRecord);
    audit::Log log(auditPath(), sys_);
    log.WithKey(key_);
    auto result = Verify(&log, base::Time{}, vaultRecord);
    ASSERT_TRUE(result) << result.error().message();
    // The chain is intact in all the cases, replaced logs included, so a missing start is reported
    // beside OK and does not turn it false.
    EXPECT_TRUE(result->OK) << result->Error;
    EXPECT_EQ(result->KeyedStartMissingAt, c.wantMissingAt);
    EXPECT_EQ(result->UnauthenticatedAfterKeyed, c.wantUnauthenticated);
  }
}

// The calls give no result to inspect. The test passes when no exception escapes and no entry is
// written.
TEST_F(AuditlogTest, Failures_AreDropped) {
  key().Set(key_);
  {
    // No home to find the log in.
    testsupport::EnvGuard noHome("VELK_HOME", std::nullopt);
    base::Environment noConfig = sys_;
    noConfig.processes.UserConfigDir = [] {
      return base::Result<std::string>(base::Fail(base::Error::New("no home")));
    };
    Append("run", "user", base::Json(), noConfig);
    EnsureKeyedChainSeed(std::nullopt, noConfig);
  }
  {
    // A step of the seeding append throws.
    base::Environment burning = sys_;
    burning.clock.Now = []() -> base::Time { throw std::runtime_error("disk on fire"); };
    EnsureKeyedChainSeed(std::nullopt, burning);
  }
  {
    // The log cannot be read (a directory where the file should be).
    ASSERT_TRUE(app::testing::fs::create_directory(auditPath()));
    EnsureKeyedChainSeed(std::nullopt, sys_);
    // Checks that nothing was created inside the directory standing in for the log.
    EXPECT_TRUE(app::testing::fs::is_empty(auditPath()));
    app::testing::fs::remove(auditPath());
  }
  EXPECT_FALSE(app::testing::fs::exists(auditPath()));
  // An append that fails inside the log (here: a details value that cannot be encoded).
  Append("run", "user", base::Json{{"x", std::nan("")}}, sys_);
  // NaN has no JSON number form, so the entry must be refused whole and leave no partial line
  // behind.
  EXPECT_EQ(contents(), "");
}

TEST_F(AuditlogTest, ActorLabel_Table) {
  struct Case {
    std::string name;
    base::Result<std::string> account;
    std::optional<std::string> user;
    std::string want;
  };
  const base::Error lookupFailed = base::Error::New("user: unknown userid 4242");
  // The order is the account name, then USER with surrounding blanks trimmed, then "unknown". A
  // usable account name keeps its blanks, as " alice" shows, while a blank one, or one that merely
  // repeats the numeric user id, falls through to USER.
  const std::vector<Case> cases = {
      {"account name as reported", std::string(" alice"), "bob", " alice"},
      {"blank account name", std::string("  "), " bob\t", "bob"},
      {"failed lookup", base::Fail(lookupFailed), "carol", "carol"},
      {"failed lookup, blank USER", base::Fail(lookupFailed), "   ", "unknown"},
      {"failed lookup, no USER", base::Fail(lookupFailed), std::nullopt, "unknown"},
      {"account unknown to the system (named by its number)", std::to_string(::geteuid()), "dave",
       "dave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Environment env = sys_;
    env.processes.CurrentUser = [&] { return c.account; };
    env.processes.Getenv = [&](std::string_view name) {
      // Only USER is replaced; other variables still come from the fixture's environment.
      return name == "USER" ? c.user : sys_.processes.Getenv(name);
    };
    EXPECT_EQ(ActorLabel(env), c.want);
  }
  // The real lookup names this process's account.
  EXPECT_FALSE(ActorLabel(sys_).empty());
}

}  // namespace
}  // namespace velk::auditlog
