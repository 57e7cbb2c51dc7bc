/*
 * Drives the audit log through a real file and compares what it writes, reads back and reports
 * with exact bytes, sequences and messages. An append takes its sequence and previous hash from
 * the last event in the file, so many tests append, rewrite the file between calls and then append
 * or verify again, often with a fresh Log that remembers nothing. Reports give damage by its place
 * in the file, and several tests put the same bytes through the independent verifier as well.
 * Failures of the disk, locks and directories come from replacing single functions in the
 * fixture's environment or in LogSteps. The key installed when an event is appended decides that
 * event's scheme, so the order of WithKey and Append calls shapes the file.
 */
#include "audit/log.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "../conformance/reference_reader.hpp"
#include "audit/internal.hpp"
#include "audit_fixture.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"

namespace velk::audit {
namespace {

namespace fs = std::filesystem;
using conformance::RefVerify;
using testing::AuditTest;
using testing::JoinLines;
using testing::Lines;
using testing::ReadAll;
using testing::WriteAll;

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky,
// so a stray special bit also fails a comparison with 0600. A failed stat is recorded without
// stopping the test, and the zeroed struct then gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(AuditTest, Append_StartsAMissingLogWithExactBytes) {
  // A fixed clock makes the whole line predictable. 123400000 nanoseconds must come out as
  // ".1234Z", with the trailing zeros dropped.
  env_.clock.Now = [] { return base::Time::FromUnix(0, 123400000); };
  LogPtr log = newLog();
  // The file does not exist yet. Events, VerifyDetailed and Checkpoint must each treat that as an
  // empty, intact log: no events, OK with a total of 0, and a head at sequence 0 with an empty
  // hash.
  auto none = log->Events();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto report = log->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->OK);
  EXPECT_EQ(report->TotalEntries, 0);
  auto head = log->Checkpoint();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Sequence, 0);
  EXPECT_EQ(head->Hash, "");

  auto first = log->Append("init", "user", base::Json{{"action", "vault.init"}, {"b", 1}});
  ASSERT_TRUE(first) << first.error().message();
  auto second = log->Append("run", "", base::Json::object());
  ASSERT_TRUE(second) << second.error().message();

  // The hash covers the line without its "hash" and "scheme" members. An empty "prev_hash" stays
  // in the text, while the second event shows that an empty actor and an empty details object are
  // left out altogether. Changing either habit would change the hashes of events like these.
  const std::string hashed1 =
      R"({"sequence":1,"timestamp":"1970-01-01T00:00:00.1234Z","type":"init","actor":"user",)"
      R"("details":{"action":"vault.init","b":1},"prev_hash":""})";
  const std::string hash1 = conformance::ToHex(conformance::Sha256Raw(hashed1));
  const std::string hashed2 = R"({"sequence":2,"timestamp":"1970-01-01T00:00:00.1234Z",)"
                              R"("type":"run","prev_hash":")" +
                              hash1 + R"("})";
  const std::string hash2 = conformance::ToHex(conformance::Sha256Raw(hashed2));
  // Builds the stored line from the hashed text: the closing brace is taken off, then hash and
  // scheme are added behind the hashed members and the object is closed again.
  auto lineOf = [](std::string hashed, const std::string& hash) {
    hashed.pop_back();
    return hashed + R"(,"hash":")" + hash + R"(","scheme":"sha256"})" + "\n";
  };
  EXPECT_EQ(contents(), lineOf(hashed1, hash1) + lineOf(hashed2, hash2));

  EXPECT_EQ(first->Sequence, 1);
  EXPECT_EQ(first->PrevHash, "");
  EXPECT_EQ(first->Hash, hash1);
  EXPECT_EQ(first->Scheme, "sha256");
  EXPECT_EQ(second->PrevHash, hash1);
  // The append created the directory, the log and its lock file itself, so these modes come from
  // the log code. Nobody but the owner may read them.
  EXPECT_EQ(modeOf(logPath().parent_path()), 0700u);
  EXPECT_EQ(modeOf(logPath()), 0600u);
  EXPECT_EQ(modeOf(logPath().string() + ".lock"), 0600u);

  auto events = log->Events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Type, "init");
  // The JSON library compares numbers by value across integer and floating types, so 1.0 matches
  // whichever type the reader chose for the stored 1.
  EXPECT_EQ((*events)[0].Details, (base::Json{{"action", "vault.init"}, {"b", 1.0}}));
  EXPECT_EQ((*events)[1].Actor, "");
  head = log->Checkpoint();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Sequence, 2);
  EXPECT_EQ(head->Hash, hash2);
  // Verify returns an error that tests as true when something is wrong, so EXPECT_FALSE means the
  // chain verified. The other tests here use it the same way.
  EXPECT_FALSE(log->Verify());
}

