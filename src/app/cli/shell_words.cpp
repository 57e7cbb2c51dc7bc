/*
 * Quotes arguments one by one and joins them, so that each stays a single word to a POSIX shell.
 */
#include "app/cli/shell_words.hpp"

#include <algorithm>

namespace velk::app::cli {
namespace {

// Explicit ranges keep the answer independent of the locale; a non-ASCII byte is not plain and
// forces quotes.
bool isPlainShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

}  // namespace

std::string shellQuoteArg(std::string_view arg) {
  if (arg.empty()) return "''";
  if (std::all_of(arg.begin(), arg.end(), isPlainShellChar)) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Single quotes cannot contain one, so the word is closed, the quote added in double quotes
      // and the word reopened: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shellJoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += shellQuoteArg(args[i]);
  }
  return out;
}

}  // namespace velk::app::cli
