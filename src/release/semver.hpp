// Version records of releases and the rule that an upgrade must go strictly forward.
// Precedence follows Semantic Versioning 2.0.0 for the core numbers and pre-release
// identifiers; build metadata is dropped when parsing. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::release {

struct SemVer {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Prerelease;

  // -1, 0 or 1 as this version is lower than, equal to or higher than `other`.
  int Compare(const SemVer& other) const;
  // "MAJOR.MINOR.PATCH[-PRERELEASE]".
  std::string String() const;
};

// Trims, drops one leading "v" and the "+" build metadata. Errors wrap ErrInvalidVersion:
// "%w: empty", "%w: %q must have MAJOR.MINOR.PATCH", "%w: %q component %d: %v".
base::Result<SemVer> ParseSemVer(std::string_view text);
int comparePrerelease(std::string_view x, std::string_view y);
// No error when `target` is strictly newer than `current`. The target may hold only letters,
// digits, ".", "+" and "-" (after its leading "v"), because it becomes part of download
// addresses. Errors: "current version: %w", "target version: %w", or ErrDowngrade wrapped as
// "%w: already at %s" / "%w: %s is older than installed %s".
base::Error CheckUpgrade(std::string_view current, std::string_view target);

}  // namespace velk::release
