// Values printed the ways real tools print them: coloured by grep, base64 wrapped by `base64` and
// PEM, base64 of a longer text (HTTP Basic, a JWT payload), base32 wrapped by `base32`, hex
// wrapped by `xxd -p`, and a multi-line value on a terminal that turns each line feed into CR LF.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "oracle.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

using oracle::MakeItem;
using oracle::Views;

std::string Wrap(std::string_view text, size_t width, std::string_view lineEnd) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(lineEnd);
  }
  return out;
}

// The value's base32 form (with "=" fill), as `base32 -w 0` prints it.
std::string Base32(std::string_view v) {
  for (const formDef& f : buildForms(v)) {
    if (f.marker == "[REDACTED_B32]") return f.needle.str();
  }
  return {};
}

std::string Base64URL(std::string_view v) {
  std::string s = base::Base64Encode(v);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// 72 bytes: its base64 takes two lines at 76 and at 64 columns, its hex three at 60.
const std::string kLong =
    "sk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
const std::string kMultiLine = "line-one-secret\nline-two-secret\n";
const std::string kShort = "s3cr3t-Value/42";
// Its base64 holds "-" or "_" in the URL-safe alphabet wherever it starts.
const std::string kURLish = "url?>>??~~~value";

struct EncodingCase {
  std::string name;
  std::string text;
  std::string want;      // exact output; empty: only `marker` is checked
  std::string marker;    // must be in the output
  bool escapes = false;  // only the escape-aware writer finds it
};

std::vector<EncodingCase> Cases() {
  std::vector<EncodingCase> cases = {
      {"grep colour inside the value", "API_KEY=s3cr3t-\x1b[01;31m\x1b[KValue\x1b[m\x1b[K/42\n",
       "API_KEY=[REDACTED]\n", "[REDACTED]", true},
      {"base64 wrapped at 76", Wrap(base::Base64Encode(kLong), 76, "\n"), "[REDACTED_B64]\n",
       "[REDACTED_B64]"},
      {"base64 wrapped at 76 with CR LF", Wrap(base::Base64Encode(kLong), 76, "\r\n"),
       "[REDACTED_B64]\r\n", "[REDACTED_B64]"},
      {"PEM body at 64",
       "-----BEGIN KEY-----\n" + Wrap(base::Base64Encode(kLong), 64, "\n") + "-----END KEY-----\n",
       "-----BEGIN KEY-----\n[REDACTED_B64]\n-----END KEY-----\n", "[REDACTED_B64]"},
      {"PEM body at 64 with CR LF", Wrap(base::Base64Encode(kLong), 64, "\r\n"),
       "[REDACTED_B64]\r\n", "[REDACTED_B64]"},
      // 72 bytes give 120 base32 characters: two lines at 76 columns, three at 48.
      {"base32 wrapped at 76", Wrap(Base32(kLong), 76, "\n"), "[REDACTED_B32]\n", "[REDACTED_B32]"},
      {"base32 wrapped at 48 with CR LF", Wrap(Base32(kLong), 48, "\r\n"), "[REDACTED_B32]\r\n",
       "[REDACTED_B32]"},
      {"xxd -p at 60", Wrap(base::HexEncode(kLong), 60, "\n"), "[REDACTED_HEX]\n",
       "[REDACTED_HEX]"},
      {"xxd -p at 60 with CR LF", Wrap(base::HexEncode(kLong), 60, "\r\n"), "[REDACTED_HEX]\r\n",
       "[REDACTED_HEX]"},
      {"multi-line value on a terminal", "key:\r\nline-one-secret\r\nline-two-secret\r\n$ ",
       "key:\r\n[REDACTED]$ ", "[REDACTED]"},
      {"multi-line value without its last line end", "line-one-secret\r\nline-two-secret!",
       "[REDACTED]!", "[REDACTED]"},
  };
  // `echo "$V" | base32`: the value and a line end. The characters that the value alone decides
  // become the marker; the last ones carry bits of the line end and stay.
  const std::string withLF = Base32(kLong + "\n");
  const size_t decided = kLong.size() * 8 / 5;
  cases.push_back({"base32 of the value and a line end", withLF + "\n",
                   "[REDACTED_B32]" + withLF.substr(decided) + "\n", "[REDACTED_B32]"});
  cases.push_back({"base32 of the value and a line end, wrapped at 76", Wrap(withLF, 76, "\n"),
                   "[REDACTED_B32]" + withLF.substr(decided) + "\n", "[REDACTED_B32]"});
  // HTTP Basic credentials: the value starts 0, 1 and 2 bytes into a group of three.
  for (std::string user : {"ab:", "abc:", "abcd:"}) {
    cases.push_back({"basic auth after " + user,
                     "Authorization: Basic " + base::Base64Encode(user + kShort) + "\r\n", "",
                     "[REDACTED_B64]"});
  }
  // A JWT-like payload: URL-safe base64 of a longer text, at each of the three offsets.
  for (std::string before : {"{\"k\":\"", "{\"kk\":\"", "{\"kkk\":\""}) {
    cases.push_back({"url-safe base64 after " + before,
                     "eyJhbGciOiJIUzI1NiJ9." + Base64URL(before + kURLish + "\"}") + ".sig", "",
                     "[REDACTED_B64U]"});
  }
  return cases;
}

std::string Stream(const std::vector<store::Item>& items, StreamingWriter::Mode mode,
                   const std::string& text, bool byByte) {
  std::string out;
  FuncWriter sink([&](std::string_view p) {
    out.append(p);
    return base::Error();
  });
  StreamingWriter w(sink, Views(items), mode);
  if (byByte) {
    for (char c : text) EXPECT_FALSE(w.Write(std::string_view(&c, 1)));
  } else {
    EXPECT_FALSE(w.Write(text));
  }
  EXPECT_FALSE(w.Flush());
  return out;
}

TEST(Encodings, CommonToolOutputIsRedacted) {
  const std::vector<store::Item> items = {MakeItem("LONG", kLong), MakeItem("ML", kMultiLine),
                                          MakeItem("API", kShort), MakeItem("URL", kURLish)};
  for (const EncodingCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string once = Apply(c.text, Views(items), oracle::System()).Output;
    const std::string want = c.want.empty() ? once : c.want;
    EXPECT_NE(want.find(c.marker), std::string::npos) << want;
    if (!c.escapes) {
      EXPECT_EQ(once, want);
    }
    for (bool byByte : {false, true}) {
      EXPECT_EQ(Stream(items, StreamingWriter::Mode::ansiAware, c.text, byByte), want);
      if (!c.escapes) {
        EXPECT_EQ(Stream(items, StreamingWriter::Mode::plain, c.text, byByte), want);
      }
    }
  }
}

// Inside a longer base64 text only the characters that the value alone decides are replaced:
// at most two on each side carry bits of the neighbouring bytes and stay.
TEST(Encodings, Base64InsideALongerTextKeepsOnlyTheSharedCharacters) {
  const std::vector<store::Item> items = {MakeItem("API", kShort)};
  for (std::string before : {"", "a", "ab", "abc", "abcd"}) {
    for (std::string after : {"", "x", "xy"}) {
      SCOPED_TRACE(before + "|" + after);
      const std::string enc = base::Base64Encode(before + kShort + after);
      const std::string out = Apply(enc, Views(items), oracle::System()).Output;
      const size_t at = out.find("[REDACTED_B64]");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_LE(at, (before.size() * 4 + 2) / 3 + 1) << out;
      EXPECT_LE(out.size() - at - 14, (after.size() * 4 + 2) / 3 + 4) << out;
    }
  }
}

}  // namespace
}  // namespace velk::redactor
