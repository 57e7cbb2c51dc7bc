/*
 * Runs Verify and ExportNDJSON against a real audit file in a scratch home and compares whole
 * results and error texts. logWith appends numbered events under a faked clock; a test then edits
 * the file on disk, alters the events it read back, or hands in a sink that fails. The log object
 * is made before the file is edited, so Verify has to report on what the file holds now. Expected
 * digests come from the conformance helpers, so the exporter does not confirm its own arithmetic.
 */
#include "app/auditops/auditops.hpp"
#include "base/environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "../conformance/reference_reader.hpp"
#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "helpers.hpp"

namespace velk::app::auditops {
namespace {

using testing::HomeTest;

// The trailer a reader expects for `body`, computed by the independent reference.
std::pair<std::string, std::string> expectedDigests(const std::string& key,
                                                    const std::string& body) {
  // The HMAC is taken over the 32 raw bytes of the digest, not over the body or the hex text.
  const std::string sum = conformance::Sha256Raw(body);
  return {conformance::ToHex(sum), conformance::ToHex(conformance::HmacSha256Raw(key, sum))};
}

class AuditopsTest : public HomeTest {
 protected:
  // Appends one event per second starting at `base`.
  audit::LogPtr logWith(int n) {
    auto log = std::make_shared<audit::Log>(auditPath(), sys_);
    const auto realNow = sys_.clock.Now;
    for (int i = 0; i < n; ++i) {
      // Set before each Append so that event i is stamped kStart + i, the times the export bounds
      // are built from.
      sys_.clock.Now = [&] { return base::Time::FromUnix(kStart + i); };
      EXPECT_TRUE(log->Append("t", "user", base::Json{{"i", i}}));
    }
    // The lambdas above refer to the loop variable, which is gone by now, so the clock must be put
    // back before anything asks for the time.
    sys_.clock.Now = realNow;
    return log;
  }
  static constexpr std::int64_t kStart = 1'800'000'000;

  const std::string key_ = std::string(32, 'k');
};

TEST_F(AuditopsTest, Verify_Summary) {
  auto missing = Verify(nullptr, base::Time());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "audit log is unavailable");

  audit::LogPtr log = logWith(3);
  const base::Time given = base::Time::FromUnix(1234, 5);
  auto ok = Verify(log.get(), given);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->OK);
  EXPECT_EQ(ok->LastVerifiedAt, given);
  EXPECT_EQ(ok->TotalEntries, 3);
  EXPECT_EQ(ok->Error, "");
  EXPECT_FALSE(ok->FirstCorruptionAt);

  // A zero time means now; a broken log is a result, not an error.
  std::string data = contents();
  // The new text has the same length and is still valid JSON, so only the hash check can notice
  // it.
  data.replace(data.find(R"("i":1)"), 5, R"("i":9)");
  std::ofstream(auditPath(), std::ios::binary | std::ios::trunc) << data;
  const base::Time now = base::Time::FromUnix(99, 1);
  sys_.clock.Now = [&] { return now; };
  auto bad = Verify(log.get(), base::Time());
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->OK);
  EXPECT_EQ(bad->LastVerifiedAt, now);
  // Counting stops at the damaged entry and includes it: i = 1 is the second line, so both the
  // total and the 1-based position are 2.
  EXPECT_EQ(bad->TotalEntries, 2);
  EXPECT_EQ(bad->FirstCorruptionAt, std::optional<std::int64_t>(2));
  EXPECT_EQ(bad->Error, "audit hash mismatch at 2");

  // A line too long to read is damage at that line.
  std::ofstream(auditPath(), std::ios::binary | std::ios::trunc) << std::string(1 << 20, 'x');
  // 1 << 20 is 1048576 bytes without a newline, exactly the length at which the reader gives up.
  auto overLong = Verify(log.get(), now);
  ASSERT_TRUE(overLong) << overLong.error().message();
  EXPECT_FALSE(overLong->OK);
  EXPECT_EQ(overLong->FirstCorruptionAt, std::optional<std::int64_t>(1));
  EXPECT_EQ(overLong->Error, "decode audit event: line of 1048576 bytes or more");

  // A log that cannot be read passes its error through.
  std::filesystem::remove(auditPath());
  // A directory under that name fails to read even for a user whom file permissions would not
  // stop.
  std::filesystem::create_directory(auditPath());
  auto unreadable = Verify(log.get(), now);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("scan audit log: ", 0), 0u)
      << unreadable.error().message();
}

