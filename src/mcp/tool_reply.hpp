// The reply line of a `tools/call` whose result is a tool's map.
//
// The map travels twice: as the text content (the map encoded with indentation, carried as one
// JSON string) and, when it is a non-empty object, as `structuredContent` (the map encoded
// compactly). A reply may run to megabytes (`velk_list` of a project with thousands of
// references), so both forms are written straight into the line: the bytes are those of
// `base::EncodeString(base::EncodeIndent(map))` and `base::Encode(map)`, without the
// intermediate texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velk::mcp {

// Writes JSON in one of the two forms the reply carries a result in: compact, or indented and
// at once escaped as the content of a JSON string (the text the indented encoding gives, with
// its quotes and backslashes escaped and its newlines written as \n). A value is written whole
// (`Value`) or piece by piece (`BeginObject`, `Key`, ..., `EndObject`), so that a large result
// needs no JSON tree first; members go out in the order written, so a writer of an object
// writes its keys in byte order, as the encoder orders them.
class ResultWriter {
 public:
  ResultWriter(std::string& out, bool indentedText) : out_(out), text_(indentedText) {}

  // False when a number cannot be encoded (NaN or infinite); what was written is then partial.
  bool Value(const base::Json& v);
  void String(std::string_view s);
  void Bool(bool b);
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // The name of the next member of the open object; its value follows.
  void Key(std::string_view name);
  // Whether this writer writes the result's text (indented, escaped) rather than its map.
  bool Text() const { return text_; }
  // A value as a writer of the same kind wrote it at the same depth: its bytes, as they are.
  void Written(std::string_view bytes) {
    element();
    out_ += bytes;
  }

 private:
  bool write(const base::Json& v, int depth);
  template <typename Int>
  void appendInt(Int v);
  void string(std::string_view s);
  void encoded(std::string_view token);
  void newline(size_t depth);
  // Before a value or a key: the separator and line break its place in the open container asks.
  void element();
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  bool text_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;    // the next value is a member's, its key written
};

// Writes a tool's result map into `out`; false when it cannot be encoded.
using ResultWriteFunc = std::function<bool(ResultWriter& out)>;

// The whole line, newline included:
// {"jsonrpc":"2.0","id":<rawID>,"result":{"content":[{"type":"text","text":<text>}]
//  [,"structuredContent":<map>],"isError":<isError>}}
// A map holding a NaN or infinite number cannot be encoded: the text is then
// {"error":"failed to encode tool result"} and `structuredContent` is left out.
std::string ToolResultLine(std::string_view rawID, const base::Json& map, bool isError);
// The same line for a map that `write` writes (`nonEmpty`: whether it has members, which
// decides `structuredContent`); `sizeHint`: about how many bytes it writes in both forms, so
// that a reply of megabytes is not copied again and again as it grows.
std::string ToolResultLine(std::string_view rawID, const ResultWriteFunc& write, bool nonEmpty,
                           bool isError, size_t sizeHint = 0);

}  // namespace velk::mcp