TEST_F(AuditTest, Key_IsCopiedAndCleared) {
  LogPtr log = newLog();
  EXPECT_TRUE(log->HMACKey().empty());
  std::string key = "0123456789abcdef0123456789abcdef";
  log->WithKey(key);
  // Changing the caller's string after WithKey shows that the log holds its own bytes and not a
  // view of the caller's buffer. An empty key afterwards takes the log back to unkeyed appends.
  key[0] = 'X';
  EXPECT_EQ(log->HMACKey().view(), "0123456789abcdef0123456789abcdef");
  log->WithKey(base::ByteView());
  EXPECT_TRUE(log->HMACKey().empty());
}

// A log without a key asks its key source before each append, keys every append from the
// first answer on, and stops asking once it holds a key.
TEST_F(AuditTest, KeySource_KeysEveryAppendFromItsFirstAnswerOn) {
  const std::string key(32, 'k');
  // What the source answers at each question; the log must ask no more than these.
  const std::vector<std::string> answers = {"", "", key};
  std::size_t asked = 0;
  LogPtr log = newLog();
  log->WithKeySource([&]() -> base::SecureBytes {
    EXPECT_LT(asked, answers.size()) << "asked again after the log was keyed";
    // A question too many is reported by the expectation above, and the bounds check then answers
    // with an empty key instead of reading past the end of the vector.
    const std::string answer = asked < answers.size() ? answers[asked] : "";
    ++asked;
    return base::SecureBytes(answer);
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->Append("t" + std::to_string(i), "daemon"));
  // Five appends but three questions: the first two get an empty answer and stay unkeyed, the
  // third gets the key, and the fourth and fifth use the key the log now holds.
  EXPECT_EQ(asked, answers.size());
  EXPECT_EQ(log->HMACKey().view(), key);

  auto events = log->Events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 5u);
  const std::vector<std::string_view> want = {kSchemeSHA256, kSchemeSHA256, kSchemeHMACSHA256,
                                              kSchemeHMACSHA256, kSchemeHMACSHA256};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An empty Scheme stands for sha256, so it is mapped before comparing. The test then holds
    // whether or not the reader fills in that default.
    EXPECT_EQ((*events)[i].Scheme.empty() ? kSchemeSHA256 : (*events)[i].Scheme, want[i]) << i;
  }
  LogPtr reader = newLog();
  reader->WithKey(key);
  auto report = reader->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->OK);
  // The first two entries are unkeyed but come before the first keyed one, so they do not count
  // here. Only unkeyed entries that follow a keyed entry do.
  EXPECT_EQ(report->UnauthenticatedAfterKeyed, 0);

  // A log that already holds a key never asks.
  LogPtr keyed = newLog();
  keyed->WithKey(key).WithKeySource([&]() -> base::SecureBytes {
    ADD_FAILURE() << "a keyed log asked its source";
    return {};
  });
  ASSERT_TRUE(keyed->Append("t", "daemon"));
}

TEST_F(AuditTest, Verify_Schemes) {
  const std::string key(32, 'k');
  LogPtr writer = newLog();
  appendN(*writer, 2);
  writer->WithKey(key);
  appendN(*writer, 2);
  writer->WithKey(base::ByteView());
  appendN(*writer, 2);
  auto lines = Lines(contents());
  EXPECT_NE(lines[1].find(R"("scheme":"sha256")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("scheme":"hmac-sha256-v1")"), std::string::npos);

  // With the key: everything verifies; the two unkeyed lines after the keyed ones are counted.
  LogPtr keyed = newLog();
  keyed->WithKey(key);
  auto report = keyed->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->OK);
  EXPECT_EQ(report->TotalEntries, 6);
  EXPECT_EQ(report->UnauthenticatedAfterKeyed, 2);
  EXPECT_EQ(report->FirstUnauthenticatedAt, std::optional<std::int64_t>(5));
  EXPECT_FALSE(report->FirstCorruptionAt);

  struct Case {
    std::string name;
    std::string key;
    std::function<void(std::vector<std::string>&)> edit;
    std::int64_t at;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no key for a keyed line", "", nullptr, 3,
       "audit scheme at 3: hmac key not installed for scheme \"hmac-sha256-v1\""},
      {"wrong key", std::string(32, 'w'), nullptr, 3, "audit hash mismatch at 3"},
      {"unknown scheme", key,
       [](auto& l) { l[0].replace(l[0].find(R"("scheme":"sha256")"), 17, R"("scheme":"md5")"); }, 1,
       "audit scheme at 1: unknown audit scheme \"md5\""},
  };
  const std::string original = contents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = Lines(original);
    if (c.edit) c.edit(edited);
    WriteAll(logPath(), JoinLines(edited));
    LogPtr reader = newLog();
    reader->WithKey(c.key);
    auto r = reader->VerifyDetailed();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(r->FirstCorruptionAt, std::optional<std::int64_t>(c.at));
    EXPECT_EQ(r->TotalEntries, c.at);
    EXPECT_EQ(r->Err.message(), c.message);
    EXPECT_EQ(r->UnauthenticatedAfterKeyed, 0);
    EXPECT_FALSE(r->FirstUnauthenticatedAt);
    EXPECT_EQ(reader->Verify().message(), c.message);
  }

  // A line without "scheme" is read as "sha256".
  auto noScheme = Lines(original);
  // Keeps just the two unkeyed lines. Cutting 18 characters removes the scheme pair with its
  // leading comma, and the hashes still match because the scheme is not part of the hashed text.
  noScheme.resize(2);
  for (auto& l : noScheme) l.erase(l.find(R"(,"scheme":"sha256")"), 18);
  WriteAll(logPath(), JoinLines(noScheme));
  EXPECT_FALSE(newLog()->Verify());
}

