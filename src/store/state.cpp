// JSON form of the vault state and its records.
//
// Each record's members are described once, in declaration order, by a `Describe` template
// that the writers and the readers all walk (the shared record visitors of base/record.hpp with
// the state's own additions, the state's text writer and the direct reader of its own form), so
// they can never disagree on a name, an order or an omission rule.
#include "store/state.hpp"
#include "store/state_text.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <concepts>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/json_secret.hpp"
#include "base/record.hpp"
#include "base/secret.hpp"

namespace velk::store {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

using base::Empty;
using base::RecordOf;

// The names that decoding errors give the records.
constexpr std::string_view NameOf(const ItemMetadata&) { return "ItemMetadata"; }
constexpr std::string_view NameOf(const Item&) { return "Item"; }
constexpr std::string_view NameOf(const AppBinding&) { return "AppBinding"; }
constexpr std::string_view NameOf(const AppConsumer&) { return "AppConsumer"; }
constexpr std::string_view NameOf(const AgentConsumer&) { return "AgentConsumer"; }
constexpr std::string_view NameOf(const Binding&) { return "Binding"; }
constexpr std::string_view NameOf(const VisibleReference&) { return "VisibleReference"; }
constexpr std::string_view NameOf(const ResolvedReference&) { return "ResolvedReference"; }
constexpr std::string_view NameOf(const ItemExposure&) { return "ItemExposure"; }
constexpr std::string_view NameOf(const ProjectLease&) { return "ProjectLease"; }
constexpr std::string_view NameOf(const SecretGrant&) { return "SecretGrant"; }
constexpr std::string_view NameOf(const ConvenienceGrant&) { return "ConvenienceGrant"; }
constexpr std::string_view NameOf(const PlaintextGrant&) { return "PlaintextGrant"; }
constexpr std::string_view NameOf(const MutationGrant&) { return "MutationGrant"; }
constexpr std::string_view NameOf(const ManifestSignature&) { return "ManifestSignature"; }
constexpr std::string_view NameOf(const ManifestReview&) { return "ManifestReview"; }
constexpr std::string_view NameOf(const PolicyMatch&) { return "PolicyMatch"; }
constexpr std::string_view NameOf(const PolicyRule&) { return "PolicyRule"; }
constexpr std::string_view NameOf(const PolicyDocument&) { return "PolicyDocument"; }
constexpr std::string_view NameOf(const KeyedAuditStart&) { return "KeyedAuditStart"; }
constexpr std::string_view NameOf(const State&) { return "State"; }

// --- Writing one record --------------------------------------------------------------------------

// The shared writer with what the state's records hold besides: item values and lists of
// records that may be absent.
class RecordWriter : public base::RecordWriter {
 public:
  // Standard base64; null when absent.
  void Bytes(const char* key, const std::optional<base::SecretString>& b) {
    obj[key] = b ? OrderedJson(base::Base64Field(b->view())) : OrderedJson(nullptr);
  }
  // Null when absent.
  template <typename T>
  void OptRecordList(const char* key, const std::optional<std::vector<T>>& list) {
    if (!list) {
      obj[key] = nullptr;
      return;
    }
    OrderedJson a = OrderedJson::array();
    for (const auto& rec : *list) a.push_back(ToJson(rec));
    obj[key] = std::move(a);
  }
};

// --- Writing the state ---------------------------------------------------------------------------

// Writes the state straight to text, walking the same `Describe` lists as `ToJson`, with the
// bytes `base::Encode` gives the records' `ToJson` (members in declaration order, the same
// omission rules, strings escaped by base::json's rules): building ordered documents first would
// cost a linear search per member, and a binding with thousands of aliases a quadratic one. The
// text is the vault's plaintext: it wipes itself as it grows and when it is dropped.
class StateWriter {
 public:
  base::SecretString out;
  // The members of the state's items already written, in runs of consecutive keys; when set,
  // the items are written as these runs joined by commas.
  const std::vector<base::SecretString>* itemRuns = nullptr;

