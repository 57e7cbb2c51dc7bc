/*
 * Splits TOML text into statements with their byte ranges, checking syntax and repeated
 * definitions on the way. One cursor moves forward through the text: run reads a header or a key
 * with its value, passes the path to definitions, and records the statement if it is allowed.
 * Values are skipped over, not converted, so their source text is kept as written, while keys are
 * decoded because names must be compared. The first error ends the scan and is reported with a
 * line number. The string-array reader runs the same scanner over one value's text and answers
 * nullopt instead of a message.
 */
#include "agentconfig/toml_scan.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/text.hpp"

namespace velk::agentconfig {
namespace {

using Path = std::vector<std::string>;

// Bounds the recursion between value, array and inlineTable, so hostile or broken nesting cannot
// exhaust the stack. The outermost value has depth 0: a number inside 64 brackets is at depth 64
// and passes, one inside 65 fails.
constexpr int kMaxDepth = 64;

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Enough for numbers, dates and times such as 6.02e+23 or 07:32:00. Commas, brackets and "#" are
// left out, which is what ends a token inside an array or before a comment.
bool isScalarChar(char c) { return isBareKeyChar(c) || c == '+' || c == '.' || c == ':'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 also covers the '\0' that peek gives at the end of the text, so a cut-off escape is
// refused.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a valid code point; escape has already refused surrogates and values above 0x10FFFF.
// Example: 0xE9 takes the two-byte form, 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// For messages only: a name that is empty or has other than bare-key characters is quoted, so the
// parts "a" and "b.c" show as a."b.c" and not as three names.
std::string displayPath(const Path& path) {
  std::vector<std::string> parts;
  for (const std::string& p : path) {
    bool bare = !p.empty();
    for (char c : p) bare = bare && isBareKeyChar(c);
    parts.push_back(bare ? p : "\"" + p + "\"");
  }
  return base::Join(parts, ".");
}

// Which names are taken, so that a second definition is caught. Paths inside an array of tables
// carry the element's number after the array's own path, so each element starts afresh.
class definitions {
 public:
  // A `[path]` or `[[path]]` header; "" when allowed, else what is wrong.
  std::string header(const Path& path, bool array) {
    if (std::string err = underValue(path); !err.empty()) return err;
    Path c = canonical(path);
    if (array) {
      const bool taken =
          tables_.count(c) || values_.count(c) || dotted_.count(c) || implicit_.count(c);
      // A known array may be opened again even though its name looks taken: after [[a]], the
      // header [a.b] marks a as implicit, and the next [[a]] must still pass.
      if (!arrays_.count(path) && taken) {
        return fmt::format("{} is already defined as a table", displayPath(path));
      }
      ++arrays_[path];
      markImplicit(path);
      return "";
    }
    // implicit_ is deliberately absent from this test: [a.b] creates a only in passing, so a later
    // [a] is allowed once. That header then puts a in tables_, and another [a] fails.
    if (tables_.count(c) || values_.count(c) || dotted_.count(c) || arrays_.count(path)) {
      return fmt::format("table {} is declared twice", displayPath(path));
    }
    tables_.insert(c);
    markImplicit(path);
    return "";
  }

  // A key/value `key` in the table `table`.
  std::string keyValue(const Path& table, const Path& key) {
    Path full = table;
    full.insert(full.end(), key.begin(), key.end());
    // Catches a.b = 2 after a = 1, where the prefix a already holds a value.
    if (std::string err = underValue(full); !err.empty()) return err;
    Path c = canonical(full);
    // Here an implicit table does block the name: after [x.a.b], the header [x] is fine but a = 1
    // under it would replace the table x.a.
    if (values_.count(c) || tables_.count(c) || dotted_.count(c) || implicit_.count(c) ||
        arrays_.count(full)) {
      return fmt::format("key {} is defined twice", displayPath(full));
    }
    Path prefix = table;
    // Each leading part of a dotted key becomes a table of its own kind. a.b = 1 followed by a.c =
    // 2 passes, since dotted_ is not tested here, but a later [a] is refused by header. Prefixes
    // recorded before a failure do no harm, because run stops at the first error.
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      prefix.push_back(key[i]);
      Path cp = canonical(prefix);
      if (tables_.count(cp) || arrays_.count(prefix)) {
        return fmt::format("dotted key {} extends table {} declared elsewhere", displayPath(full),
                           displayPath(prefix));
      }
      dotted_.insert(cp);
    }
    values_.insert(c);
    return "";
  }

 private:
  std::set<Path> tables_, implicit_, dotted_, values_;
  // Keyed by the plain path, without element numbers; the count is also the number of the latest
  // element.
  std::map<Path, int> arrays_;

  // Adds the current element's number after each array in the path except at its last part. With
  // two [[a]] headers read, a.b becomes a, #2, b, whereas under the first it was a, #1, b, so both
  // elements may define b. A path that ends at the array itself stays plain.
  Path canonical(const Path& path) const {
    Path out;
    Path plain;
    for (size_t i = 0; i < path.size(); ++i) {
      plain.push_back(path[i]);
      out.push_back(path[i]);
      auto it = arrays_.find(plain);
      if (it != arrays_.end() && i + 1 < path.size())
        out.push_back("#" + std::to_string(it->second));
    }
    return out;
  }

  // Looks at strict prefixes only; whether the full path is taken is left to the caller.
  std::string underValue(const Path& path) const {
    Path prefix;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      prefix.push_back(path[i]);
      if (values_.count(canonical(prefix))) {
        return fmt::format("{} is a value, not a table", displayPath(prefix));
      }
    }
    return "";
  }