TEST_F(AuditTest, Verify_CatchesTampering) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;
    // total counts the entries decoded up to the stop and at is the place of the damage in the
    // file. They are equal when the bad line decodes, and total is one less when it does not, as
    // with the empty line: 2 and 3.
    std::int64_t total;
    std::int64_t at;
    std::string message;
  };
  // The assertion keeps an edit that finds nothing from passing unnoticed, since the case would
  // then check an unchanged file. It leaves only this lambda, so the rest of the case still runs.
  auto replaceIn = [](std::string& s, const std::string& from, const std::string& to) {
    size_t pos = s.find(from);
    ASSERT_NE(pos, std::string::npos) << from;
    s.replace(pos, from.size(), to);
  };
  const std::vector<Case> cases = {
      {"edited details", [&](auto& l) { replaceIn(l[2], R"("n":3)", R"("n":7)"); }, 3, 3,
       "audit hash mismatch at 3"},
      {"edited hash",
       [&](auto& l) {
         // The search text begins with a quote, so it cannot match inside "prev_hash", and its 8
         // characters lead to the first digit of the hash. Swapping in another hex digit keeps the
         // line decodable, so the failure must come from comparing hashes.
         size_t pos = l[2].find(R"("hash":")") + 8;
         l[2][pos] = l[2][pos] == 'a' ? 'b' : 'a';
       },
       3, 3, "audit hash mismatch at 3"},
      {"deleted line", [](auto& l) { l.erase(l.begin() + 2); }, 3, 3,
       "audit sequence mismatch at 4"},
      {"swapped lines", [](auto& l) { std::swap(l[1], l[2]); }, 2, 2,
       "audit sequence mismatch at 3"},
      {"edited and re-hashed line",
       [](auto& l) {
         std::string why;
         auto line = conformance::RefDecodeEvent(l[2], &why);
         ASSERT_TRUE(line) << why;
         line->type = "forged";
         l[2] = conformance::RefWriteLine(*line, "");
       },
       4, 4, "audit chain mismatch at 4"},
      {"empty line", [](auto& l) { l.insert(l.begin() + 2, ""); }, 2, 3,
       "decode audit event: unexpected end of JSON input"},
  };

  // Numbering the details from 1 to 5 gives the third line the "n":3 that the first case looks
  // for.
  LogPtr writer = newLog();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(writer->Append("t", "user", base::Json{{"n", i}}));
  const std::string original = contents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = Lines(original);
    c.edit(lines);
    WriteAll(logPath(), JoinLines(lines));

    auto report = newLog()->VerifyDetailed();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->OK);
    EXPECT_EQ(report->TotalEntries, c.total);
    EXPECT_EQ(report->FirstCorruptionAt, std::optional<std::int64_t>(c.at));
    EXPECT_EQ(report->Err.message(), c.message);

    // The independent verifier stops at the same place.
    auto verdict = RefVerify(ReadAll(logPath()), "");
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.total, c.total);
    EXPECT_EQ(verdict.firstCorruptionAt, std::optional<std::int64_t>(c.at));
    // The independent verifier may word its error more briefly, so its text only has to be the
    // beginning of ours.
    EXPECT_EQ(c.message.rfind(verdict.err, 0), 0u) << verdict.err;
  }
}

