// Getting a stored value out of `velk run` from outside: values with line breaks, values that
// begin with another stored value, values right after an escape introducer and output to a slow
// reader, each through pipes and on a terminal (under `script`), must come back as markers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace redaction_leaks_e2e {

using Outcome = testing::VelkRun;

constexpr char kPassword[] = "an e2e leak-hunt password";
constexpr char kShort[] = "sk_live_e2eX";
constexpr char kLong[] = "sk_live_e2eX_TAIL";
constexpr char kPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIKx1e2eLeakHuntTestKeyMaterialOnly0123\n"
    "-----END PRIVATE KEY-----\n";

// A fresh home and project with three stored values: A, B (A and a tail) and the key PEM (a
// file). Every command can run through pipes or on a terminal under `script`.
class RedactionLeaksE2E : public testing::ProjectSandbox {
 protected:
  RedactionLeaksE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
    for (auto [name, value] : {std::pair{"A", kShort}, std::pair{"B", kLong}}) {
      Outcome add = velk({"secret", "add", name, "--from-stdin", "--expose=always"}, value);
      ASSERT_EQ(add.status, 0) << add.err;
    }
    const std::string pemPath = (dir_ / "key.pem").string();
    {
      std::ofstream f(pemPath);
      f << kPem;
    }
    Outcome add =
        velk({"secret", "add", "PEM", "--kind", "file", "--from-file", pemPath, "--expose=always"});
    ASSERT_EQ(add.status, 0) << add.err;
    std::filesystem::remove(pemPath);
  }

  enum class Via { pipes, terminal };

  // `velk <args>` run by the shell, through pipes or under `script -qc`.
  Outcome velkVia(Via via, const std::string& args) {
    const std::string line = "velk " + args;
    if (via == Via::pipes) return run("/bin/sh", {"sh", "-c", line});
    return run("/usr/bin/script", {"script", "-qec", line, "/dev/null"});
  }

  // Asserts that no line of the key and no tail of B came through.
  static void expectNoValue(const std::string& out) {
    for (const std::string& line : base::Split(kPem, "\n")) {
      if (line.size() < 6) continue;
      EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(out.find(kShort), std::string::npos) << out;
    EXPECT_EQ(out.find("_TAIL"), std::string::npos) << out;
  }
};

constexpr const char* ViaName(int i) { return i == 0 ? "pipes" : "terminal"; }

TEST_F(RedactionLeaksE2E, StoredValuesComeBackAsMarkers) {
  struct Case {
    std::string name, args;
    std::vector<std::string> wants;  // the accepted outputs, line ends as LF
  };
  const std::vector<Case> cases = {
      {"file value with line breaks",
       "run --file K=@PEM --grant-project once -- sh -c 'echo start; cat \"$K\"; echo end'",
       // The stored value may or may not keep the file's last line end.
       {"start\n[REDACTED]end\n", "start\n[REDACTED]\nend\n"}},
      {"value that begins with another value",
       "run --env A=@A --env B=@B --grant-project once -- sh -c 'echo \"$B\"; echo \"$A\"'",
       {"[REDACTED]\n[REDACTED]\n"}},
      {"value right after an escape introducer",
       "run --env A=@A --grant-project once -- sh -c 'printf \"X\\033[%s\\n\" \"$A\"'",
       {"X\x1b[[REDACTED]\n"}},
  };
  for (const Case& c : cases) {
    for (Via via : {Via::pipes, Via::terminal}) {
      SCOPED_TRACE(c.name + " via " + ViaName(static_cast<int>(via)));
      Outcome o = velkVia(via, c.args);
      ASSERT_EQ(o.status, 0) << o.out << o.err;
      expectNoValue(o.out);
      expectNoValue(o.err);
      std::string out = o.out;
      // The terminal under `script` still shows line breaks as CR LF.
      if (via == Via::terminal) {
        EXPECT_EQ(out.find("\n"), out.find("\r\n") + 1) << out;
        out = base::Join(base::Split(out, "\r\n"), "\n");
      }
      // On the terminal velk's own notes arrive with the output.
      std::string kept;
      for (const std::string& line : base::Split(out, "\n")) {
        if (!base::HasPrefix(line, "[velk] ")) kept += line + "\n";
      }
      out = kept.substr(0, kept.size() - 1);
      EXPECT_NE(std::find(c.wants.begin(), c.wants.end(), out), c.wants.end()) << out;
    }
  }
}

