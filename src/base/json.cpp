// The JSON writer walks nlohmann values itself so that every byte is ours to decide; the reader
// checks syntax with a scanner of its own (for clear error texts and per-byte repair of invalid
// UTF-8) before nlohmann builds the value.
#include "base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json_secret.hpp"
#include "base/quote.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace velk::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
constexpr std::array<bool, 128> kSafeAscii = [] {
  // The table starts out all false, so control bytes below 0x20 stay marked for escaping without
  // being listed. 0x7F is inside the loop's range and is written raw.
  std::array<bool, 128> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Appends `s` as a quoted JSON string. Bytes that need no change are not copied one by one: they
// collect as a run from `start` up to `i`, and the run is appended in one go when an escape or the
// end of the text interrupts it. S can be any string type with push_back, append and +=.
template <typename S>
void appendString(S& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  // flush leaves `start` where it was, so each caller must move `start` past the bytes it
  // replaced. Otherwise the next flush would write them a second time.
  auto flush = [&](size_t upTo) { out.append(s.data() + start, upTo - start); };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafeAscii[b]) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Reached by the control bytes without a short form and by '<', '>' and '&'. All of them
          // are below 0x80, so the first two hex digits are always 00 and two table lookups give
          // the rest.
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    // An invalid byte is told apart by its size of 1. A genuine U+FFFD in the text decodes to the
    // same rune but takes three bytes, so it stays in the run and is copied unchanged.
    if (r.rune == kRuneError && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      // Advancing by a single byte gives every invalid byte its own replacement, and lets decoding
      // pick up again at the very next byte.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings, but older JavaScript treats them as line ends
    // inside a string literal, so they are written as escapes.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flush(i);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush(s.size());
  out.push_back('"');
}

// The spelling of a number that cannot be encoded, as messages show it.
std::string nonFiniteText(double x) {
  // NaN has to be tested first: every comparison with it is false, so the next line would call it
  // "-Inf".
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "+Inf" : "-Inf";
}

// Appends a finite double; false (nothing appended) for NaN and infinities.
template <typename S>
bool appendFloat(S& out, double x) {
  if (!std::isfinite(x)) return false;
  // The shortest digits that read back as x, as d.ddde±XX.
  char buf[32];
  // The longest output, such as "-1.7976931348623157e+308", has 24 characters, so the buffer
  // cannot run out and the error code needs no check.
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  const double a = std::fabs(x);
  // The bounds decide the form: 1e-6 is still written as 0.000001, while 1e21 becomes 1e+21. Zero
  // is kept out of the exponent form explicitly, because it is also below 1e-6.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with the exponent's leading zeros dropped: "1e-07" becomes "1e-7".
    out.append(sci.substr(0, e + 2));
    // The text up to e + 2 has already taken the 'e' and its sign, so what is left is bare digits.
    std::string_view exp = sci.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return true;
  }
  // Fixed form from the same digits, padded with zeros (to_chars' own fixed form would print
  // every digit of a large whole number instead of the shortest ones).
  std::string_view mantissa = sci.substr(0, e);
  // The sign is written first and dropped, so that `digits` holds digits alone and its length can
  // be compared with intDigits. Negative zero keeps its sign this way and is written as -0.
  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus sign, so a '+' is stepped over. Without
  // that, "e+03" would leave the exponent at 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  const int intDigits = exponent + 1;  // digits before the point
  const int n = static_cast<int>(digits.size());
  // The value is below 1: 0.00012 arrives as 1.2e-04, so digits is "12" and intDigits is -3. Three
  // zeros follow "0." and then the digits.
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-intDigits), '0');
    out += digits;
  } else if (intDigits >= n) {
    // A whole number: 1500 arrives as 1.5e+03, so digits is "15" and intDigits is 4, and two zeros
    // are added.
    out += digits;
    out.append(static_cast<size_t>(intDigits - n), '0');
  } else {
    // The point falls inside the digits: 12.5 arrives as 1.25e+01, so digits is "125" and
    // intDigits is 2, which gives "12", the point and "5".
    out.append(digits, 0, static_cast<size_t>(intDigits));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(intDigits));
  }
  return true;
}

