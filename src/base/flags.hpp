// Command-line flag parsing.
//
// `FlagSet` parses the words of one command the way every velk command expects:
//   - one or two dashes: `-name` and `--name` are the same flag;
//   - `-name=value` or `-name value`; boolean flags only as `-name` or `-name=false`
//     (accepted booleans: 1 t T TRUE true True / 0 f F FALSE false False);
//   - parsing stops before the first word that is not a flag (a lone "-" is such a word)
//     and after "--", which is consumed;
//   - the last occurrence of a flag wins (a `Func` flag sees every occurrence);
//   - `-h`/`-help`, when not defined, ends parsing with `ErrHelp`.
// Errors read "flag provided but not defined: -x", "flag needs an argument: -x",
// `invalid boolean value "v" for -x: parse error`, `invalid value "v" for flag -x: <why>`,
// "bad flag syntax: ---x". Parse never prints anything: callers decide what to show.
//
// A FlagSet owns the storage of the values it hands out (`String`, `Bool`, ...); the pointers
// stay valid while the set lives, also after it is moved. Not safe to share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::base {

// Returned by Parse for -h or -help when the set defines neither.
inline const Error ErrHelp = Error::Sentinel("flag: help requested");

// The value behind one flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text (used for defaults and help).
  virtual std::string String() const = 0;
  // Sets the value from the text given on the command line.
  virtual Error Set(std::string_view text) = 0;
  // True for flags written without a value (`-name` means "true").
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder shown in help when the usage text names none ("" for booleans).
  virtual std::string_view TypeName() const { return "value"; }
  // False for a value that may hold a secret typed in the wrong place (a mapping, a literal, a
  // token): a refusal of `Set` then names the flag without repeating the text.
  virtual bool QuotedInErrors() const { return true; }
};

// One defined flag.
struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;  // the value's text when the flag was defined
  FlagValue* Value = nullptr;
};

// How Parse reports errors; only returning the error exists (nothing prints, nothing exits).
enum class ErrorHandling { continueOnError };

class FlagSet {
 public:
  explicit FlagSet(std::string name = "", ErrorHandling handling = ErrorHandling::continueOnError);
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  const std::string& Name() const { return name_; }

  // Flags whose value lives in the set. Defining a name twice is a programming error
  // (throws std::logic_error "flag redefined: <name>").
  std::string* String(std::string name, std::string defaultValue, std::string usage);
  bool* Bool(std::string name, bool defaultValue, std::string usage);
  int* Int(std::string name, int defaultValue, std::string usage);
  std::int64_t* Int64(std::string name, std::int64_t defaultValue, std::string usage);
  velk::base::Duration* Duration(std::string name, velk::base::Duration defaultValue,
                                 std::string usage);

  // Flags that write into the caller's variable (which must outlive the set's use); the
  // variable is set to the default at once.
  void StringVar(std::string* target, std::string name, std::string defaultValue,
                 std::string usage);
  void BoolVar(bool* target, std::string name, bool defaultValue, std::string usage);
  void IntVar(int* target, std::string name, int defaultValue, std::string usage);
  void Int64Var(std::int64_t* target, std::string name, std::int64_t defaultValue,
                std::string usage);
  void DurationVar(velk::base::Duration* target, std::string name,
                   velk::base::Duration defaultValue, std::string usage);

  // A flag that takes a value and calls `fn` with it on every occurrence (repeatable).
  // An error from `fn` fails the parse: `invalid value "v" for flag -name: <error>`.
  void Func(std::string name, std::string usage, std::function<Error(std::string_view)> fn);
  // A boolean flag that calls `fn` with "true" (or the value after "=") on every occurrence.
  void BoolFunc(std::string name, std::string usage, std::function<Error(std::string_view)> fn);
  // A flag over a caller-owned value (must outlive the set's use).
  void Var(FlagValue* value, std::string name, std::string usage);

  // Parses the words (without the command word itself). Flags stop at the first non-flag
  // word or after "--"; the rest is available through Args().
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // Sets a defined flag as if given on the command line ("no such flag -name" otherwise).
  Error Set(std::string_view name, std::string_view value);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  int NArg() const { return static_cast<int>(args_.size()); }
  // The i-th remaining word, or "" when there is none.
  std::string Arg(int i) const;
  // How many flags were set on the command line (or with Set).
  int NFlag() const { return static_cast<int>(actual_.size()); }

  // The defined flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // True when the flag was given on the command line (or with Set).
  bool IsSet(std::string_view name) const;

  // Calls fn for every flag that was set / every defined flag, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Appends the help listing of every flag, in name order, in the usual layout:
  //   "  -name type\n    \tusage (default x)\n" (one-letter flags keep usage on the same line).
  void PrintDefaults(std::string& out) const;

 private:
  void define(FlagValue* value, std::string name, std::string usage);
  FlagValue* own(std::unique_ptr<FlagValue> value);
  // Parses one flag; true when a flag was consumed, false at the end of the flags.
  Result<bool> parseOne();

  std::string name_;
  bool parsed_ = false;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
};

}  // namespace velk::base
