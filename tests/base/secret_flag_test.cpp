#include "base/secret_flag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::base {
namespace {

// The flag reads the usual forms into its wiping value and keeps a preset value when not given.
TEST(SecretFlag, ReadsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--session-token", "abc"}, "abc"},
      {{"-session-token=abc"}, "abc"},
      {{"--session-token="}, ""},
      {{}, "preset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    FlagSet fs("run");
    SecretFlag token;
    token.value = "preset";
    fs.Var(&token, "session-token", "reuse this session");
    ASSERT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(token.value, c.want);
  }
}

// Help lists a text flag and never its value, even one preset from the environment.
TEST(SecretFlag, HelpNeverShowsTheValue) {
  FlagSet fs("grant");
  SecretFlag token;
  token.value = "tok-from-env";
  fs.Var(&token, "token", "the session");
  ASSERT_FALSE(fs.Parse({"--token", "tok-given"}));
  std::string out;
  fs.PrintDefaults(out);
  EXPECT_EQ(out, "  -token string\n    \tthe session\n");
  const Flag* flag = fs.Lookup("token");
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->DefValue, "");
  EXPECT_EQ(flag->Value->String(), "");
}

}  // namespace
}  // namespace velk::base
