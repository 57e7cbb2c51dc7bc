/*
 * Refuses environment destinations that are malformed, collide or carry unusable values, and
 * collects literal NAME=VALUE entries one at a time. Validate makes a single pass over the three
 * tables and remembers which group claimed a name first. LiteralFlag::Set sends its entry through
 * that same check as a one-entry table, then looks for a repeat in its own map, which Validate
 * cannot see.
 */
#include "envmap/envmap.hpp"

#include <re2/re2.h>

#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::envmap {
namespace {

using base::Error;
using base::NewError;
using base::Quote;

const RE2& namePattern() {
  // Built once on first use and never destroyed, so the reference stays valid even while other
  // statics are torn down at exit.
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2("[A-Za-z_][A-Za-z0-9_]*", opts);
  }();
  return *re;
}

bool reservedLiteralName(std::string_view name) {
  // Names have already matched the ASCII pattern, so an ASCII upper-case prefix test is the
  // whole of "upper-cased, begins with VELK_".
  constexpr std::string_view kPrefix = "VELK_";
  // A shorter name cannot hold the prefix: VELK is not reserved, while velk_x is.
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

struct Group {
  std::string_view label;
  const Table& table;
};

}  // namespace

Error Validate(const Table& env, const Table& files, const Table& literalEnv) {
  const Group groups[] = {{"env", env}, {"files", files}, {"literal_env", literalEnv}};
  // Keys view the names inside the callers' tables, so this map must not outlive the call.
  std::map<std::string_view, std::string_view> firstGroup;
  for (const Group& group : groups) {
    // std::map keeps its keys in ascending byte order already.
    for (const auto& [name, value] : group.table) {
      if (!RE2::FullMatch(name, namePattern())) {
        return NewError("invalid environment name {} in {}", Quote(name), group.label);
      }
      // Names are unique within one table, so a hit means that an earlier group holds the name
      // too.
      if (auto it = firstGroup.find(name); it != firstGroup.end()) {
        return NewError("environment destination {} appears in both {} and {}", Quote(name),
                        it->second, group.label);
      }
      firstGroup.emplace(name, group.label);
      if (value.find('\0') != std::string::npos) {
        return NewError("{} value for {} contains NUL", group.label, Quote(name));
      }
      if (group.label == "literal_env") {
        if (reservedLiteralName(name)) {
          return NewError("literal_env destination {} is reserved for VELK", Quote(name));
        }
      } else if (base::TrimSpace(value).empty()) {
        return NewError(
            "{} reference for {} is empty; use --literal-env (MCP literal_env) for "
            "configuration values",
            group.label, Quote(name));
      }
    }
  }
  return {};
}

std::vector<std::string> Names(const Table& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& entry : table) names.push_back(entry.first);
  return names;
}

Error LiteralFlag::Set(std::string_view text) {
  // A=b=c yields the name A and the value b=c; =x yields an empty name, which Validate refuses.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Error::New("expected NAME=VALUE");
  std::string name(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  if (Error err = Validate({}, {}, Table{{name, value}})) return err;
  if (values_.count(name) != 0) {
    return NewError("duplicate literal_env destination {}", Quote(name));
  }
  values_.emplace(std::move(name), std::move(value));
  return {};
}

std::string LiteralFlag::String() const { return base::Join(Names(values_), ","); }

}  // namespace velk::envmap
