// The one JSON encoder and decoder of velk.
//
// Audit hashes, backup signatures and fingerprints depend on the exact bytes written here, so
// output never goes through nlohmann's dump(): `Encode` walks the value itself.
// Habits: records keep member order (build them as `OrderedJson`), free-form maps are
// `Json` (keys sorted by byte at every depth); strings escape `"` `\`, control bytes,
// `<` `>` `&`, U+2028/U+2029 and write each invalid UTF-8 byte as \ufffd; integers print
// plainly, other numbers in the shortest text that reads back as the same double.
// NaN and infinities cannot be encoded: `EncodeChecked` reports them as an error, `Encode`
// (for values built by our own code, which never holds them) writes `null` instead.
//
// Every function here is stateless and safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact encodings.
std::string Encode(const Json& value);
std::string Encode(const OrderedJson& value);
// Indented encodings: two spaces per level, ": " after names, empty {} and [] kept compact.
std::string EncodeIndent(const Json& value);
std::string EncodeIndent(const OrderedJson& value);
// Like Encode / EncodeIndent, but a NaN or infinite number anywhere is an error
// ("json: unsupported value: NaN") instead of `null`.
Result<std::string> EncodeChecked(const Json& value);
Result<std::string> EncodeChecked(const OrderedJson& value);
Result<std::string> EncodeIndentChecked(const Json& value);
Result<std::string> EncodeIndentChecked(const OrderedJson& value);

// One JSON string literal, quotes included.
std::string EncodeString(std::string_view s);
// One non-integer number; NaN and infinities give "null" (see EncodeFloatChecked).
std::string EncodeFloat(double x);
Result<std::string> EncodeFloatChecked(double x);

// Byte strings travel as standard base64 with padding.
std::string Base64Field(std::string_view bytes);

// Parses one JSON value. Invalid UTF-8 reads as U+FFFD per bad byte; anything but white space
// after the value is an error. Errors read like "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value".
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);
// The first value of `text`, read as a stream decoder reads it (white space before it skipped):
// parsed as `Parse` parses a whole text, with what follows left unread; `rest`, when given, is
// set to the text after it. Errors are those of `Parse` for the text up to the end of the value
// ("unexpected end of JSON input" when the text holds no whole value). Request bodies whose
// first value alone counts are read this way.
Result<Json> ParseFirst(std::string_view text, std::string_view* rest = nullptr);

// The member `key` of an object: the exact name first, then any name equal under Unicode case
// folding. nullptr when absent or when `obj` is not an object.
const Json* Member(const Json& obj, std::string_view key);
const OrderedJson* Member(const OrderedJson& obj, std::string_view key);

// The JSON kind of a value as type errors name it: "null", "bool", "number", "string",
// "array" or "object".
std::string_view KindName(const Json& v);
std::string_view KindName(const OrderedJson& v);

// A decoded value in its plain text form for messages: "<nil>", true/false, numbers as
// float64 (shortest digits, exponent form below 1e-4 and from 1e6), strings bare, arrays as
// "[a b]" and objects as "map[k:v ...]" in key order.
std::string FormatValue(const Json& v);

// "json: cannot unmarshal <what> into <type>", or with a member name
// "json: cannot unmarshal <what> into field <field> of type <type>".
Error UnmarshalTypeError(std::string_view what, std::string_view type,
                         std::string_view field = {});

// Typed readers of one value. `null` reads as the empty value of the type; a value of another
// type is an error like "json: cannot unmarshal string into int64". Integer readers refuse
// fractions and out-of-range numbers ("json: cannot unmarshal number 1.5 into int64").
Result<std::string> GetString(const Json& v);
Result<std::int64_t> GetInt64(const Json& v);
Result<std::uint64_t> GetUint64(const Json& v);
Result<bool> GetBool(const Json& v);
Result<double> GetDouble(const Json& v);
Result<std::map<std::string, std::string>> GetStringMap(const Json& v);
Result<std::vector<std::string>> GetStringList(const Json& v);

Result<std::string> GetString(const OrderedJson& v);
Result<std::int64_t> GetInt64(const OrderedJson& v);
Result<std::uint64_t> GetUint64(const OrderedJson& v);
Result<bool> GetBool(const OrderedJson& v);
Result<double> GetDouble(const OrderedJson& v);
Result<std::map<std::string, std::string>> GetStringMap(const OrderedJson& v);
Result<std::vector<std::string>> GetStringList(const OrderedJson& v);

// Typed readers of a member of `obj`, found as `Member` finds it. An absent member reads as
// the empty value; errors name the member: "json: cannot unmarshal string into field n of type
// int64".
Result<std::string> GetString(const Json& obj, std::string_view key);
Result<std::int64_t> GetInt64(const Json& obj, std::string_view key);
Result<std::uint64_t> GetUint64(const Json& obj, std::string_view key);
Result<bool> GetBool(const Json& obj, std::string_view key);
Result<double> GetDouble(const Json& obj, std::string_view key);
Result<std::map<std::string, std::string>> GetStringMap(const Json& obj, std::string_view key);
Result<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key);

Result<std::string> GetString(const OrderedJson& obj, std::string_view key);
Result<std::int64_t> GetInt64(const OrderedJson& obj, std::string_view key);
Result<std::uint64_t> GetUint64(const OrderedJson& obj, std::string_view key);
Result<bool> GetBool(const OrderedJson& obj, std::string_view key);
Result<double> GetDouble(const OrderedJson& obj, std::string_view key);
Result<std::map<std::string, std::string>> GetStringMap(const OrderedJson& obj,
                                                        std::string_view key);
Result<std::vector<std::string>> GetStringList(const OrderedJson& obj, std::string_view key);

}  // namespace velk::base
