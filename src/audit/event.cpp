// The exact bytes of an event: its line, the part the hash covers, and decoding a line back.
#include <nlohmann/json.hpp>

#include "audit/internal.hpp"
#include "audit/log.hpp"
#include "base/text.hpp"

namespace velk::audit {

namespace {

// Integers beyond this magnitude do not survive a round trip through a double, which is how
// verifiers read detail numbers.
constexpr std::int64_t kMaxExactInteger = std::int64_t{1} << 53;

// Builds the members for both the stored line and the hashed part. Order, names and the rules for
// leaving out empty members all shape the hashed bytes, so a change here makes the hashes of
// existing lines come out differently.
base::OrderedJson recordJson(const Event& e, bool withHash) {
  base::OrderedJson j = base::OrderedJson::object();
  j["sequence"] = e.Sequence;
  j["timestamp"] = base::FormatRFC3339Nano(e.Timestamp);
  j["type"] = e.Type;
  if (!e.Actor.empty()) j["actor"] = e.Actor;
  // Null details and an empty object give the same bytes: no details member.
  if (e.Details.is_object() && !e.Details.empty()) j["details"] = base::OrderedJson(e.Details);
  j["prev_hash"] = e.PrevHash;
  // Both members are results of HashEvent, so they cannot be part of its input.
  if (withHash) {
    j["hash"] = e.Hash;
    if (!e.Scheme.empty()) j["scheme"] = e.Scheme;
  }
  return j;
}

// Decoded detail numbers are doubles, as every verifier reads them.
void numbersAsDoubles(base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& child : v) numbersAsDoubles(child);
  }
}

}  // namespace

// Append runs the details through this before hashing, so that the hash covers values that survive
// being written and read back. Objects and arrays are rebuilt recursively; null and booleans pass
// unchanged.
base::Json SanitizeDetails(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string:
      return base::ToValidUTF8(v.get_ref<const std::string&>());
    case base::Json::value_t::object: {
      base::Json out = base::Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        out[base::ToValidUTF8(it.key())] = SanitizeDetails(it.value());
      }
      return out;
    }
    case base::Json::value_t::array: {
      base::Json out = base::Json::array();
      for (const auto& child : v) out.push_back(SanitizeDetails(child));
      return out;
    }
    case base::Json::value_t::number_integer:
      // The limit itself is kept: 9007199254740992 stays an integer, while 9007199254740993
      // becomes a double and rounds to 9007199254740992. Comparing with the negated limit avoids
      // negating the value, which would overflow for the smallest int64.
      if (std::int64_t i = v.get<std::int64_t>(); i > kMaxExactInteger || i < -kMaxExactInteger) {
        return v.get<double>();
      }
      return v;
    case base::Json::value_t::number_unsigned:
      // The JSON library parses non-negative integers as unsigned, so they need their own check; a
      // cast to int64 could turn a large value negative.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxExactInteger)) {
        return v.get<double>();
      }
      return v;
    case base::Json::value_t::number_float:
      // "-0" would read back as the integer 0 and no longer match its hash.
      if (v.get<double>() == 0) return 0.0;
      return v;
    default:
      return v;
  }
}

base::OrderedJson EventJson(const Event& event) { return recordJson(event, true); }

base::Result<std::string> EncodeEvent(const Event& event) {
  return base::EncodeChecked(recordJson(event, true));
}

// The bytes include prev_hash, which ties an event's hash to that of the line before it.
base::Result<std::string> HashedBytes(const Event& event) {
  return base::EncodeChecked(recordJson(event, false));
}

// Decodes without checking the hash. Log::readLastLocked depends on the error: a last line without
// a newline that fails here is taken as torn, and the chain continues from the line before it.
base::Result<Event> DecodeEvent(std::string_view line) {
  auto parsed = base::Parse(line);
  if (!parsed) return base::Fail(parsed.error());
  base::Json& doc = *parsed;
  Event e;
  if (doc.is_null()) return e;
  if (!doc.is_object()) {
    return base::Fail(base::NewError("json: cannot unmarshal {} into value of type audit.Event",
                                     base::KindName(doc)));
  }
  auto sequence = base::GetInt64(doc, "sequence");
  if (!sequence) return base::Fail(sequence.error());
  e.Sequence = *sequence;

  if (const base::Json* ts = base::Member(doc, "timestamp"); ts && !ts->is_null()) {
    if (!ts->is_string()) {
      return base::Fail(base::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    }
    auto t = base::ParseRFC3339(ts->get_ref<const std::string&>());
    if (!t) return base::Fail(t.error());
    e.Timestamp = *t;
  }
  for (auto [key, field] : {std::pair{"type", &e.Type}, std::pair{"actor", &e.Actor},
                            std::pair{"prev_hash", &e.PrevHash}, std::pair{"hash", &e.Hash},
                            std::pair{"scheme", &e.Scheme}}) {
    auto value = base::GetString(doc, key);
    if (!value) return base::Fail(value.error());
    *field = std::move(*value);
  }
  if (const base::Json* details = base::Member(doc, "details"); details && !details->is_null()) {
    if (!details->is_object()) {
      return base::Fail(base::NewError(
          "json: cannot unmarshal {} into field \"details\" of type map[string]interface {{}}",
          base::KindName(*details)));
    }
    e.Details = *details;
    numbersAsDoubles(e.Details);
  }
  return e;
}

// Hash and Scheme are not read, so Append can call this before setting them, but Sequence,
// Timestamp and PrevHash must be final. The scheme name comes back with the digest because the
// line stores both.
HashResult HashEvent(base::ByteView key, const Event& event) {
  auto bytes = HashedBytes(event);
  if (!bytes) return base::Fail(bytes.error());
  if (!key.empty()) {
    return std::pair{std::string(kSchemeHMACSHA256),
                     base::HexEncode(base::HmacSha256(key, *bytes))};
  }
  return std::pair{std::string(kSchemeSHA256), base::Sha256Hex(*bytes)};
}

}  // namespace velk::audit
