/*
 * Turns the texts of the grant flags and the separate window flag into scopes plus one shared
 * duration. Each flag is parsed alone, then combined with the window flag; the durations are
 * reduced to one value, which is checked against the scopes last. A zero duration means "not
 * given" throughout, so a zero typed by the user has to be rejected while parsing.
 */
#include "brokerops/grant_flags.hpp"

#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::brokerops {

base::Result<ResolvedGrant> parseGrantValue(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return ResolvedGrant{};
  if (trimmed == "once" || trimmed == "window" || trimmed == "session") {
    // For "window" the zero marks a duration that must still come from elsewhere.
    return ResolvedGrant{trimmed, base::Duration{0}};
  }
  auto d = base::ParseDuration(trimmed);
  if (!d) {
    return base::Fail(
        base::NewError("unrecognized grant value {}: expected once|session|window|<duration>",
                       base::Quote(value)));
  }
  if (d->count() <= 0) {
    return base::Fail(base::NewError("grant duration {} must be positive", base::Quote(value)));
  }
  // A bare duration is shorthand for the window scope: 30 minutes gives "window" with that length.
  return ResolvedGrant{"window", *d};
}

base::Result<ResolvedGrant> resolveGrant(std::string_view value, base::Duration window) {
  auto parsed = parseGrantValue(value);
  if (!parsed) return parsed;
  // Two durations for one flag are refused even when they are equal; the values are not compared.
  if (parsed->Scope == "window" && parsed->Window.count() > 0 && window.count() > 0) {
    return base::Fail(base::Error::New(
        "--grant-window conflicts with the duration value already on --grant-* (drop one)"));
  }
  if (parsed->Scope == "window" && parsed->Window.count() == 0) parsed->Window = window;
  return parsed;
}

// Zeros are skipped and equal values agree: 30 minutes, zero, 30 minutes gives 30 minutes, while
// 30 minutes and one hour conflict. All zeros give zero.
base::Result<base::Duration> pickGrantWindow(const std::vector<base::Duration>& windows) {
  base::Duration picked{0};
  for (base::Duration d : windows) {
    if (d.count() == 0) continue;
    if (picked.count() == 0) {
      picked = d;
    } else if (d != picked) {
      return base::Fail(base::NewError("grant durations conflict: {} vs {} (drop one)",
                                       base::FormatDuration(picked), base::FormatDuration(d)));
    }
  }
  return picked;
}

base::Error validateGrantWindow(std::string_view projectScope, std::string_view secretScope,
                                std::string_view convenienceScope, base::Duration window) {
  if (window.count() < 0) return base::Error::New("--grant-window must not be negative");
  // A window of exactly the maximum passes.
  if (window > kMaxGrantWindow) return base::Error::New("--grant-window must not exceed 7d");
  if (window.count() == 0) {
    for (std::string_view scope : {projectScope, secretScope, convenienceScope}) {
      if (base::TrimSpace(scope) == "window") {
        return base::Error::New(
            "--grant-window duration is required when --grant-project, --grant-secret, or "
            "--grant-convenience is 'window'");
      }
    }
  }
  return {};
}

base::Result<GrantFlags> resolveGrantFlags(std::string_view project, std::string_view secret,
                                           std::string_view convenience, base::Duration window) {
  auto p = resolveGrant(project, window);
  if (!p) return base::Fail(p.error());
  auto s = resolveGrant(secret, window);
  if (!s) return base::Fail(s.error());
  auto c = resolveGrant(convenience, window);
  if (!c) return base::Fail(c.error());
  // One flag's duration also serves the others: project "window" with a secret duration of 30
  // minutes and no window flag picks 30 minutes for both. Validation must therefore follow this
  // step, as the project scope alone would still lack a duration.
  auto picked = pickGrantWindow({p->Window, s->Window, c->Window, window});
  if (!picked) return base::Fail(picked.error());
  if (base::Error e = validateGrantWindow(p->Scope, s->Scope, c->Scope, *picked)) {
    return base::Fail(e);
  }
  return GrantFlags{p->Scope, s->Scope, c->Scope, *picked};
}

}  // namespace velk::brokerops