  void Str(const char* key, std::string_view s, Empty e = Empty::write) {
    if (e == Empty::omit && s.empty()) return;
    Name(key);
    String(s);
  }
  // Only a SecretString itself: plain strings keep taking the std::string_view overload.
  template <std::same_as<base::SecretString> S>
  void Str(const char* key, const S& s, Empty e = Empty::write) {
    Str(key, s.view(), e);
  }
  void Int(const char* key, std::int64_t n, Empty e = Empty::write) {
    if (e == Empty::omit && n == 0) return;
    Name(key);
    out += std::to_string(n);
  }
  void Bool(const char* key, bool b, Empty e = Empty::write) {
    if (e == Empty::omit && !b) return;
    Name(key);
    out += b ? "true" : "false";
  }
  void Time(const char* key, const base::Time& t) {
    Name(key);
    String(base::FormatRFC3339Nano(t));
  }
  // Left out when absent.
  void Time(const char* key, const std::optional<base::Time>& t) {
    if (t) Time(key, *t);
  }
  // Standard base64; null when absent.
  void Bytes(const char* key, const std::optional<base::SecretString>& b) {
    Name(key);
    if (!b) {
      out += "null";
      return;
    }
    std::string text = base::Base64Field(b->view());
    String(text);
    base::SecureWipe(text.data(), text.size());
  }
  void StrList(const char* key, const std::vector<std::string>& list, Empty e = Empty::write) {
    if (list.empty() && e != Empty::write) {
      if (e == Empty::null) {
        Name(key);
        out += "null";
      }
      return;
    }
    Name(key);
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      String(list[i]);
    }
    out += ']';
  }
  // Keys in byte order, as std::map holds them.
  void StrMap(const char* key, const std::map<std::string, std::string>& m, Empty e) {
    if (m.empty() && e == Empty::omit) return;
    Name(key);
    Object(m, [this](const std::string& v) { String(v); });
  }
  template <typename T>
  void Record(const char* key, const T& rec) {
    Name(key);
    RecordValue(rec);
  }
  // Left out when absent.
  template <typename T>
  void OptRecord(const char* key, const std::optional<T>& rec) {
    if (rec) Record(key, *rec);
  }
  // Null when absent.
  template <typename T>
  void OptRecordList(const char* key, const std::optional<std::vector<T>>& list) {
    Name(key);
    if (!list) {
      out += "null";
      return;
    }
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      RecordValue((*list)[i]);
    }
    out += ']';
  }
  // `Map` is keyed by text: std::string, or SecretString where the keys hold a token.
  template <typename Map>
  void RecordMap(const char* key, const Map& m, Empty e) {
    if (m.empty() && e == Empty::omit) return;
    Name(key);
    if constexpr (std::is_same_v<Map, std::map<std::string, Item>>) {
      if (itemRuns != nullptr) {
        out += '{';
        bool first = true;
        for (const base::SecretString& run : *itemRuns) {
          if (run.empty()) continue;
          if (!first) out += ',';
          first = false;
          out += run;
        }
        out += '}';
        return;
      }
    }
    Object(m, [this](const auto& rec) { RecordValue(rec); });
  }
  // The members [begin, end) of an object of records, without its braces.
  template <typename It>
  void Members(It begin, It end) {
    for (It it = begin; it != end; ++it) {
      if (it != begin) out += ',';
      String(std::string_view(it->first));
      out += ':';
      RecordValue(it->second);
    }
  }
  // Null when absent.
  template <typename Map>
  void OptRecordMap(const char* key, const std::optional<Map>& m) {
    if (m) return RecordMap(key, *m, Empty::write);
    Name(key);
    out += "null";
  }
  void ValueMap(const char* key, const ConfigDocument& m, Empty e) {
    if (m.empty() && e == Empty::omit) return;
    Name(key);
    Object(m, [this](const Json& v) { out += base::EncodeSecret(v); });
  }

  template <typename T>
  void RecordValue(const T& rec) {
    out += '{';
    first_ = true;
    Describe(*this, rec);
    first_ = false;
    out += '}';
  }

 private:
  void Name(const char* key) {
    if (!first_) out += ',';
    first_ = false;
    String(key);
    out += ':';
  }
  // A JSON string literal. Text that needs no escape is copied as it is; other text goes through
  // base::json's own escaping, and the plain copy that gives is wiped.
  void String(std::string_view s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    });
    if (plain) {
      out += '"';
      out += s;
      out += '"';
      return;
    }
    std::string text = base::EncodeString(s);
    out += text;
    base::SecureWipe(text.data(), text.size());
  }
  template <typename M, typename Value>
  void Object(const M& m, Value value) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      String(std::string_view(k));
      out += ':';
      value(v);
    }
    out += '}';
  }

  bool first_ = true;  // no member written yet in the object being written
};

// --- Reading -------------------------------------------------------------------------------------

