#include <gtest/gtest.h>

#include "family_fixture.hpp"

namespace velk::app::secretops {
namespace {

using testing::CommandRun;

class SecretDeleteTest : public testing::SecretFamilyTest {
 protected:
  void SetUp() override {
    SecretFamilyTest::SetUp();
    store::Handle h = open();
    ASSERT_TRUE(h.UpsertItem("A", "kv", "a", {}).has_value());
    ASSERT_TRUE(h.UpsertItem("B", "kv", "b", {}).has_value());
  }
};

TEST_F(SecretDeleteTest, WithoutAnAnswerNothingIsDeleted) {
  CommandRun r = run({"delete", "A", "B", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["deleted"], base::Json::array());
  EXPECT_EQ((*j)["missing"], base::Json::array({"A", "B"}));
  EXPECT_EQ(storedValue("A"), "a");
  EXPECT_TRUE(audits_.empty());
}

TEST_F(SecretDeleteTest, YesDeletesAndTheSecondTimeReportsMissing) {
  CommandRun r = run({"delete", "A", "--yes", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["deleted"][0]["name"], "A");
  EXPECT_EQ((*j)["deleted"][0]["named_reference"], "@A");
  EXPECT_EQ((*j)["deleted"][0]["outcome"], "deleted");
  EXPECT_EQ(storedValue("A"), "<item not found>");
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].type, "item.delete");
  EXPECT_EQ(audits_[0].details["action"], "secret.delete");
  EXPECT_EQ(audits_[0].details["invalidated_exposures"], 0);

  yes_ = true;
  r = run({"delete", "A", "B"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("Processed 2 secrets."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A"), std::string::npos);
  EXPECT_EQ(storedValue("B"), "<item not found>");
}

TEST_F(SecretDeleteTest, ConfirmedByAnAnswer) {
  CommandRun r = run({"delete", "B", "--json"}, "y\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(storedValue("B"), "<item not found>");
}

TEST_F(SecretDeleteTest, ReportsAndRemovesTheExposuresInEveryProject) {
  std::vector<std::string> roots = {base::JoinPath(dir_.path(), "p1"),
                                    base::JoinPath(dir_.path(), "p2")};
  {
    store::Handle h = open();
    for (const std::string& root : roots) {
      ASSERT_FALSE(base::MkdirAll(root));
      auto alias = deps_.BindItemAlias(h, base::Context::Background(), root, "A");
      ASSERT_TRUE(alias.has_value()) << alias.error().message();
    }
  }
  CommandRun r = run({"delete", "A", "--yes", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["deleted"][0]["exposures"].size(), 2u) << r.out;
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].details["invalidated_exposures"], 2);
  store::Handle h = open();
  EXPECT_TRUE(deps_.ItemExposures(h, "A").empty());
}

}  // namespace
}  // namespace velk::app::secretops
