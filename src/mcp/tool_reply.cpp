/*
 * Builds the reply line for a tool result and sends it to a descriptor. `ToolResultReply` runs one
 * callback twice, through an escaping writer and then a compact one, both appending to the same
 * `own_`, so the offsets recorded in `shared_` only grow. `ResultWriter` tracks open containers in
 * `empty_` and lets `element` place the separators. `WriteTo` and `Flatten` later walk `own_` and
 * `shared_` together to put the bytes back in order.
 */
#include "mcp/tool_reply.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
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
  // DEL and bytes from 0x80 up stay false, so a string holding any of them goes through the
  // encoder.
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

// Whether a failed write of `errno` `err` to `fd` is worth another try: an interrupt, or a
// descriptor in non-blocking mode that was full (waited for here).
bool retryable(int fd, int err) {
  if (err == EINTR) return true;
  if (err != EAGAIN) return false;
  pollfd p{fd, POLLOUT, 0};
  // Waits without a timeout. A hangup or error on `fd` also ends the wait, and the repeated write
  // then reports the real errno.
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// Writes every byte of `parts` to `fd`, at most IOV_MAX parts a call; 0 or the errno.
int writeAllV(int fd, std::vector<iovec>& parts) {
  size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, &parts[next], count);
    if (n < 0) {
      if (retryable(fd, errno)) continue;
      return errno;
    }
    // Past the parts written whole, into the one written in part.
    auto left = static_cast<size_t>(n);
    while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    // With parts of 10 and 20 bytes and 15 written, the loop passes the first part with 5 left, so
    // the second now starts 5 bytes in with 15 to go.
    if (left > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
  // The caller reuses the vector for the next stretch, so parts already sent must not stay in it.
  parts.clear();
  return 0;
}

// Moves all of the sealed file `file`, whose bytes are `bytes`, into the pipe `fd`; what the
// pipe takes no splice of is written. 0 or the errno.
int spliceAll(int file, std::string_view bytes, int fd) {
  // An explicit offset leaves the file's own position alone, so threads sharing one kept text can
  // splice it at the same time. `splice` advances it by what it moved.
  loff_t at = 0;
  const auto size = static_cast<loff_t>(bytes.size());
  while (at < size) {
    const ssize_t n = ::splice(file, &at, fd, nullptr, static_cast<size_t>(size - at), 0);
    if (n > 0) continue;
    if (n < 0 && retryable(fd, errno)) continue;
    if (n < 0 && errno != EINVAL && errno != ENOSYS) return errno;
    break;  // no splice here (or the file ended early): the rest is written
  }
  // Starting at `at` neither repeats nor skips bytes when splicing stops midway; after a full
  // splice the rest is empty.
  return base::WriteAll(fd, bytes.substr(static_cast<size_t>(at)));
}

iovec partOf(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

}  // namespace

int KeptText::SealedFile() const {
  // A failure also uses up the flag: `file_` stays invalid and later calls return -1 without
  // another try.
  std::call_once(made_, [this] {
    base::UniqueFd file(::memfd_create("velk-kept-text", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid() || base::WriteAll(file.get(), bytes_) != 0) return;
    // Sealing comes after the write, since F_SEAL_WRITE would refuse it. Pages handed to a pipe by
    // reference must not change afterwards.
    if (::fcntl(file.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      return;
    }
    file_ = std::move(file);
  });
  return file_.get();
}

bool ResultWriter::Value(const base::Json& v) {
  element();
  // The number of open containers is the depth, so the members of a value inside one open object
  // are indented by 4 spaces.
  return write(v, static_cast<int>(empty_.size()));
}

void ResultWriter::String(std::string_view s) {
  element();
  string(s);
}

void ResultWriter::Bool(bool b) {
  element();
  out_ += b ? "true" : "false";
}

void ResultWriter::Key(std::string_view name) {
  element();
  string(name);
  out_ += text_ ? ": " : ":";
  afterKey_ = true;
}

void ResultWriter::Written(std::shared_ptr<const std::string> bytes) {
  element();
  if (line_) {
    // The offset is taken after `element` has written any comma and line break, so the text lands
    // behind them.
    line_->shared_.push_back({out_.size(), std::move(bytes)});
  } else {
    out_ += *bytes;
  }
}

void ResultWriter::Written(std::shared_ptr<const KeptText> kept) {
  element();
  if (line_) {
    // Points at the bytes but shares ownership of the whole `KeptText`, so it has to be made
    // before `kept` is moved from.
    std::shared_ptr<const std::string> bytes(kept, &kept->bytes());
    line_->shared_.push_back({out_.size(), std::move(bytes), std::move(kept)});
  } else {
    out_ += kept->bytes();
  }
}

void ResultWriter::element() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A value outside any container needs neither comma nor line break.
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  newline(empty_.size());
}

void ResultWriter::open(char bracket) {
  element();
  out_.push_back(bracket);
  // Pushed after `element`, which must mark the parent as non-empty, not this new container.
  empty_.push_back(true);
}

void ResultWriter::close(char bracket) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  // The container is popped first, so the bracket lines up with its parent's depth; an empty one
  // closes on the same line, as `{}` or `[]`.
  if (!wasEmpty) newline(empty_.size());
  out_.push_back(bracket);
}

bool ResultWriter::write(const base::Json& v, int depth) {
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
      // Left to the encoder because it can fail; a false return passes up through every level of
      // the recursion.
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
        newline(static_cast<size_t>(depth) + 1);
        if (!write(e, depth + 1)) return false;
      }
      newline(static_cast<size_t>(depth));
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
        newline(static_cast<size_t>(depth) + 1);
        string(it.key());
        out_ += text_ ? ": " : ":";
        if (!write(it.value(), depth + 1)) return false;
      }
      newline(static_cast<size_t>(depth));
      out_.push_back('}');
      return true;
    }
  }
  return true;
}