// Reads the members of one record. On top of the shared reader: times are RFC 3339 text that
// must parse (an empty string is an error, null or absent reads as absent, a member of another
// kind fails as a time), byte strings are base64, and records, lists and maps of records decode
// through `FromJson`, a member of another kind failing with the record's name. A reader ignores
// the writer's `Empty` rule and accepts every form.
class StateReader : public base::RecordReader {
 public:
  StateReader(const Json& j, std::string_view type) : RecordReader(j, type) {}

  void Time(std::string_view key, base::Time& out) {
    std::optional<base::Time> t;
    Time(key, t);
    out = t.value_or(base::Time{});
  }

  // Null or absent reads as absent.
  void Time(std::string_view key, std::optional<base::Time>& out) {
    out.reset();
    if (const Json* v = FindString(key, "time")) {
      Take(base::ParseRFC3339(v->get_ref<const std::string&>()), out);
    }
  }

  void Bytes(std::string_view key, std::optional<base::SecretString>& out) {
    out.reset();
    const Json* v = FindString(key, "[]byte");
    if (v == nullptr) return;
    auto b = base::Base64DecodeSecret(v->get_ref<const std::string&>());
    if (!b) {
      err = b.error();
      return;
    }
    out = std::move(*b);
  }

  template <typename T>
  void Record(std::string_view key, T& out) {
    out = T{};
    if (const Json* v = FindObject(key, NameOf(out))) err = FromJson(*v, out);
  }

  // Null or absent reads as absent.
  template <typename T>
  void OptRecord(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (const Json* v = FindObject(key, NameOf(T{}))) err = FromJson(*v, out.emplace());
  }

  template <typename T>
  void OptRecordList(std::string_view key, std::optional<std::vector<T>>& out) {
    out.reset();
    const Json* v = FindArray(key, fmt::format("[]{}", NameOf(T{})));
    if (v == nullptr) return;
    std::vector<T> list;
    list.reserve(v->size());
    for (const Json& e : *v) {
      T rec;
      if ((err = FromJson(e, rec))) return;
      list.push_back(std::move(rec));
    }
    out = std::move(list);
  }

  // `Map` is keyed by text: std::string, or SecretString where the keys hold a token.
  template <typename Map>
  void OptRecordMap(std::string_view key, std::optional<Map>& out) {
    using T = typename Map::mapped_type;
    out.reset();
    const Json* v = FindObject(key, fmt::format("map[string]{}", NameOf(T{})));
    if (v == nullptr) return;
    Map m;
    for (const auto& [k, e] : v->items()) {
      T rec;
      if ((err = FromJson(e, rec))) return;
      m.emplace(k, std::move(rec));
    }
    out = std::move(m);
  }

  template <typename Map>
  void RecordMap(std::string_view key, Map& out, Empty) {
    std::optional<Map> m;
    OptRecordMap(key, m);
    out = m ? std::move(*m) : Map{};
  }

  void ValueMap(std::string_view key, ConfigDocument& out, Empty) {
    out.clear();
    const Json* v = FindObject(key, "ConfigDocument");
    if (v == nullptr) return;
    for (const auto& [k, e] : v->items()) out.emplace(k, e);
  }
};

// --- Reading the writer's own form directly ------------------------------------------------------

