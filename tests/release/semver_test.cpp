/*
 * Pins down how version strings are parsed, how two versions are ordered, and when an upgrade is
 * allowed. CheckUpgrade builds on the other two: its errors either wrap a parse error, naming the
 * current or the target version, or refuse a step that does not go forward.
 */
#include "release/semver.hpp"

#include <gtest/gtest.h>

#include "release/artifacts.hpp"

namespace velk::release {
namespace {

TEST(SemVer, ParsesTheSameRecordWhateverTheDecoration) {
  // Surrounding blanks, a leading v, a leading zero and the build part after + all vanish, so the
  // five texts print alike.
  for (const char* text :
       {"1.2.3-rc.1", "v1.2.3-rc.1", "  1.2.3-rc.1 ", "1.2.3-rc.1+build.7", "01.2.3-rc.1"}) {
    auto v = ParseSemVer(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    EXPECT_EQ(v->String(), "1.2.3-rc.1") << text;
  }
  auto dev = ParseSemVer("0.0.0-dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Prerelease, "dev");
}

TEST(SemVer, RefusesMalformedTextsWithTheirMessages) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Components are numbered from 0, so the x in 1.x.3 is component 1. Twenty nines exceed what 64
  // bits can hold, which is reported apart from a syntax error.
  for (const Case& c : std::vector<Case>{
           {"", "invalid version string: empty"},
           {"  v ", "invalid version string: empty"},
           {"1.2", "invalid version string: \"1.2\" must have MAJOR.MINOR.PATCH"},
           {"1.2.3.4", "invalid version string: \"1.2.3.4\" must have MAJOR.MINOR.PATCH"},
           {"1.x.3",
            "invalid version string: \"1.x.3\" component 1: parsing \"x\": invalid syntax"},
           {"1..3", "invalid version string: \"1..3\" component 1: parsing \"\": invalid syntax"},
           {"1.2.99999999999999999999",
            "invalid version string: \"1.2.99999999999999999999\" component 2: parsing "
            "\"99999999999999999999\": value out of range"},
       }) {
    auto v = ParseSemVer(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.want);
    EXPECT_TRUE(base::Is(v.error(), ErrInvalidVersion));
  }
}

TEST(SemVer, OrdersByCoreNumbersThenPrerelease) {
  // Each entry is compared with its neighbour in both directions, so a new one must go in at its
  // sorted place. alpha.1 precedes alpha.beta because numeric parts rank below words, beta.2
  // precedes beta.11 because numbers are not compared as text, and the plain release follows its
  // pre-releases.
  const std::vector<const char*> ascending = {
      "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.1",        "1.1.0",         "2.0.0"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lo = ParseSemVer(ascending[i]);
    auto hi = ParseSemVer(ascending[i + 1]);
    ASSERT_TRUE(lo && hi);
    EXPECT_EQ(lo->Compare(*hi), -1) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(hi->Compare(*lo), 1) << ascending[i + 1] << " > " << ascending[i];
  }
  // 01 and 1 are equal because numeric parts compare by value.
  auto a = ParseSemVer("1.0.0-01");
  auto b = ParseSemVer("1.0.0-1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Compare(*b), 0);
  EXPECT_EQ(comparePrerelease("a.b", "a.b.c"), -1);
}

TEST(SemVer, CheckUpgradeGoesStrictlyForward) {
  struct Case {
    const char* current;
    const char* target;
    const char* want;  // "" = allowed
  };
  // The build part does not count, so 1.2.3+other.build is the version already installed. The last
  // two targets are refused for their characters, which keeps slashes and question marks out of
  // addresses built from the version.
  for (const Case& c : std::vector<Case>{
           {"1.2.3", "v1.2.4", ""},
           {"0.0.0-dev", "0.0.1", ""},
           {"1.2.3", "1.2.3", "refusing to downgrade: already at 1.2.3"},
           {"1.2.3", "v1.2.3+other.build", "refusing to downgrade: already at 1.2.3"},
           {"1.2.3", "1.2.3-rc.1",
            "refusing to downgrade: 1.2.3-rc.1 is older than installed 1.2.3"},
           {"1.3.0", "1.2.9", "refusing to downgrade: 1.2.9 is older than installed 1.3.0"},
           {"dev", "1.0.0",
            "current version: invalid version string: \"dev\" must have MAJOR.MINOR.PATCH"},
           {"1.0.0", "1.2",
            "target version: invalid version string: \"1.2\" must have MAJOR.MINOR.PATCH"},
           {"1.0.0", "v1.2.4-rc/../../evil",
            "target version: invalid version string: \"v1.2.4-rc/../../evil\" may hold only "
            "letters, digits, \".\", \"+\" and \"-\""},
           {"1.0.0", "1.2.4+a?b",
            "target version: invalid version string: \"1.2.4+a?b\" may hold only "
            "letters, digits, \".\", \"+\" and \"-\""},
       }) {
    base::Error err = CheckUpgrade(c.current, c.target);
    // An allowed upgrade gives an error with an empty message, so success and refusal go through
    // the same comparison.
    EXPECT_EQ(err.message(), std::string(c.want)) << c.current << " -> " << c.target;
  }
  EXPECT_TRUE(base::Is(CheckUpgrade("2.0.0", "1.0.0"), ErrDowngrade));
  EXPECT_TRUE(base::Is(CheckUpgrade("1.0.0", "2.0/0"), ErrInvalidVersion));
}

}  // namespace
}  // namespace velk::release