TEST_F(AuditTest, Readers_AcceptCRLFExtraMembersAndAMissingFinalNewline) {
  LogPtr writer = newLog();
  appendN(*writer, 4);
  auto lines = Lines(contents());
  // The extra member goes in just before the closing brace. The line must still verify, so the
  // hash is computed from the known members and not from the raw bytes of the line.
  lines[1].insert(lines[1].size() - 1, R"(,"extra":{"ignored":true})");
  std::string crlf;
  for (size_t i = 0; i < lines.size(); ++i) crlf += lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
  WriteAll(logPath(), crlf);

  LogPtr reader = newLog();
  auto events = reader->Events();
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), 4u);
  EXPECT_FALSE(reader->Verify());
  EXPECT_TRUE(RefVerify(ReadAll(logPath()), "").ok);

  // Appending continues the chain on a fresh line.
  auto next = reader->Append("after", "user", base::Json());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Sequence, 5);
  EXPECT_EQ(next->PrevHash, events->back().Hash);
  EXPECT_FALSE(reader->Verify());
  // The fourth line had no newline, so the append had to end it before writing its own. Joined
  // together, they would count as four lines and the last would not decode.
  EXPECT_EQ(Lines(contents()).size(), 5u);
}

TEST_F(AuditTest, Readers_LineLengthLimit) {
  fs::create_directories(logPath().parent_path());
  // The limit is 1 << 20 bytes, not counting the newline: 1048575 bytes still reach the JSON
  // decoder, 1048576 do not. The lines of 'x' fail either way, so it is the message that shows
  // which check turned them down.
  const std::string tooLong = "decode audit event: line of 1048576 bytes or more";
  // One real event: the long line after it ends inside a read instead of at a read's edge, so
  // the reader meets its newline and must judge the length by where the line ends.
  ASSERT_TRUE(newLog()->Append("first", "user", base::Json{{"n", 1}}));
  const std::string shortLine = contents();
  struct Case {
    std::string name;
    std::string data;
    std::string eventsError;
    bool afterShortLine = false;
  };
  const std::vector<Case> cases = {
      {"longest line", std::string((1 << 20) - 1, 'x') + "\n",
       "decode audit event: invalid character 'x' looking for beginning of value"},
      {"longest last line without newline", std::string((1 << 20) - 1, 'x'),
       "decode audit event: invalid character 'x' looking for beginning of value"},
      {"one byte too long", std::string(1 << 20, 'x') + "\n", tooLong},
      {"one byte too long without newline", std::string(1 << 20, 'x'), tooLong},
      {"several reads too long", std::string(3 << 20, 'x') + "\n", tooLong},
      {"longest line after a short one", std::string((1 << 20) - 1, 'x') + "\n",
       "decode audit event: invalid character 'x' looking for beginning of value", true},
      {"one byte too long after a short one", std::string(1 << 20, 'x') + "\n", tooLong, true},
      {"one byte too long after a short one without newline", std::string(1 << 20, 'x'), tooLong,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = c.afterShortLine ? 1 : 0;
    WriteAll(logPath(), (c.afterShortLine ? shortLine : std::string()) + c.data);
    LogPtr log = newLog();
    auto events = log->Events();
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message(), c.eventsError);
    // Every line, the over-long one included, is damage at that line, never a failure of the
    // whole verification.
    auto report = log->VerifyDetailed();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_FALSE(report->OK);
    EXPECT_EQ(report->TotalEntries, before);
    EXPECT_EQ(report->FirstCorruptionAt, std::optional<std::int64_t>(before + 1));
    // An over-long last line stops appends with or without its newline. A short unfinished line is
    // stepped over instead, as Append_AfterATornLastLine shows.
    if (c.eventsError == tooLong) {
      EXPECT_EQ(report->Err.message(), tooLong);
      EXPECT_FALSE(log->Append("x", "", base::Json()));
    }
  }
}

TEST_F(AuditTest, Readers_OverLongLineIsDamageAtItsPlace) {
  LogPtr writer = newLog();
  appendN(*writer, 2);
  std::string data = contents();
  data += std::string((1 << 20) + 5, 'y') + "\n" + data.substr(0, data.find('\n') + 1);
  WriteAll(logPath(), data);
  auto report = newLog()->VerifyDetailed();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->OK);
  EXPECT_EQ(report->TotalEntries, 2);
  EXPECT_EQ(report->FirstCorruptionAt, std::optional<std::int64_t>(3));
  EXPECT_EQ(report->Err.message(), "decode audit event: line of 1048576 bytes or more");
}

