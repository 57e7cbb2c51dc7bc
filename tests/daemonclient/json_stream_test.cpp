/*
 * Exercises cutting JSON out of a byte stream as raw text, without building a document from it.
 * The splitter is driven through split, which hands it chunks and takes out whatever is complete
 * after each one. The member, element and compaction helpers get finished texts and are compared
 * by exact spelling. The reader runs over a socket pair with a byte limit, so there the order of
 * sending, closing and reading decides what it sees.
 */
#include "daemonclient/json_stream.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "daemonclient/socket.hpp"

namespace velk::daemonclient {
namespace {

using Status = JsonValueSplitter::Status;

// Feeds `chunks` one after another and collects every value taken; stops at a syntax error.
struct Split {
  std::vector<std::string> values;
  bool syntaxError = false;
};
// With eof false a value that could still grow stays inside the splitter and does not show up in
// the result. The chunks "12" and "3" give no value that way, but "123" once eof is true.
Split split(const std::vector<std::string>& chunks, bool eof) {
  JsonValueSplitter s;
  Split out;
  base::SecretString v;
  // One chunk can complete several values, so this keeps asking until the status is something
  // other than a value. That last status decides whether the caller goes on feeding.
  auto drain = [&](bool atEOF) {
    for (;;) {
      Status st = atEOF ? s.NextAtEOF(v) : s.Next(v);
      if (st == Status::value) {
        out.values.push_back(v.str());
        continue;
      }
      out.syntaxError = st == Status::syntaxError;
      return st;
    }
  };
  for (const auto& c : chunks) {
    s.Feed(c);
    if (drain(false) == Status::syntaxError) return out;
  }
  // End of input settles a bare number, which more digits could otherwise extend. An unfinished
  // object such as {"a": still yields nothing here, and does not count as a syntax error.
  if (eof) drain(true);
  return out;
}

TEST(JsonValueSplitterTest, Framing) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool eof;
    std::vector<std::string> want;
    bool syntaxError;
  };
  // In the case with brackets inside a string, the escaped quote does not end the string, while
  // the quote after the escaped backslash does. The trailing 1 is not returned because another
  // digit might follow.
  const std::vector<Case> cases = {
      {"two in one", {"{\"a\":1}\n{\"b\":[2]}\n"}, false, {"{\"a\":1}", "{\"b\":[2]}"}, false},
      {"no newline", {"{}{} [ ]"}, false, {"{}", "{}", "[ ]"}, false},
      {"split",
       {"{\"method\":\"VE", "LK.Ping\",\"par", "ams\":[{}]}"},
       false,
       {"{\"method\":\"VELK.Ping\",\"params\":[{}]}"},
       false},
      {"brackets in strings", {R"({"s":"}]{[\"\\"} 1)"}, false, {R"({"s":"}]{[\"\\"})"}, false},
      {"top-level string", {R"("a\"b" "c")"}, false, {R"("a\"b")", R"("c")"}, false},
      {"scalar waits for its end", {"12", "3"}, false, {}, false},
      {"scalar ends at a delimiter", {"123 null{}"}, false, {"123", "null", "{}"}, false},
      {"scalar ends at EOF", {"12", "3"}, true, {"123"}, false},
      {"object waits at EOF", {"{\"a\":"}, true, {}, false},
      {"garbage at once", {"not json"}, false, {"n"}, true},
      {"bad byte inside", {"{\"method\": oops"}, false, {}, true},
      {"bad start", {"}"}, false, {}, true},
      {"mismatched", {"{\"a\":[1}"}, false, {}, true},
      // Bytes that cannot continue a container are refused at once, never waited on.
      {"open brace where a key belongs", {"{{{{\n"}, false, {}, true},
      {"value where a key belongs", {"{1:2}"}, false, {}, true},
      {"missing colon", {"{\"a\" 1}"}, false, {}, true},
      {"missing comma", {"[1 2]"}, false, {}, true},
      {"two values for a key", {"{\"a\":1 \"b\"}"}, false, {}, true},
      {"comma where a value belongs", {"[,1]"}, false, {}, true},
      {"close after a comma", {"{\"a\":1,}"}, false, {}, true},
      {"close after a colon", {"{\"a\":}"}, false, {}, true},
      {"nested and empty", {R"({"a":{},"b":[],"c":[{"d":[1,true,null,"x"]}]} )"},
       false,
       {R"({"a":{},"b":[],"c":[{"d":[1,true,null,"x"]}]})"},
       false},
      {"white space everywhere", {"{ \"a\" :\n[ 1 , -2.5e3 ] ,\t\"b\" : \"c\" }"},
       false,
       {"{ \"a\" :\n[ 1 , -2.5e3 ] ,\t\"b\" : \"c\" }"},
       false},
  };
  for (const Case& c : cases) {
    Split got = split(c.chunks, c.eof);
    // A case that expects a syntax error is judged by the flag alone; its values are not compared.
    if (c.syntaxError) {
      EXPECT_TRUE(got.syntaxError) << c.name;
      continue;
    }
    EXPECT_FALSE(got.syntaxError) << c.name;
    EXPECT_EQ(got.values, c.want) << c.name;
  }
}

// Puts a chunk boundary at each possible place, including between a backslash and the quote it
// escapes, and drains after each byte. The result must match what the text holds when read whole.
TEST(JsonValueSplitterTest, ByteAtATime) {
  const std::string text = R"({"method":"VELK.Ping","params":[{"x":"}\""}],"id":"7"} {"id":8})";
  std::vector<std::string> chunks;
  for (char c : text) chunks.emplace_back(1, c);
  EXPECT_EQ(split(chunks, true).values,
            (std::vector<std::string>{R"({"method":"VELK.Ping","params":[{"x":"}\""}],"id":"7"})",
                                      R"({"id":8})"}));
}