template <typename Int>
void ResultWriter::appendInt(Int v) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion always fits.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

// A string literal: most names and values need no escape at all.
void ResultWriter::string(std::string_view s) {
  // In the text form such a string is escaped twice: `a"b` becomes `"a\"b"`, then `\"a\\\"b\"`.
  if (!plain(s)) return encoded(base::EncodeString(s));
  out_ += text_ ? "\\\"" : "\"";
  out_ += s;
  out_ += text_ ? "\\\"" : "\"";
}

// A token as the encoder writes it.
void ResultWriter::encoded(std::string_view token) {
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

void ResultWriter::newline(size_t depth) {
  if (!text_) return;
  // Two characters, a backslash and an n: a real line break would end the message early.
  out_ += "\\n";
  out_.append(depth * 2, ' ');
}

std::string ReplyLine::Flatten() const& {
  std::string out;
  size_t size = own_.size();
  for (const Shared& s : shared_) size += s.text->size();
  out.reserve(size);
  ForEachPiece([&out](std::string_view piece) { out += piece; });
  return out;
}

std::string ReplyLine::Flatten() && {
  if (shared_.empty()) return std::move(own_);
  return static_cast<const ReplyLine&>(*this).Flatten();
}

int ReplyLine::WriteTo(int fd) const {
  std::vector<iovec> pending;
  size_t from = 0;
  for (const Shared& s : shared_) {
    // Two texts set in at the same offset have no own bytes between them, so no part is added.
    if (s.at > from) pending.push_back(partOf(std::string_view(own_).substr(from, s.at - from)));
    from = s.at;
    if (s.text->empty()) continue;
    const int file = s.kept ? s.kept->SealedFile() : -1;
    if (file < 0) {
      pending.push_back(partOf(*s.text));
      continue;
    }
    // Everything gathered so far precedes this text in the line and must leave before it is
    // spliced.
    if (int err = writeAllV(fd, pending)) return err;
    if (int err = spliceAll(file, *s.text, fd)) return err;
  }
  if (from < own_.size()) pending.push_back(partOf(std::string_view(own_).substr(from)));
  return writeAllV(fd, pending);
}

std::string ToolResultLine(std::string_view rawID, const base::Json& map, bool isError) {
  return ToolResultReply(
             rawID, [&map](ResultWriter& out) { return out.Value(map); },
             map.is_object() && !map.empty(), isError)
      .Flatten();
}

ReplyLine ToolResultReply(std::string_view rawID, const ResultWriteFunc& write, bool nonEmpty,
                          bool isError) {
  // `rawID` goes in unescaped, so it must already be valid JSON. `write` must give the same
  // members on both runs, and bytes passed to `Written` must match the form that `Text` reports.
  ReplyLine line;
  std::string& out = line.own_;
  out.reserve(rawID.size() + 4096);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += rawID;
  out += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
  // Marks the spot before the opening quote, because the fallback from `EncodeString` brings its
  // own quotes.
  const size_t textStart = out.size();
  out.push_back('"');
  ResultWriter text(line, true);
  const bool encodable = write(text);
  if (encodable) {
    out.push_back('"');
  } else {
    out.resize(textStart);
    line.shared_.clear();  // every shared text so far was the text's
    out += base::EncodeString(R"({"error":"failed to encode tool result"})");
  }
  out += "}]";
  if (encodable && nonEmpty) {
    // The compact form is never longer than the escaped indented one.
    out.reserve(out.size() + (out.size() - textStart) + 64);
    out += ",\"structuredContent\":";
    ResultWriter compact(line, false);
    // Runs only after the text pass has encoded the same result, so its return value is not looked
    // at.
    write(compact);
  }
  out += ",\"isError\":";
  out += isError ? "true" : "false";
  out += "}}\n";
  return line;
}

}  // namespace velk::mcp
