// The reply line of a tool result is written straight from the map; its bytes are those of the
// two encodings the line carries, put together as the wire has them.
#include "mcp/tool_reply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"

namespace velk::mcp {
namespace {

// The line as the encoder's own functions put it together: the indented text as one string,
// then the compact map.
std::string viaEncoder(std::string_view rawID, const base::Json& map, bool isError) {
  auto text = base::EncodeIndentChecked(map);
  std::string out =
      "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(rawID) +
      ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":" +
      base::EncodeString(text ? *text : R"({"error":"failed to encode tool result"})") + "}]";
  if (text && map.is_object() && !map.empty()) out += ",\"structuredContent\":" + base::Encode(map);
  return out + ",\"isError\":" + (isError ? "true" : "false") + "}}\n";
}

// Writes `v` piece by piece, as a tool with a large result does: containers opened and closed,
// strings and booleans one by one, other values whole.
bool streamed(ResultWriter& out, const base::Json& v) {
  if (v.is_object()) {
    out.BeginObject();
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.Key(it.key());
      if (!streamed(out, it.value())) return false;
    }
    out.EndObject();
    return true;
  }
  if (v.is_array()) {
    out.BeginArray();
    for (const base::Json& e : v) {
      if (!streamed(out, e)) return false;
    }
    out.EndArray();
    return true;
  }
  if (v.is_string()) {
    out.String(v.get_ref<const std::string&>());
    return true;
  }
  if (v.is_boolean()) {
    out.Bool(v.get<bool>());
    return true;
  }
  return out.Value(v);
}

// `v` as a writer of the given kind writes it as the value of a member of the result, kept apart
// as a listing keeps its rows; null when it cannot be encoded.
std::shared_ptr<const std::string> writtenApart(const base::Json& v, bool text) {
  std::string out;
  ResultWriter w(out, text);
  w.BeginObject();
  w.Key("k");
  const size_t from = out.size();
  if (!streamed(w, v)) return nullptr;
  return std::make_shared<const std::string>(out.substr(from));
}

// Writes `map` as `streamed` does, but each member that is a list or an object from the text
// written apart for it.
bool withKeptMembers(ResultWriter& out, const base::Json& map) {
  if (!map.is_object()) return streamed(out, map);
  out.BeginObject();
  for (auto it = map.begin(); it != map.end(); ++it) {
    out.Key(it.key());
    if (!it.value().is_structured()) {
      if (!streamed(out, it.value())) return false;
      continue;
    }
    auto kept = writtenApart(it.value(), out.Text());
    if (!kept) return false;
    out.Written(std::move(kept));
  }
  out.EndObject();
  return true;
}

TEST(ToolResultLineTest, IsTheEncodersTextAndMapByteForByte) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    base::Json map;
  };
  const std::vector<Case> cases = {
      {"empty object", base::Json::object()},
      {"empty list and object members",
       {{"visible", base::Json::array()}, {"deleted", nullptr}, {"stats", base::Json::object()}}},
      {"plain rows",
       {{"visible",
         {{{"alias", "secret_01"}, {"item_name", "API_KEY"}, {"named_reference", "@API_KEY"}},
          {{"alias", "secret_02"}, {"item_name", "B"}}}},
        {"lease_active", true},
        {"session_expires_at", "2026-12-16T12:00:00.123456789Z"}}},
      {"escapes", {{"text", "quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f"}}},
      {"html",
       {{"a<b>&c", "<script>&amp;</script>"}, {"lt", "a<b"}, {"gt", "a>b"}, {"amp", "a&b"}}},
      {"control and delete bytes", {{"c", std::string("\x01\x1f\x7f\x00 end", 9)}}},
      {"unicode", {{"text", "é 漢字 🔑 \u2028 line \u2029 para"}}},
      {"invalid utf-8", {{"text", "bad \xff\xfe byte \xc3 cut \xed\xa0\x80 surrogate"}}},
      {"key needing escapes", {{"k\"ey\\\n", 1}, {"\xe2\x80\xa8", 2}}},
      {"numbers",
       {{"int", -42},
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"min", std::numeric_limits<std::int64_t>::min()},
        {"float", 0.1},
        {"tiny", 1e-7},
        {"huge", 1e21},
        {"whole", 2.0}}},
      {"nesting",
       {{"a", {{"b", {{"c", base::Json::array({1, base::Json::array(), {{"d", nullptr}}})}}}}},
        {"flags", {true, false}}}},
      {"not a finite number", {{"ok", "x"}, {"bad", {{"ms", nan}}}}},
      {"not a finite number after a list", {{"a", {1, 2}}, {"z", nan}}},
      {"infinity", {{"ms", std::numeric_limits<double>::infinity()}}},
      {"array, not an object", base::Json::array({"a", 1})},
      {"a bare string", "text"},
      {"binary", {{"bytes", base::Json::binary({0x00, 0xff, 0x3e})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool isError : {false, true}) {
      const std::string want = viaEncoder("7", c.map, isError);
      EXPECT_EQ(ToolResultLine("7", c.map, isError), want);
      const bool nonEmpty = c.map.is_object() && !c.map.empty();
      EXPECT_EQ(
          ToolResultReply(
              "7", [&c](ResultWriter& out) { return streamed(out, c.map); }, nonEmpty, isError)
              .Flatten(),
          want)
          << "written piece by piece";
      const ReplyLine kept = ToolResultReply(
          "7", [&c](ResultWriter& out) { return withKeptMembers(out, c.map); }, nonEmpty, isError);
      EXPECT_EQ(kept.Flatten(), want) << "with members written apart";
      std::string pieces;
      kept.ForEachPiece([&pieces](std::string_view p) { pieces += p; });
      EXPECT_EQ(pieces, want);
    }
  }
  // The id is copied as the request wrote it.
  const base::Json map = {{"a", 1}};
  EXPECT_EQ(ToolResultLine(R"("id \"x\"")", map, false), viaEncoder(R"("id \"x\"")", map, false));
}

// A text written apart goes out from where it is kept, not copied into the line.
TEST(ToolResultLineTest, AKeptTextIsSharedNotCopied) {
  const base::Json rows = base::Json::array({{{"alias", "secret_01"}}, {{"alias", "secret_02"}}});
  const auto text = writtenApart(rows, true);
  const auto compact = writtenApart(rows, false);
  const ReplyLine line = ToolResultReply(
      "1",
      [&](ResultWriter& out) {
        out.BeginObject();
        out.Key("visible");
        out.Written(out.Text() ? text : compact);
        out.EndObject();
        return true;
      },
      true, false);
  std::vector<const char*> starts;
  line.ForEachPiece([&starts](std::string_view p) { starts.push_back(p.data()); });
  EXPECT_NE(std::find(starts.begin(), starts.end(), text->data()), starts.end());
  EXPECT_NE(std::find(starts.begin(), starts.end(), compact->data()), starts.end());
  EXPECT_EQ(line.Flatten(), viaEncoder("1", {{"visible", rows}}, false));
}

// A line with own bytes and kept texts larger than the pipe, written to a pipe and read on the
// other side: the bytes are the line's, whether the kept texts go out spliced from their sealed
// files (the second line reuses them) or the pipe's end is non-blocking and fills up.
TEST(ReplyLineWriteTo, APipeReceivesTheLineByteForByte) {
  std::string rows;
  for (int i = 0; i < 40000; ++i) rows += "{\"alias\":\"secret_" + std::to_string(i) + "\"},";
  const auto text = std::make_shared<const KeptText>("[" + rows + "1]");
  const auto compact = std::make_shared<const KeptText>("[" + rows + "2]");
  const ReplyLine line = ToolResultReply(
      "7",
      [&](ResultWriter& out) {
        out.BeginObject();
        out.Key("a");
        out.String(std::string(300000, 'a'));  // own bytes larger than the pipe
        out.Key("visible");
        out.Written(out.Text() ? text : compact);
        out.Key("z");
        out.Bool(true);
        out.EndObject();
        return true;
      },
      true, false);
  const std::string want = line.Flatten();
  ASSERT_GT(want.size(), 2u * 65536);
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    auto pipe = base::OpenPipe();
    ASSERT_TRUE(pipe);
    if (nonBlocking) {
      ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
    }
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe->read.get(), buf, sizeof buf)) > 0) got.append(buf, n);
    });
    const int first = line.WriteTo(pipe->write.get());
    const int second = line.WriteTo(pipe->write.get());
    pipe->write.reset();
    reader.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(got == want + want) << "got " << got.size() << " bytes, want " << 2 * want.size();
  }
}

