// Reading the members of one decoded JSON object into typed fields.
//
// A `MemberReader` keeps the first failure in `err`, and every read after it does nothing, so a
// decoder is a flat list of reads followed by one look at `err`. Members are found as `Member`
// finds them (exact name first, then case folded). The typed reads follow the member readers of
// base/json.hpp: an absent or null member reads as the empty value, and errors name the member
// ("json: cannot unmarshal string into field n of type int64").
//
// Decoders build on it for what is their own: records and lists of records start from `Find`
// and its kind-checked forms, and hand a `Result` to `Take`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace velk::base {

class MemberReader {
 public:
  // Reads the members of `obj`, which must outlive the reader. Anything but an object reads as
  // one without members.
  explicit MemberReader(const Json& obj) : obj_(&obj) {}
  // Like the above, but a value that is neither null nor an object starts as the error
  // "json: cannot unmarshal <kind> into <type>".
  MemberReader(const Json& obj, std::string_view type);

  // The value whose members are read.
  const Json& object() const { return *obj_; }

  void Str(std::string_view key, std::string& out) { Take(GetString(*obj_, key), out); }
  // The same member read into text that wipes itself (a session token).
  void Str(std::string_view key, SecretString& out);
  void Int(std::string_view key, std::int64_t& out) { Take(GetInt64(*obj_, key), out); }
  void Bool(std::string_view key, bool& out) { Take(GetBool(*obj_, key), out); }
  void StrList(std::string_view key, std::vector<std::string>& out) {
    Take(GetStringList(*obj_, key), out);
  }
  void StrMap(std::string_view key, std::map<std::string, std::string>& out) {
    Take(GetStringMap(*obj_, key), out);
  }
  // The same member read into values that wipe themselves.
  void StrMap(std::string_view key, std::map<std::string, SecretString>& out);

  // A time written as RFC 3339 text. An absent or null member and the empty string leave `out`
  // as it is; a member that is not a string fails as a string would ("... of type string").
  void TimeText(std::string_view key, Time& out);
  void TimeText(std::string_view key, std::optional<Time>& out);

  // The member `key`; nullptr when it is absent or null, and after an earlier failure.
  const Json* Find(std::string_view key) const;
  // Like `Find`, but a member of another kind fails with
  // "json: cannot unmarshal <kind> into field <key> of type <type>" and reads as absent.
  const Json* FindObject(std::string_view key, std::string_view type);
  const Json* FindArray(std::string_view key, std::string_view type);
  const Json* FindString(std::string_view key, std::string_view type);

  // Moves the value of `r` into `out`, or keeps its error; does nothing after a failure.
  template <typename T, typename Out>
  void Take(Result<T> r, Out& out) {
    if (err) return;
    if (!r) {
      err = std::move(r.error());
      return;
    }
    out = std::move(*r);
  }

  // The first failure; empty while every read has succeeded.
  Error err;

 private:
  // Reads the text of `key` into `text`; false when there is no time to parse.
  bool timeText(std::string_view key, std::string& text);

  const Json* obj_;
};

}  // namespace velk::base