TEST_F(AuditTest, Append_NeverWritesALineItsReadersRefuse) {
  LogPtr log = newLog();
  appendN(*log, 1);
  const std::string before = contents();
  auto refused =
      log->Append("approve", "daemon", base::Json{{"host_label", std::string(1 << 20, 'h')}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("encode audit event: the event takes "),
            std::string::npos)
      << refused.error().message();
  // The size is checked before any byte is written, so a refused event leaves the file as it was.
  // The accepted event below is 400 bytes short of the limit in its value alone, which leaves room
  // for the other members and both hashes.
  EXPECT_EQ(contents(), before);
  // Just under the limit is written and read back.
  auto fits =
      log->Append("approve", "daemon", base::Json{{"h", std::string((1 << 20) - 400, 'h')}});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_FALSE(newLog()->Verify());
  auto events = newLog()->Events();
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), 2u);
}

TEST_F(AuditTest, Append_FollowsLinesLongerThanOneRead) {
  LogPtr writer = newLog();
  // With lines of over 150 KiB, the search for the last event from the end of the file must join
  // several reads before it has a whole line.
  const base::Json big{{"blob", std::string(150 * 1024, 'b')}};
  appendN(*writer, 3, big);
  auto next = newLog()->Append("after", "user", big);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Sequence, 4);
  // A torn line after them still finds the (long) event before it.
  std::string data = contents() + R"({"sequence":5,"timestamp":"20)";
  WriteAll(logPath(), data);
  auto afterTorn = newLog()->Append("after-torn", "user", base::Json());
  ASSERT_TRUE(afterTorn) << afterTorn.error().message();
  EXPECT_EQ(afterTorn->Sequence, 5);
  EXPECT_EQ(afterTorn->PrevHash, next->Hash);
}

TEST_F(AuditTest, Append_AfterATornLastLine) {
  LogPtr writer = newLog();
  appendN(*writer, 3);
  const std::string intact = contents();
  auto last = writer->Checkpoint();
  ASSERT_TRUE(last);
  // The line breaks off inside the timestamp and has no newline, as after an interrupted write. It
  // does not count as an event, so the next append takes sequence 4 again and links to the third
  // event.
  const std::string torn = R"({"sequence":4,"timestamp":"2026-01-0)";
  WriteAll(logPath(), intact + torn);

  // The same (cached) Log and a fresh one both notice the change of the file.
  auto next = writer->Append("next", "user", base::Json());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Sequence, 4);
  EXPECT_EQ(next->PrevHash, last->Hash);
  auto again = newLog()->Append("again", "user", base::Json());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Sequence, 5);
  EXPECT_EQ(again->PrevHash, next->Hash);

  auto lines = Lines(contents());
  // Three intact lines, the torn one and two appends make six. The torn text is kept on a line of
  // its own, so the append ends it with a newline and does not remove it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], torn);

  // Verification still reports the torn line where it is.
  auto report = newLog()->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->OK);
  EXPECT_EQ(report->TotalEntries, 3);
  EXPECT_EQ(report->FirstCorruptionAt, std::optional<std::int64_t>(4));
  EXPECT_EQ(report->Err.message().rfind("decode audit event: ", 0), 0u) << report->Err.message();

  // Without the torn line the chain is whole.
  lines.erase(lines.begin() + 3);
  WriteAll(logPath(), JoinLines(lines));
  EXPECT_FALSE(newLog()->Verify());
  EXPECT_TRUE(RefVerify(ReadAll(logPath()), "").ok);
}

TEST_F(AuditTest, Append_EndOfFileCases) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& intact)> file;
    bool ok;
    std::int64_t wantSequence;
    bool wholeChainVerifies;
  };
  // The final newline decides. Without it, an undecodable tail is an unfinished write and the
  // append goes on behind it; with it, the line was finished, so garbage or an empty line is
  // damage and the append is refused. A complete event lacking only its newline still counts as
  // the last event, so the next is 4.
  const std::vector<Case> cases = {
      {"torn only line", [](const std::string&) { return std::string(R"({"seq)"); }, true, 1,
       false},
      {"last line complete but without newline",
       [](const std::string& s) { return s.substr(0, s.size() - 1); }, true, 4, true},
      {"undecodable complete last line", [](const std::string& s) { return s + "garbage\n"; },
       false, 0, false},
      {"empty last line", [](const std::string& s) { return s + "\n"; }, false, 0, false},
      {"empty file", [](const std::string&) { return std::string(); }, true, 1, true},
  };
  LogPtr writer = newLog();
  appendN(*writer, 3);
  const std::string intact = contents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.file(intact);
    WriteAll(logPath(), before);
    auto e = newLog()->Append("x", "user", base::Json());
    if (!c.ok) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message().rfind("decode audit event: ", 0), 0u) << e.error().message();
      // A refusal must leave the damaged file byte for byte as it was, with no newline added.
      EXPECT_EQ(contents(), before);
      continue;
    }
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->Sequence, c.wantSequence);
    EXPECT_EQ(newLog()->Verify().ok(), c.wholeChainVerifies) << newLog()->Verify().message();
  }
}

