// The daemon's own audit events on the main road: after `velk init`, `secret add` and one
// `velk run`, every event after the first keyed one is keyed, the daemon's session, lease and
// lock events included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace {

using testing::VelkRun;

constexpr char kPassword[] = "an audit-key e2e password";

class AuditKeyedE2E : public testing::ProjectSandbox {
 protected:
  AuditKeyedE2E() : ProjectSandbox(kPassword) {}

  // The "scheme" of every daemon event in the log, in order.
  std::vector<std::string> daemonSchemes() {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(slurp(dir_ / "velk-home" / "audit.jsonl"), "\n")) {
      if (line.empty()) continue;
      auto event = nlohmann::json::parse(line);
      if (event.value("actor", "") == "daemon") out.push_back(event.value("scheme", ""));
    }
    return out;
  }
};

TEST_F(AuditKeyedE2E, DaemonEventsOfARunAreKeyed) {
  VelkRun add = velk({"secret", "add", "T", "--from-stdin", "--expose=always"}, "audit-key-tok");
  ASSERT_EQ(add.status, 0) << add.err;
  VelkRun run = velk({"run", "--env", "KEY=@T", "--grant-project", "once", "--", "true"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The daemon's lock event is written when the vault is locked through it.
  VelkRun lock = velk({"vault", "lock"});
  ASSERT_EQ(lock.status, 0) << lock.err;

  std::vector<std::string> schemes = daemonSchemes();
  ASSERT_FALSE(schemes.empty());
  for (const std::string& scheme : schemes) EXPECT_EQ(scheme, "hmac-sha256-v1");

  VelkRun verify = velk({"audit", "verify", "--json"});
  ASSERT_EQ(verify.status, 0) << verify.out << verify.err;
  auto report = nlohmann::json::parse(verify.out);
  EXPECT_EQ(report["chain"], "verified");
  EXPECT_FALSE(report.contains("unauthenticated_after_keyed")) << verify.out;
}

}  // namespace
}  // namespace velk
