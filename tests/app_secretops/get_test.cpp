/*
 * Runs the secret family's get, reveal and copy words end to end and checks what reaches the
 * output, the clipboard and the audit trail. SetUp stores one text secret and one binary secret,
 * then replaces the plaintext gate, the clipboard and the terminal check with lambdas that record
 * their calls and return what the test has set. A plaintext request passes the gate first, then
 * hands out the value, then leaves one read record. Requests for metadata reach neither the gate
 * nor the audit trail.
 */
#include <gtest/gtest.h>

#include "app/cli/errors.hpp"
#include "family_fixture.hpp"

namespace velk::app::secretops {
namespace {

using testing::CommandRun;

class SecretGetTest : public testing::SecretFamilyTest {
 protected:
  void SetUp() override {
    SecretFamilyTest::SetUp();
    store::Handle h = open();
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", "s3cr3t", {}).has_value());
    // The length is given because the value holds a zero byte, at which a plain C string would
    // end. The five bytes are FF 00 70 65 6D, and FF cannot occur in UTF-8, so the value does not
    // count as text.
    ASSERT_TRUE(h.UpsertItem("CERT", "file", std::string("\xff\x00pem", 5), {}).has_value());
    deps_.EnforceSecretPlaintextPolicyInteractive =
        [this](const base::Context&, store::Handle&, std::string_view item,
               const store::PlaintextAction& action, std::istream&, std::ostream&) {
          // The call is recorded before gateErr_ is returned, so gated_ also lists requests that
          // the gate refused.
          gated_.push_back(std::string(item) + ":" + action);
          return gateErr_;
        };
    deps_.ClipboardCopy = [this](base::ByteView value) {
      clipboard_ = std::string(value.sv());
      return clipErr_;
    };
    deps_.RevealIsTTY = [this](const std::ostream&) { return tty_; };
  }

  std::vector<std::string> gated_;
  base::Error gateErr_;
  base::Error clipErr_;
  // A starting text that no test copies, so a clipboard that was not called differs from one that
  // was given an empty value.
  std::string clipboard_ = "<untouched>";
  bool tty_ = false;
};

TEST_F(SecretGetTest, RevealWritesTheValueWithALineFeedOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> args;
    bool tty;
    std::string out;
  };
  // By default the line feed follows the terminal: absent on a pipe, added on a terminal.
  // --newline adds it on a pipe too, and --no-newline wins over both the terminal and a later
  // --newline. The binary secret gets no line feed even with --newline on a terminal, so its bytes
  // come out exactly as stored.
  const std::vector<Case> cases = {
      {{"reveal", "API_KEY"}, false, "s3cr3t"},
      {{"reveal", "API_KEY"}, true, "s3cr3t\n"},
      {{"reveal", "API_KEY", "--newline"}, false, "s3cr3t\n"},
      {{"reveal", "API_KEY", "--no-newline", "--newline"}, true, "s3cr3t"},
      {{"get", "API_KEY", "--reveal"}, false, "s3cr3t"},
      {{"reveal", "CERT", "--newline"}, true, std::string("\xff\x00pem", 5)},
  };
  for (const Case& c : cases) {
    tty_ = c.tty;
    // Cleared for each case, so the size check below proves one audit record per reveal and not a
    // running total.
    audits_.clear();
    CommandRun r = run(c.args);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    ASSERT_EQ(audits_.size(), 1u);
    EXPECT_EQ(audits_[0].type, "read");
    EXPECT_EQ(audits_[0].details["action"], "secret.get.reveal");
    EXPECT_EQ(audits_[0].details["outcome"], "revealed");
  }
  // gated_ is not cleared in the loop, so its front is the call of the first case.
  EXPECT_EQ(gated_.front(), "API_KEY:reveal");
}

TEST_F(SecretGetTest, RevealJsonUsesBase64ForBytesThatAreNotText) {
  CommandRun r = run({"reveal", "CERT", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  // FF 00 70 encodes to /wBw and the remaining 65 6D to ZW0=, with one padding sign because the
  // last group has two bytes.
  EXPECT_EQ((*j)["secret"]["value_base64"], "/wBwZW0=");
  EXPECT_FALSE((*j)["secret"].contains("value"));
  EXPECT_FALSE(j->contains("brokered_example"));
}

TEST_F(SecretGetTest, RefusedGateShowsNothingAndRecordsNoRead) {
  gateErr_ = base::NewError("blocked");
  // Both plaintext words must stop at the gate's own error: nothing printed, nothing copied and no
  // read recorded for a value that was not shown.
  for (std::string word : {"reveal", "copy"}) {
    CommandRun r = run({word, "API_KEY"});
    EXPECT_EQ(r.err.message(), "blocked");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(clipboard_, "<untouched>");
  EXPECT_TRUE(audits_.empty());
}

TEST_F(SecretGetTest, CopyGivesTheValueToTheClipboardThenAudits) {
  CommandRun r = run({"copy", "API_KEY"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(clipboard_, "s3cr3t");
  EXPECT_EQ(gated_, std::vector<std::string>{"API_KEY:copy"});
  EXPECT_NE(r.out.find("Copied the secret value to the clipboard."), std::string::npos) << r.out;
  // The confirmation must not repeat the value, or copying would also leave it on the screen.
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].details["action"], "secret.get.copy");

  audits_.clear();
  // A copy that fails after the gate has passed returns the clipboard's error unchanged and leaves
  // no audit record, which shows that the record is written after the copy has succeeded.
  clipErr_ = base::NewError("exec: \"xsel\": executable file not found in $PATH");
  r = run({"get", "API_KEY", "--copy"});
  EXPECT_EQ(r.err.message(), clipErr_.message());
  EXPECT_TRUE(audits_.empty());
}

TEST_F(SecretGetTest, MetadataModesRunNoGateAndAuditNothing) {
  for (std::string word : {"get", "retrieve", "show"}) {
    CommandRun r = run({word, "API_KEY"});
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_NE(r.out.find("Metadata only."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  }
  CommandRun r = run({"get", "API_KEY", "--json"});
  auto j = base::Parse(r.out);
  ASSERT_TRUE(j.has_value()) << r.out;
  EXPECT_EQ((*j)["secret"]["name"], "API_KEY");
  EXPECT_FALSE((*j)["secret"].contains("value"));
  // The brokered example comes with the metadata form and is absent from the reveal form, so the
  // two JSON shapes differ in more than the value.
  EXPECT_TRUE(j->contains("brokered_example"));
  EXPECT_TRUE(gated_.empty());
  EXPECT_TRUE(audits_.empty());
}

TEST_F(SecretGetTest, NameErrors) {
  CommandRun r = run({"get", "A", "B"});
  EXPECT_EQ(r.err.message(), "secret get expects exactly one secret name");
  // An unknown name is reported before the gate runs, as the empty gated_ below shows, so nobody
  // is asked to approve a secret that does not exist. The error maps to exit code 6.
  r = run({"reveal", "NOPE"});
  EXPECT_EQ(r.err.message(), "secret \"NOPE\" not found in vault");
  EXPECT_EQ(cli::appErrorExitCode(r.err), 6);
  EXPECT_TRUE(gated_.empty());
}

}  // namespace
}  // namespace velk::app::secretops
