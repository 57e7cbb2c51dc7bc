// `velk secret classify`: the argument checks, the operator gate and the stored change.
#include "app/app.hpp"
#include "base/environment.hpp"
#include "family_fixture.hpp"

namespace velk::app::secretops {
namespace {

using testing::CommandRun;

// Each test starts from one stored secret, TOKEN, added with no classification, and a gate that
// notes the name it was asked about and then answers with gateErr_. SetUp runs the family's SetUp
// first, since the vault handle and deps_ come from there.
class ClassifyTest : public testing::SecretFamilyTest {
 protected:
  void SetUp() override {
    SecretFamilyTest::SetUp();
    ASSERT_TRUE(open().UpsertItem("TOKEN", "kv", "secret-value", {}).has_value());
    // The lambda captures this, so gateErr_ is read at the time of the call and a test can set it
    // after SetUp. While it holds a default Error, which tests false, the gate allows the change.
    deps_.EnforceClassificationChange = [this](const base::Context&, store::Handle&,
                                               std::string_view name) {
      gated_.push_back(std::string(name));
      return gateErr_;
    };
  }
  std::vector<std::string> gated_;
  base::Error gateErr_;
};

TEST_F(ClassifyTest, ClassifiesByNameOrNamedReference) {
  CommandRun r = run({"classify", "@TOKEN", "--classification", "configuration", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "{\"_schema\":1,\"name\":\"TOKEN\",\"classification\":\"configuration\"}\n");
  // The argument was "@TOKEN", but the gate is asked about the bare name.
  EXPECT_EQ(gated_, std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(stored("TOKEN")->Classification, "configuration");
  // Changing the classification must leave the secret's value untouched.
  EXPECT_EQ(storedValue("TOKEN"), "secret-value");

  // The second run passes the value joined with "=" and the name without "@", so both spellings of
  // each are covered.
  CommandRun human = run({"classify", "TOKEN", "--classification=confidential"});
  ASSERT_FALSE(human.err) << human.err.message();
  EXPECT_EQ(human.out, "TOKEN: confidential\n");
  EXPECT_EQ(stored("TOKEN")->EffectiveClassification(), "confidential");
  EXPECT_TRUE(audits_.empty());  // the store records its own event
}

TEST_F(ClassifyTest, SameClassificationStillMovesTheUpdateTime) {
  base::Time before = stored("TOKEN")->UpdatedAt;
  base::Time later = before.Add(std::chrono::hours(1));
  auto saved = env_.clock.Now;
  // Both the fixture's store and the command must see the later time, so the clock is replaced for
  // one run and put back before the stored time is read.
  env_.clock.Now = [later] { return later; };  // the clock of the fixture's store
  CommandRun r = run({"classify", "TOKEN", "--classification", "confidential"});
  env_.clock.Now = saved;
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(stored("TOKEN")->UpdatedAt, later);
}

TEST_F(ClassifyTest, ArgumentProblemsFailBeforeTheVaultIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string usage =
      "usage: velk secret classify NAME --classification confidential|configuration [--json]";
  const std::string badClass = "--classification must be confidential or configuration";
  // A wrong number of names gives the usage text even when the classification is valid. With
  // exactly one name, a missing value, a capital letter or a leading space gives badClass, because
  // the value is compared exactly and never trimmed.
  const std::vector<Case> cases = {
      {{"classify", "--classification", "configuration"}, usage},
      {{"classify", "A", "B", "--classification", "configuration"}, usage},
      {{"classify", "TOKEN"}, badClass},
      {{"classify", "TOKEN", "--classification", "Configuration"}, badClass},
      {{"classify", "TOKEN", "--classification", " confidential"}, badClass},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.args).err.message(), c.message);
  // SetUp already opened the vault through open() and the count is still 0, so opens_ reflects
  // only what the command does.
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(gated_.empty());
}

TEST_F(ClassifyTest, TheGateDecidesBeforeAnyChange) {
  gateErr_ = base::NewError("classification changes are refused here");
  CommandRun r = run({"classify", "TOKEN", "--classification", "configuration"});
  EXPECT_EQ(r.err.message(), "classification changes are refused here");
  EXPECT_EQ(r.out, "");
  // Nothing was ever stored as a classification for TOKEN, and the effective one then reads as
  // confidential.
  EXPECT_EQ(stored("TOKEN")->EffectiveClassification(), "confidential");

  // With no gate installed the command refuses, rather than taking the absence as permission.
  deps_.EnforceClassificationChange = nullptr;
  EXPECT_EQ(run({"classify", "TOKEN", "--classification", "configuration"}).err.message(),
            "classification operator check is unavailable");
  EXPECT_EQ(stored("TOKEN")->EffectiveClassification(), "confidential");
}

TEST_F(ClassifyTest, UnknownSecretIsItemNotFound) {
  CommandRun r = run({"classify", "@NOPE", "--classification", "configuration"});
  // Compared by error identity, so the wording around it may change.
  EXPECT_TRUE(base::Is(r.err, store::ErrItemNotFound)) << r.err.message();
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace velk::app::secretops

namespace velk::app::secretops {
namespace {

// The exit statuses the command line gives these commands' failures.
TEST_F(ClassifyTest, FailuresMapToTheirExitStatuses) {
  // Outside a repository, so that "expose TOKEN" fails even though TOKEN exists.
  inRepo_ = false;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Wrong usage gives 2 and an unknown secret 6, while a classification value outside the two
  // allowed gives 1, not 2.
  const std::vector<Case> cases = {
      {{"search"}, 2},
      {{"diff", "a", "b"}, 2},
      {{"list", "--bogus"}, 2},
      {{"classify", "A", "B"}, 2},
      {{"expose", "TOKEN"}, 2},
      {{"classify", "NOPE", "--classification", "configuration"}, 6},
      {{"classify", "TOKEN", "--classification", "secret"}, 1},
  };
  for (const Case& c : cases) {
    CommandRun r = run(c.args);
    ASSERT_TRUE(r.err) << c.args[0];
    EXPECT_EQ(AppErrorExitCode(r.err), c.status) << r.err.message();
  }
}

}  // namespace
}  // namespace velk::app::secretops