// The first byte from `p` on that ends a plain run inside a string literal: the closing quote,
// a backslash, a control byte or a byte of a multi-byte UTF-8 sequence; `end` when none does.
// Sixteen bytes at a time: the state's literals are most of its text.
const char* plainRunEnd(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those from 0x80 up are negative and so below 0x20 too.
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    const __m128i stop = _mm_or_si128(ends, _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(mask);
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// Reads the exact form `EncodeState` writes straight from the text, without building a document
// first: members in declaration order with their exact names, strings without escapes or
// non-ASCII bytes copied as they are, item values decoded from base64 straight into wiping
// strings. Null and absent members read as the general reader reads them. Anything else (a
// member out of order, an unknown or differently cased name, a duplicate key, a fraction, a
// malformed value) makes it give up with `ok` false and decides nothing: the general reader then
// reads the text from the start, with its own tolerance and its own errors. Opening a vault of
// thousands of items is the hot path this serves.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool ok = true;

  // The whole text is one record (or null) and nothing but white space follows it.
  template <typename T>
  bool ReadAll(T& out) {
    RecordValue(out);
    SkipSpace();
    return ok && p_ == end_;
  }

  void Str(std::string_view key, std::string& out, Empty = Empty::write) {
    out.clear();
    if (Take(key)) StringValue(out), Next();
  }
  // Text that wipes itself (a session token); the plain copy it is decoded into is wiped.
  void Str(std::string_view key, base::SecretString& out, Empty = Empty::write) {
    std::string text;
    Str(key, text);
    out = std::move(text);
  }
  void Int(std::string_view key, std::int64_t& out, Empty = Empty::write) {
    out = 0;
    if (Take(key)) IntValue(out), Next();
  }
  void Bool(std::string_view key, bool& out) {
    out = false;
    if (!Take(key)) return;
    if (Literal("true")) {
      out = true;
    } else if (!Literal("false") && !Literal("null")) {
      Fail();
    }
    Next();
  }
  void StrList(std::string_view key, std::vector<std::string>& out, Empty) {
    out.clear();
    if (!Take(key)) return;
    if (!Literal("null")) {
      Elements('[', ']', [&] { StringText(out.emplace_back()); });
    }
    Next();
  }
  void StrMap(std::string_view key, std::map<std::string, std::string>& out, Empty) {
    out.clear();
    if (!Take(key)) return;
    if (!Literal("null")) Members(out, [this](std::string& v) { StringText(v); });
    Next();
  }
  void Time(std::string_view key, base::Time& out) {
    std::optional<base::Time> t;
    Time(key, t);
    out = t.value_or(base::Time{});
  }
  void Time(std::string_view key, std::optional<base::Time>& out) {
    Decoded(key, out, base::ParseRFC3339);
  }
  void Bytes(std::string_view key, std::optional<base::SecretString>& out) {
    Decoded(key, out, base::Base64DecodeSecret);
  }
  template <typename T>
  void Record(std::string_view key, T& out) {
    out = T{};
    if (Take(key)) RecordValue(out), Next();
  }
  template <typename T>
  void OptRecord(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (!Take(key)) return;
    if (!Literal("null")) RecordValue(out.emplace());
    Next();
  }
  template <typename T>
  void OptRecordList(std::string_view key, std::optional<std::vector<T>>& out) {
    out.reset();
    if (!Take(key)) return;
    if (!Literal("null")) {
      std::vector<T>& list = out.emplace();
      Elements('[', ']', [&] { RecordValue(list.emplace_back()); });
    }
    Next();
  }
  template <typename Map>
  void OptRecordMap(std::string_view key, std::optional<Map>& out) {
    out.reset();
    if (!Take(key)) return;
    if (!Literal("null")) RecordMapValue(out.emplace());
    Next();
  }
  template <typename Map>
  void RecordMap(std::string_view key, Map& out, Empty) {
    out.clear();
    if (!Take(key)) return;
    if (!Literal("null")) RecordMapValue(out);
    Next();
  }
  // Free-form values: the member's text is found here and decoded as the general reader does.
  void ValueMap(std::string_view key, ConfigDocument& out, Empty) {
    out.clear();
    if (!Take(key)) return;
    if (!Literal("null")) {
      SkipSpace();
      const char* start = p_;
      if (p_ == end_ || *p_ != '{') return Fail();
      SkipNested();
      if (!ok) return;
      auto parsed = base::Parse(std::string_view(start, p_ - start));
      if (!parsed || !parsed->is_object()) return Fail();
      for (auto& [k, e] : parsed->items()) out.emplace(k, std::move(e));
    }
    Next();
  }

 private:
  void Fail() {
    ok = false;
    p_ = end_;
  }
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool Literal(std::string_view word) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  bool Expect(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) {
      Fail();
      return false;
    }
    ++p_;
    return true;
  }
  void Colon() { Expect(':'); }

  // A string literal whose bytes are all printable ASCII other than the backslash: its text
  // between the quotes. Anything else gives up.
  bool PlainString(std::string_view& out) {
    if (!Expect('"')) return false;
    const char* start = p_;
    p_ = plainRunEnd(p_, end_);
    if (p_ != end_ && *p_ == '"') {
      out = std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    Fail();
    return false;
  }

  // A member that is null or plain text that `decode` takes; text it refuses gives up.
  template <typename T, typename Decode>
  void Decoded(std::string_view key, std::optional<T>& out, Decode decode) {
    out.reset();
    if (!Take(key)) return;
    std::string_view text;
    if (!Literal("null") && PlainString(text)) {
      auto value = decode(text);
      if (!value) return Fail();
      out = std::move(*value);
    }
    Next();
  }

  // A string literal or null.
  void StringValue(std::string& out) {
    out.clear();
    if (!Literal("null")) StringText(out);
  }

  // A string literal. One with escapes or non-ASCII bytes is decoded by the general parser,
  // which repairs invalid UTF-8 the same way for one literal as for a whole document.
  void StringText(std::string& out) {
    if (!Expect('"')) return;
    const char* start = p_ - 1;
    p_ = plainRunEnd(p_, end_);
    bool plain = true;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        if (++p_ == end_) break;
      } else if (c < 0x20 || c >= 0x80) {
        plain = false;
      }
    }
    if (p_ == end_) return Fail();
    ++p_;
    if (plain) {
      out.assign(start + 1, p_ - 1);
      return;
    }
    auto parsed = base::Parse(std::string_view(start, p_ - start));
    if (!parsed || !parsed->is_string()) return Fail();
    out = std::move(parsed->get_ref<std::string&>());
  }

  // A whole number that fits int64, or null; a fraction or an exponent gives up.
  void IntValue(std::int64_t& out) {
    out = 0;
    if (Literal("null")) return;
    SkipSpace();
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::uint64_t n = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return Fail();
      n = n * 10 + static_cast<std::uint64_t>(*p_ - '0');
    }
    const size_t count = p_ - digits;
    if (count == 0 || (count > 1 && *digits == '0')) return Fail();
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return Fail();
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (n > max + (negative ? 1 : 0)) return Fail();
    out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  }

  // `open`, the elements each read by `element`, separated by commas, then `close`.
  template <typename Element>
  void Elements(char open, char close, Element element) {
    if (!Expect(open)) return;
    SkipSpace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return;
    }
    while (ok) {
      element();
      SkipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      Expect(close);
      return;
    }
  }

  // An object's members into `out`, each value read by `value`; a repeated name gives up. A key
  // of text that wipes itself takes over the decoded name and wipes the plain copy.
  template <typename Map, typename Value>
  void Members(Map& out, Value value) {
    Elements('{', '}', [&] {
      std::string k;
      StringText(k);
      Colon();
      typename Map::key_type key(std::move(k));
      typename Map::iterator it;
      // The writer gives the keys in order: a key past the last one goes at the end, with no
      // search of the thousands before it.
      if (!out.empty() && out.key_comp()(std::prev(out.end())->first, key)) {
        it = out.emplace_hint(out.end(), std::piecewise_construct,
                              std::forward_as_tuple(std::move(key)), std::tuple<>());
      } else {
        bool inserted;
        std::tie(it, inserted) = out.try_emplace(std::move(key));
        if (!inserted) return Fail();
      }
      value(it->second);
    });
  }

  template <typename Map>
  void RecordMapValue(Map& out) {
    Members(out, [this](typename Map::mapped_type& rec) { RecordValue(rec); });
  }

  // One record: null reads as the empty record; an object's members must come in the order
  // `Describe` lists them, each at most once, with nothing left over.
  template <typename T>
  void RecordValue(T& out) {
    out = T{};
    if (Literal("null")) return;
    if (!Expect('{')) return;
    First();
    Describe(*this, out);
    if (!ok) return;
    if (!atEnd_) return Fail();
    ++p_;
  }

  // Positions at the first member of an object just opened, or at its end.
  void First() {
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      atEnd_ = true;
      return;
    }
    Key();
  }
  // After a member's value: positions at the next member, or at the object's end.
  void Next() {
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      atEnd_ = true;
      return;
    }
    if (Expect(',')) Key();
  }
  void Key() {
    atEnd_ = false;
    if (PlainString(key_)) Colon();
  }
  // Whether the member positioned at is `key`; its value is next then.
  bool Take(std::string_view key) { return ok && !atEnd_ && key_ == key; }

  // Steps over the object or array that starts here, checking only its nesting and where its
  // strings end; the caller has the general parser decode the text.
  void SkipNested() {
    size_t depth = 0;
    for (; p_ != end_; ++p_) {
      const char c = *p_;
      if (c == '"') {
        for (++p_; p_ != end_ && *p_ != '"'; ++p_) {
          if (*p_ == '\\' && ++p_ == end_) return Fail();
        }
        if (p_ == end_) return Fail();
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++p_;
        return;
      }
    }
    Fail();
  }

  const char* p_;
  const char* end_;
  std::string_view key_;
  bool atEnd_ = false;
};

