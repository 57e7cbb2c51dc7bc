/*
 * Encodes JSON values to text and writes them to a stream, adding the schema marker in the text
 * itself so that the document need not be copied or changed. Both `WriteResponse` forms look for
 * an existing marker first; `WriteEncodedObject` takes the caller's word that there is none. All
 * meet in `writeEncoded`, where the first failed write ends the reply.
 */
#include "jsonwire/jsonwire.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace velk::jsonwire {
namespace {

base::Error put(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return base::Error::New("write response: short write");
  return {};
}

// Writes the encoding with the schema marker spliced in front of an object's members.
base::Error writeEncoded(std::ostream& out, std::string_view encoded, bool hasSchema) {
  if (!encoded.empty() && encoded[0] == '{' && !hasSchema) {
    // An empty object needs its own form: the comma of the other branch would give {"_schema":1,},
    // which is not valid JSON.
    if (encoded == "{}") {
      if (base::Error err = put(out, fmt::format(R"({{"_schema":{}}})", kSchemaVersion))) {
        return err;
      }
    } else {
      if (base::Error err = put(out, fmt::format(R"({{"_schema":{},)", kSchemaVersion))) {
        return err;
      }
      // The prefix already wrote the opening brace, so it is dropped here: {"a":1} becomes
      // {"_schema":1,"a":1}.
      if (base::Error err = put(out, encoded.substr(1))) return err;
    }
  } else if (base::Error err = put(out, encoded)) {
    return err;
  }
  if (base::Error err = put(out, "\n")) return err;
  // Flushed before the last look at the stream, so a failure to pass on buffered bytes is reported
  // too.
  out.flush();
  return out ? base::Error{} : base::Error::New("write response: short write");
}

template <typename J>
base::Error writeValue(std::ostream& out, const J& value) {
  auto encoded = base::EncodeChecked(value);
  if (!encoded) return encoded.error();
  bool hasSchema = value.is_object() && value.contains("_schema");
  return writeEncoded(out, *encoded, hasSchema);
}

}  // namespace

base::Error WriteResponse(std::ostream& out, const base::Json& value) {
  return writeValue(out, value);
}

base::Error WriteResponse(std::ostream& out, const base::OrderedJson& value) {
  return writeValue(out, value);
}

base::Error WriteEncodedObject(std::ostream& out, std::string_view encoded) {
  return writeEncoded(out, encoded, false);
}

}  // namespace velk::jsonwire
