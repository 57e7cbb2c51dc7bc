/*
 * Finds the flag parser's messages inside a text and doubles the dash before the flag name.
 * `rewriteFlagDashFormString` asks `flagDashOffset` at each position whether a known message
 * starts there and otherwise copies one character. `rewriteFlagDashForm` applies this to an error
 * and returns the same error when its text does not change.
 */
#include <array>

#include "app/cli/errors.hpp"

namespace velk::app::cli {
namespace {

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isNameChar(char c) { return isNameStart(c) || c == '-'; }

// Length of the double-quoted literal at the start of `s` (escapes honoured), or 0.
size_t quotedLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character, so that an escaped quote does not end the literal.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return 0;
}

// When a flag parser message starts at `s`, the offset of the dash before its flag name.
std::optional<size_t> flagDashOffset(std::string_view s) {
  for (std::string_view lead : {"flag provided but not defined: -", "flag needs an argument: -",
                                "invalid value for flag -"}) {
    // Each lead ends with the dash itself, so the dash is its last character: "flag needs an
    // argument: -" has 25 characters and gives offset 24.
    if (s.substr(0, lead.size()) == lead) return lead.size() - 1;
  }
  struct ValueForm {
    std::string_view lead;
    std::string_view middle;
  };
  static constexpr std::array<ValueForm, 2> forms = {{
      {"invalid boolean value ", " for -"},
      {"invalid value ", " for flag -"},
  }};
  for (const ValueForm& f : forms) {
    if (s.substr(0, f.lead.size()) != f.lead) continue;
    size_t q = quotedLength(s.substr(f.lead.size()));
    if (q == 0) continue;
    size_t mid = f.lead.size() + q;
    if (s.substr(mid, f.middle.size()) == f.middle) return mid + f.middle.size() - 1;
  }
  return std::nullopt;
}

}  // namespace

std::string rewriteFlagDashFormString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    std::optional<size_t> dash = flagDashOffset(text.substr(i));
    if (!dash) {
      out += text[i++];
      continue;
    }
    size_t at = i + *dash;
    out.append(text.substr(i, at - i));
    size_t end = at + 1;
    // A name cannot start with a dash. In "--foo" the name is therefore empty here, one dash is
    // written and "-foo" is copied afterwards, which leaves an already rewritten message
    // unchanged.
    if (end < text.size() && isNameStart(text[end])) {
      while (end < text.size() && isNameChar(text[end])) ++end;
    }
    std::string_view name = text.substr(at + 1, end - at - 1);
    out += name.size() >= 2 ? "--" : "-";
    out.append(name);
    i = end;
  }
  return out;
}

base::Error rewriteFlagDashForm(const base::Error& err) {
  if (!err) return err;
  // `writeCLIError` prints the payload's message, so the payload has to be rebuilt along with the
  // error's text.
  if (const appError* e = base::As<appError>(err)) {
    std::string message = rewriteFlagDashFormString(e->Message);
    if (message == e->Message) return err;
    appError rewritten{e->Code, message, e->Hint};
    return base::Error::WithPayload(std::move(rewritten), std::move(message));
  }
  std::string text = rewriteFlagDashFormString(err.message());
  if (text == err.message()) return err;
  // Keep the chain so that identities found below still classify the error.
  return base::Error::WithCause(std::move(text), err);
}

}  // namespace velk::app::cli