// --- The members of each record, in declaration order ------------------------------------------
// `R` is the record or the const record, so the writers and the readers share one list.

template <typename V, RecordOf<ItemMetadata> R>
void Describe(V& v, R& r) {
  v.Str("notes", r.Notes, Empty::omit);
  v.StrList("tags", r.Tags, Empty::omit);
  v.StrList("project_bindings", r.ProjectBindings, Empty::omit);
  v.Str("human_label", r.HumanLabel, Empty::omit);
  v.Str("policy", r.Policy, Empty::omit);
}

template <typename V, RecordOf<Item> R>
void Describe(V& v, R& r) {
  v.Str("classification", r.Classification, Empty::omit);
  v.Str("id", r.ID);
  v.Str("name", r.Name);
  v.Str("kind", r.Kind);
  v.Bytes("value", r.Value);
  v.Record("metadata", r.Metadata);
  v.Time("created_at", r.CreatedAt);
  v.Time("updated_at", r.UpdatedAt);
  v.Time("deleted_at", r.DeletedAt);
}

template <typename V, RecordOf<AppBinding> R>
void Describe(V& v, R& r) {
  v.Str("secret_name", r.SecretName);
  v.Str("delivery", r.Delivery);
  v.Str("target", r.Target);
}

template <typename V, RecordOf<AppConsumer> R>
void Describe(V& v, R& r) {
  v.Str("name", r.Name);
  v.Str("project_root", r.ProjectRoot);
  v.StrList("command", r.Command, Empty::null);
  v.StrMap("literal_env", r.LiteralEnv, Empty::omit);
  v.OptRecordList("bindings", r.Bindings);
  v.Str("dotenv_env", r.DotenvEnv, Empty::omit);
  v.Str("launcher_path", r.LauncherPath, Empty::omit);
  v.Time("created_at", r.CreatedAt);
  v.Time("updated_at", r.UpdatedAt);
}

