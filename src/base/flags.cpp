/*
 * Turns command-line words into typed values behind FlagValue objects. The typed definition
 * methods put the default into the target, wrap the target in a value and register it through
 * define, which records the default's text for help. Parse copies the words and lets parseOne
 * consume them from the front: it looks the name up in formal_, calls Set on the value and notes
 * success in actual_. Flags must be defined before Parse, because an unknown name ends it with an
 * error. What is left in args_ are the remaining words of the command.
 */
#include "base/flags.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "base/quote.hpp"

namespace velk::base {
namespace {

// These texts become the tail of the longer messages built in parseOne, as in: invalid value "x"
// for flag -n: parse error.
const Error kErrParse = Error::New("parse error");
const Error kErrRange = Error::New("value out of range");

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(kErrParse);
}

// Letters of either case count from 10 up. The 99 for other characters lies above every base
// parseInt uses, so its d >= base test refuses them.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only separate digits, or follow a base prefix (base-0 syntax).
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // After a base prefix the state starts as if a digit had been seen, so 0x_1f passes, while _1,
  // 1__0 and 1_ are refused. Setting bit 0x20 lowers an ASCII letter, which makes 0X and 0x equal.
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer text with an optional sign and a 0x/0o/0b/0 base prefix, within [lo, hi].
Result<std::int64_t> parseInt(std::string_view s, std::int64_t lo, std::int64_t hi) {
  // Kept whole because underscoresOK needs the sign and prefix that are stripped below.
  std::string_view orig = s;
  if (s.empty()) return Fail(kErrParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool underscores = false;
  if (!s.empty() && s[0] == '0') {
    // A prefix counts only with something after it. A bare 0x falls through to the octal branch,
    // where x is not a digit and gives a parse error.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: 010 gives 8, and 08 is a parse error.
      base = 8;
      s.remove_prefix(1);
      // The text was just 0, perhaps with a sign; without this return the empty rest would be
      // refused below.
      if (s.empty()) return std::int64_t{0};
    }
  }
  if (s.empty()) return Fail(kErrParse);
  // Wide enough for one step beyond 64 bits: before each step the value is at most 2^64, and it is
  // multiplied by 16 at most.
  unsigned __int128 value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return Fail(kErrParse);
    // Once too large, the value stops growing but the loop still checks the digits, so a long
    // number with a bad character is a parse error and not a range error.
    if (!overflow) {
      value = value * base + d;
      if (value > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  if (underscores && !underscoresOK(orig)) return Fail(kErrParse);
  // A negative number may be one larger in magnitude. Negating lo directly would overflow for the
  // smallest int64, so 1 is added first: for int, -(-2147483648 + 1) + 1 gives 2147483648.
  unsigned __int128 limit =
      neg ? static_cast<unsigned __int128>(-(lo + 1)) + 1 : static_cast<unsigned __int128>(hi);
  if (overflow || value > limit) return Fail(kErrRange);
  // Negated in 128 bits, since a magnitude of 2^63 does not fit a positive int64.
  if (neg) return static_cast<std::int64_t>(-static_cast<__int128>(value));
  return static_cast<std::int64_t>(value);
}

// Writes either to the caller's variable or to own_, chosen once in the constructor; the other
// typed values follow the same pattern. p_ may point into the object itself, so the object must
// stay at one address. Set accepts any text, also an empty one.
class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p = nullptr) : p_(p ? p : &own_) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  std::string* target() { return p_; }

 private:
  std::string own_;
  std::string* p_;
};

class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p = nullptr) : p_(p ? p : &own_) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    // The target is written only after the text has parsed, so a refused value leaves the earlier
    // one in place.
    auto v = parseBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  bool* target() { return p_; }

 private:
  bool own_ = false;
  bool* p_;
};

// Passes the limits of T to parseInt, so the cast in Set cannot lose bits: for int, 2147483648 is
// refused as out of range and does not wrap.
template <typename T>
class IntValue final : public FlagValue {
 public:
  explicit IntValue(T* p = nullptr) : p_(p ? p : &own_) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    auto v = parseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return v.error();
    *p_ = static_cast<T>(*v);
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  T* target() { return p_; }

