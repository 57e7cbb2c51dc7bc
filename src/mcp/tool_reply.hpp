// The reply line of a `tools/call` whose result is a tool's map.
//
// The map travels twice: as the text content (the map encoded with indentation, carried as one
// JSON string) and, when it is a non-empty object, as `structuredContent` (the map encoded
// compactly). A reply may run to megabytes (`velk_list` of a project with thousands of
// references), so both forms are written straight into the line: the bytes are those of
// `base::EncodeString(base::EncodeIndent(map))` and `base::Encode(map)`, without the
// intermediate texts, and a part written once and kept (a listing's rows) is shared into the
// line rather than copied.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"

namespace velk::mcp {

class ResultWriter;

// A text kept from call to call and shared into reply lines (a listing's rows). Going into a
// pipe, it is handed over from a sealed in-memory file of the same bytes, made the first time
// (see `ReplyLine::WriteTo`): the pipe then takes references to the file's pages instead of a
// copy of the bytes in pages of its own, every reply. The file's pages are not wiped: a kept text
// never holds a value. Safe to share between threads.
class KeptText {
 public:
  explicit KeptText(std::string bytes) : bytes_(std::move(bytes)) {}
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;

  const std::string& bytes() const { return bytes_; }
  // A descriptor of a sealed in-memory file holding exactly `bytes()` (nothing can write, grow or
  // shrink it), made on first use; -1 when none can be made.
  int SealedFile() const;

 private:
  std::string bytes_;
  mutable std::once_flag made_;
  mutable base::UniqueFd file_;
};

// A reply line as it goes out: its own bytes, with shared texts set in at their places. A text a
// listing keeps from call to call (its rows, megabytes for thousands of references) goes out from
// where it is kept instead of being copied into each reply.
class ReplyLine {
 public:
  ReplyLine() = default;
  ReplyLine(std::string bytes) : own_(std::move(bytes)) {}  // NOLINT: a line of its own bytes
  ReplyLine(const char* bytes) : own_(bytes) {}             // NOLINT: a line of its own bytes

  bool empty() const { return own_.empty() && shared_.empty(); }
  // Gives the line's bytes to `f` in order, a piece at a time.
  template <typename F>
  void ForEachPiece(F&& f) const {
    size_t from = 0;
    for (const Shared& s : shared_) {
      if (s.at > from) f(std::string_view(own_).substr(from, s.at - from));
      if (!s.text->empty()) f(std::string_view(*s.text));
      from = s.at;
    }
    if (from < own_.size()) f(std::string_view(own_).substr(from));
  }
  // The whole line as one string.
  std::string Flatten() const&;
  std::string Flatten() &&;
  // Writes the whole line to the pipe `fd`: its own bytes with writev(2), a kept text spliced
  // from its sealed file (written like the rest when it has none, or the pipe takes no splice).
  // Interrupted and short writes are retried, and a descriptor in non-blocking mode is waited
  // for. 0 once everything is written, else the errno of the write that failed.
  int WriteTo(int fd) const;

 private:
  friend class ResultWriter;
  friend ReplyLine ToolResultReply(std::string_view, const std::function<bool(ResultWriter&)>&,
                                   bool, bool);
  struct Shared {
    size_t at;  // where in `own_` the text goes
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const KeptText> kept;  // when `text` is its bytes
  };
  std::string own_;
  std::vector<Shared> shared_;  // in the order of `at`
};

// Writes JSON in one of the two forms the reply carries a result in: compact, or indented and
// at once escaped as the content of a JSON string (the text the indented encoding gives, with
// its quotes and backslashes escaped and its newlines written as \n). A value is written whole
// (`Value`) or piece by piece (`BeginObject`, `Key`, ..., `EndObject`), so that a large result
// needs no JSON tree first; members go out in the order written, so a writer of an object
// writes its keys in byte order, as the encoder orders them.
class ResultWriter {
 public:
  ResultWriter(std::string& out, bool indentedText) : out_(out), text_(indentedText) {}
  // A writer into the line's own bytes that sets the texts given to `Written` in where they go.
  ResultWriter(ReplyLine& line, bool indentedText)
      : out_(line.own_), text_(indentedText), line_(&line) {}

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
  // A value as a writer of the same kind wrote it at the same depth: its bytes, as they are
  // (shared into a reply line, copied into a string).
  void Written(std::shared_ptr<const std::string> bytes);
  // The same for a kept text, which a reply going into a pipe hands over from its sealed file.
  void Written(std::shared_ptr<const KeptText> kept);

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
  ReplyLine* line_ = nullptr;  // when writing into a reply line
  std::vector<bool> empty_;    // per open container: nothing written in it yet
  bool afterKey_ = false;      // the next value is a member's, its key written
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
// decides `structuredContent`), with the texts it gives `ResultWriter::Written` shared in.
ReplyLine ToolResultReply(std::string_view rawID, const ResultWriteFunc& write, bool nonEmpty,
                          bool isError);

}  // namespace velk::mcp
