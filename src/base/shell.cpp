/*
 * Quotes words for a shell byte by byte and judges a script's text by substring searches alone,
 * without parsing it.
 */
#include "base/shell.hpp"

#include <algorithm>

namespace velk::base {

std::string ShellSingleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellWord(std::string_view word) {
  // all_of holds for an empty range, so emptiness is tested separately; an empty word becomes ''.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
  });
  return plain ? std::string(word) : ShellSingleQuote(word);
}

ManagedScript ClassifyManagedScript(std::string_view text, std::string_view marker) {
  if (text.find(marker) == std::string_view::npos) {
    const std::string head = "#!/usr/bin/env bash\n" + std::string(marker) + "\n";
    // The text is the prefix here, so "" and "#!/usr" are torn.
    return std::string_view(head).starts_with(text) ? ManagedScript::torn : ManagedScript::foreign;
  }
  // The exec line comes last, so only a whole script holds one with its newline.
  const size_t exec = text.find("\nexec ");
  // Searching from exec + 1 skips the newline that the match itself begins with.
  return exec != std::string_view::npos && text.find('\n', exec + 1) != std::string_view::npos
             ? ManagedScript::complete
             : ManagedScript::torn;
}

}  // namespace velk::base