 private:
  T own_ = 0;
  T* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(velk::base::Duration* p = nullptr) : p_(p ? p : &own_) {}
  std::string String() const override { return FormatDuration(*p_); }
  Error Set(std::string_view text) override {
    auto v = ParseDuration(text);
    // The parser's own error is replaced, so a bad duration reads "parse error" like the other
    // types.
    if (!v) return kErrParse;
    *p_ = *v;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  velk::base::Duration* target() { return p_; }

 private:
  velk::base::Duration own_{0};
  velk::base::Duration* p_;
};

// Keeps no value: each Set goes straight to the callback, whose error becomes the refusal. The
// empty String gives an empty DefValue, so help shows no default.
class FuncValue final : public FlagValue {
 public:
  FuncValue(std::function<Error(std::string_view)> fn, bool isBool)
      : fn_(std::move(fn)), isBool_(isBool) {}
  std::string String() const override { return ""; }
  Error Set(std::string_view text) override { return fn_(text); }
  bool IsBoolFlag() const override { return isBool_; }
  std::string_view TypeName() const override { return isBool_ ? "" : "value"; }

 private:
  std::function<Error(std::string_view)> fn_;
  bool isBool_;
};

// The placeholder for help: a back-quoted word in the usage text, else the value's type.
std::pair<std::string, std::string> unquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  auto open = usage.find('`');
  // For the usage "write to `file` now" this gives the placeholder file and the text "write to
  // file now". A single back-quote without a partner leaves the usage unchanged.
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {std::string(flag.Value->TypeName()), usage};
}

// Tells help to leave out a default that says nothing. It compares the text recorded at
// definition, not the current value, so parsing does not change the listing. For a type name not
// listed here, only an empty text counts as zero.
bool isZeroDefault(const Flag& flag) {
  const std::string& d = flag.DefValue;
  std::string_view type = flag.Value->TypeName();
  if (type == "string" || type == "value") return d.empty();
  if (type == "int") return d == "0";
  if (type == "duration") return d == "0s";
  if (flag.Value->IsBoolFlag()) return d.empty() || d == "false";
  return d.empty();
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling) : name_(std::move(name)) {}
// Values and Flag objects sit behind unique_ptr, so a move transfers pointers and leaves the
// objects in place. Pointers given to callers and the raw ones in actual_ therefore stay valid.
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;
FlagSet::~FlagSet() = default;

// The returned pointer survives growth of owned_, which relocates the unique_ptrs but not the
// values.
FlagValue* FlagSet::own(std::unique_ptr<FlagValue> value) {
  owned_.push_back(std::move(value));
  return owned_.back().get();
}

// Reads the default back through String at once, so the target must hold its default before this
// call.
void FlagSet::define(FlagValue* value, std::string name, std::string usage) {
  if (formal_.count(name) != 0) {
    throw std::logic_error(name_.empty() ? "flag redefined: " + name
                                         : name_ + " flag redefined: " + name);
  }
  auto flag = std::make_unique<Flag>();
  flag->Name = name;
  flag->Usage = std::move(usage);
  flag->DefValue = value->String();
  flag->Value = value;
  formal_.emplace(std::move(name), std::move(flag));
}

