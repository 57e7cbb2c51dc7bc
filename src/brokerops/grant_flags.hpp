// The grammar of the grant flags of the commands that deliver secrets.
//
// `--grant-project`, `--grant-secret` and `--grant-convenience` each take nothing, a scope word
// ("once", "session", "window") or a positive duration (a window of that length); the lengths of
// all window grants of one command must agree and `--grant-window` supplies it otherwise. These
// functions turn the flag values into the scopes and the one window the grant functions receive,
// and refuse contradictory combinations before anything is contacted. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::brokerops {

// The longest window a grant may have: 7 days (exactly 7 days is allowed).
inline constexpr base::Duration kMaxGrantWindow = std::chrono::hours(168);

// A grant flag resolved: a scope word ("" when nothing is asked) and a length (0 when none).
struct ResolvedGrant {
  std::string Scope;
  base::Duration Window{0};

  friend bool operator==(const ResolvedGrant&, const ResolvedGrant&) = default;
};

// The trimmed value: "" gives ("", 0); "once", "session", "window" give that word; a positive
// duration gives ("window", duration). Errors quote the value as typed: "unrecognized grant
// value %q: expected once|session|window|<duration>", "grant duration %q must be positive".
base::Result<ResolvedGrant> parseGrantValue(std::string_view value);

// The value against `--grant-window`: a duration on the value together with a positive window
// fails with "--grant-window conflicts with the duration value already on --grant-* (drop
// one)"; a bare "window" takes the window.
base::Result<ResolvedGrant> resolveGrant(std::string_view value, base::Duration window);

// The first non-zero length; a later different one fails with "grant durations conflict: %s vs
// %s (drop one)". All zero gives 0.
base::Result<base::Duration> pickGrantWindow(const std::vector<base::Duration>& windows);

// "--grant-window must not be negative", "--grant-window must not exceed 7d", and a zero window
// while any scope (trimmed) is "window": "--grant-window duration is required when
// --grant-project, --grant-secret, or --grant-convenience is 'window'".
base::Error validateGrantWindow(std::string_view projectScope, std::string_view secretScope,
                                std::string_view convenienceScope, base::Duration window);

// The grant flags of one command resolved together.
struct GrantFlags {
  std::string ProjectScope;
  std::string SecretScope;
  std::string ConvenienceScope;
  base::Duration Window{0};

  friend bool operator==(const GrantFlags&, const GrantFlags&) = default;
};

// The steps in the commands' order: `resolveGrant` of the project, secret and convenience values
// against `--grant-window`, `pickGrantWindow` over their lengths and `--grant-window`, then
// `validateGrantWindow`. The first error is returned.
base::Result<GrantFlags> resolveGrantFlags(std::string_view project, std::string_view secret,
                                           std::string_view convenience, base::Duration window);

}  // namespace velk::brokerops