template <typename S, typename Int>
void appendInt(S& out, Int v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion cannot
  // fail for lack of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Walks a value recursively and appends its text to out_. J is the JSON type and S the string type
// that receives the text, so the same code can fill a std::string or a SecretString. A number that
// cannot be encoded does not stop the walk: it is noted in unsupported_ for the caller to check
// afterwards.
template <typename J, typename S = std::string>
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  // `depth` is the nesting level of `v` and affects indentation alone. Callers start at 0, and
  // each array or object passes depth + 1 to its children.
  void write(const J& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
      // A discarded value has no JSON form of its own, so it is written as null, which keeps the
      // text around it well formed.
      case value_t::discarded:
        out_ += "null";
        return;
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case value_t::number_integer:
        appendInt(out_, v.template get<std::int64_t>());
        return;
      case value_t::number_unsigned:
        appendInt(out_, v.template get<std::uint64_t>());
        return;
      case value_t::number_float: {
        const double x = v.template get<double>();
        if (!appendFloat(out_, x)) {
          // The first offender in writing order is the one reported; later ones do not overwrite
          // it. The null written below keeps the output valid JSON for callers that never look at
          // unsupported().
          if (unsupported_.empty()) unsupported_ = nonFiniteText(x);
          out_ += "null";
        }
        return;
      }
      case value_t::string:
        appendString(out_, v.template get_ref<const typename J::string_t&>());
        return;
      case value_t::binary: {
        const auto& bytes = v.get_binary();
        // JSON has no binary type, so the bytes travel as a Base64 string. appendString supplies
        // the quotes.
        appendString(out_, Base64Encode(ByteView(bytes.data(), bytes.size())));
        return;
      }
      case value_t::array: {
        // An empty array is written as [] in both modes. Going through the general path with
        // indentation would put a line break between the brackets.
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const J& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          // Each element gets its own line one level deeper, and the closing bracket returns to
          // this value's level. Without indentation newline() does nothing, so the same path
          // yields the compact form.
          newline(depth + 1);
          write(e, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
        return;
      }
      case value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        // An explicit iterator is used because range-for would give the values without their
        // names. Members come out in the order in which J itself iterates them.
        for (auto it = v.cbegin(); it != v.cend(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          appendString(out_, it.key());
          out_ += indent_ ? ": " : ":";
          write(it.value(), depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

  // Returned as a mutable reference so that the caller can move the finished text out. After that
  // the Writer must not be used again.
  S& out() { return out_; }
  // "NaN", "+Inf" or "-Inf" for the first number that could not be written, else "".
  const std::string& unsupported() const { return unsupported_; }

 private:
  // Two spaces are written per level, and the line break comes before the item rather than after
  // it, so the finished text has no trailing newline.
  void newline(int depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool indent_;
  S out_;
  std::string unsupported_;
};

template <typename J>
std::string encode(const J& v, bool indent) {
  Writer<J> w(indent);
  w.write(v, 0);
  // out() yields a reference to a member, so without std::move the whole text would be copied into
  // the result.
  return std::move(w.out());
}

template <typename J>
Result<std::string> encodeChecked(const J& v, bool indent) {
  Writer<J> w(indent);
  w.write(v, 0);
  // The check comes after the full walk, since unsupported_ is filled along the way. On failure
  // the text produced, with null in place of the number, is dropped.
  if (!w.unsupported().empty())
    return Fail(NewError("json: unsupported value: {}", w.unsupported()));
  return std::move(w.out());
}

// Strings reached from `v`: overwritten with zeros, their lengths kept.
template <typename J>
void wipeStrings(J& v) {
  // Range-for over an object visits the member values, not their names. Numbers, booleans and
  // nulls match neither branch and are left as they are.
  if (v.is_string()) {
    auto& s = v.template get_ref<typename J::string_t&>();
    // The whole capacity is overwritten, not just the current length, because a string that was
    // shortened can still hold earlier bytes past its end.
    SecureWipe(s.data(), s.capacity());
  } else if (v.is_structured()) {
    for (J& e : v) wipeStrings(e);
  }
}

// ---- Reading ----

// Nesting deeper than this is refused before nlohmann sees it.
constexpr size_t kMaxDepth = 10000;

// A byte as an error text shows it: 'x', '\'', '"', '\x01', 'é'.
std::string quoteChar(unsigned char c) {
  // Both quote characters get fixed spellings here because the general path below swaps Quote's
  // outer double quotes for single ones, which changes which of the two needs a backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte's value is used as a code point, so 0xE9 is shown as é even when it was part of a
  // longer UTF-8 sequence in the input.
  AppendRune(rune, c);
  std::string q = Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// These four are the whole of JSON's whitespace. Form feed, vertical tab and the no-break space
// are refused between tokens.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks JSON syntax byte by byte and repairs what nlohmann would refuse but we accept:
// invalid UTF-8 inside strings (each bad byte becomes U+FFFD) and unpaired UTF-16
// surrogate escapes (each becomes \ufffd). Its error texts are the ones users see.
class Scanner {
 public:
  // With `firstOnly`, the scan ends with the first value and what follows it is not read.
  explicit Scanner(std::string_view in, bool firstOnly = false) : in_(in), firstOnly_(firstOnly) {}
  // A copy would duplicate out_, which may hold a secret, and views returned by text() belong to
  // one particular Scanner.
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  // The repaired copy may hold a secret the text carried.
  ~Scanner() { SecureWipe(out_.data(), out_.capacity()); }

  // Feeds the input to step() one byte at a time. Call it once, and use text() and valueEnd() only
  // after it has returned no error, because valueEnd_ and the tail of the repaired copy are
  // settled here.
  Error run() {
    for (pos_ = 0; pos_ < in_.size(); ++pos_) {
      if (st_ == St::InString) {
        // Ordinary bytes inside a string are skipped in bulk. If the skip reaches the end, the
        // string was never closed: the state stays InString and the checks after the loop report
        // the missing end.
        pos_ = plainStringBytesEnd(pos_);
        if (pos_ == in_.size()) break;
      }
      if (!step(static_cast<unsigned char>(in_[pos_]))) return err_;
      // Without this break the loop would go on into the text after the first value and refuse it.
      if (firstOnly_ && endTop_) break;
    }
    // A number, literal or string at top level is recognised as finished by the byte after it, so
    // the end of input is presented as a space. For "12" the loop leaves pos_ at 2, the space goes
    // to endValue(), and valueEnd_ becomes 2. Input cut off inside a literal, such as "tru", fails
    // here on that space.
    if (!endTop_) step(' ');
    if (err_) return err_;
    if (!endTop_) return Error::New("unexpected end of JSON input");
    // Whitespace after the value was checked too, so in this mode the text reaches to the end of
    // the input.
    if (!firstOnly_) valueEnd_ = in_.size();
    // replace() copies text only up to each repair, so everything after the last one is still
    // missing from out_ and is added here.
    if (modified_) out_.append(in_.substr(copied_, valueEnd_ - copied_));
    return {};
  }

  // The text to hand to nlohmann: the input (up to the end of the first value with
  // `firstOnly`), or its repaired copy.
  std::string_view text() const {
    // The view points either into the caller's input or into this object's out_, so both the input
    // and the Scanner must outlive its use.
    return modified_ ? std::string_view(out_) : in_.substr(0, valueEnd_);
  }
  // Where the (first) value ends in the input.
  size_t valueEnd() const { return valueEnd_; }

 private:
  // clang-format off
  enum class St {
    // EscU to EscU123 count the hex digits read so far and must stay next to each other in this
    // order, because step() moves along them by adding one. The two OrEmpty states exist right
    // after an opening bracket and are what allows {} and [].
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, EscU, EscU1, EscU12, EscU123,
    Neg, Int1, Zero, Dot, Dot0, E, ESign, E0,
    T, TR, TRU, F, FA, FAL, FALS, N, NU, NUL,
  };
  // clang-format on
  enum class Ctx : unsigned char { ObjectKey, ObjectValue, ArrayValue };

  // The first byte at or after `from` that a string's state machine must look at.
  size_t plainStringBytesEnd(size_t from) const {
    while (from < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[from]);
      // This has to stop at every byte that inString() treats specially: the quote, the backslash,
      // control bytes and anything from 0x80 up. A byte skipped here gets no check at all.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++from;
    }
    return from;
  }

  // Always returns false, so a state handler can record the error and stop the scan in a single
  // return statement.
  bool fail(unsigned char c, std::string_view context) {
    err_ = Error::New(fmt::format("invalid character {} {}", quoteChar(c), context));
    return false;
  }

  // Called for each opening bracket with what it expects next. The entry is added before the
  // check, so 10000 levels are accepted and the 10001st is refused.
  bool push(unsigned char c, Ctx ctx) {
    stack_.push_back(ctx);
    if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
    return true;
  }

  // Closes the innermost array or object. The closing bracket belongs to the value, so at top
  // level valueEnd_ is pos_ + 1, unlike in endValue(), where the byte at pos_ lies outside it.
  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      st_ = St::EndTop;
      endTop_ = true;
      valueEnd_ = pos_ + 1;
    } else {
      st_ = St::EndValue;
    }
  }

  void replace(size_t from, size_t to, std::string_view with) {
    out_.append(in_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
    modified_ = true;
  }

  // Accepts one letter of true, false or null. The last letter leads to EndValue, so the byte
  // after the literal is judged by the same rules as after any other value.
  bool literal(unsigned char c, char want, St next, std::string_view context) {
    if (c != static_cast<unsigned char>(want)) return fail(c, context);
    st_ = next;
    return true;
  }

  bool beginValue(unsigned char c) {
    // Whitespace leaves the state alone, so any amount of it may come before a value.
    if (isSpace(c)) return true;
    switch (c) {
      case '{':
        st_ = St::BeginStringOrEmpty;
        return push(c, Ctx::ObjectKey);
      case '[':
        st_ = St::BeginValueOrEmpty;
        return push(c, Ctx::ArrayValue);
      case '"':
        st_ = St::InString;
        return true;
      case '-':
        st_ = St::Neg;
        return true;
      case '0':
        // A leading zero has a state of its own that accepts no further digits. In "01" the 1
        // therefore goes to endValue() and is refused as a character after the value.
        st_ = St::Zero;
        return true;
      case 't':
        st_ = St::T;
        return true;
      case 'f':
        st_ = St::F;
        return true;
      case 'n':
        st_ = St::N;
        return true;
      default:
        if (c >= '1' && c <= '9') {
          st_ = St::Int1;
          return true;
        }
        return fail(c, "looking for beginning of value");
    }
  }

  bool beginString(unsigned char c) {
    if (isSpace(c)) return true;
    if (c == '"') {
      st_ = St::InString;
      return true;
    }
    return fail(c, "looking for beginning of object key string");
  }

  // Handles the byte that follows a complete value. It is reached from EndValue, directly from the
  // number states, which learn that a number is over by seeing a byte that does not continue it,
  // and from the closing bracket of an empty array or object.
  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      st_ = St::EndTop;
      endTop_ = true;
      valueEnd_ = pos_;  // the byte that ended a number, literal or string is not part of it
      // With firstOnly_ the byte belongs to whatever follows the value and is not judged.
      // Otherwise it must be whitespace.
      return firstOnly_ || endTop(c);
    }
    if (isSpace(c)) {
      // After a number the state is still one of the number states. Without this change "[1 2]"
      // would read the 2 as another digit instead of refusing it.
      st_ = St::EndValue;
      return true;
    }
    switch (stack_.back()) {
      case Ctx::ObjectKey:
        if (c == ':') {
          // The top entry switches between key and value as the object is read, so the same state
          // after a string knows whether a colon or a comma is due.
          stack_.back() = Ctx::ObjectValue;
          st_ = St::BeginValue;
          return true;
        }
        return fail(c, "after object key");
      case Ctx::ObjectValue:
        if (c == ',') {
          stack_.back() = Ctx::ObjectKey;
          // BeginString, unlike BeginStringOrEmpty, does not take a closing brace, so a trailing
          // comma as in {"a":1,} is refused.
          st_ = St::BeginString;
          return true;
        }
        if (c == '}') {
          pop();
          return true;
        }
        return fail(c, "after object key:value pair");
      case Ctx::ArrayValue:
        if (c == ',') {
          // BeginValue does not take a closing bracket, so [1,] is refused while [] stays allowed.
          st_ = St::BeginValue;
          return true;
        }
        if (c == ']') {
          pop();
          return true;
        }
        return fail(c, "after array element");
    }
    return true;
  }

  bool endTop(unsigned char c) {
    if (!isSpace(c)) return fail(c, "after top-level value");
    return true;
  }

  bool inString(unsigned char c) {
    if (c == '"') {
      st_ = St::EndValue;
      return true;
    }
    if (c == '\\') {
      st_ = St::InStringEsc;
      return true;
    }
    // Control characters, raw line breaks and tabs among them, must be written as escapes inside a
    // JSON string.
    if (c < 0x20) return fail(c, "in string literal");
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(in_.substr(pos_));
      if (r.rune == kRuneError && r.size == 1) {
        // The replacement is U+FFFD as UTF-8 bytes. One byte is consumed, so three bad bytes in a
        // row become three replacement characters.
        replace(pos_, pos_ + 1, "\xEF\xBF\xBD");
      } else {
        // One less than the size, because the loop in run() adds the last step itself.
        pos_ += r.size - 1;  // continuation bytes cannot end the string
      }
    }
    return true;
  }

  // The four hex digits of \uXXXX ending at pos_ are complete.
  void endEscapeU() {
    const size_t start = pos_ - 5;  // the backslash
    // step() has already checked all four digits, so std::stoul cannot throw here. With the
    // backslash at 10, pos_ is 15 and the digits are at 12 to 15.
    const unsigned unit =
        static_cast<unsigned>(std::stoul(std::string(in_.substr(pos_ - 3, 4)), nullptr, 16));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (lowSurrogateAt(pos_ + 1)) {
        pairedLowEnd_ = pos_ + 6;
      } else {
        replace(start, pos_ + 1, "\\ufffd");
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF && pos_ != pairedLowEnd_) {
      // A low surrogate whose end was not announced by the escape before it stands alone and is
      // replaced.
      replace(start, pos_ + 1, "\\ufffd");
    }
  }

  bool lowSurrogateAt(size_t at) const {
    // The length is checked first, so the reads below stay inside the input. Nothing is consumed:
    // the scanner still steps through these bytes afterwards.
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return false;
    unsigned v = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      const int h = hexValue(static_cast<unsigned char>(in_[i]));
      // A malformed escape is merely "not a low surrogate" here. step() reports it as an error
      // when it gets there.
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v >= 0xDC00 && v <= 0xDFFF;
  }

  // Moves the state machine on by one byte. It returns false exactly when fail() has set err_, and
  // run() then stops at once.
  bool step(unsigned char c) {
    switch (st_) {
      case St::BeginValue:
        return beginValue(c);
      case St::BeginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case St::BeginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          // endValue() accepts a closing brace only when the top entry is ObjectValue, so an empty
          // object is first made to look like one whose last value has been read.
          stack_.back() = Ctx::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case St::BeginString:
        return beginString(c);
      case St::EndValue:
        return endValue(c);
      case St::EndTop:
        return endTop(c);
      case St::InString:
        return inString(c);
      case St::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            st_ = St::InString;
            return true;
          case 'u':
            st_ = St::EscU;
            return true;
          default:
            return fail(c, "in string escape code");
        }
      case St::EscU:
      case St::EscU1:
      case St::EscU12:
      case St::EscU123:
        // The digit is checked before endEscapeU() can run, which relies on four valid digits
        // lying behind pos_.
        if (hexValue(c) < 0) return fail(c, "in \\u hexadecimal character escape");
        if (st_ == St::EscU123) {
          endEscapeU();
          st_ = St::InString;
        } else {
          st_ = static_cast<St>(static_cast<int>(st_) + 1);
        }
        return true;
      case St::Neg:
        if (c == '0') {
          st_ = St::Zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::Int1;
          return true;
        }
        return fail(c, "in numeric literal");
      case St::Int1:
        if (isDigit(c)) return true;
        // Once the digits stop, a number may continue in the same ways as after a lone zero: a
        // point, an exponent or its end.
        [[fallthrough]];
      case St::Zero:
        if (c == '.') {
          st_ = St::Dot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return true;
        }
        return endValue(c);
      case St::Dot:
        if (isDigit(c)) {
          st_ = St::Dot0;
          return true;
        }
        // At least one digit must follow the point, so "1." and "1.e5" are refused.
        return fail(c, "after decimal point in numeric literal");
      case St::Dot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return true;
        }
        return endValue(c);
      case St::E:
        if (c == '+' || c == '-') {
          st_ = St::ESign;
          return true;
        }
        // The sign is optional, and with or without it a digit has to come next.
        [[fallthrough]];
      case St::ESign:
        if (isDigit(c)) {
          st_ = St::E0;
          return true;
        }
        return fail(c, "in exponent of numeric literal");
      case St::E0:
        if (isDigit(c)) return true;
        return endValue(c);
      case St::T:
        return literal(c, 'r', St::TR, "in literal true (expecting 'r')");
      case St::TR:
        return literal(c, 'u', St::TRU, "in literal true (expecting 'u')");
      case St::TRU:
        return literal(c, 'e', St::EndValue, "in literal true (expecting 'e')");
      case St::F:
        return literal(c, 'a', St::FA, "in literal false (expecting 'a')");
      case St::FA:
        return literal(c, 'l', St::FAL, "in literal false (expecting 'l')");
      case St::FAL:
        return literal(c, 's', St::FALS, "in literal false (expecting 's')");
      case St::FALS:
        return literal(c, 'e', St::EndValue, "in literal false (expecting 'e')");
      case St::N:
        return literal(c, 'u', St::NU, "in literal null (expecting 'u')");
      case St::NU:
        return literal(c, 'l', St::NUL, "in literal null (expecting 'l')");
      case St::NUL:
        return literal(c, 'l', St::EndValue, "in literal null (expecting 'l')");
    }
    return true;
  }

  // Borrowed from the caller; the Scanner keeps no copy of the input unless a repair is needed.
  std::string_view in_;
  bool firstOnly_ = false;
  size_t pos_ = 0;
  // One past the last byte of the value, so it also serves as a length for substr.
  size_t valueEnd_ = 0;
  St st_ = St::BeginValue;
  // One entry per open array or object, innermost last. Empty means the scan is at top level.
  std::vector<Ctx> stack_;
  bool endTop_ = false;
  Error err_;
  size_t pairedLowEnd_ =
      std::string_view::npos;  // last byte of an escape paired with the one before
  // While this is false out_ stays empty and text() returns the input itself, so text that needs
  // no repair is never copied.
  bool modified_ = false;
  // Input before this offset is already accounted for in out_, either copied or replaced.
  size_t copied_ = 0;
  std::string out_;
};

