/*
 * Runs the delete command against a vault holding two secrets and checks what is removed, reported
 * and audited. Deletion needs a confirmation, which comes from --yes, from the fixture's yes_
 * switch or from an answer typed while interactive_ is set; otherwise the command stops before
 * opening the vault. Each run feeds its second argument as standard input, and the result is then
 * compared with the stored values and the collected audits_. A name that is not in the vault does
 * not stop the others: it is reported and makes the command fail at the end.
 */
#include <gtest/gtest.h>

#include "app/cli/errors.hpp"
#include "base/environment.hpp"
#include "family_fixture.hpp"
#include "support/real_machine.hpp"

namespace velk::app::secretops {
namespace {

using testsupport::RealMachine;

using testing::CommandRun;

// Every test starts with the secrets A and B, whose values are "a" and "b", and with no alias
// bound to either.
class SecretDeleteTest : public testing::SecretFamilyTest {
 protected:
  void SetUp() override {
    SecretFamilyTest::SetUp();
    store::Handle h = open();
    ASSERT_TRUE(h.UpsertItem("A", "kv", "a", {}).has_value());
    ASSERT_TRUE(h.UpsertItem("B", "kv", "b", {}).has_value());
  }
};

TEST_F(SecretDeleteTest, WithoutATerminalOrYesNothingIsDeletedOrOpened) {
  // The vector type is spelled out because a nested brace list alone gives the loop no element
  // type to deduce.
  for (std::vector<std::string> args : {std::vector<std::string>{"delete", "A", "NOPE"},
                                        std::vector<std::string>{"delete", "A", "--json"}}) {
    // A "y" is waiting on standard input, yet it does not count: only an answer at a terminal or
    // an explicit yes confirms.
    CommandRun r = run(args, "y\n");
    EXPECT_EQ(r.err.message(),
              "usage: velk secret delete --yes NAME... (standard input is not a terminal, so the "
              "deletion cannot be confirmed)");
    EXPECT_EQ(cli::appErrorExitCode(r.err), 2);
    EXPECT_EQ(r.out, "");
  }
  // The unknown NOPE is not reported either, since finding it out would need the vault.
  EXPECT_EQ(opens_, 0);
  EXPECT_EQ(storedValue("A"), "a");
  EXPECT_TRUE(audits_.empty());
}

TEST_F(SecretDeleteTest, UnconfirmedNamesAreDeclinedAndUnknownOnesNotFound) {
  interactive_ = true;
  // An empty answer takes the default no; the unknown name is asked about like any other.
  CommandRun r = run({"delete", "A", "NOPE", "B", "--json"}, "\nyes\ny\n");
  // Of the three answers, the empty line declines A, "yes" accepts NOPE and "y" accepts B. NOPE
  // therefore lands in not_found, B in deleted and A in declined, and the unknown name alone makes
  // the command fail.
  EXPECT_EQ(r.err.message(), "secret \"NOPE\" not found in vault");
  EXPECT_EQ(cli::appErrorExitCode(r.err), 6);
  EXPECT_EQ(cli::classifyAppError(r.err)->Hint,
            "run `velk secret list` to see managed secret names");
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["deleted"].size(), 1u);
  EXPECT_EQ((*j)["deleted"][0]["name"], "B");
  EXPECT_EQ((*j)["declined"], base::Json::array({"A"}));
  EXPECT_EQ((*j)["not_found"], base::Json::array({"NOPE"}));
  EXPECT_FALSE(j->contains("missing"));
  EXPECT_EQ(storedValue("A"), "a");
  EXPECT_EQ(storedValue("B"), "<item not found>");
  // Only a deletion that took place is audited, so the declined and the unknown name leave no
  // event.
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].details["item_name"], "B");

  r = run({"delete", "A"}, "n\n");
  // Declining is a normal outcome: with no unknown name the command succeeds.
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("declined"), std::string::npos) << r.out;
  EXPECT_EQ(storedValue("A"), "a");
}

TEST_F(SecretDeleteTest, YesDeletesAndTheSecondTimeReportsNotFound) {
  CommandRun r = run({"delete", "A", "--yes", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["deleted"][0]["name"], "A");
  EXPECT_EQ((*j)["deleted"][0]["named_reference"], "@A");
  EXPECT_EQ((*j)["deleted"][0]["outcome"], "deleted");
  // The lists are present even when empty, so a reader of the JSON need not test for the keys.
  EXPECT_EQ((*j)["declined"], base::Json::array());
  EXPECT_EQ((*j)["not_found"], base::Json::array());
  EXPECT_EQ(storedValue("A"), "<item not found>");
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].type, "item.delete");
  EXPECT_EQ(audits_[0].details["action"], "secret.delete");
  EXPECT_EQ(audits_[0].details["invalidated_exposures"], 0);

  // The known name is still deleted and shown; the unknown one fails the command afterwards.
  yes_ = true;
  // A went in the first run, so this one meets one unknown and one known name without --yes among
  // its arguments.
  r = run({"delete", "A", "B"});
  EXPECT_EQ(r.err.message(), "secret \"A\" not found in vault");
  EXPECT_EQ(cli::appErrorExitCode(r.err), 6);
  // The count covers every name handled, including the one that was not found.
  EXPECT_NE(r.out.find("Processed 2 secrets."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not found"), std::string::npos) << r.out;
  EXPECT_EQ(storedValue("B"), "<item not found>");
}

TEST_F(SecretDeleteTest, ConfirmedByAnAnswerAtATerminal) {
  interactive_ = true;
  CommandRun r = run({"delete", "B", "--json"}, "y\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(storedValue("B"), "<item not found>");
}

TEST_F(SecretDeleteTest, ReportsAndRemovesTheExposuresInEveryProject) {
  std::vector<std::string> roots = {base::JoinPath(dir_.path(), "p1"),
                                    base::JoinPath(dir_.path(), "p2")};
  {
    // The handle lives only inside this block and is gone before the command runs.
    store::Handle h = open();
    for (const std::string& root : roots) {
      ASSERT_FALSE(RealMachine().files.MkdirAll(root, 0700));
      // Binding the same item in two project roots gives it one exposure in each, which is where
      // the 2 below comes from.
      auto alias = h.BindItemAlias(base::Context::Background(), root, "A");
      ASSERT_TRUE(alias.has_value()) << alias.error().message();
    }
  }
  CommandRun r = run({"delete", "A", "--yes", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["deleted"][0]["exposures"].size(), 2u) << r.out;
  ASSERT_EQ(audits_.size(), 1u);
  // The audit event carries the number of exposures, while the JSON output lists them.
  EXPECT_EQ(audits_[0].details["invalidated_exposures"], 2);
  // A new handle reads what the command left in the vault.
  store::Handle h = open();
  EXPECT_TRUE(h.ItemExposures("A").empty());
}

}  // namespace
}  // namespace velk::app::secretops