// The file a kept text goes out from can never change under a pipe that holds its pages.
TEST(ReplyLineWriteTo, AKeptTextsFileIsSealed) {
  const KeptText kept("[\"secret_01\"]");
  const int file = kept.SealedFile();
  ASSERT_GE(file, 0);
  EXPECT_EQ(kept.SealedFile(), file);
  std::string back(kept.bytes().size(), '\0');
  EXPECT_EQ(::pread(file, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, kept.bytes());
  EXPECT_LT(::pwrite(file, "x", 1, 0), 0);
  EXPECT_NE(::ftruncate(file, 0), 0);
  EXPECT_NE(::ftruncate(file, 1 << 20), 0);
}

// A reader that went away ends the writing with its error.
TEST(ReplyLineWriteTo, AClosedPipeIsAnError) {
  const auto kept = std::make_shared<const KeptText>(std::string(1 << 20, 'x'));
  const ReplyLine line = ToolResultReply(
      "1",
      [&](ResultWriter& out) {
        out.BeginObject();
        out.Key("visible");
        out.Written(kept);
        out.EndObject();
        return true;
      },
      true, false);
  auto pipe = base::OpenPipe();
  ASSERT_TRUE(pipe);
  pipe->read.reset();
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  EXPECT_EQ(line.WriteTo(pipe->write.get()), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The line is one JSON value whose text is the indented map and whose structured content is the
// map itself.
TEST(ToolResultLineTest, ReadsBackAsTheMap) {
  const base::Json map = {{"visible", {{{"alias", "a<1>"}, {"item_name", "é\n"}}}},
                          {"session_id", "s"}};
  auto line = base::Parse(ToolResultLine("1", map, false));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ((*line)["result"]["structuredContent"], map);
  EXPECT_EQ((*line)["result"]["content"][0]["text"], base::EncodeIndent(map));
  EXPECT_EQ((*line)["result"]["isError"], false);
}

}  // namespace
}  // namespace velk::mcp
