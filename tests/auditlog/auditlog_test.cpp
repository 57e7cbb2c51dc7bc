#include "auditlog/auditlog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "audit/log.hpp"
#include "helpers.hpp"

namespace velk::auditlog {
namespace {

using app::testing::HomeTest;
using testsupport::HookSwap;

class AuditlogTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    ClearHMACKey();
  }
  void TearDown() override {
    ClearHMACKey();
    HomeTest::TearDown();
  }

  std::vector<audit::Event> events() {
    auto log = std::make_shared<audit::Log>(auditPath());
    log->WithKey(key_);
    auto all = log->Events();
    EXPECT_TRUE(all) << all.error().message();
    EXPECT_FALSE(log->Verify()) << log->Verify().message();
    return all ? *all : std::vector<audit::Event>{};
  }

  const std::string key_ = std::string(32, 'a');
};

TEST_F(AuditlogTest, Key_IsACopyPerCaller) {
  EXPECT_TRUE(GetHMACKey().empty());
  std::string key = key_;
  SetHMACKey(key);
  key[0] = 'b';
  base::SecureBytes got = GetHMACKey();
  EXPECT_EQ(got.view(), key_);
  got[1] = 'c';
  EXPECT_EQ(GetHMACKey().view(), key_);
  SetHMACKey(base::ByteView());
  EXPECT_TRUE(GetHMACKey().empty());
  SetHMACKey(key_);
  ClearHMACKey();
  EXPECT_TRUE(GetHMACKey().empty());
}

TEST_F(AuditlogTest, Append_KeysEventsWithTheProcessKey) {
  Append("run", "agent", base::Json{{"action", "run"}});
  SetHMACKey(key_);
  AppendCLI("capture", base::Json{{"action", "capture"}});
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
    app::testing::fs::remove_all(home_);
    ClearHMACKey();
    for (bool keyed : c.before) {
      SetHMACKey(keyed ? base::ByteView(key_) : base::ByteView());
      Append("t", "user", base::Json());
    }
    SetHMACKey(c.withKey ? base::ByteView(key_) : base::ByteView());
    EnsureKeyedChainSeed();
    EnsureKeyedChainSeed();  // the second call finds the seed
    auto all = events();
    ASSERT_EQ(all.size(), c.before.size() + c.wantAdded);
    if (c.wantAdded == 1) {
      const audit::Event& seed = all.back();
      EXPECT_EQ(seed.Type, "approve");
      EXPECT_EQ(seed.Actor, "user");
      EXPECT_EQ(seed.Scheme, "hmac-sha256-v1");
      EXPECT_EQ(seed.Details, (base::Json{{"action", "audit.hmac_key.seed"}}));
    }
  }
}

TEST_F(AuditlogTest, Failures_AreDropped) {
  SetHMACKey(key_);
  {
    HookSwap<std::function<base::Result<audit::LogPtr>()>> open(
        OpenLogFunc,
        []() -> base::Result<audit::LogPtr> { return base::Fail(base::Error::New("no home")); });
    Append("run", "user", base::Json());
    EnsureKeyedChainSeed();
  }
  {
    HookSwap<std::function<base::Result<std::vector<audit::Event>>(const audit::Log&)>> read(
        ReadEventsFunc, [](const audit::Log&) -> base::Result<std::vector<audit::Event>> {
          throw std::runtime_error("disk on fire");
        });
    EnsureKeyedChainSeed();
  }
  {
    HookSwap<std::function<base::Result<std::vector<audit::Event>>(const audit::Log&)>> read(
        ReadEventsFunc, [](const audit::Log&) -> base::Result<std::vector<audit::Event>> {
          return base::Fail(base::Error::New("unreadable"));
        });
    EnsureKeyedChainSeed();
  }
  EXPECT_FALSE(app::testing::fs::exists(auditPath()));
  // An append that fails inside the log (here: a details value that cannot be encoded).
  Append("run", "user", base::Json{{"x", std::nan("")}});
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
  const std::vector<Case> cases = {
      {"account name as reported", std::string(" alice"), "bob", " alice"},
      {"blank account name", std::string("  "), " bob\t", "bob"},
      {"failed lookup", base::Fail(lookupFailed), "carol", "carol"},
      {"failed lookup, blank USER", base::Fail(lookupFailed), "   ", "unknown"},
      {"failed lookup, no USER", base::Fail(lookupFailed), std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookSwap<std::function<base::Result<std::string>()>> lookup(CurrentUserNameFunc,
                                                                [&] { return c.account; });
    env_.Set("USER", c.user);
    EXPECT_EQ(ActorLabel(), c.want);
  }
  // The real lookup names this process's account.
  EXPECT_FALSE(ActorLabel().empty());
}

}  // namespace
}  // namespace velk::auditlog
