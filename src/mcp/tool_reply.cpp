#include "mcp/tool_reply.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace velk::mcp {

namespace {

// Bytes that both encodings write as they are, inside and outside a string: printable ASCII
// except the quote, the backslash and `<` `>` `&` (which the encoder writes as \u escapes).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x7f; ++b) t[b] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool plain(std::string_view s) {
  for (char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Writes one value in one of the two forms the reply carries: compact, or indented and at once
// escaped as the content of a JSON string (the text the indented encoding gives, with its quotes
// and backslashes escaped and its newlines written as \n; every other byte of an encoding is one
// the string encoder keeps as it is).
class FormWriter {
 public:
  FormWriter(std::string& out, bool indentedText) : out_(out), text_(indentedText) {}

  // False when a number cannot be encoded (NaN or infinite); what was written is then partial.
  bool write(const base::Json& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded:
        out_ += "null";
        return true;
      case value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      case value_t::number_integer:
        appendInt(v.get<std::int64_t>());
        return true;
      case value_t::number_unsigned:
        appendInt(v.get<std::uint64_t>());
        return true;
      case value_t::number_float:
      case value_t::binary: {
        auto text = base::EncodeChecked(v);
        if (!text) return false;
        encoded(*text);
        return true;
      }
      case value_t::string:
        string(v.get_ref<const std::string&>());
        return true;
      case value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return true;
        }
        out_.push_back('[');
        bool first = true;
        for (const base::Json& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          if (!write(e, depth + 1)) return false;
        }
        newline(depth);
        out_.push_back(']');
        return true;
      }
      case value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return true;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.cbegin(); it != v.cend(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          string(it.key());
          out_ += text_ ? ": " : ":";
          if (!write(it.value(), depth + 1)) return false;
        }
        newline(depth);
        out_.push_back('}');
        return true;
      }
    }
    return true;
  }

 private:
  template <typename Int>
  void appendInt(Int v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  // A string literal: most names and values need no escape at all.
  void string(std::string_view s) {
    if (!plain(s)) return encoded(base::EncodeString(s));
    out_ += text_ ? "\\\"" : "\"";
    out_ += s;
    out_ += text_ ? "\\\"" : "\"";
  }

  // A token as the encoder writes it.
  void encoded(std::string_view token) {
    if (!text_) {
      out_ += token;
      return;
    }
    size_t start = 0;
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] != '"' && token[i] != '\\') continue;
      out_.append(token, start, i - start);
      out_.push_back('\\');
      start = i;  // the byte itself goes out with the next stretch
    }
    out_.append(token, start);
  }

  void newline(int depth) {
    if (!text_) return;
    out_ += "\\n";
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  bool text_;
};

}  // namespace

std::string ToolResultLine(std::string_view rawID, const base::Json& map, bool isError) {
  std::string out;
  out.reserve(rawID.size() + 4096);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += rawID;
  out += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
  const size_t textStart = out.size();
  out.push_back('"');
  const bool encodable = FormWriter(out, true).write(map, 0);
  if (encodable) {
    out.push_back('"');
  } else {
    out.resize(textStart);
    out += base::EncodeString(R"({"error":"failed to encode tool result"})");
  }
  out += "}]";
  if (encodable && map.is_object() && !map.empty()) {
    // The compact form is never longer than the escaped indented one.
    out.reserve(out.size() + (out.size() - textStart) + 64);
    out += ",\"structuredContent\":";
    FormWriter(out, false).write(map, 0);
  }
  out += ",\"isError\":";
  out += isError ? "true" : "false";
  out += "}}\n";
  return out;
}

}  // namespace velk::mcp
