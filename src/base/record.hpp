// One description of a record's members drives both its JSON writer and its reader.
//
// A record type `R` gets a `Describe` template in its own namespace (found by argument-dependent
// lookup), listing its members in declaration order through a visitor `V`:
//
//   template <typename V, RecordOf<Lease> R>
//   void Describe(V& v, R& r) {
//     v.Str("id", r.ID);
//     v.Time("expires_at", r.ExpiresAt);
//     v.Str("note", r.Note, Empty::omit);
//   }
//
// `WriteRecord` walks it with a `RecordWriter` (R is const), `ReadRecord` with a `RecordReader`,
// so the two can never disagree on a name, an order or an omission rule. A family whose records
// hold members of its own kinds derives its visitors from these two and passes them in.
//
// Reading follows the member readers of base/json_reader.hpp: members matched exactly first,
// then without regard to case; absent or null members read as empty; the first failure is kept.
// Stateless; safe to use from several threads on different records.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"

namespace velk::base {

// `R` is the record `T` or the const record, so the writer and the reader share one list.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// What the writer does with an empty member; the reader accepts every form.
enum class Empty {
  write,  // written as it is ("" / 0 / false / [] / {})
  omit,   // left out
  null,   // written as null (lists)
};

class RecordWriter {
 public:
  OrderedJson obj = OrderedJson::object();

  void Str(const char* key, std::string_view s, Empty e = Empty::write) {
    if (e != Empty::omit || !s.empty()) obj[key] = std::string(s);
  }
  // Only a SecretString itself: plain strings keep taking the std::string_view overload.
  template <std::same_as<SecretString> S>
  void Str(const char* key, const S& s, Empty e = Empty::write) {
    Str(key, s.view(), e);
  }
  void Int(const char* key, std::int64_t n, Empty e = Empty::write) {
    if (e != Empty::omit || n != 0) obj[key] = n;
  }
  // Left out when absent.
  void Int(const char* key, const std::optional<std::int64_t>& n) {
    if (n) Int(key, *n);
  }
  void Bool(const char* key, bool b, Empty e = Empty::write) {
    if (e != Empty::omit || b) obj[key] = b;
  }
  // RFC 3339 text with nanoseconds.
  void Time(const char* key, const base::Time& t) { obj[key] = FormatRFC3339Nano(t); }
  // Left out when absent.
  void Time(const char* key, const std::optional<base::Time>& t) {
    if (t) Time(key, *t);
  }
  // Written as `Time`; the reader is lenient (see `RecordReader::TimeText`).
  template <typename T>
  void TimeText(const char* key, const T& t) {
    Time(key, t);
  }
  // Standard base64.
  void Base64(const char* key, ByteView b, Empty e = Empty::write) {
    if (e != Empty::omit || !b.empty()) obj[key] = Base64Encode(b);
  }
  void StrList(const char* key, const std::vector<std::string>& list, Empty e = Empty::write) {
    if (list.empty() && e != Empty::write) {
      if (e == Empty::null) obj[key] = nullptr;
      return;
    }
    OrderedJson a = OrderedJson::array();
    for (const auto& s : list) a.push_back(s);
    obj[key] = std::move(a);
  }
  // Null when absent.
  void StrList(const char* key, const std::optional<std::vector<std::string>>& list) {
    if (list) return StrList(key, *list);
    obj[key] = nullptr;
  }
  // Keys in byte order, as std::map holds them.
  void StrMap(const char* key, const std::map<std::string, std::string>& m,
              Empty e = Empty::write) {
    if (m.empty() && e == Empty::omit) return;
    OrderedJson o = OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    obj[key] = std::move(o);
  }
  // A record member, written by its own `ToJson`.
  template <typename T>
  void Record(const char* key, const T& rec) {
    obj[key] = ToJson(rec);
  }
  // Left out when absent.
  template <typename T>
  void Record(const char* key, const std::optional<T>& rec) {
    if (rec) Record(key, *rec);
  }
  // An array of records (`type` names the list in the reader's errors).
  template <typename T>
  void RecordList(const char* key, const std::vector<T>& list, std::string_view /*type*/,
                  Empty e = Empty::write) {
    if (list.empty() && e == Empty::omit) return;
    OrderedJson a = OrderedJson::array();
    for (const auto& rec : list) a.push_back(ToJson(rec));
    obj[key] = std::move(a);
  }
};

class RecordReader : public MemberReader {
 public:
  RecordReader(const Json& j, std::string_view type) : MemberReader(j, type) {}

