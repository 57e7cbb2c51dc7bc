// A command-line flag whose text is a secret.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/secret.hpp"

namespace velk::base {

// A flag whose text is a secret (a session token), held in `value`, which wipes itself. Its
// text is never shown: `String()` is empty, so help lists no default. Help names its type
// "string", like any text flag.
class SecretFlag final : public FlagValue {
 public:
  std::string String() const override { return {}; }
  Error Set(std::string_view text) override {
    value = SecretString(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuotedInErrors() const override { return false; }

  SecretString value;
};

}  // namespace velk::base