template <typename V, RecordOf<AgentConsumer> R>
void Describe(V& v, R& r) {
  v.Str("name", r.Name);
  v.Str("agent_id", r.AgentID);
  v.Str("project_root", r.ProjectRoot, Empty::omit);
  v.Str("config_path", r.ConfigPath);
  v.Time("created_at", r.CreatedAt);
  v.Time("updated_at", r.UpdatedAt);
}

template <typename V, RecordOf<Binding> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("canonical_root", r.CanonicalRoot);
  v.StrMap("aliases", r.Aliases, Empty::write);
  v.Str("default_capture_policy", r.DefaultCapturePolicy);
  v.Bool("hook_installed", r.HookInstalled);
}

template <typename V, RecordOf<VisibleReference> R>
void Describe(V& v, R& r) {
  v.Str("classification", r.Classification);
  v.Str("alias", r.Alias);
  v.Str("item_name", r.ItemName);
  v.Str("named_reference", r.NamedReference, Empty::omit);
  v.Str("kind", r.Kind);
  v.Str("policy_level", r.PolicyLevel);
  v.Str("lease_status", r.LeaseStatus);
}

template <typename V, RecordOf<ResolvedReference> R>
void Describe(V& v, R& r) {
  v.Str("reference", r.Reference);
  v.Str("alias", r.Alias, Empty::omit);
  v.Str("named_reference", r.NamedReference, Empty::omit);
  v.Str("item_name", r.ItemName);
  v.Str("item_kind", r.ItemKind);
}

template <typename V, RecordOf<ItemExposure> R>
void Describe(V& v, R& r) {
  v.Str("project_root", r.ProjectRoot);
  v.Str("reference", r.Reference);
}

// The three times every grant ends with; the type of "expires_at" says whether it may be absent.
template <typename V, typename R>
void DescribeGrantTimes(V& v, R& r) {
  v.Time("expires_at", r.ExpiresAt);
  v.Time("revoked_at", r.RevokedAt);
  v.Time("used_at", r.UsedAt);
}

template <typename V, RecordOf<ProjectLease> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("binding_id", r.BindingID);
  v.Str("session_token", r.SessionToken);
  v.Str("scope", r.Scope);
  DescribeGrantTimes(v, r);
}

template <typename V, RecordOf<SecretGrant> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("binding_id", r.BindingID);
  v.Str("item_name", r.ItemName);
  v.Str("session_token", r.SessionToken);
  v.Str("scope", r.Scope);
  v.Bool("relaxed_by_window", r.RelaxedByWindow);
  DescribeGrantTimes(v, r);
}

template <typename V, RecordOf<ConvenienceGrant> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("project_binding_id", r.ProjectBindingID);
  v.Str("lease_id", r.LeaseID);
  v.Str("destination_path_hash", r.DestinationPathHash);
  v.Str("resolved_set_hash", r.ResolvedSetHash);
  v.Str("granted_by", r.GrantedBy);
  v.Str("scope", r.Scope);
  DescribeGrantTimes(v, r);
}

