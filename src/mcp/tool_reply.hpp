// The reply line of a `tools/call` whose result is a tool's map.
//
// The map travels twice: as the text content (the map encoded with indentation, carried as one
// JSON string) and, when it is a non-empty object, as `structuredContent` (the map encoded
// compactly). A reply may run to megabytes (`velk_list` of a project with thousands of
// references), so both forms are written straight into the line: the bytes are those of
// `base::EncodeString(base::EncodeIndent(map))` and `base::Encode(map)`, without the
// intermediate texts.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velk::mcp {

// The whole line, newline included:
// {"jsonrpc":"2.0","id":<rawID>,"result":{"content":[{"type":"text","text":<text>}]
//  [,"structuredContent":<map>],"isError":<isError>}}
// A map holding a NaN or infinite number cannot be encoded: the text is then
// {"error":"failed to encode tool result"} and `structuredContent` is left out.
std::string ToolResultLine(std::string_view rawID, const base::Json& map, bool isError);

}  // namespace velk::mcp