// The parser keeps its lexer, and the lexer its copies of the last token read (decoded and raw),
// in private members that outlive the text they copied. A parsed text may carry a secret, so
// those copies are wiped before the parser frees them. An explicit instantiation may name
// private members: `memberOf(tag)` gives the pointer to the member its tag stands for. The
// copies grow as a token is read, and a growing string or vector frees its old buffer as it is:
// they are given room for the whole text first.
using TextAdapter = nlohmann::detail::iterator_input_adapter<const char*>;
// These aliases reach into nlohmann's detail namespace. The member names m_lexer, token_buffer and
// token_string used below are internals of that library, so a change of its version has to be
// checked against them.
template <typename J>
using TextParser = nlohmann::detail::parser<J, TextAdapter>;
template <typename J>
using TextLexer = nlohmann::detail::lexer<J, TextAdapter>;

template <typename Tag, auto Member>
struct exposeMember {
  // Instantiating the template defines this friend function for the tag. The tag type declares the
  // same function, which is how argument-dependent lookup finds it from `memberOf(tag)`.
  friend auto memberOf(Tag) { return Member; }
};

// For one JSON type this makes three tags, their instantiations and two functions. The
// instantiations must come before the functions, since the `auto` return type of memberOf is known
// only once its definition has been seen. The reserve step moves what was already read into a
// larger buffer, wipes the old one and then swaps, and the raw copy's sizes are multiplied by its
// element size because capacity() counts elements.
#define VELK_JSON_LEXER_TAGS(J, Name)                                       \
  struct Name##Lexer {                                                      \
    friend auto memberOf(Name##Lexer);                                      \
  };                                                                        \
  struct Name##Decoded {                                                    \
    friend auto memberOf(Name##Decoded);                                    \
  };                                                                        \
  struct Name##Raw {                                                        \
    friend auto memberOf(Name##Raw);                                        \
  };                                                                        \
  template struct exposeMember<Name##Lexer, &TextParser<J>::m_lexer>;       \
  template struct exposeMember<Name##Decoded, &TextLexer<J>::token_buffer>; \
  template struct exposeMember<Name##Raw, &TextLexer<J>::token_string>;     \
  void wipeTokenCopies(TextParser<J>& parser) {                             \
    TextLexer<J>& lexer = parser.*memberOf(Name##Lexer{});                  \
    auto& decoded = lexer.*memberOf(Name##Decoded{});                       \
    auto& raw = lexer.*memberOf(Name##Raw{});                               \
    SecureWipe(decoded.data(), decoded.capacity());                         \
    SecureWipe(raw.data(), raw.capacity() * sizeof(raw[0]));                \
  }                                                                         \
  void reserveTokenCopies(TextParser<J>& parser, size_t n) {                \
    TextLexer<J>& lexer = parser.*memberOf(Name##Lexer{});                  \
    auto& decoded = lexer.*memberOf(Name##Decoded{});                       \
    auto& raw = lexer.*memberOf(Name##Raw{});                               \
    const size_t had = decoded.capacity(), rawHad = raw.capacity();         \
    if (had < n) {                                                          \
      std::remove_reference_t<decltype(decoded)> bigger;                    \
      bigger.reserve(n);                                                    \
      bigger.assign(decoded);                                               \
      SecureWipe(decoded.data(), had);                                      \
      decoded.swap(bigger);                                                 \
    }                                                                       \
    if (rawHad < n) {                                                       \
      std::remove_reference_t<decltype(raw)> bigger;                        \
      bigger.reserve(n);                                                    \
      bigger.assign(raw.begin(), raw.end());                                \
      SecureWipe(raw.data(), rawHad * sizeof(raw[0]));                      \
      raw.swap(bigger);                                                     \
    }                                                                       \
  }

// Each expansion adds overloads of wipeTokenCopies and reserveTokenCopies for its own parser type.
// They have to stand above parseWiping, because its unqualified calls look for them where that
// template is defined.
VELK_JSON_LEXER_TAGS(Json, plain)
VELK_JSON_LEXER_TAGS(OrderedJson, ordered)
#undef VELK_JSON_LEXER_TAGS

// `J::parse` of `text`, with the parser's copies of the text wiped whatever the outcome.
template <typename J>
J parseWiping(std::string_view text) {
  // The parser reads straight from `text` through a pair of pointers, so the bytes must stay in
  // place until parse() returns.
  TextParser<J> parser(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()));
  // Declared after the parser and therefore destroyed before it, so the buffers are still alive
  // when they are wiped. A destructor also covers the case where parse() throws.
  struct wipeOnExit {
    TextParser<J>& parser;
    ~wipeOnExit() { wipeTokenCopies(parser); }
  } wipe{parser};
  // The copies grow a byte at a time and would free their smaller buffers unwiped: they get room
  // for the longest token the text can hold at once (the parser has read its first token).
  reserveTokenCopies(parser, text.size() + 1);
  J result;
  // `true` asks for strict parsing: nothing but whitespace may follow the value. This also holds
  // when just the first value is wanted, because Scanner::text() ends where that value does.
  parser.parse(true, result);
  return result;
}

// Scans first, then builds the value from the checked text. A non-null `rest` does two things: it
// selects first-value mode and receives the text after that value.
template <typename J>
Result<J> parse(std::string_view text, std::string_view* rest = nullptr) {
  Scanner scanner(text, rest != nullptr);
  if (Error err = scanner.run()) return Fail(std::move(err));
  // Set before the value is built, so it is filled in even when a number then turns out to be too
  // large. After a syntax error it is left untouched.
  if (rest != nullptr) *rest = text.substr(scanner.valueEnd());
  // This view may point into the scanner's repaired copy, so the scanner has to stay alive until
  // parseWiping is done.
  const std::string_view checked = scanner.text();
  try {
    return parseWiping<J>(checked);
  } catch (const nlohmann::json::out_of_range& e) {
    // The only thing the scanner lets through that nlohmann refuses: a number beyond double.
    std::string_view what = e.what();
    // nlohmann puts the offending number in single quotes within its message. For 1e999 the text
    // between the first and last quote is 1e999, and the error reads "json: cannot unmarshal
    // number 1e999 into float64".
    const size_t open = what.find('\'');
    const size_t close = what.rfind('\'');
    if (open != std::string_view::npos && close > open) {
      return Fail(NewError("json: cannot unmarshal number {} into float64",
                           what.substr(open + 1, close - open - 1)));
    }
    return Fail(NewError("json: {}", what));
  } catch (const std::exception& e) {
    return Fail(NewError("json: {}", e.what()));
  }
}

// ---- Typed readers ----

template <typename J>
std::string_view kindOf(const J& v) {
  if (v.is_string()) return "string";
  // is_number() covers signed, unsigned and floating values, so error texts do not tell them
  // apart.
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

template <typename J>
std::string floatText(const J& v) {
  return "number " + EncodeFloat(v.template get<double>());
}

template <typename J>
Result<std::string> readString(const J& v, std::string_view field) {
  // In all of these readers null is not an error: it gives the type's zero value, here the empty
  // string.
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.template get<std::string>();
  return Fail(UnmarshalTypeError(kindOf(v), "string", field));
}

template <typename J>
Result<std::int64_t> readInt64(const J& v, std::string_view field) {
  if (v.is_null()) return 0;
  // Unsigned must be tested before is_number_integer(), which is true for unsigned values as well.
  // Parsed non-negative integers are stored as unsigned, so this is the usual path and the range
  // check belongs here: 9223372036854775808 is refused.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(UnmarshalTypeError("number " + std::to_string(u), "int64", field));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  // A float is refused even when it is whole, so 1e3 fails with "number 1000". Integers too large
  // for 64 bits land here too, because the parser stores them as floats.
  if (v.is_number_float()) return Fail(UnmarshalTypeError(floatText(v), "int64", field));
  return Fail(UnmarshalTypeError(kindOf(v), "int64", field));
}

template <typename J>
Result<std::uint64_t> readUint64(const J& v, std::string_view field) {
  if (v.is_null()) return 0;
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer()) {
    // A parsed non-negative number was taken care of above, but a value built in code may hold a
    // non-negative number as signed, so the sign is checked rather than assumed.
    const auto i = v.template get<std::int64_t>();
    if (i < 0) return Fail(UnmarshalTypeError("number " + std::to_string(i), "uint64", field));
    return static_cast<std::uint64_t>(i);
  }
  if (v.is_number_float()) return Fail(UnmarshalTypeError(floatText(v), "uint64", field));
  return Fail(UnmarshalTypeError(kindOf(v), "uint64", field));
}

template <typename J>
Result<bool> readBool(const J& v, std::string_view field) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  return Fail(UnmarshalTypeError(kindOf(v), "bool", field));
}

template <typename J>
Result<double> readDouble(const J& v, std::string_view field) {
  if (v.is_null()) return 0.0;
  // Integers are converted as well; beyond 2^53 they are rounded to the nearest double.
  if (v.is_number()) return v.template get<double>();
  return Fail(UnmarshalTypeError(kindOf(v), "float64", field));
}

template <typename J>
Result<std::map<std::string, std::string>> readStringMap(const J& v, std::string_view field) {
  std::map<std::string, std::string> m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Fail(UnmarshalTypeError(kindOf(v), "map[string]string", field));
  for (auto it = v.cbegin(); it != v.cend(); ++it) {
    // The path is used in error texts: a bad member env of the field labels is reported as
    // labels.env. Without a field name the member's own name stands alone.
    const std::string path = field.empty() ? it.key() : fmt::format("{}.{}", field, it.key());
    auto s = readString(it.value(), path);
    // The first member that is neither a string nor null fails the whole map, and the members read
    // so far are dropped.
    if (!s) return Fail(s.error());
    m[it.key()] = std::move(*s);
  }
  return m;
}

template <typename J>
Result<std::vector<std::string>> readStringList(const J& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(UnmarshalTypeError(kindOf(v), "[]string", field));
  out.reserve(v.size());
  for (const J& e : v) {
    // Elements follow the same rule as single strings: null becomes an empty string and any other
    // kind fails the whole list. The error names the field, not the position in the list.
    if (!e.is_null() && !e.is_string()) return Fail(UnmarshalTypeError(kindOf(e), "string", field));
    out.push_back(e.is_null() ? std::string() : e.template get<std::string>());
  }
  return out;
}

template <typename J>
const J* member(const J& obj, std::string_view key) {
  // A value that is not an object simply has no members, so callers see it the same way as a
  // missing key.
  if (!obj.is_object()) return nullptr;
  // An exact match wins wherever it stands in the object. The slower pass that ignores case runs
  // only without one. The pointer returned leads into `obj` and is valid only as long as that
  // member is.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const J* found = nullptr;
  // Among names that differ only in case, the last one wins, as it would when decoding in order.
  for (auto it = obj.cbegin(); it != obj.cend(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

template <typename T, typename J, typename Read>
Result<T> readMember(const J& obj, std::string_view key, Read read) {
  const J* m = member(obj, key);
  // A missing member gives the zero value without an error, the same result the readers give for
  // null. Callers that must tell the two apart can use Member().
  if (m == nullptr) return T{};
  return read(*m, key);
}

}  // namespace

// The four unchecked forms cannot fail: NaN and infinities are written as null. The Checked forms
// below return an error for them instead.
std::string Encode(const Json& value) { return encode(value, false); }
std::string Encode(const OrderedJson& value) { return encode(value, false); }
std::string EncodeIndent(const Json& value) { return encode(value, true); }
std::string EncodeIndent(const OrderedJson& value) { return encode(value, true); }
Result<std::string> EncodeChecked(const Json& value) { return encodeChecked(value, false); }
Result<std::string> EncodeChecked(const OrderedJson& value) { return encodeChecked(value, false); }
Result<std::string> EncodeIndentChecked(const Json& value) { return encodeChecked(value, true); }
Result<std::string> EncodeIndentChecked(const OrderedJson& value) {
  return encodeChecked(value, true);
}

std::string EncodeString(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

std::string EncodeFloat(double x) {
  std::string out;
  if (!appendFloat(out, x)) return "null";
  return out;
}

Result<std::string> EncodeFloatChecked(double x) {
  std::string out;
  if (!appendFloat(out, x)) return Fail(NewError("json: unsupported value: {}", nonFiniteText(x)));
  return out;
}

// Uses the same Writer, but the text is gathered in a SecretString rather than a std::string.
// Numbers that cannot be encoded become null without a report.
SecretString EncodeSecret(const Json& value) {
  Writer<Json, SecretString> w(false);
  w.write(value, 0);
  return std::move(w.out());
}
SecretString EncodeSecret(const OrderedJson& value) {
  Writer<OrderedJson, SecretString> w(false);
  w.write(value, 0);
  return std::move(w.out());
}

void WipeStrings(Json& value) { wipeStrings(value); }
void WipeStrings(OrderedJson& value) { wipeStrings(value); }

std::string Base64Field(std::string_view bytes) { return Base64Encode(bytes); }

Result<Json> Parse(std::string_view text) { return parse<Json>(text); }
Result<Json> ParseFirst(std::string_view text, std::string_view* rest) {
  // parse() reads a null `rest` as "the whole text must be one value". This local view keeps
  // first-value mode on when the caller does not want the remainder. For {"a":1} followed by "
  // tail" the remainder is " tail", with its space.
  std::string_view after;
  return parse<Json>(text, rest != nullptr ? rest : &after);
}
Result<OrderedJson> ParseOrdered(std::string_view text) { return parse<OrderedJson>(text); }

const Json* Member(const Json& obj, std::string_view key) { return member(obj, key); }
const OrderedJson* Member(const OrderedJson& obj, std::string_view key) { return member(obj, key); }

// Defines two overloads of each getter for one JSON type. The first reads the value itself and
// passes an empty field name, so its errors name no field; the second looks up `key` through
// readMember and uses it as the field name.
#define VELK_JSON_READERS(J)                                                                    \
  Result<std::string> GetString(const J& v) { return readString(v, {}); }                       \
  Result<std::int64_t> GetInt64(const J& v) { return readInt64(v, {}); }                        \
  Result<std::uint64_t> GetUint64(const J& v) { return readUint64(v, {}); }                     \
  Result<bool> GetBool(const J& v) { return readBool(v, {}); }                                  \
  Result<double> GetDouble(const J& v) { return readDouble(v, {}); }                            \
  Result<std::map<std::string, std::string>> GetStringMap(const J& v) {                         \
    return readStringMap(v, {});                                                                \
  }                                                                                             \
  Result<std::vector<std::string>> GetStringList(const J& v) { return readStringList(v, {}); }  \
  Result<std::string> GetString(const J& obj, std::string_view key) {                           \
    return readMember<std::string>(obj, key, readString<J>);                                    \
  }                                                                                             \
  Result<std::int64_t> GetInt64(const J& obj, std::string_view key) {                           \
    return readMember<std::int64_t>(obj, key, readInt64<J>);                                    \
  }                                                                                             \
  Result<std::uint64_t> GetUint64(const J& obj, std::string_view key) {                         \
    return readMember<std::uint64_t>(obj, key, readUint64<J>);                                  \
  }                                                                                             \
  Result<bool> GetBool(const J& obj, std::string_view key) {                                    \
    return readMember<bool>(obj, key, readBool<J>);                                             \
  }                                                                                             \
  Result<double> GetDouble(const J& obj, std::string_view key) {                                \
    return readMember<double>(obj, key, readDouble<J>);                                         \
  }                                                                                             \
  Result<std::map<std::string, std::string>> GetStringMap(const J& obj, std::string_view key) { \
    return readMember<std::map<std::string, std::string>>(obj, key, readStringMap<J>);          \
  }                                                                                             \
  Result<std::vector<std::string>> GetStringList(const J& obj, std::string_view key) {          \
    return readMember<std::vector<std::string>>(obj, key, readStringList<J>);                   \
  }

VELK_JSON_READERS(Json)
VELK_JSON_READERS(OrderedJson)
#undef VELK_JSON_READERS

std::string_view KindName(const Json& v) { return kindOf(v); }
std::string_view KindName(const OrderedJson& v) { return kindOf(v); }

// The field decides the wording: a string found in port gives "json: cannot unmarshal string into
// field port of type int64", and without a field it ends at "into int64".
Error UnmarshalTypeError(std::string_view what, std::string_view type, std::string_view field) {
  if (field.empty()) return NewError("json: cannot unmarshal {} into {}", what, type);
  return NewError("json: cannot unmarshal {} into field {} of type {}", what, field, type);
}

namespace {

// A float64 in its plain text form (shortest digits, at least two exponent digits).
std::string formatFloatValue(double x) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = s.find('e');
  int exp = 0;
  // As in appendFloat, a plus sign is stepped over because std::from_chars would not accept it,
  // while a minus sign is left for it to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  // Exponents from -4 to 5 use the plain form: 0.0001 and 123456 stay as they are, while 0.00001
  // becomes 1e-05 and 1000000 becomes 1e+06. These bounds differ from those of appendFloat, so the
  // two spell some numbers differently.
  if (exp < -4 || exp >= 6) {
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    if (digits.size() < 2) digits.insert(0, "0");
    return std::string(s.substr(0, e)) + (exp < 0 ? "e-" : "e+") + digits;
  }
  char fixed[400];
  // At most six digits stand before the point in this range, so the buffer is far larger than
  // needed.
  auto f = std::to_chars(fixed, fixed + sizeof fixed, x, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

}  // namespace

// Gives a readable text, not JSON: strings are unquoted and unescaped, so the result cannot be
// parsed back. {"a":[1,null],"b":"x"} becomes map[a:[1 <nil>] b:x].
std::string FormatValue(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers go through double as well, so 1234567 is shown as 1.234567e+06.
  if (v.is_number()) return formatFloatValue(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  std::string out = v.is_array() ? "[" : "map[";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    // key() may be called only on an iterator over an object; nlohmann throws for an array, hence
    // the test.
    if (v.is_object()) out += it.key() + ":";
    out += FormatValue(*it);
  }
  return out + "]";
}

}  // namespace velk::base
