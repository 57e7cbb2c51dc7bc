// Audit files written by velk, read back by an outside verifier built only from the log's
// documented hashing rules (reference_reader.hpp), and velk's verifier judged against it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/auditops/auditops.hpp"
#include "base/environment.hpp"
#include "audit/log.hpp"
#include "auditlog/auditlog.hpp"
#include "base/time.hpp"
#include "fixture.hpp"
#include "paths/paths.hpp"
#include "reference_reader.hpp"

namespace velk::conformance {
namespace {

using base::Json;

const std::string kKey(32, '\x5a');

// A clock that steps through awkward fractions of a second: none, trailing zeros, one
// nanosecond, nine digits; it becomes the clock of `env` (for as long as it lives).
class SteppingClock {
 public:
  explicit SteppingClock(base::Environment& env) {
    env.clock.Now = [this] { return next(); };
  }
  base::Time next() {
    static const std::int64_t kNanos[] = {0, 123400000, 1, 999999999, 500000000, 120};
    const std::size_t i = calls_++;
    return base::Time::FromUnix(1797182661 + static_cast<std::int64_t>(i), kNanos[i % 6]);
  }

 private:
  std::size_t calls_ = 0;
};

// Detail maps with every awkward value the encoder has rules for.
std::vector<Json> AwkwardDetails() {
  std::vector<Json> out;
  out.push_back(Json::object({{"action", "a <b> & c"},
                              {"sep", "line\u2028para\u2029end"},
                              {"text", "héllo wörld ☃ 😀"},
                              {"controls", "\x01\x1f\t\n\r\b\f\x7f\"\\/"},
                              {"nul", std::string(1, '\0')}}));
  out.push_back(Json::object(
      {{"z", {{"b", Json::array({1, 2, {{"y", true}, {"x", nullptr}}})}, {"a", Json::object()}}},
       {"A", Json::array()},
       {"é", "after z in byte order"},
       {"Z", "before a"},
       {"a", Json::object()}}));
  out.push_back(Json::object({{"small", 1.5e-7},
                              {"big", 1e21},
                              {"almost_big", 1e20},
                              {"edge", 1e-6},
                              {"tenth", 0.1},
                              {"mixed", -123.456},
                              {"tiny", 5e-324},
                              {"huge", 1.7976931348623157e308},
                              {"neg_exp", -2.5e-300},
                              {"fraction_big", 1.2345678901234567e20}}));
  out.push_back(Json::object({{"zero", 0},
                              {"minus", -1},
                              {"answer", 42},
                              {"past_2_53", 9007199254740993LL},
                              {"pow2_60", 1152921504606846976LL},
                              {"min", std::numeric_limits<std::int64_t>::min()},
                              {"umax", std::numeric_limits<std::uint64_t>::max()},
                              {"whole_double", 600.0},
                              {"negative_zero", -0.0},
                              {"yes", true},
                              {"no", false},
                              {"nothing", nullptr}}));
  // Keys sort by their raw bytes, not by their escaped text; a repaired key sorts as U+FFFD.
  out.push_back(Json::object({{std::string("bad\xff key"), std::string("bad \xc3 byte \xe2\x82")},
                              {"ok", "fine"},
                              {"=", 3},
                              {"<", 2},
                              {"&", 1},
                              {"\xf0\x9f\x98\x80", "emoji"},
                              {std::string("\xf8"), "repaired"}}));
  out.push_back(Json::object());  // left out of the line
  out.push_back(nullptr);         // left out of the line
  return out;
}

// Each line must be exactly the hashed bytes with ,"hash":"..","scheme":".." before the "}".
void ExpectLineLayout(const std::string& line, const std::string& scheme) {
  std::string why;
  auto e = RefDecodeEvent(line, &why);
  ASSERT_TRUE(e) << why << "\n" << line;
  EXPECT_EQ(e->scheme, scheme) << line;
  EXPECT_TRUE(IsLowerHex(e->hash, 64)) << line;
  std::string hashed = RefHashedBytes(*e);
  hashed.pop_back();
  EXPECT_EQ(line, hashed + ",\"hash\":\"" + e->hash + "\",\"scheme\":\"" + scheme + "\"}");
}

std::string Join(const std::vector<std::string>& lines, const std::string& eol = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

// The line with its "details" member's "n" changed and, when `rehash`, its hash recomputed.
std::string EditLine(const std::string& line, bool rehash) {
  std::string why;
  OJson v = *RefParse(line);
  v["details"]["n"] = 99;
  if (rehash) {
    auto e = *RefDecodeEvent(RefCompact(v), &why);
    v["hash"] = RefHash("", e);
  }
  return RefCompact(v);
}

RefReport Failed(std::int64_t total, std::int64_t at, std::string err) {
  RefReport r;
  r.total = total;
  r.firstCorruptionAt = at;
  r.err = std::move(err);
  return r;
}

RefReport Passed(std::int64_t total) {
  RefReport r;
  r.ok = true;
  r.total = total;
  return r;
}

class AuditConformance : public ::testing::Test {
 protected:
  base::Environment env_ = base::Environment::System();
  std::string logPath() const { return dir_.file("home/audit.jsonl"); }
  std::string contents() const { return ReadAll(logPath()); }

  // Writes `n` unkeyed events through audit::Log and gives the file.
  std::string writeChain(int n) {
    audit::Log log(logPath(), env_);
    for (int i = 1; i <= n; ++i) {
      auto e = log.Append("run", "user", Json::object({{"n", i}, {"note", "<x>"}}));
      EXPECT_TRUE(e) << Text(e.error());
    }
    return contents();
  }

  // The verdict of velk's verifier on the file as it is now, as a reference report.
  RefReport velkVerify(std::string_view key) const {
    audit::Log log(logPath(), env_);
    log.WithKey(key);
    auto report = log.VerifyDetailed();
    EXPECT_TRUE(report) << Text(report.error());
    RefReport r;
    if (!report) return r;
    r.ok = report->OK;
    r.total = report->TotalEntries;
    r.firstCorruptionAt = report->FirstCorruptionAt;
    r.err = report->Err ? Text(report->Err) : "";
    r.unauthenticated = report->UnauthenticatedAfterKeyed;
    r.firstUnauthenticatedAt = report->FirstUnauthenticatedAt;
    return r;
  }

  TempDir dir_;
};

void ExpectSameVerdict(const RefReport& want, const RefReport& got, const std::string& who) {
  EXPECT_EQ(got.ok, want.ok) << who;
  EXPECT_EQ(got.total, want.total) << who;
  EXPECT_EQ(got.firstCorruptionAt, want.firstCorruptionAt) << who;
  if (want.err == "decode audit event: ") {
    EXPECT_EQ(got.err.rfind(want.err, 0), 0u) << who << ": " << got.err;
  } else {
    EXPECT_EQ(got.err, want.err) << who;
  }
  EXPECT_EQ(got.unauthenticated, want.unauthenticated) << who;
  EXPECT_EQ(got.firstUnauthenticatedAt, want.firstUnauthenticatedAt) << who;
}

TEST_F(AuditConformance, AwkwardEventsVerifyUnderBothSchemes) {
  SteppingClock clock(env_);
  const auto details = AwkwardDetails();
  audit::Log plain(logPath(), env_);
  for (const Json& d : details) ASSERT_TRUE(plain.Append("item.upsert", "user", d));
  ASSERT_TRUE(
      plain.Append(std::string("odd \xc0 type \u2028"), std::string("bad \xff actor"), nullptr));
  ASSERT_TRUE(plain.Append("init", "", Json::object({{"state_path", "/tmp/<v>"}})));

  audit::Log keyed(logPath(), env_);
  keyed.WithKey(kKey);
  for (const Json& d : details) ASSERT_TRUE(keyed.Append("override", "agent", d));
  // Unkeyed again after keyed lines: verifies, counted as unauthenticated.
  ASSERT_TRUE(plain.Append("deny", "system", Json::object({{"action", "after"}})));
  ASSERT_TRUE(plain.Append("deny", "system"));

  const std::string file = contents();
  const auto lines = RefLines(file);
  const std::int64_t plainCount = static_cast<std::int64_t>(details.size()) + 2;
  const std::int64_t total = plainCount + static_cast<std::int64_t>(details.size()) + 2;
  ASSERT_EQ(static_cast<std::int64_t>(lines.size()), total);
  ASSERT_EQ(file.back(), '\n');
  for (std::int64_t i = 0; i < total; ++i) {
    const bool isKeyed = i >= plainCount && i < total - 2;
    ExpectLineLayout(lines[i], isKeyed ? "hmac-sha256-v1" : "sha256");
  }
  // Spot checks of the encoder's rules in the raw text.
  EXPECT_NE(lines[0].find(R"("action":"a \u003cb\u003e \u0026 c")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"(line\u2028para\u2029end)"), std::string::npos);
  EXPECT_NE(lines[0].find(R"(\u0001\u001f\t\n\r\b\f)"
                          "\x7f"
                          R"(\"\\/)"),
            std::string::npos);
  EXPECT_NE(lines[0].find("héllo wörld ☃ 😀"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("nul":"\u0000")"), std::string::npos);
  EXPECT_NE(
      lines[1].find(
          R"("details":{"A":[],"Z":"before a","a":{},"z":{"a":{},"b":[1,2,{"x":null,"y":true}]},"é")"),
      std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(R"("small":1.5e-7)"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("big":1e+21)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("almost_big":100000000000000000000)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("edge":0.000001)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("tiny":5e-324)"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("fraction_big":123456789012345670000)"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("whole_double":600)"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(R"("answer":42)"), std::string::npos);
  EXPECT_NE(lines[4].find(R"("details":{"\u0026":1,"\u003c":2,"=":3,"bad)"
                          "\xef\xbf\xbd"
                          R"( key")"),
            std::string::npos)
      << lines[4];
  EXPECT_NE(lines[4].find("\"\xef\xbf\xbd\":\"repaired\",\"\xf0\x9f\x98\x80\":\"emoji\"}"),
            std::string::npos)
      << lines[4];
  EXPECT_EQ(lines[5].find("details"), std::string::npos);
  EXPECT_EQ(lines[6].find("details"), std::string::npos);
  EXPECT_NE(lines[7].find("\"type\":\"odd \xef\xbf\xbd type \\u2028\""), std::string::npos)
      << lines[7];
  EXPECT_EQ(lines[8].find("actor"), std::string::npos);
  // Timestamps: UTC, "Z", fraction without trailing zeros, no point for a whole second.
  EXPECT_NE(lines[0].find(R"("timestamp":"2026-12-13T17:24:21Z")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("timestamp":"2026-12-13T17:24:22.1234Z")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("timestamp":"2026-12-13T17:24:23.000000001Z")"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("timestamp":"2026-12-13T17:24:26.00000012Z")"), std::string::npos);

  RefReport want;
  want.ok = true;
  want.total = total;
  want.unauthenticated = 2;
  want.firstUnauthenticatedAt = total - 1;
  ExpectSameVerdict(want, RefVerify(file, kKey), "reference");
  ExpectSameVerdict(want, velkVerify(kKey), "velk");

  RefReport noKey;
  noKey.total = plainCount + 1;
  noKey.firstCorruptionAt = plainCount + 1;
  noKey.err = "audit scheme at " + std::to_string(plainCount + 1) +
              ": hmac key not installed for scheme \"hmac-sha256-v1\"";
  ExpectSameVerdict(noKey, RefVerify(file, ""), "reference");
  ExpectSameVerdict(noKey, velkVerify(""), "velk");

  // A failed report counts no unauthenticated lines, even when some verified before it.
  auto damaged = lines;
  damaged.back().insert(damaged.back().find("\"hash\":\"") + 8, "0");
  WriteAll(logPath(), Join(damaged));
  const RefReport failed = Failed(total, total, "audit hash mismatch at " + std::to_string(total));
  ExpectSameVerdict(failed, RefVerify(contents(), kKey), "reference");
  ExpectSameVerdict(failed, velkVerify(kKey), "velk");
}

TEST_F(AuditConformance, NotANumberFailsToEncodeAndWritesNothing) {
  audit::Log log(logPath(), env_);
  ASSERT_TRUE(log.Append("run", "user"));
  const std::string before = contents();
  auto e = log.Append("run", "user", Json::object({{"x", std::nan("")}}));
  ASSERT_FALSE(e);
  EXPECT_EQ(fmt::format("{}", e.error()).rfind("encode audit event: ", 0), 0u) << Text(e.error());
  EXPECT_EQ(contents(), before);
}

// The append helper of the command line: keyed seed first, keyed events while the run's key
// is set, unkeyed ones after it is cleared.
TEST_F(AuditConformance, AppendHelperAndSeedWriteAVerifyingChain) {
  ASSERT_FALSE(base::MkdirAll(dir_.file("home"), 0700));
  testsupport::EnvGuard home("VELK_HOME", dir_.file("home"));

  env_.auditKey->Clear();
  auditlog::AppendCLI("capture", Json::object({{"item_name", "A&B"}}), env_);
  env_.auditKey->Set(kKey);
  auditlog::EnsureKeyedChainSeed(std::nullopt, env_);
  auditlog::EnsureKeyedChainSeed(std::nullopt, env_);  // already seeded: nothing more
  auditlog::Append("run", "agent", Json::object({{"argv", Json::array({"a", "<b>"})}}),
                   env_);
  env_.auditKey->Clear();
  auditlog::AppendCLI("write_env", Json::object({{"action", "grant"}}), env_);

  const std::string file = contents();
  const auto lines = RefLines(file);
  ASSERT_EQ(lines.size(), 4u) << file;
  ExpectLineLayout(lines[0], "sha256");
  ExpectLineLayout(lines[1], "hmac-sha256-v1");
  ExpectLineLayout(lines[2], "hmac-sha256-v1");
  ExpectLineLayout(lines[3], "sha256");
  std::string why;
  auto seed = RefDecodeEvent(lines[1], &why);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->type, "approve");
  EXPECT_EQ(seed->actor, "user");
  EXPECT_EQ(RefCompact(seed->details), R"({"action":"audit.hmac_key.seed"})");
  EXPECT_EQ(RefDecodeEvent(lines[0], &why)->actor, "user");

  RefReport want;
  want.ok = true;
  want.total = 4;
  want.unauthenticated = 1;
  want.firstUnauthenticatedAt = 4;
  ExpectSameVerdict(want, RefVerify(file, kKey), "reference");
  ExpectSameVerdict(want, velkVerify(kKey), "velk");
  EXPECT_EQ(ModeOf(dir_.file("home")), 0700u);
  EXPECT_EQ(ModeOf(logPath()), 0600u);
  EXPECT_EQ(ModeOf(logPath() + ".lock"), 0600u);
}

// Damage done to a five-line file, and the verdict the log's rules give for it.
struct Tamper {
  const char* name;
  std::function<std::string(std::vector<std::string>& lines)> apply;  // gives the new file
  RefReport want;
};

TEST_F(AuditConformance, TamperingIsCaughtAtTheRightLineWithTheLogsMessages) {
  const std::string original = writeChain(5);
  const std::vector<Tamper> cases = {
      {"intact", [](auto& l) { return Join(l); }, Passed(5)},
      {"crlf line ends", [](auto& l) { return Join(l, "\r\n"); }, Passed(5)},
      {"last line without newline",
       [](auto& l) {
         std::string f = Join(l);
         f.pop_back();
         return f;
       },
       Passed(5)},
      {"blanks around a line and a second carriage return",
       [](auto& l) {
         l[1] = "  " + l[1] + " \t\r";
         return Join(l, "\r\n");
       },
       Passed(5)},
      {"edited details",
       [](auto& l) {
         l[2] = EditLine(l[2], false);
         return Join(l);
       },
       Failed(3, 3, "audit hash mismatch at 3")},
      {"edited hash",
       [](auto& l) {
         const size_t at = l[1].find("\"hash\":\"") + 8;
         l[1][at] = l[1][at] == '0' ? '1' : '0';
         return Join(l);
       },
       Failed(2, 2, "audit hash mismatch at 2")},
      {"edited and re-hashed",
       [](auto& l) {
         l[1] = EditLine(l[1], true);
         return Join(l);
       },
       Failed(3, 3, "audit chain mismatch at 3")},
      {"edited first prev_hash",
       [](auto& l) {
         const size_t at = l[0].find("\"prev_hash\":\"") + 13;
         l[0].insert(at, "0");
         return Join(l);
       },
       Failed(1, 1, "audit chain mismatch at 1")},
      {"deleted line 2",
       [](auto& l) {
         l.erase(l.begin() + 1);
         return Join(l);
       },
       Failed(2, 2, "audit sequence mismatch at 3")},
      {"swapped lines 3 and 4",
       [](auto& l) {
         std::swap(l[2], l[3]);
         return Join(l);
       },
       Failed(3, 3, "audit sequence mismatch at 4")},
      {"empty line after line 2",
       [](auto& l) {
         l.insert(l.begin() + 2, "");
         return Join(l);
       },
       Failed(2, 3, "decode audit event: ")},
      {"unknown scheme",
       [](auto& l) {
         const size_t at = l[3].find("\"scheme\":\"sha256\"");
         l[3].replace(at, 17, "\"scheme\":\"sha512\"");
         return Join(l);
       },
       Failed(4, 4, "audit scheme at 4: unknown audit scheme \"sha512\"")},
      {"no scheme member reads as sha256",
       [](auto& l) {
         const size_t at = l[3].find(",\"scheme\":\"sha256\"");
         l[3].erase(at, 18);
         return Join(l);
       },
       Passed(5)},
      {"unknown member is ignored",
       [](auto& l) {
         l[1].insert(1, "\"note\":\"not hashed\",");
         return Join(l);
       },
       Passed(5)},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = RefLines(original);
    const std::string file = c.apply(lines);
    WriteAll(logPath(), file);
    // Unkeyed lines verify the same whether or not a key is installed.
    for (const std::string& key : {std::string(), kKey}) {
      ExpectSameVerdict(c.want, RefVerify(file, key), "reference");
      ExpectSameVerdict(c.want, velkVerify(key), "velk");
    }
    audit::Log log(logPath(), env_);
    auto events = log.Events();
    if (c.want.err.starts_with("decode audit event: ")) {
      ASSERT_FALSE(events);
      EXPECT_TRUE(Text(events.error()).starts_with("decode audit event: ")) << Text(events.error());
    } else {
      ASSERT_TRUE(events) << Text(events.error());
      EXPECT_EQ(events->size(), RefLines(file).size());
    }
    auto result = app::auditops::Verify(&log, base::Time::FromUnix(1797182661));
    ASSERT_TRUE(result) << Text(result.error());
    EXPECT_EQ(result->OK, c.want.ok);
    if (c.want.err != "decode audit event: ") {
      EXPECT_EQ(result->Error, c.want.err);
    }
  }
  EXPECT_EQ(fmt::format("{}", app::auditops::Verify(nullptr, {}).error()),
            "audit log is unavailable");
}

// Lines are read with a buffer of at most 1 MiB: a line of 1,048,575 bytes plus its newline is
// still a line (here one that does not decode); a longer one is damage at its own place, not a
// failure of the whole read, so verification and recovery still reach the rest of the log.
TEST_F(AuditConformance, LinesUpToOneMebibyteAreReadLongerOnesAreDamageWhereTheyStand) {
  const std::string original = writeChain(1);
  WriteAll(logPath(), original + std::string(1048575, 'x') + "\n");
  ExpectSameVerdict(Failed(1, 2, "decode audit event: "), velkVerify(""), "velk");

  WriteAll(logPath(), original + std::string(1048576, 'x') + "\n");
  ExpectSameVerdict(Failed(1, 2, "decode audit event: "), velkVerify(""), "velk");
  audit::Log log(logPath(), env_);
  auto events = log.Events();
  ASSERT_FALSE(events);
  EXPECT_TRUE(Text(events.error()).starts_with("decode audit event: ")) << Text(events.error());
}

// Appending to a file that a reader of the log accepts as it stands (CRLF line ends, a last
// line without its newline) continues one verifying chain. After a torn last line (a write cut
// short) the next event starts on a fresh line, chained to the last event that decodes, and
// verification still reports the torn line where it is.
TEST_F(AuditConformance, AppendsContinueTheChainAfterCrlfAMissingFinalNewlineOrATornLine) {
  {
    SCOPED_TRACE("torn last line");
    const std::string original = writeChain(3);
    WriteAll(logPath(), original + R"({"sequence":4,"timest)");
    audit::Log log(logPath(), env_);
    auto e = log.Append("run", "user", Json::object({{"n", 4}}));
    ASSERT_TRUE(e) << Text(e.error());
    const auto lines = RefLines(contents());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], R"({"sequence":4,"timest)");
    std::string why;
    auto last = RefDecodeEvent(lines[4], &why);
    ASSERT_TRUE(last) << why;
    EXPECT_EQ(last->prevHash, RefDecodeEvent(lines[2], &why)->hash);
    EXPECT_EQ(RefHash("", *last), last->hash);
    ExpectSameVerdict(Failed(3, 4, "decode audit event: "), RefVerify(contents(), ""), "reference");
    ExpectSameVerdict(Failed(3, 4, "decode audit event: "), velkVerify(""), "velk");
  }
  for (const bool crlf : {true, false}) {
    SCOPED_TRACE(crlf ? "crlf" : "missing final newline");
    std::filesystem::remove(logPath());
    const std::string original = writeChain(3);
    auto lines = RefLines(original);
    std::string file = crlf ? Join(lines, "\r\n") : Join(lines);
    if (!crlf) file.pop_back();
    WriteAll(logPath(), file);

    audit::Log log(logPath(), env_);
    auto e = log.Append("run", "user", Json::object({{"n", 4}}));
    ASSERT_TRUE(e) << Text(e.error());
    EXPECT_EQ(e->Sequence, 4);
    const std::string after = contents();
    ExpectSameVerdict(Passed(4), RefVerify(after, ""), "reference");
    ExpectSameVerdict(Passed(4), velkVerify(""), "velk");
  }
}

// The other direction: a log written from outside verifies here, appends continue its chain and
// the export gives its lines back byte for byte.
TEST_F(AuditConformance, OutsideWrittenLogVerifiesContinuesAndExports) {
  std::vector<std::string> lines;
  std::string prev;
  const std::vector<std::pair<const char*, std::string>> rows = {
      {R"({"action":"x","n":5,"f":1.5e-7,"big":1e+21,"s":"<\u2028>"})", ""},
      {"null", ""},
      {R"({"nested":{"b":[true,null,{}],"a":0.000001}})", kKey},
      {R"({"z":"é","A":-2.5})", kKey},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    RefEvent e;
    e.sequence = static_cast<std::int64_t>(i) + 1;
    e.timestamp =
        "2026-01-0" + std::to_string(i + 1) + "T10:00:00.12345678" + std::to_string(i + 1) + "Z";
    e.type = "run";
    e.actor = i == 1 ? "" : "agent";
    e.details = *RefParse(rows[i].first);
    e.prevHash = prev;
    lines.push_back(RefWriteLine(e, rows[i].second));
    std::string why;
    prev = RefDecodeEvent(lines.back(), &why)->hash;
  }
  std::filesystem::create_directories(dir_.file("home"));
  WriteAll(logPath(), Join(lines, "\r\n"));
  RefReport want = Passed(4);
  ExpectSameVerdict(want, velkVerify(kKey), "velk");

  audit::Log log(logPath(), env_);
  log.WithKey(kKey);
  auto appended = log.Append("run", "agent", Json::object({{"after", true}}));
  ASSERT_TRUE(appended) << Text(appended.error());
  EXPECT_EQ(appended->Sequence, 5);
  EXPECT_EQ(appended->PrevHash, prev);
  ExpectSameVerdict(Passed(5), RefVerify(contents(), kKey), "reference");
  ExpectSameVerdict(Passed(5), velkVerify(kKey), "velk");

  auto events = log.Events();
  ASSERT_TRUE(events) << Text(events.error());
  std::string out;
  auto trailer = app::auditops::ExportNDJSON(
      [&](std::string_view d) {
        out += d;
        return base::Error();
      },
      *events, kKey, {}, {});
  ASSERT_TRUE(trailer) << Text(trailer.error());
  EXPECT_EQ(out.substr(0, out.rfind("{\"_trailer\"")), Join(RefLines(contents())));
}

// The export: every event line byte for byte as the log holds it (less unknown members),
// then {"_trailer":true,"sha256":..,"hmac":..,"count":..}.
TEST_F(AuditConformance, ExportLinesAndTrailerCheckIndependently) {
  SteppingClock clock(env_);
  audit::Log log(logPath(), env_);
  log.WithKey(kKey);
  for (const Json& d : AwkwardDetails()) ASSERT_TRUE(log.Append("override", "user", d));
  auto lines = RefLines(contents());
  // A member that is not one of the eight does not reach the export.
  lines[0].insert(1, "\"extra\":1,");
  WriteAll(logPath(), Join(lines));
  const auto events = log.Events();
  ASSERT_TRUE(events) << Text(events.error());
  auto original = RefLines(contents());
  original[0].erase(1, 10);

  const std::string exportKey(32, '\x07');
  auto expectExport = [&](base::Time from, base::Time to, size_t first, size_t last) {
    std::string out;
    auto trailer = app::auditops::ExportNDJSON(
        [&](std::string_view d) {
          out += d;
          return base::Error();
        },
        *events, exportKey, from, to);
    ASSERT_TRUE(trailer) << Text(trailer.error());
    std::string body;
    for (size_t i = first; i < last; ++i) body += original[i] + "\n";
    const std::string digest = Sha256Raw(body);
    const std::string trailerLine = "{\"_trailer\":true,\"sha256\":\"" + ToHex(digest) +
                                    "\",\"hmac\":\"" + ToHex(HmacSha256Raw(exportKey, digest)) +
                                    "\",\"count\":" + std::to_string(last - first) + "}\n";
    EXPECT_EQ(out, body + trailerLine);
  };
  expectExport({}, {}, 0, original.size());
  // Both bounds inclusive: events 2..4 (0-based 1..3) by their own timestamps.
  expectExport((*events)[1].Timestamp, (*events)[3].Timestamp, 1, 4);
  // Nothing in range: the trailer alone, over the digest of no bytes.
  expectExport(base::Time::FromUnix(1), base::Time::FromUnix(2), 0, 0);

  for (size_t size : {31u, 33u}) {
    std::string out;
    auto bad = app::auditops::ExportNDJSON(
        [&](std::string_view d) {
          out += d;
          return base::Error();
        },
        *events, std::string(size, 'k'), {}, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(fmt::format("{}", bad.error()), "audit export trailer key must be 32 bytes");
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace velk::conformance