  void markImplicit(const Path& path) {
    Path prefix;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      prefix.push_back(path[i]);
      implicit_.insert(canonical(prefix));
    }
  }
};

// The reading methods share one contract: true means the cursor stands just past what was read,
// false means fail has stored an error and the caller must return at once.
class scanner {
 public:
  explicit scanner(std::string_view text) : t_(text) {}

  base::Result<std::vector<tomlStatement>> run() {
    std::vector<tomlStatement> out;
    Path table;
    definitions defs;
    while (!eof()) {
      // Taken before the indentation is skipped, so a statement's range covers its line from the
      // first byte.
      const size_t lineStart = p_;
      skipBlanks();
      if (eof()) break;
      if (consumeNewline()) continue;
      if (peek() == '#') {
        if (!endOfLine()) return failure();
        continue;
      }
      tomlStatement st;
      st.begin = lineStart;
      if (peek() == '[') {
        // The two brackets must touch, both when opening and when closing: [[a]] is an array
        // header, [ [a]] is an error.
        const bool array = peek(1) == '[';
        p_ += array ? 2 : 1;
        skipBlanks();
        if (!key(st.path)) return failure();
        skipBlanks();
        if (!expect(array ? "]]" : "]", "a closing bracket")) return failure();
        if (!endOfLine()) return failure();
        st.kind = array ? tomlStatement::Kind::arrayTable : tomlStatement::Kind::table;
        // The cursor has already passed the line break here, so the error is placed at the
        // statement's start; its current position would name the following line.
        if (std::string err = defs.header(st.path, array); !err.empty()) {
          return failureAt(st.begin, err);
        }
        table = st.path;
      } else {
        Path k;
        if (!key(k)) return failure();
        skipBlanks();
        if (!expect("=", "\"=\" after a key")) return failure();
        skipBlanks();
        const size_t valueStart = p_;
        if (!value(0)) return failure();
        // Cut before endOfLine moves on, so a = 1 # note yields "1" without the blank and the
        // comment.
        st.value = t_.substr(valueStart, p_ - valueStart);
        if (!endOfLine()) return failure();
        st.kind = tomlStatement::Kind::keyValue;
        if (std::string err = defs.keyValue(table, k); !err.empty()) {
          return failureAt(st.begin, err);
        }
        st.path = table;
        st.path.insert(st.path.end(), k.begin(), k.end());
      }
      // endOfLine has consumed the comment and line break, so the range takes in whole lines and
      // removing it leaves no remnant. Without a final newline it ends at the end of the text.
      st.end = p_;
      out.push_back(std::move(st));
    }
    return out;
  }