template <typename V, RecordOf<PlaintextGrant> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("session_token", r.SessionToken);
  v.Str("item_name", r.ItemName);
  v.Str("action", r.Action);
  v.Str("granted_by", r.GrantedBy);
  v.Str("scope", r.Scope);
  DescribeGrantTimes(v, r);
}

template <typename V, RecordOf<MutationGrant> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("binding_id", r.BindingID);
  v.Str("item_name", r.ItemName);
  v.Str("session_token", r.SessionToken);
  v.Str("action", r.Action);
  v.Str("granted_by", r.GrantedBy);
  v.Str("scope", r.Scope);
  DescribeGrantTimes(v, r);
}

template <typename V, RecordOf<ManifestSignature> R>
void Describe(V& v, R& r) {
  v.Str("command", r.Command);
  v.Str("refs", r.Refs);
  v.Str("delivery", r.Delivery);
  v.Str("outputs", r.Outputs);
}

template <typename V, RecordOf<ManifestReview> R>
void Describe(V& v, R& r) {
  v.Str("project_root", r.ProjectRoot);
  v.Str("target", r.Target);
  v.Str("manifest_hash", r.ManifestHash);
  v.Record("signature", r.Signature);
  v.Time("reviewed_at", r.ReviewedAt);
}

template <typename V, RecordOf<PolicyMatch> R>
void Describe(V& v, R& r) {
  v.Str("consumer", r.Consumer);
  v.Str("secret", r.Secret);
  v.Str("scope", r.Scope);
}

template <typename V, RecordOf<PolicyRule> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Record("match", r.Match);
  v.Str("decision", r.Decision);
  v.Int("ttl_s", r.TTLSeconds, Empty::omit);
  v.Int("max_concurrent", r.MaxConcurrent, Empty::omit);
  v.Int("priority", r.Priority, Empty::omit);
}

template <typename V, RecordOf<PolicyDocument> R>
void Describe(V& v, R& r) {
  v.Str("version", r.Version);
  v.OptRecordList("rules", r.Rules);
  v.Time("updated_at", r.UpdatedAt);
  v.Str("updated_by", r.UpdatedBy);
}

template <typename V, RecordOf<KeyedAuditStart> R>
void Describe(V& v, R& r) {
  v.Int("sequence", r.Sequence);
  v.Str("hash", r.Hash);
}

template <typename V, RecordOf<State> R>
void Describe(V& v, R& s) {
  v.RecordMap("items", s.items, Empty::write);
  v.RecordMap("bindings", s.bindings, Empty::write);
  v.RecordMap("project_leases", s.project_leases, Empty::write);
  v.RecordMap("secret_grants", s.secret_grants, Empty::write);
  v.RecordMap("convenience_grants", s.convenience_grants, Empty::write);
  v.RecordMap("plaintext_grants", s.plaintext_grants, Empty::write);
  v.RecordMap("mutation_grants", s.mutation_grants, Empty::write);
  v.OptRecordMap("app_consumers", s.app_consumers);
  v.OptRecordMap("agent_consumers", s.agent_consumers);
  v.RecordMap("manifest_reviews", s.manifest_reviews, Empty::omit);
  v.Record("policy", s.policy);
  v.ValueMap("config", s.config, Empty::omit);
  v.OptRecord("keyed_audit_start", s.keyed_audit_start);
}

template <typename T>
OrderedJson WriteRecord(const T& rec) {
  return base::WriteRecord<RecordWriter>(rec);
}

// `out` is reset first, so a null value reads as the empty record.
template <typename T>
Error ReadRecord(const Json& j, T& out) {
  return base::ReadRecord<StateReader>(j, out, NameOf(out));
}

}  // namespace

