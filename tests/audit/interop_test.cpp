// Our files against an independent implementation of the chain rules, in both directions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../conformance/reference_reader.hpp"
#include "audit/log.hpp"
#include "audit_fixture.hpp"
#include "base/json.hpp"

namespace velk::audit {
namespace {

namespace fs = std::filesystem;
using conformance::OJson;
using conformance::RefDecodeEvent;
using conformance::RefEvent;
using conformance::RefVerify;
using conformance::RefWriteLine;
using testing::AuditTest;
using testing::Lines;

// Details with everything the encoder must get exactly right.
base::Json trickyDetails() {
  return base::Json{
      {"html", "<script>a && b</script>"},
      {"separators", "a\u2028b\u2029c"},
      {"text", "h\u00e9llo \u65e5\u672c \U0001F389"},
      {"controls", "\x01\x1f\t\n\r\b\f\"\\ \x7f"},
      {"small", 1.5e-7},
      {"big", 1e21},
      {"exp", 1e-7},
      {"fixed", 123456789.125},
      {"tiny_fixed", 0.000001},
      {"negative", -0.5},
      {"int", 42},
      {"neg_int", -17},
      {"zero", 0},
      {"flag", true},
      {"nothing", nullptr},
      {"\u00e4", 1},
      {"B", 2},
      {"a", 3},
      {"nested",
       {{"Zeta", {{"b", {1, 1.5e-7, 1e21, false, nullptr, {{"z", 1}, {"A", "<&>"}}}}}},
        {"alpha", {{"deeper", {{"y", "\u2028"}, {"x", 2.5}}}}},
        {"empty", base::Json::object()},
        {"list", base::Json::array()}}},
  };
}

TEST_F(AuditTest, Interop_OurFilesVerifyIndependently) {
  for (const std::string& key : {std::string(), std::string(32, '\x07')}) {
    SCOPED_TRACE(key.empty() ? "sha256" : "hmac-sha256-v1");
    fs::remove_all(logPath().parent_path());
    LogPtr log = newLog();
    log->WithKey(key);
    ASSERT_TRUE(log->Append("run<&>", "agent\u2028x", trickyDetails()));
    ASSERT_TRUE(log->Append("capture", "", base::Json{{"action", "\u00fcber"}}));
    ASSERT_TRUE(log->Append("deny", "user", base::Json()));
    const std::string file = contents();

    auto verdict = RefVerify(file, key);
    EXPECT_TRUE(verdict.ok) << verdict.err;
    EXPECT_EQ(verdict.total, 3);

    // Byte for byte: rewriting each decoded line by the rules gives the line back.
    for (const std::string& line : Lines(file)) {
      std::string why;
      auto decoded = RefDecodeEvent(line, &why);
      ASSERT_TRUE(decoded) << why << "\n" << line;
      EXPECT_EQ(RefWriteLine(*decoded, key), line);
    }
    EXPECT_NE(file.find(R"("small":1.5e-7)"), std::string::npos);
    EXPECT_NE(file.find(R"("big":1e+21)"), std::string::npos);
    EXPECT_NE(file.find(R"("html":"\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e")"),
              std::string::npos);
    EXPECT_NE(file.find(R"("separators":"a\u2028b\u2029c")"), std::string::npos);
    EXPECT_NE(file.find("\"text\":\"h\u00e9llo \u65e5\u672c \U0001F389\""), std::string::npos);

    // CRLF line ends change nothing for either verifier.
    std::string crlf;
    for (const std::string& line : Lines(file)) crlf += line + "\r\n";
    testing::WriteAll(logPath(), crlf);
    EXPECT_TRUE(RefVerify(crlf, key).ok);
    LogPtr reader = newLog();
    reader->WithKey(key);
    EXPECT_FALSE(reader->Verify()) << reader->Verify().message();
  }
}

TEST_F(AuditTest, Interop_WeAcceptIndependentFiles) {
  const std::string key(32, 'z');
  const OJson nested = {{"z", 1e21}, {"A", "<&>\u2029"}};
  const OJson details = {{"small", 1.5e-7},
                         {"count", 3.0},
                         {"name", "caf\u00e9 \"q\" \\ \t"},
                         {"nested", nested},
                         {"list", OJson::array({true, nullptr, -2.5})}};

  // The first timestamp is not in its shortest form: the writer hashes and writes it shortened.
  std::vector<RefEvent> lines(4);
  lines[0] = {1, "2026-12-13T17:24:21.123400000Z", "init", "user", details};
  lines[1] = {2, "2026-12-13T17:24:22Z", "item.upsert", "", nullptr};
  lines[2] = {3, "2026-12-13T17:24:23.5Z", "approve", "user",
              OJson{{"action", "audit.hmac_key.seed"}}};
  lines[3] = {4, "2026-12-13T17:24:24.000000001Z", "run", "agent", details};
  std::string file;
  std::string prev;
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].prevHash = prev;
    file += RefWriteLine(lines[i], i < 2 ? "" : key) + "\n";
    prev = lines[i].hash;
  }
  fs::create_directories(logPath().parent_path());
  testing::WriteAll(logPath(), file);

  LogPtr log = newLog();
  log->WithKey(key);
  auto report = log->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->OK) << report->Err.message();
  EXPECT_EQ(report->TotalEntries, 4);
  EXPECT_EQ(report->UnauthenticatedAfterKeyed, 0);

  // Our re-encoding of their events (as an export writes them) is their line, apart from the
  // timestamp, which we always write in its shortest form.
  auto events = log->Events();
  ASSERT_TRUE(events);
  auto theirs = Lines(file);
  EXPECT_EQ(EncodeEvent((*events)[1]).value(), theirs[1]);
  EXPECT_EQ(EncodeEvent((*events)[2]).value(), theirs[2]);

  // We continue their chain and they accept the result.
  auto next = log->Append("run", "agent", trickyDetails());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Sequence, 5);
  EXPECT_EQ(next->PrevHash, lines[3].hash);
  auto verdict = RefVerify(contents(), key);
  EXPECT_TRUE(verdict.ok) << verdict.err;
  EXPECT_EQ(verdict.total, 5);
}

}  // namespace
}  // namespace velk::audit