TEST_F(AuditTest, Append_ContinuesFromTheLastEventWithoutReadingTheRest) {
  LogPtr writer = newLog();
  appendN(*writer, 500);
  auto head = writer->Checkpoint();
  ASSERT_TRUE(head);

  // On an intact log a fresh Log continues where counting the lines would.
  auto next = newLog()->Append("next", "user", base::Json());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Sequence, 501);
  EXPECT_EQ(next->PrevHash, head->Hash);

  // A damaged line far from the end does not stop appends (only the tail is read), while
  // verification still finds it.
  auto lines = Lines(contents());
  lines[99] = "garbage";
  WriteAll(logPath(), JoinLines(lines));
  auto after = newLog()->Append("after", "user", base::Json());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Sequence, 502);
  auto report = newLog()->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->FirstCorruptionAt, std::optional<std::int64_t>(100));

  // On a log with a line removed, the next sequence follows the last event.
  lines = Lines(contents());
  lines.erase(lines.begin() + 10);
  WriteAll(logPath(), JoinLines(lines));
  // The file had 502 lines and now has 501. Counting lines would give 502, a number already used,
  // whereas following the last event gives 503.
  auto gap = newLog()->Append("gap", "user", base::Json());
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->Sequence, 503);
}

TEST_F(AuditTest, Append_RepairsInvalidUTF8) {
  const std::string key(32, 'k');
  LogPtr log = newLog();
  log->WithKey(key);
  // Each invalid byte becomes one U+FFFD, in keys as well as values. The cut-off sequence e2 82
  // therefore turns into two of them, not one.
  base::Json details{{"k\xfe", "v\x80"}, {"nested", {{"list", {"\xe2\x82", "ok"}}}}};
  auto e = log->Append("bad\xff", "u\xc3", details);
  ASSERT_TRUE(e) << e.error().message();
  // The returned event holds the repaired text, the same text that is hashed and stored. Hashing
  // the raw bytes would leave an entry that no reader could verify from the file.
  EXPECT_EQ(e->Type, "bad\xef\xbf\xbd");
  EXPECT_EQ(e->Actor, "u\xef\xbf\xbd");
  EXPECT_EQ(e->Details, (base::Json{{"k\xef\xbf\xbd", "v\xef\xbf\xbd"},
                                    {"nested", {{"list", {"\xef\xbf\xbd\xef\xbf\xbd", "ok"}}}}}));
  ASSERT_TRUE(log->Append("next", "user", base::Json()));
  EXPECT_FALSE(log->Verify());
  EXPECT_TRUE(RefVerify(contents(), key).ok);
  // The file holds raw U+FFFD, never an escaped one.
  EXPECT_EQ(contents().find("\\ufffd"), std::string::npos);
}

TEST_F(AuditTest, Append_NumbersAreWrittenAsVerifiersReadThem) {
  LogPtr log = newLog();
  // A double holds whole numbers exactly up to 2^53, which is 9007199254740992. One more rounds
  // back to it, and negative zero is written as 0. Writing the rounded value keeps the hashed text
  // equal to what a verifier gets after parsing numbers as doubles.
  auto e = log->Append("t", "",
                       base::Json{{"big", 9007199254740993LL},
                                  {"ok", 9007199254740992LL},
                                  {"negzero", -0.0},
                                  {"list", {-0.0, -9007199254740993LL}}});
  ASSERT_TRUE(e);
  EXPECT_NE(contents().find(
                R"("details":{"big":9007199254740992,"list":[0,-9007199254740992],"negzero":0,)"
                R"("ok":9007199254740992})"),
            std::string::npos)
      << contents();
  EXPECT_FALSE(log->Verify());
  EXPECT_TRUE(RefVerify(contents(), "").ok);
}