OrderedJson ToJson(const ItemMetadata& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ItemMetadata& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const Item& v) { return WriteRecord(v); }
Error FromJson(const Json& j, Item& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const AppBinding& v) { return WriteRecord(v); }
Error FromJson(const Json& j, AppBinding& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const AppConsumer& v) { return WriteRecord(v); }
Error FromJson(const Json& j, AppConsumer& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const AgentConsumer& v) { return WriteRecord(v); }
Error FromJson(const Json& j, AgentConsumer& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const Binding& v) { return WriteRecord(v); }
Error FromJson(const Json& j, Binding& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const VisibleReference& v) { return WriteRecord(v); }
Error FromJson(const Json& j, VisibleReference& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const ResolvedReference& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ResolvedReference& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const ItemExposure& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ItemExposure& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const ProjectLease& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ProjectLease& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const SecretGrant& v) { return WriteRecord(v); }
Error FromJson(const Json& j, SecretGrant& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const ConvenienceGrant& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ConvenienceGrant& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const PlaintextGrant& v) { return WriteRecord(v); }
Error FromJson(const Json& j, PlaintextGrant& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const MutationGrant& v) { return WriteRecord(v); }
Error FromJson(const Json& j, MutationGrant& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const ManifestSignature& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ManifestSignature& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const ManifestReview& v) { return WriteRecord(v); }
Error FromJson(const Json& j, ManifestReview& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const PolicyMatch& v) { return WriteRecord(v); }
Error FromJson(const Json& j, PolicyMatch& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const PolicyRule& v) { return WriteRecord(v); }
Error FromJson(const Json& j, PolicyRule& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const PolicyDocument& v) { return WriteRecord(v); }
Error FromJson(const Json& j, PolicyDocument& out) { return ReadRecord(j, out); }
OrderedJson ToJson(const KeyedAuditStart& v) { return WriteRecord(v); }
Error FromJson(const Json& j, KeyedAuditStart& out) { return ReadRecord(j, out); }

State NewState() { return State{}; }

namespace {

// Room for the usual size of an item's record.
size_t itemEstimate(const Item& item) {
  return 384 + item.Name.size() + (item.Value ? item.Value->size() * 4 / 3 : 0);
}

// Below this many items a thread costs more than it saves.
constexpr size_t kItemsPerRun = 2048;

// The members of `items` in up to `threads` runs of consecutive keys, each written on its own
// thread (the first on this one), into text sized on this thread. A run whose thread cannot be
// started is written here.
std::vector<base::SecretString> encodeItemRuns(const std::map<std::string, Item>& items,
                                               size_t threads) {
  const size_t runs = std::min(threads, items.size() / kItemsPerRun);
  if (runs < 2) return {};
  using It = std::map<std::string, Item>::const_iterator;
  std::vector<std::pair<It, It>> bounds;
  std::vector<StateWriter> writers(runs);
  It it = items.begin();
  for (size_t r = 0; r < runs; ++r) {
    const size_t count = items.size() / runs + (r < items.size() % runs ? 1 : 0);
    const It begin = it;
    size_t estimate = 0;
    for (size_t k = 0; k < count; ++k, ++it) estimate += itemEstimate(it->second);
    writers[r].out.reserve(estimate);
    bounds.emplace_back(begin, it);
  }
  std::vector<std::thread> helpers;
  std::vector<size_t> here = {0};
  for (size_t r = 1; r < runs; ++r) {
    try {
      helpers.emplace_back([&writers, &bounds, r] {
        writers[r].Members(bounds[r].first, bounds[r].second);
      });
    } catch (const std::system_error&) {
      here.push_back(r);
    }
  }
  for (size_t r : here) writers[r].Members(bounds[r].first, bounds[r].second);
  for (std::thread& t : helpers) t.join();
  std::vector<base::SecretString> texts;
  texts.reserve(runs);
  for (StateWriter& w : writers) texts.push_back(std::move(w.out));
  return texts;
}

}  // namespace

base::SecretString EncodeStateText(const State& state, size_t threads) {
  // Room for the usual size of the records, so that megabytes of text are not copied (and
  // wiped) again and again as they grow.
  size_t estimate = 4096;
  for (const auto& [id, item] : state.items) estimate += itemEstimate(item);
  for (const auto& [root, binding] : state.bindings) {
    estimate += 256 + root.size();
    for (const auto& [alias, name] : binding.Aliases) estimate += 8 + alias.size() + name.size();
  }
  // A vault of thousands of items: its items are written on several threads and joined in
  // order, which gives the same text.
  const std::vector<base::SecretString> itemRuns = encodeItemRuns(state.items, threads);
  StateWriter w;
  if (!itemRuns.empty()) w.itemRuns = &itemRuns;
  w.out.reserve(estimate);
  w.RecordValue(state);
  return std::move(w.out);
}

std::string EncodeState(const State& state) { return EncodeStateText(state).str(); }

base::Result<State> DecodeState(std::string_view text) {
  {
    State state;
    if (DirectReader(text).ReadAll(state)) return state;
  }
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  State state;
  Error err = ReadRecord(*parsed, state);
  base::WipeStrings(*parsed);  // the items' values, in base64
  if (err) return base::Fail(err);
  return state;
}

}  // namespace velk::store
