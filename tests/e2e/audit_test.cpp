// `velk audit` against a real vault: verification, views, export with its trailer, tail, and
// the exit status on a tampered log.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace velk::testing {
namespace audit_e2e {

// Runs velk commands against a new vault and compares exit status, standard output and standard
// error. SetUp creates the vault and runs one more command on it, so each test starts with a log
// that already holds events. Tests read the log through the commands, or first edit the file
// behind auditPath. env_ applies to later velk calls, so a variable erased there is gone for the
// commands that follow.
class AuditE2E : public VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = "audit-master";
    VelkRun init = velk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    // One more keyed event from a vault-opening command, so the log has something to show.
    ASSERT_EQ(velk({"audit", "verify"}).status, 0);
  }

  std::filesystem::path auditPath() const { return dir_ / "velk-home" / "audit.jsonl"; }

  // Text after the last newline is dropped: "a\nb" gives only "a". Output that ends in a newline
  // therefore yields no empty last row, which the row counts below rely on.
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  // Changes the first event's type, so its hash no longer matches.
  void tamperFirstEvent() {
    std::string text = slurp(auditPath());
    const size_t at = text.find("\"type\":\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 8 characters long, so the x lands at the start of the value: "init"
    // would become "xinit". The line remains valid JSON.
    text.insert(at + 8, "x");
    std::ofstream(auditPath(), std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(AuditE2E, VerifyViewsAndExport) {
  VelkRun plain = velk({"audit"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("Audit verified"), std::string::npos);

  VelkRun report = velk({"audit", "verify", "--json"});
  ASSERT_EQ(report.status, 0) << report.err;
  auto json = nlohmann::json::parse(report.out);
  EXPECT_EQ(json["chain"], "verified");
  const auto total = json["total_entries"].get<std::int64_t>();
  EXPECT_GT(total, 0);

  VelkRun table = velk({"audit", "--format", "table"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out.rfind("time ", 0), 0u) << table.out;

  VelkRun exported = velk({"audit", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::vector<std::string> rows = lines(exported.out);
  ASSERT_GE(rows.size(), 2u);
  auto trailer = nlohmann::json::parse(rows.back());
  EXPECT_EQ(trailer["_trailer"], true);
  // The trailer does not count itself: three rows mean a count of 2.
  EXPECT_EQ(trailer["count"].get<size_t>(), rows.size() - 1);
  EXPECT_EQ(trailer["hmac"].get<std::string>().size(), 64u);

  VelkRun tail = velk({"audit", "tail", "--json", "-n", "1"});
  ASSERT_EQ(tail.status, 0) << tail.err;
  ASSERT_EQ(lines(tail.out).size(), 1u);
  // Sequences start at 1 without gaps, so the newest one equals the number of exported events. An
  // event appended by the export after its rows would break this.
  EXPECT_EQ(nlohmann::json::parse(tail.out)["sequence"], rows.size() - 1);
}

TEST_F(AuditE2E, TamperedLogFailsWithStatus) {
  tamperFirstEvent();
  VelkRun plain = velk({"audit"});
  EXPECT_NE(plain.status, 0);
  EXPECT_EQ(plain.out, "");
  EXPECT_FALSE(plain.err.empty());

  VelkRun report = velk({"audit", "verify", "--json"});
  EXPECT_NE(report.status, 0);
  // Parsing all of standard output works because the failure message goes to standard error.
  auto json = nlohmann::json::parse(report.out);
  EXPECT_EQ(json["status"], "corrupt");
  EXPECT_EQ(json["chain_ok"], false);
  EXPECT_EQ(json["first_corruption_at"], 1);
  EXPECT_NE(report.err.find("audit chain verification failed"), std::string::npos);
}

TEST_F(AuditE2E, ExportWithoutAnyKeyFails) {
  env_.erase("VELK_MASTER_PASSWORD");
  VelkRun exported = velk({"audit", "export"});
  EXPECT_NE(exported.status, 0);
  EXPECT_EQ(exported.out, "");
  EXPECT_NE(exported.err.find("audit export trailer key must be 32 bytes"), std::string::npos);
}

}  // namespace audit_e2e
}  // namespace velk::testing