TEST_F(AuditTest, Append_Failures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    base::Json details;
    std::string want;
  };
  auto failMkdir = [](std::string_view, mode_t) { return base::Error::New("boom"); };
  auto failOpen = [](const std::string&) -> base::Result<int> {
    return base::Fail(base::Error::New("boom"));
  };
  // The reported text is made from errno, so the fake has to set it as well as return -1. EBADF
  // gives "bad file descriptor".
  auto failFlock = [](int, int) {
    errno = EBADF;
    return -1;
  };
  // The arrange functions change this variable and env_ by reference, so each case must build its
  // Log after arrange has run.
  LogSteps steps = LogSteps::System();
  const std::vector<Case> cases = {
      {"not a number", nullptr, base::Json{{"x", std::nan("")}},
       "encode audit event: json: unsupported value: NaN"},
      {"details not an object", nullptr, base::Json::array({1}),
       "encode audit event: json: audit details must be an object"},
      {"directory", [&] { env_.files.MkdirAll = failMkdir; }, base::Json(),
       "create audit dir: boom"},
      {"open for appending", [&] { steps.OpenAppend = failOpen; }, base::Json(),
       "open audit log: boom"},
      {"advisory lock", [&] { env_.files.Flock = failFlock; }, base::Json(),
       "lock audit log: bad file descriptor"},
      {"lock file", [&] { fs::create_directories(logPath().string() + ".lock"); }, base::Json(),
       "open audit lock: open " + logPath().string() + ".lock: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logPath().parent_path());
    if (c.arrange) c.arrange();
    auto e = std::make_shared<Log>(logPath().string(), env_, steps)->Append("t", "user", c.details);
    // Both are reset before the assertions, so a failure arranged for one case does not reach the
    // next. The Log that used them was a temporary and is already gone.
    env_ = base::Environment::System();
    steps = LogSteps::System();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
    // Some failures come after the file may have been created, so an empty log is accepted. What
    // must not remain is any part of an event.
    EXPECT_FALSE(fs::exists(logPath()) && fs::file_size(logPath()) > 0);
  }
}

// A full disk takes part of a line and then refuses the rest: the append fails, the file is
// cut back to where it was, and the chain goes on verifying once space is back.
TEST_F(AuditTest, Append_CutShortLeavesNoTornLine) {
  int writes = 0;
  bool diskFull = false;
  LogSteps steps = LogSteps::System();
  // The capture copies the system's Write before the assignment replaces it. Calling steps.Write
  // inside the lambda would call the lambda itself.
  steps.Write = [&, real = steps.Write](int fd, const void* data, size_t size) -> ssize_t {
    if (!diskFull) return real(fd, data, size);
    if (++writes > 1) {
      errno = ENOSPC;
      return -1;
    }
    // The first write on the full disk stores half the bytes and reports that count. The log then
    // tries to write the rest and gets ENOSPC, so half a line is in the file when the append
    // fails.
    return ::write(fd, data, size / 2);
  };
  LogPtr log = std::make_shared<Log>(logPath().string(), env_, steps);
  ASSERT_TRUE(log->Append("init", "user", base::Json{{"action", "a"}}));
  const std::string before = ReadAll(logPath());
  {
    diskFull = true;
    auto failed = log->Append("run", "user", base::Json{{"action", "b"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "append audit event: write " + logPath().string() + ": no space left on device");
    diskFull = false;
  }
  EXPECT_EQ(ReadAll(logPath()), before);
  auto next = log->Append("run", "user", base::Json{{"action", "c"}});
  ASSERT_TRUE(next) << next.error().message();
  // The failed append used up no number. The same Log goes on from the first event, so what it
  // remembers must not have moved ahead with the failed write.
  EXPECT_EQ(next->Sequence, 2);
  auto report = newLog()->VerifyDetailed();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->OK) << report->Err.message();
  EXPECT_EQ(report->TotalEntries, 2);
}

TEST_F(AuditTest, Cache_AnotherWriterForcesARead) {
  LogPtr a = newLog();
  LogPtr b = newLog();
  appendN(*a, 2);
  appendN(*b, 1);
  // This Log last wrote sequence 2 and the other one added 3. Trusting its remembered end would
  // write a second 3 here.
  auto e = a->Append("a-again", "user", base::Json());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Sequence, 4);
  auto head = b->Checkpoint();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Sequence, 4);
  EXPECT_EQ(head->Hash, e->Hash);

  // A replaced file (rename) is noticed too.
  const std::string saved = contents();
  fs::remove(logPath());
  WriteAll(logPath(), JoinLines({Lines(saved)[0]}));
  e = a->Append("after-replace", "user", base::Json());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Sequence, 2);

  // Without a cacheable file state every append finds the end by reading.
  LogSteps uncached = LogSteps::System();
  // An empty FileState tells the log that it has nothing to compare the file with later. The two
  // writers then add two events each to a file of two, and the first sees the head at 6 although
  // its own last event was 4.
  uncached.FileStateFromStat = [](const struct stat&) { return FileState{}; };
  auto c = std::make_shared<Log>(logPath().string(), env_, uncached);
  auto d = std::make_shared<Log>(logPath().string(), env_, uncached);
  appendN(*c, 2);
  appendN(*d, 2);
  EXPECT_EQ(c->Checkpoint()->Sequence, 6);
  EXPECT_FALSE(c->Verify());
}