std::string* FlagSet::String(std::string name, std::string defaultValue, std::string usage) {
  auto value = std::make_unique<StringValue>();
  // Taken before ownership moves to the set; the value stays at the same address, so the pointer
  // can be returned.
  std::string* p = value->target();
  *p = std::move(defaultValue);
  define(own(std::move(value)), std::move(name), std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool defaultValue, std::string usage) {
  auto value = std::make_unique<BoolValue>();
  bool* p = value->target();
  *p = defaultValue;
  define(own(std::move(value)), std::move(name), std::move(usage));
  return p;
}

int* FlagSet::Int(std::string name, int defaultValue, std::string usage) {
  auto value = std::make_unique<IntValue<int>>();
  int* p = value->target();
  *p = defaultValue;
  define(own(std::move(value)), std::move(name), std::move(usage));
  return p;
}

std::int64_t* FlagSet::Int64(std::string name, std::int64_t defaultValue, std::string usage) {
  auto value = std::make_unique<IntValue<std::int64_t>>();
  std::int64_t* p = value->target();
  *p = defaultValue;
  define(own(std::move(value)), std::move(name), std::move(usage));
  return p;
}

// Inside FlagSet the plain name Duration means this method, so the type is written with its
// namespace.
velk::base::Duration* FlagSet::Duration(std::string name, velk::base::Duration defaultValue,
                                        std::string usage) {
  auto value = std::make_unique<DurationValue>();
  velk::base::Duration* p = value->target();
  *p = defaultValue;
  define(own(std::move(value)), std::move(name), std::move(usage));
  return p;
}

void FlagSet::StringVar(std::string* target, std::string name, std::string defaultValue,
                        std::string usage) {
  *target = std::move(defaultValue);
  define(own(std::make_unique<StringValue>(target)), std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  define(own(std::make_unique<BoolValue>(target)), std::move(name), std::move(usage));
}

void FlagSet::IntVar(int* target, std::string name, int defaultValue, std::string usage) {
  *target = defaultValue;
  define(own(std::make_unique<IntValue<int>>(target)), std::move(name), std::move(usage));
}

void FlagSet::Int64Var(std::int64_t* target, std::string name, std::int64_t defaultValue,
                       std::string usage) {
  *target = defaultValue;
  define(own(std::make_unique<IntValue<std::int64_t>>(target)), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(velk::base::Duration* target, std::string name,
                          velk::base::Duration defaultValue, std::string usage) {
  *target = defaultValue;
  define(own(std::make_unique<DurationValue>(target)), std::move(name), std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage, std::function<Error(std::string_view)> fn) {
  define(own(std::make_unique<FuncValue>(std::move(fn), false)), std::move(name), std::move(usage));
}

void FlagSet::BoolFunc(std::string name, std::string usage,
                       std::function<Error(std::string_view)> fn) {
  define(own(std::make_unique<FuncValue>(std::move(fn), true)), std::move(name), std::move(usage));
}

// The value bypasses own, so the set never deletes it, and the text it holds now becomes the
// default shown in help.
void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  define(value, std::move(name), std::move(usage));
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase calls below destroy the front element.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Catches ---x, whose name would be -x, and -=5, which has no name. The word is not yet erased
  // here, so it stays in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(NewError("bad flag syntax: {}", s));
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Splits at the first equals sign: -o=a=b gives the name o and the value a=b. With -o= the value
  // is empty but counts as given, so the next word is not taken.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the lookup failed, so a set can define its own help or h. ErrHelp is
    // returned unwrapped, which lets callers recognise it with Is.
    if (name == "help" || name == "h") return Fail(ErrHelp);
    return Fail(NewError("flag provided but not defined: -{}", name));
  }
  Flag* flag = it->second.get();
  // A boolean flag leaves the next word alone: -v false turns v on and then stops at the word
  // false.
  if (flag->Value->IsBoolFlag()) {
    if (hasValue) {
      if (Error err = flag->Value->Set(value)) {
        return Fail(NewError("invalid boolean value {} for -{}: {}", Quote(value), name, err));
      }
    } else if (Error err = flag->Value->Set("true")) {
      return Fail(NewError("invalid boolean flag {}: {}", name, err));
    }
  } else {
    // The next word is taken whatever it looks like, so -n -5 gives n the value -5.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return Fail(NewError("flag needs an argument: -{}", name));
    if (Error err = flag->Value->Set(value)) {
      if (!flag->Value->QuotedInErrors()) {
        return Fail(NewError("invalid value for flag -{}: {}", name, err));
      }
      return Fail(NewError("invalid value {} for flag -{}: {}", Quote(value), name, err));
    }
  }
  // Recorded only after Set has accepted the value. A repeated flag uses the same key, so NFlag
  // counts distinct flags and not occurrences.
  actual_[flag->Name] = flag;
  return true;
}

// Replaces the remaining words but keeps the entries in actual_ from earlier calls. When a flag
// fails, those before it have already taken effect.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto seen = parseOne();
    if (!seen) return seen.error();
    if (!*seen) return {};
  }
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return NewError("no such flag -{}", name);
  Flag* flag = it->second.get();
  // The value's error is passed on as it is, without the flag name that parseOne adds.
  if (Error err = flag->Value->Set(value)) return err;
  actual_[flag->Name] = flag;
  return {};
}

std::string FlagSet::Arg(int i) const {
  if (i < 0 || i >= NArg()) return {};
  return args_[static_cast<size_t>(i)];
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : it->second.get();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(*flag);
}

void FlagSet::PrintDefaults(std::string& out) const {
  VisitAll([&](const Flag& flag) {
    std::string line = "  -" + flag.Name;
    auto [placeholder, usage] = unquoteUsage(flag);
    if (!placeholder.empty()) line += " " + placeholder;
    // One-letter boolean flags fit before the tab stop; everything else wraps.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!isZeroDefault(flag)) {
      // Only string defaults are quoted, which makes spaces at their ends visible.
      if (flag.Value->TypeName() == "string") {
        line += fmt::format(" (default {})", Quote(flag.DefValue));
      } else {
        line += fmt::format(" (default {})", flag.DefValue);
      }
    }
    out += line;
    out += '\n';
  });
}

}  // namespace velk::base
