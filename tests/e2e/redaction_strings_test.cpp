// A stored value whose first part a program prints inside a terminal control string (or right
// after a C1 control, or after the parameters of a control sequence) and whose rest it prints
// after a colour change or a C1 CSI: a terminal draws only the
// rest, but whoever reads the output as bytes gets the value whole. Through `velk redact` and
// through `velk run` on a terminal (under `script`) it must come back as a marker. So must a value
// whose two parts a program prints with bytes between them that a terminal does not draw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace redaction_strings_e2e {

using Outcome = testing::VelkRun;

constexpr char kPassword[] = "an e2e control-string password";
constexpr char kValue[] = "sk-live-ABCDEF123456";

class RedactionStringsE2E : public testing::ProjectSandbox {
 protected:
  RedactionStringsE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Outcome add = velk({"secret", "add", "S1", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
  }
};

// `before`: the bytes before the value's first eleven bytes; `between`: those between them and
// the rest of the value; `after`: those after the value, before the line's end; the printf(1)
// format text of each (read by printf(1) inside the double quotes of sh(1), so a backslash for
// printf is written twice there).
struct Case {
  std::string name, before, between, printfBefore, printfBetween, after = "", printfAfter = "";
};

std::vector<Case> Cases() {
  return {
      {"SOS", "\x1bX", "\x1b[1m", "\\033X", "\\033[1m"},
      {"OSC ended by BEL", "\x1b]0;", "\x07\x1b[1m", "\\033]0;", "\\007\\033[1m"},
      {"8-bit DCS", "\x90", "\x1b[1m", "\\220", "\\033[1m"},
      {"8-bit CSI", "\x9b", "\x1b[1m", "\\233", "\\033[1m"},
      {"UTF-8 OSC", "\xc2\x9d", "\x1b[1m", "\\302\\235", "\\033[1m"},
      // A terminal reads ESC "[" and the value's first byte as `ESC [ s`.
      {"ESC [ and the first byte", "\x1b[", "\x1b[1m", "\\033[", "\\033[1m"},
      {"C1 CSI in an SOS", "\x1bX",
       "\x9b"
       "1m",
       "\\033X", "\\2331m", "\x1b\\", "\\033\\\\\\\\"},
      // A terminal reads `ESC [ 1 s`: the value's first byte is the final byte of a control
      // sequence with a parameter.
      {"ESC [ with a parameter and the first byte", "\x1b[1", "\x1b[0;31m", "\\033[1",
       "\\033[0;31m"},
      // A C1 CSI inside a C1 control string, between the value's parts.
      {"C1 CSI in an 8-bit SOS", "\x98",
       "\x9b"
       "1m",
       "\\230", "\\2331m", "\x1b\\", "\\033\\\\\\\\"},
  };
}

TEST_F(RedactionStringsE2E, RedactTurnsAValueBegunInAControlStringIntoAMarker) {
  const std::string value = kValue;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Outcome r = velk({"redact"}, "k=" + c.before + value.substr(0, 11) + c.between +
                                     value.substr(11) + c.after + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "k=" + c.before + "[REDACTED]" + c.after + "\n");
  }
}

TEST_F(RedactionStringsE2E, RunOnATerminalTurnsAValueBegunInAControlStringIntoAMarker) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string format =
        "k=" + c.printfBefore + "%s" + c.printfBetween + "%s" + c.printfAfter + "\\n";
    const std::string line = "velk run --env S1=@S1 --grant-project once -- sh -c 'printf \"" +
                             format +
                             "\" \"$(printf %s \"$S1\" | cut -c1-11)\" "
                             "\"$(printf %s \"$S1\" | cut -c12-)\"'";
    Outcome o = run("/usr/bin/script", {"script", "-qec", line, "/dev/null"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out.find(kValue), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("DEF123456"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("k=" + c.before + "[REDACTED]" + c.after + "\r\n"), std::string::npos)
        << o.out;
  }
}

// Bytes a terminal does not draw between the value's first eleven bytes and its rest (controls,
// a character taken back by backspace, a byte above 0x7F inside a control sequence, sequences of
// several KiB): the terminal shows the value whole. `between` and its printf(1) format text.
struct UndrawnCase {
  std::string name, between, printfBetween;
};

std::vector<UndrawnCase> UndrawnCases() {
  const std::string ones(5000, '1'), title(5000, 't');
  return {
      {"BEL", "\x07", "\\007"},
      {"NUL", std::string(1, '\0'), "\\000"},
      {"ENQ", "\x05", "\\005"},
      {"SO and SI", "\x0e\x0f", "\\016\\017"},
      {"DEL", "\x7f", "\\177"},
      {"a character and backspace", "#\b", "#\\010"},
      {"a character above 0x7F inside a CSI", "\x1b[1\xc3\xa9m", "\\033[1\\303\\251m"},
      {"a CSI of 5000 bytes", "\x1b[" + ones + "m", "\\033[" + ones + "m"},
      {"an OSC of 5000 bytes", "\x1b]0;" + title + "\x07", "\\033]0;" + title + "\\007"},
      {"a DCS of 5000 bytes", "\x1bP" + title + "\x1b\\", "\\033P" + title + "\\033\\\\\\\\"},
  };
}

TEST_F(RedactionStringsE2E, RedactTurnsAValueSplitByUndrawnBytesIntoAMarker) {
  const std::string value = kValue;
  for (const UndrawnCase& c : UndrawnCases()) {
    SCOPED_TRACE(c.name);
    Outcome r = velk({"redact"}, "k=" + value.substr(0, 11) + c.between + value.substr(11) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "k=[REDACTED]\n");
  }
  // Without a value the same bytes come out as they went in.
  const std::string plain = std::string("beep\x07 nul\0 del\x7f 10%\b\b\b20%\r\n", 27) +
                            "\x1b[1\xc3\xa9m\x1b]0;" + std::string(5000, 't') + "\x07" + "ok\n";
  Outcome same = velk({"redact"}, plain);
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, plain);
}

TEST_F(RedactionStringsE2E, RunOnATerminalTurnsAValueSplitByUndrawnBytesIntoAMarker) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  for (const UndrawnCase& c : UndrawnCases()) {
    SCOPED_TRACE(c.name);
    const std::string line = "velk run --env S1=@S1 --grant-project once -- sh -c 'printf \"k=%s" +
                             c.printfBetween +
                             "%s\\n\" \"$(printf %s \"$S1\" | cut -c1-11)\" "
                             "\"$(printf %s \"$S1\" | cut -c12-)\"'";
    Outcome o = run("/usr/bin/script", {"script", "-qec", line, "/dev/null"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out.find(kValue), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("DEF123456"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("k=[REDACTED]\r\n"), std::string::npos) << o.out;
  }
}

}  // namespace redaction_strings_e2e
}  // namespace velk
