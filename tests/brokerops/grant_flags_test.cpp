// The grant flag grammar: scope words, durations, one common window and its limits.
#include "brokerops/grant_flags.hpp"

#include <gtest/gtest.h>

namespace velk::brokerops {
namespace {

using namespace std::chrono_literals;

// The project and secret flags and --grant-window through the three steps in command order.
struct Outcome {
  ResolvedGrant project, secret;
  base::Duration window{0};
  std::string err;
};
Outcome resolveFlags(std::string_view project, std::string_view secret, base::Duration window) {
  Outcome o;
  auto p = resolveGrant(project, window);
  if (!p) return o.err = p.error().message(), o;
  auto s = resolveGrant(secret, window);
  if (!s) return o.err = s.error().message(), o;
  auto w = pickGrantWindow({p->Window, s->Window, window});
  if (!w) return o.err = w.error().message(), o;
  if (base::Error e = validateGrantWindow(p->Scope, s->Scope, "", *w))
    return o.err = e.message(), o;
  o.project = *p;
  o.secret = *s;
  o.window = *w;
  return o;
}

TEST(GrantFlags, ResolveTable) {
  struct Case {
    const char* name;
    const char* project;
    const char* secret;
    base::Duration window;
    ResolvedGrant wantProject, wantSecret;
    base::Duration wantWindow;
    const char* wantErr;
  };
  const Case cases[] = {
      {"nothing", "", "", 0s, {}, {}, 0s, ""},
      {"once alone", "once", "", 0s, {"once", 0s}, {}, 0s, ""},
      {"blanks around a word", "  session ", "", 0s, {"session", 0s}, {}, 0s, ""},
      {"window without length",
       "window",
       "",
       0s,
       {},
       {},
       0s,
       "--grant-window duration is required when --grant-project, --grant-secret, or "
       "--grant-convenience is 'window'"},
      {"window with --grant-window", "window", "", 15min, {"window", 15min}, {}, 15min, ""},
      {"duration and --grant-window agree",
       "15m",
       "",
       15min,
       {},
       {},
       0s,
       "--grant-window conflicts with the duration value already on --grant-* (drop one)"},
      {"duration shared by a secret window",
       "15m",
       "window",
       0s,
       {"window", 15min},
       {"window", 0s},
       15min,
       ""},
      {"two different durations",
       "10m",
       "20m",
       0s,
       {},
       {},
       0s,
       "grant durations conflict: 10m0s vs 20m0s (drop one)"},
      {"zero duration", "0s", "", 0s, {}, {}, 0s, "grant duration \"0s\" must be positive"},
      {"negative duration", "-5m", "", 0s, {}, {}, 0s, "grant duration \"-5m\" must be positive"},
      {"unknown word quoted as typed",
       " Forever ",
       "",
       0s,
       {},
       {},
       0s,
       "unrecognized grant value \" Forever \": expected once|session|window|<duration>"},
      {"seven days", "168h", "", 0s, {"window", 168h}, {}, 168h, ""},
      {"over seven days", "169h", "", 0s, {}, {}, 0s, "--grant-window must not exceed 7d"},
      {"negative window", "", "", -1s, {}, {}, 0s, "--grant-window must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = resolveFlags(c.project, c.secret, c.window);
    EXPECT_EQ(o.err, c.wantErr);
    if (*c.wantErr) continue;
    EXPECT_EQ(o.project, c.wantProject);
    EXPECT_EQ(o.secret.Scope, c.wantSecret.Scope);
    EXPECT_EQ(o.window, c.wantWindow);
  }
}

TEST(GrantFlags, PickSkipsZerosAndKeepsTheFirst) {
  EXPECT_EQ(*pickGrantWindow({}), 0s);
  EXPECT_EQ(*pickGrantWindow({0s, 1h, 0s, 1h}), 1h);
  auto conflict = pickGrantWindow({1h, 0s, 90s});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "grant durations conflict: 1h0m0s vs 1m30s (drop one)");
}

}  // namespace
}  // namespace velk::brokerops
