// The one JSON response writer of the command line and the local HTTP API.
//
// An object is written with a leading "_schema":1 member, then one line break; any other value
// (a list, a string, a number, null) is written unchanged. An object that already carries
// "_schema" at its top level is written as it is. Stateless; safe to call from several threads
// as long as one stream is not written by two at once.
#pragma once

#include <iosfwd>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::jsonwire {

// The schema version put in front of every object.
inline constexpr int kSchemaVersion = 1;

base::Error WriteResponse(std::ostream& out, const base::Json& value);
base::Error WriteResponse(std::ostream& out, const base::OrderedJson& value);
// `WriteResponse` of an object already encoded by base::json that has no "_schema" member (a
// large reply written straight to text rather than built as a document first).
base::Error WriteEncodedObject(std::ostream& out, std::string_view encoded);

}  // namespace velk::jsonwire