TEST_F(AuditopsTest, Export_WritesSelectedLinesAndTrailer) {
  audit::LogPtr log = logWith(3);
  // A member that is not part of an event is not exported.
  std::string data = contents();
  // The byte before the first newline is the closing brace, so the text lands inside the first
  // object.
  data.insert(data.find('\n') - 1, R"(,"extra":1)");
  std::ofstream(auditPath(), std::ios::binary | std::ios::trunc) << data;
  auto events = log->Events();
  ASSERT_TRUE(events);
  std::vector<std::string> fileLines;
  for (size_t start = 0; start < data.size();) {
    size_t nl = data.find('\n', start);
    // Each piece keeps its newline, because the digests cover it; the loop needs the last line to
    // end in one too.
    fileLines.push_back(data.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  fileLines[0].erase(fileLines[0].find(R"(,"extra":1)"), 10);

  auto at = [](int i) { return base::Time::FromUnix(kStart + i); };
  struct Case {
    std::string name;
    base::Time from, to;
    std::vector<int> want;  // indexes of exported events
  };
  // A default Time leaves that side open. Event times run from kStart to kStart + 2, so at(5)
  // selects nothing, and the trailer must still appear with count 0 and the digests of an empty
  // body.
  const std::vector<Case> cases = {
      {"everything", {}, {}, {0, 1, 2}},       {"bounds are inclusive", at(1), at(1), {1}},
      {"lower bound only", at(1), {}, {1, 2}}, {"upper bound only", {}, at(1), {0, 1}},
      {"nothing in range", at(5), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    auto trailer = ExportNDJSON(
        [&](std::string_view d) {
          out.append(d);
          return base::Error();
        },
        *events, key_, c.from, c.to);
    ASSERT_TRUE(trailer) << trailer.error().message();
    std::string body;
    for (int i : c.want) body += fileLines[static_cast<size_t>(i)];
    auto [sum, mac] = expectedDigests(key_, body);
    EXPECT_EQ(trailer->Count, static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(trailer->SHA256, sum);
    EXPECT_EQ(trailer->HMAC, mac);
    EXPECT_EQ(out, body + R"({"_trailer":true,"sha256":")" + sum + R"(","hmac":")" + mac +
                       R"(","count":)" + std::to_string(c.want.size()) + "}\n");
  }
}

TEST_F(AuditopsTest, Export_Failures) {
  audit::LogPtr log = logWith(2);
  auto events = log->Events();
  ASSERT_TRUE(events);

  // 31 and 33 sit either side of the accepted length. The empty output shows that the key is
  // checked before anything is written.
  for (size_t size : {0, 31, 33}) {
    std::string out;
    auto trailer = ExportNDJSON(
        [&](std::string_view d) {
          out.append(d);
          return base::Error();
        },
        *events, std::string(size, 'k'), {}, {});
    ASSERT_FALSE(trailer);
    EXPECT_EQ(trailer.error().message(), "audit export trailer key must be 32 bytes");
    EXPECT_EQ(out, "");
  }

  // A write error ends the export unchanged; no trailer follows what was written.
  const base::Error diskFull = base::Error::New("write: no space left on device");
  std::string out;
  int calls = 0;
  auto trailer = ExportNDJSON(
      [&](std::string_view d) {
        // The first call delivers event 0 and the second fails before appending, which leaves one
        // whole line in out.
        if (++calls == 2) return diskFull;
        out.append(d);
        return base::Error();
      },
      *events, key_, {}, {});
  ASSERT_FALSE(trailer);
  EXPECT_TRUE(base::Is(trailer.error(), diskFull));
  EXPECT_EQ(out.find("_trailer"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  // An encoding error passes through unchanged (an event with a detail JSON cannot hold).
  std::vector<audit::Event> unencodable = *events;
  // The second event is the bad one, so the first has already been written when encoding fails.
  unencodable[1].Details = base::Json{{"x", std::nan("")}};
  out.clear();
  trailer = ExportNDJSON(
      [&](std::string_view d) {
        out.append(d);
        return base::Error();
      },
      unencodable, key_, {}, {});
  ASSERT_FALSE(trailer);
  EXPECT_EQ(trailer.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.find("_trailer"), std::string::npos);
}

}  // namespace
}  // namespace velk::app::auditops