// An 80-byte value printed as tools print it: base64 of the value with its line end (two lines
// at 76 columns), base64 of a longer line at 64 columns, hex of one at 60 (`xxd -p`), and split
// by a charset designation and a colour reset: through `velk run` on pipes and through
// `velk redact`, no base64 or hex of the value and no value comes out.
TEST_F(RedactionLeaksE2E, WrappedEncodingsAndSplitValuesComeBackAsMarkers) {
  const std::string wide =
      "wide_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789end";
  ASSERT_EQ(wide.size(), 80u);
  Outcome add = velk({"secret", "add", "W", "--from-stdin", "--expose=always"}, wide);
  ASSERT_EQ(add.status, 0) << add.err;
  // Stretches of the encodings that only the value decides, wherever it starts in a group.
  std::vector<std::string> encoded;
  for (size_t pad = 0; pad < 3; ++pad) {
    encoded.push_back(std::string(base::Base64Encode(std::string(pad, 'x') + wide)).substr(4, 24));
  }
  encoded.push_back(base::HexEncode(wide).substr(0, 24));
  auto expectNoEncodedValue = [&](const std::string& out) {
    std::string joined;
    for (char c : out) {
      if (c != '\n' && c != '\r') joined += c;
    }
    EXPECT_EQ(joined.find(wide), std::string::npos) << out;
    for (const std::string& e : encoded) EXPECT_EQ(joined.find(e), std::string::npos) << e << "\n" << out;
  };

  Outcome o = velkVia(Via::pipes,
                      "run --env W=@W --grant-project once -- sh -c '"
                      "echo \"$W\" | base64; "
                      "printf \"KEY=%s\\n\" \"$W\" | base64 -w 64; "
                      "printf \"x=%s\\n\" \"$W\" | xxd -p; "
                      "printf \"k=%s\\033(B\\033[m%s\\n\" \"$(printf %s \"$W\" | cut -c1-10)\" "
                      "\"$(printf %s \"$W\" | cut -c11-)\"'");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  expectNoEncodedValue(o.out);
  EXPECT_NE(o.out.find("[REDACTED_B64]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[REDACTED_HEX]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("k=[REDACTED]\n"), std::string::npos) << o.out;

  std::string input = "k=" + wide.substr(0, 10) + "\x1b[1m" + wide.substr(10) + "\n";
  const std::string b64 = std::string(base::Base64Encode("KEY=" + wide + "\n"));
  for (size_t i = 0; i < b64.size(); i += 76) input += b64.substr(i, 76) + "\r\n";
  Outcome r = velk({"redact"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  expectNoEncodedValue(r.out);
  EXPECT_EQ(r.out.substr(0, 13), "k=[REDACTED]\n") << r.out;
  // Without an escape sequence or a wrapped encoding the text passes as it came.
  Outcome same = velk({"redact"}, "plain text, \x1b[1mbold\x1b[m\n");
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "plain text, \x1b[1mbold\x1b[m\n");
}

// A reader that takes its time: the child has long ended when the last bytes are written out,
// and the run still succeeds with every line delivered.
TEST_F(RedactionLeaksE2E, SlowReaderGetsTheWholeOutput) {
  Outcome o = run("/bin/sh", {"sh", "-c",
                              "{ velk run --env A=@A --grant-project once -- sh -c "
                              "'seq 1 200000; echo \"$A\"'; echo velk=$? >&2; } | "
                              "(sleep 3; tail -n 2)"});
  EXPECT_EQ(o.out, "200000\n[REDACTED]\n") << o.err;
  EXPECT_NE(o.err.find("velk=0"), std::string::npos) << o.err;
}

}  // namespace redaction_leaks_e2e
}  // namespace velk