TEST_F(AuditTest, New_UsesTheResolvedAuditPath) {
  ASSERT_FALSE(base::MkdirAll(logPath().parent_path().string(), 0700));
  testsupport::EnvGuard vars("VELK_HOME", logPath().parent_path().string());
  {
    auto log = New(env_);
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)->path(), logPath().string());
  }
  // Without a home to find, the resolution's error comes back unchanged.
  vars.Set("VELK_HOME", std::nullopt);
  // With VELK_HOME gone, the path is resolved through the user's config directory, so making that
  // fail leaves no place to look.
  env_.processes.UserConfigDir = [] {
    return base::Result<std::string>(base::Fail(base::Error::New("no home")));
  };
  auto log = New(env_);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "load cli config: no home");
}

// The start of the keyed chain that the vault recorded must be in the log: a keyed entry of that
// hash at that sequence. Only then is the unkeyed history before it vouched for.
TEST_F(AuditTest, VerifyDetailed_KeyedStartMustBeHeldWhereRecorded) {
  const std::string key(32, 'k');
  struct Case {
    std::string name;
    std::function<std::optional<ChainHead>(const Event& start)> given;  // from the real start
    std::function<void()> damage;                                       // applied to the log
    std::optional<std::int64_t> wantMissingAt;
  };
  // Each case starts from two unkeyed entries, the keyed start at 3 and two more keyed entries. A
  // missing start is reported at the sequence that was given, not where the hash really is: the
  // hash of entry 3 given for sequence 4 yields 4. A matching hash is not enough either, as the
  // unkeyed entry 1 shows.
  const std::vector<Case> cases = {
      {"no start given", [](const Event&) { return std::nullopt; }, [] {}, std::nullopt},
      {"held where recorded",
       [](const Event& s) {
         return ChainHead{s.Sequence, s.Hash};
       },
       [] {}, std::nullopt},
      {"another hash at that sequence",
       [](const Event& s) {
         return ChainHead{s.Sequence, std::string(64, '0')};
       },
       [] {}, 3},
      {"the hash at another sequence",
       [](const Event& s) {
         return ChainHead{s.Sequence + 1, s.Hash};
       },
       [] {}, 4},
      {"an unkeyed entry holds the recorded hash",
       [this](const Event&) {
         auto all = newLog()->Events();
         return ChainHead{1, (*all)[0].Hash};
       },
       [] {}, 1},
      {"the log was cut short before it",
       [](const Event& s) {
         return ChainHead{s.Sequence, s.Hash};
       },
       [this] {
         auto lines = Lines(contents());
         lines.resize(2);
         WriteAll(logPath(), JoinLines(lines));
       },
       3},
      {"the log was removed",
       [](const Event& s) {
         return ChainHead{s.Sequence, s.Hash};
       },
       [this] { fs::remove(logPath()); }, 3},
      {"the log was replaced by an unkeyed chain",
       [](const Event& s) {
         return ChainHead{s.Sequence, s.Hash};
       },
       [this] {
         fs::remove(logPath());
         // The new chain is valid and has an entry 3, but an unkeyed one with another hash.
         // Verifying the chain alone would not reveal the exchange.
         appendN(*newLog(), 5);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "home");
    LogPtr unkeyed = newLog();
    appendN(*unkeyed, 2);
    LogPtr keyed = newLog();
    keyed->WithKey(key);
    auto start = keyed->Append("approve", "user", base::Json{{"action", "audit.hmac_key.seed"}});
    ASSERT_TRUE(start);
    appendN(*keyed, 2);
    // The expected start is worked out before the damage, because one case reads it from the log
    // that the damage may cut or remove.
    const std::optional<ChainHead> given = c.given(*start);
    c.damage();
    auto report = keyed->VerifyDetailed(given);
    ASSERT_TRUE(report) << report.error().message();
    // A missing start does not clear OK, which speaks only for the chain as it stands. Even a
    // removed log gives OK here, so a caller must look at KeyedStartMissingAt too.
    EXPECT_TRUE(report->OK) << report->Err.message();
    EXPECT_EQ(report->KeyedStartMissingAt, c.wantMissingAt);
  }
}

}  // namespace
}  // namespace velk::audit