  using MemberReader::Bool;
  using MemberReader::Int;
  using MemberReader::Str;
  using MemberReader::StrList;
  using MemberReader::StrMap;
  void Str(std::string_view key, std::string& out, Empty) { Str(key, out); }
  void Str(std::string_view key, SecretString& out, Empty) { Str(key, out); }
  void Int(std::string_view key, std::int64_t& out, Empty) { Int(key, out); }
  void Bool(std::string_view key, bool& out, Empty) { Bool(key, out); }
  void StrList(std::string_view key, std::vector<std::string>& out, Empty) { StrList(key, out); }
  void StrMap(std::string_view key, std::map<std::string, std::string>& out, Empty) {
    StrMap(key, out);
  }
  // Absent or null reads as absent.
  void Int(std::string_view key, std::optional<std::int64_t>& out) {
    out.reset();
    if (Find(key) == nullptr) return;
    std::int64_t n = 0;
    Int(key, n);
    if (!err) out = n;
  }
  void StrList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    out.reset();
    if (Find(key) == nullptr) return;
    std::vector<std::string> list;
    StrList(key, list);
    if (!err) out = std::move(list);
  }
  // RFC 3339 text that must parse (the empty string too); absent or null leaves `out` as it is.
  void Time(std::string_view key, base::Time& out) {
    std::string text;
    Str(key, text);
    if (err || Find(key) == nullptr) return;
    Take(ParseRFC3339(text), out);
  }
  // Absent or null reads as absent.
  void Time(std::string_view key, std::optional<base::Time>& out) {
    out.reset();
    if (Find(key) == nullptr) return;
    base::Time t;
    Time(key, t);
    if (!err) out = t;
  }
  // Like `Time`, but the empty string leaves `out` as it is too.
  template <typename T>
  void TimeText(std::string_view key, T& out) {
    MemberReader::TimeText(key, out);
  }
  // Standard base64 text; absent or null reads as empty.
  void Base64(std::string_view key, SecureBytes& out, Empty = Empty::write) {
    std::string text;
    Str(key, text);
    if (err) return;
    auto bytes = Base64Decode(text);
    if (!bytes) {
      err = bytes.error();
      return;
    }
    out = SecureBytes(bytes->data(), bytes->size());
    SecureWipe(bytes->data(), bytes->size());
  }
  // A record member, read by its own `FromJson`; absent or null leaves `out` as it is.
  template <typename T>
  void Record(std::string_view key, T& out) {
    if (const Json* v = Find(key)) err = FromJson(*v, out);
  }
  // Absent or null reads as absent.
  template <typename T>
  void Record(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (const Json* v = Find(key)) err = FromJson(*v, out.emplace());
  }
  // An array of records, each read by its own `FromJson`; anything but an array or null fails
  // as "json: cannot unmarshal <kind> into field <key> of type <type>".
  template <typename T>
  void RecordList(std::string_view key, std::vector<T>& out, std::string_view type,
                  Empty = Empty::write) {
    out.clear();
    const Json* list = FindArray(key, type);
    if (list == nullptr) return;
    for (const Json& item : *list) {
      T rec;
      if ((err = FromJson(item, rec))) return;
      out.push_back(std::move(rec));
    }
  }
};

// The record's JSON object, members in the order its `Describe` lists them. `W` is the writer
// of the record's family.
template <typename W = RecordWriter, typename T>
OrderedJson WriteRecord(const T& rec) {
  W w;
  Describe(w, rec);
  return std::move(w.obj);
}

// Reads `j` into `out`, which is reset first (so null reads as the empty record). Anything but
// an object or null fails as "json: cannot unmarshal <kind> into <type>". `Rd` is the reader of
// the record's family.
template <typename Rd = RecordReader, typename T>
Error ReadRecord(const Json& j, T& out, std::string_view type) {
  Rd r(j, type);
  out = T{};
  if (r.err) return r.err;
  Describe(r, out);
  return r.err;
}

// Like `ReadRecord`, but null leaves `out` as it is.
template <typename Rd = RecordReader, typename T>
Error ReadRecordUnlessNull(const Json& j, T& out, std::string_view type) {
  if (j.is_null()) return {};
  return ReadRecord<Rd>(j, out, type);
}

}  // namespace velk::base