TEST(RawMembersTest, LastMemberWithoutRegardToCase) {
  const std::string text =
      R"( { "method" : "a", "params":[1,{"id":3}], "ID" : {"x" : [ 1 ]} , "Id":2} )";
  auto members = RawMembers(text);
  ASSERT_TRUE(members);
  // The list keeps repeated names as separate entries: "ID" and "Id" both count, which makes four.
  // Choosing between them is left to the lookup, where the later one wins and gives 2 rather than
  // the object.
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ(LastRawMember(*members, "id"), "2");
  // The id nested inside params is part of that raw value and no candidate for the lookup above.
  EXPECT_EQ(LastRawMember(*members, "params"), R"([1,{"id":3}])");
  EXPECT_EQ(LastRawMember(*members, "METHOD"), R"("a")");
  EXPECT_FALSE(LastRawMember(*members, "result"));

  auto escaped = RawMembers(R"({"\u0069d":"x"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(LastRawMember(*escaped, "id"), R"("x")");
  EXPECT_TRUE(RawMembers("{}")->empty());
  EXPECT_FALSE(RawMembers("[1]"));
}

TEST(CompactRawTest, EscapesLikeReplies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" [ 1 , 2 ] ", "[1,2]"},
      {R"({ "b" : 1 , "a" : "x y" })", R"({"b":1,"a":"x y"})"},
      {"1.50", "1.50"},
      {R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {R"("\"<")", R"("\"\u003c")"},
      {"\"\xff\"", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CompactRaw(in), want) << in;
}

}  // namespace
}  // namespace velk::daemonclient

namespace velk::daemonclient {
namespace {

TEST(JsonValueReaderTest, RefusesAValueOverTheLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd ours(fds[0]), theirs(fds[1]);
  const std::string small = R"({"a":"12345"})";
  // This value takes 204 bytes against a limit of 100, while the small one takes 13 and has to be
  // delivered first even though both are already waiting in the socket.
  const std::string big = "[\"" + std::string(200, 'x') + "\"]";
  ASSERT_FALSE(SendAll(ours.get(), small + big + small));
  ours.reset();
  JsonValueReader reader(theirs.get(), 100);
  base::SecretString value;
  ASSERT_EQ(reader.Read(value), JsonValueReader::Outcome::value);
  EXPECT_EQ(value, small);
  EXPECT_EQ(reader.Read(value), JsonValueReader::Outcome::tooLarge);
}

// The writer offers 1 MiB against a limit of 200 KiB, so the verdict has to come from the bytes
// gathered so far and not from the end of the value.
TEST(JsonValueReaderTest, StopsReadingOnceAnUnfinishedValuePassesTheLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd ours(fds[0]), theirs(fds[1]);
  // The writer never finishes the value and keeps the connection open.
  std::thread writer(
      [&ours] { (void)SendAll(ours.get(), "{\"k\":\"" + std::string(1 << 20, 'x')); });
  JsonValueReader reader(theirs.get(), 200 * 1024);
  base::SecretString value;
  EXPECT_EQ(reader.Read(value), JsonValueReader::Outcome::tooLarge);
  theirs.reset();  // the writer's rest is refused
  // The join has to follow the closing of the reading end. A writer still blocked on a full socket
  // would otherwise not return, and the test would hang.
  writer.join();
}

// The first element comes back in its source spelling, so 1e999999 survives although no double can
// hold it. Empty arrays and texts of another kind give no element.
TEST(RawElementsTest, FirstElementAndKind) {
  struct Case {
    std::string text;
    std::optional<std::string> first;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"[]", std::nullopt, "array"},
      {" [ ] ", std::nullopt, "array"},
      {R"([{"a":[1,2]}, 5])", R"({"a":[1,2]})", "array"},
      {"[1e999999 ]", "1e999999", "array"},
      {R"(["x\"]",1])", R"("x\"]")", "array"},
      {"{}", std::nullopt, "object"},
      {"\"s\"", std::nullopt, "string"},
      {"-1", std::nullopt, "number"},
      {"true", std::nullopt, "bool"},
      {"null", std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    auto first = FirstRawElement(c.text);
    EXPECT_EQ(first ? std::optional<std::string>(std::string(*first)) : std::nullopt, c.first)
        << c.text;
    EXPECT_EQ(RawKindName(c.text), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace velk::daemonclient