  // The value text as an array whose elements are all single-line strings, decoded.
  std::optional<std::vector<std::string>> stringArray() {
    std::vector<std::string> out;
    if (peek() != '[') return std::nullopt;
    ++p_;
    for (;;) {
      skipSpace();
      // Reached for an empty array and after a trailing comma alike. [] therefore gives an empty
      // list, which differs from nullopt.
      if (peek() == ']') break;
      std::string item;
      if (startsWith("\"\"\"") || startsWith("'''")) return std::nullopt;
      if (peek() == '"') {
        if (!basicString(&item)) return std::nullopt;
      } else if (peek() == '\'') {
        if (!literalString(&item)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      out.push_back(std::move(item));
      skipSpace();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() != ']') return std::nullopt;
      break;
    }
    ++p_;
    // Only blanks may follow the bracket; anything else means the text was not a single array.
    skipBlanks();
    if (!eof()) return std::nullopt;
    return out;
  }

 private:
  std::string_view t_;
  size_t p_ = 0;
  size_t errAt_ = 0;
  std::string err_;

  bool eof() const { return p_ >= t_.size(); }
  // Gives '\0' past the end, so loops that test for particular characters stop there without a
  // bounds check.
  char peek(size_t k = 0) const { return p_ + k < t_.size() ? t_[p_ + k] : '\0'; }
  bool startsWith(std::string_view s) const { return t_.substr(p_).starts_with(s); }

  // Keeps the first message and position. Returning false lets callers write return fail(...).
  bool fail(std::string message) {
    if (err_.empty()) {
      err_ = std::move(message);
      errAt_ = p_;
    }
    return false;
  }
  tl::unexpected<base::Error> failureAt(size_t at, std::string_view message) {
    size_t line = 1;
    for (size_t i = 0; i < at && i < t_.size(); ++i) line += t_[i] == '\n';
    return base::Fail(base::NewError("invalid TOML at line {}: {}", line, message));
  }
  tl::unexpected<base::Error> failure() { return failureAt(errAt_, err_); }

  void skipBlanks() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  bool consumeNewline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }
  bool expect(std::string_view s, std::string_view what) {
    if (!startsWith(s)) return fail(fmt::format("expected {}", what));
    p_ += s.size();
    return true;
  }
  // The eof test is needed because '\0' does not end a comment; without it, a comment on the last
  // line would loop for ever.
  void skipComment() {
    if (peek() != '#') return;
    while (!eof() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) ++p_;
  }
  // Blanks, an optional comment, then a newline or the end of the text.
  bool endOfLine() {
    skipBlanks();
    skipComment();
    if (eof() || consumeNewline()) return true;
    return fail("unexpected text after a statement");
  }
  // Blanks, comments and newlines, as arrays and inline tables allow between their parts.
  void skipSpace() {
    for (;;) {
      skipBlanks();
      skipComment();
      if (!consumeNewline()) return;
    }
  }

  // Blanks may surround the dots, and those after the last part are consumed too. The key a .
  // "b.c" gives two parts, a and b.c.
  bool key(Path& out) {
    for (;;) {
      std::string part;
      if (!simpleKey(part)) return false;
      out.push_back(std::move(part));
      skipBlanks();
      if (peek() != '.') return true;
      ++p_;
      skipBlanks();
    }
  }
  bool simpleKey(std::string& out) {
    if (peek() == '"') {
      if (startsWith("\"\"\"")) return fail("a key cannot be a multi-line string");
      return basicString(&out);
    }
    if (peek() == '\'') {
      if (startsWith("'''")) return fail("a key cannot be a multi-line string");
      return literalString(&out);
    }
    const size_t start = p_;
    while (isBareKeyChar(peek())) ++p_;
    if (p_ == start) return fail("expected a key");
    out = std::string(t_.substr(start, p_ - start));
    return true;
  }

