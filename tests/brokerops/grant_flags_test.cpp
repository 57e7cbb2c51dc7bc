// The grant flag grammar: scope words, durations, one common window and its limits.
#include "brokerops/grant_flags.hpp"

#include <gtest/gtest.h>

namespace velk::brokerops {
namespace {

using namespace std::chrono_literals;

// A scope word keeps its name, while a duration stands for "window" plus its length. The flags
// share one Window: "15m" for the project beside a bare "window" for the secret gives "window" for
// both, with 15min. The same "15m" beside a --grant-window of 15min is refused although the
// lengths agree.
TEST(GrantFlags, ResolveTable) {
  struct Case {
    const char* name;
    const char* project;
    const char* secret;
    base::Duration window;
    const char* wantProject;
    const char* wantSecret;
    base::Duration wantWindow;
    // Empty for success. On an error the loop goes on to the next case, so the other wanted values
    // are not compared.
    const char* wantErr;
  };
  const Case cases[] = {
      {"nothing", "", "", 0s, "", "", 0s, ""},
      {"once alone", "once", "", 0s, "once", "", 0s, ""},
      {"blanks around a word", "  session ", "", 0s, "session", "", 0s, ""},
      {"window without length", "window", "", 0s, "", "", 0s,
       "--grant-window duration is required when --grant-project, --grant-secret, or "
       "--grant-convenience is 'window'"},
      {"window with --grant-window", "window", "", 15min, "window", "", 15min, ""},
      {"duration and --grant-window agree", "15m", "", 15min, "", "", 0s,
       "--grant-window conflicts with the duration value already on --grant-* (drop one)"},
      {"duration shared by a secret window", "15m", "window", 0s, "window", "window", 15min, ""},
      {"two different durations", "10m", "20m", 0s, "", "", 0s,
       "grant durations conflict: 10m0s vs 20m0s (drop one)"},
      {"zero duration", "0s", "", 0s, "", "", 0s, "grant duration \"0s\" must be positive"},
      {"negative duration", "-5m", "", 0s, "", "", 0s, "grant duration \"-5m\" must be positive"},
      {"unknown word quoted as typed", " Forever ", "", 0s, "", "", 0s,
       "unrecognized grant value \" Forever \": expected once|session|window|<duration>"},
      {"seven days", "168h", "", 0s, "window", "", 168h, ""},
      {"over seven days", "169h", "", 0s, "", "", 0s, "--grant-window must not exceed 7d"},
      {"negative window", "", "", -1s, "", "", 0s, "--grant-window must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The convenience value stays empty through the whole table; SingleValues passes one.
    auto got = resolveGrantFlags(c.project, c.secret, "", c.window);
    EXPECT_EQ(got ? "" : got.error().message(), c.wantErr);
    if (!got) continue;
    EXPECT_EQ(got->ProjectScope, c.wantProject);
    EXPECT_EQ(got->SecretScope, c.wantSecret);
    EXPECT_EQ(got->ConvenienceScope, "");
    EXPECT_EQ(got->Window, c.wantWindow);
  }
}

TEST(GrantFlags, SingleValues) {
  EXPECT_EQ(*parseGrantValue(" 90s "), (ResolvedGrant{"window", 90s}));
  EXPECT_EQ(*resolveGrant("window", 15min), (ResolvedGrant{"window", 15min}));
  // A length belongs to "window" alone, so "once" drops the 15min and comes back with 0s.
  EXPECT_EQ(*resolveGrant("once", 15min), (ResolvedGrant{"once", 0s}));
  auto convenience = resolveGrantFlags("", "", "window", 0s);
  ASSERT_FALSE(convenience);
  EXPECT_EQ(convenience.error().message(),
            "--grant-window duration is required when --grant-project, --grant-secret, or "
            "--grant-convenience is 'window'");
}

TEST(GrantFlags, PickSkipsZerosAndKeepsTheFirst) {
  EXPECT_EQ(*pickGrantWindow({}), 0s);
  // The second 1h equals the one already kept, so it is no conflict; 90s after 1h, below, is one.
  EXPECT_EQ(*pickGrantWindow({0s, 1h, 0s, 1h}), 1h);
  auto conflict = pickGrantWindow({1h, 0s, 90s});
  ASSERT_FALSE(conflict);
  // Lengths are printed with their lower units even at zero: 1h reads "1h0m0s", and 90s reads
  // "1m30s".
  EXPECT_EQ(conflict.error().message(), "grant durations conflict: 1h0m0s vs 1m30s (drop one)");
}

}  // namespace
}  // namespace velk::brokerops