  // Starts just after the backslash. A null `out` checks the escape without storing it, which is
  // how values are skipped.
  bool escape(std::string* out) {
    static constexpr std::pair<char, char> kSimple[] = {{'b', '\b'}, {'t', '\t'}, {'n', '\n'},
                                                        {'f', '\f'}, {'r', '\r'}, {'e', '\x1b'},
                                                        {'"', '"'},  {'\\', '\\'}};
    const char c = peek();
    for (const auto& [name, value] : kSimple) {
      if (c != name) continue;
      ++p_;
      if (out) *out += value;
      return true;
    }
    if (c != 'x' && c != 'u' && c != 'U') return fail("invalid escape in a string");
    ++p_;
    const int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    // Eight hex digits fill 32 bits exactly, so the sum cannot overflow before the range test. \x
    // names a code point too, not a raw byte: \xE9 adds C3 A9.
    uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      const int h = hexValue(peek());
      if (h < 0) return fail("invalid escape in a string");
      cp = cp * 16 + static_cast<uint32_t>(h);
      ++p_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail("invalid Unicode escape in a string");
    }
    if (out) appendUTF8(*out, cp);
    return true;
  }
  bool basicString(std::string* out) {
    ++p_;
    for (;;) {
      if (eof() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++p_;
        return true;
      }
      // Handling the backslash first keeps an escaped quote from ending the string.
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (out) *out += c;
      ++p_;
    }
  }
  bool literalString(std::string* out) {
    ++p_;
    for (;;) {
      if (eof() || peek() == '\n' || peek() == '\r') return fail("unterminated string");
      if (peek() == '\'') {
        ++p_;
        return true;
      }
      if (out) *out += peek();
      ++p_;
    }
  }
  // A multi-line string opened by `quotes`; up to two more quote characters may stand before
  // the closing three.
  bool multiLineString(std::string_view quotes, bool escapes) {
    p_ += 3;
    for (;;) {
      if (eof()) return fail("unterminated multi-line string");
      if (startsWith(quotes)) {
        p_ += 3;
        // In """a"""" the first three of the four closing quotes match, and the fourth belongs to
        // the string; left unread, it would be unexpected text after the value.
        for (int i = 0; i < 2 && peek() == quotes[0]; ++i) ++p_;
        return true;
      }
      // Escapes are stepped over here so that the quote in \" cannot begin a false closing.
      // Literal strings pass false, and their backslashes are plain text.
      if (escapes && peek() == '\\') {
        ++p_;
        if (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
          skipSpaceAfterLineEndingBackslash();
          continue;
        }
        if (!escape(nullptr)) return false;
        continue;
      }
      ++p_;
    }
  }
  void skipSpaceAfterLineEndingBackslash() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++p_;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return fail("values nested too deeply");
    // Three quotes must be tried before one, or """ would read as an empty string followed by
    // stray text.
    if (startsWith("\"\"\"")) return multiLineString("\"\"\"", true);
    if (startsWith("'''")) return multiLineString("'''", false);
    if (peek() == '"') return basicString(nullptr);
    if (peek() == '\'') return literalString(nullptr);
    if (peek() == '[') return array(depth);
    if (peek() == '{') return inlineTable(depth);
    return scalar();
  }
  bool array(int depth) {
    ++p_;
    // After a comma the loop returns to the bracket test, so [1, 2,] is accepted; [,] fails
    // because a value is expected there.
    for (;;) {
      skipSpace();
      if (peek() == ']') {
        ++p_;
        return true;
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return true;
      }
      return fail("expected \",\" or \"]\" in an array");
    }
  }
  bool inlineTable(int depth) {
    ++p_;
    // Holds whole dotted paths for this table alone: {a.b = 1, a.c = 2} passes, a second a.b
    // fails. Nested tables have their own set.
    std::set<Path> seen;
    for (;;) {
      skipSpace();
      if (peek() == '}') {
        ++p_;
        return true;
      }
      Path k;
      if (!key(k)) return false;
      if (!seen.insert(k).second) return fail("key defined twice in an inline table");
      skipBlanks();
      if (!expect("=", "\"=\" after a key")) return false;
      skipBlanks();
      if (!value(depth + 1)) return false;
      skipSpace();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        return true;
      }
      return fail("expected \",\" or \"}\" in an inline table");
    }
  }
  // Booleans, numbers, dates and times. A date and a time may be separated by one blank.
  bool scalar() {
    const size_t start = p_;
    while (isScalarChar(peek())) ++p_;
    std::string_view token = t_.substr(start, p_ - start);
    const bool date = token.size() == 10 && isDigit(token[0]) && token[4] == '-' && token[7] == '-';
    // The blank joins the token only when a digit follows, so 1979-05-27 07:32:00 is one value
    // while 1979-05-27 # note ends at the date.
    if (date && peek() == ' ' && isDigit(peek(1))) {
      ++p_;
      while (isScalarChar(peek())) ++p_;
    }
    if (token.empty()) return fail("expected a value");
    const bool word = token == "true" || token == "false" || token == "inf" || token == "nan" ||
                      token == "+inf" || token == "-inf" || token == "+nan" || token == "-nan";
    const bool number = isDigit(token[0]) || ((token[0] == '+' || token[0] == '-') &&
                                              token.size() > 1 && isDigit(token[1]));
    if (!word && !number) {
      // fail records the cursor, so it goes back to the token's start first.
      p_ = start;
      return fail("expected a value");
    }
    return true;
  }
};

}  // namespace

base::Result<std::vector<tomlStatement>> scanTOML(std::string_view text) {
  return scanner(text).run();
}

std::optional<std::vector<std::string>> tomlStringArray(std::string_view value) {
  return scanner(value).stringArray();
}

}  // namespace velk::agentconfig
