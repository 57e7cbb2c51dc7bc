// The upgrade command and the usage ping of the real executable (built with the test-only
// start-up that routes its HTTPS requests to a local server with a throwaway CA).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/environment.hpp"
#include "base/json.hpp"
#include "release_e2e/hooked_support.hpp"

namespace velk::testing {
namespace {

using release::testing::makeTarGz;
using release::testing::seedOf;
using release::testing::sign;

// Runs upgrade against freshly signed releases and checks both what the command prints and what it
// leaves on disk. A test builds a SignedRelease, publishes it, installs a copy of the executable
// and runs it as version 1.2.0, which the requested version is compared with. Refusals are judged
// by the error text together with unchanged bytes in the copy, the contents of its directory or
// the requests the server saw. The last test follows the usage ping through counting, blocking,
// sending and erasure, with the fixture's default 204 reply.
TEST_F(HookedVelkTest, SignedReleaseUpgradesTheCopyInPlaceAndTheNewCopyRuns) {
  SignedRelease rel("1.3.0");
  publish(rel);
  const std::string exe = installCopy();
  VelkRun r = velk(exe, {"upgrade", "--version", "v1.3.0", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string signer =
      base::HexEncode(base::ByteView(release::testing::publicOf(rel.releaseSeed)));
  // The signer shown is the first 16 hex digits, or 8 bytes, of the release key, not of the root
  // key that publish makes the executable trust.
  EXPECT_EQ(r.out, "Upgraded 1.2.0 \u2192 v1.3.0 (signed by " + signer.substr(0, 16) + "\u2026)\n");
  EXPECT_NE(r.err.find("Verified KEYS file with embedded trust root (1 active keys)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Replaced " + exe + " atomically\n"), std::string::npos) << r.err;
  EXPECT_EQ(binDir(), (std::vector<std::string>{"velk"}));

  // VELK_TESTHOOK_VERSION is still 1.2.0 in env_, so the 1.3.0 printed here comes from the file
  // that was installed.
  VelkRun after = runCaptured(exe, {exe}, envList(env_), dir_);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "velk 1.3.0\n");
}

TEST_F(HookedVelkTest, JsonUpgradeWritesOnlyTheResultObject) {
  SignedRelease rel("2.0.0");
  publish(rel);
  const std::string exe = installCopy();
  VelkRun r = velk(exe, {"upgrade", "--version=2.0.0", "--yes", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --json the progress lines that a plain run writes to stderr must be absent, and all of
  // stdout must parse as one JSON value.
  EXPECT_EQ(r.err, "");
  auto out = base::Parse(r.out);
  ASSERT_TRUE(out) << r.out;
  EXPECT_EQ((*out)["to_version"], "2.0.0");
  EXPECT_EQ((*out)["installed_at"], exe);
}

TEST_F(HookedVelkTest, BadReleasesAndVersionsAreRefusedAndTheBinaryStaysAsItWas) {
  struct Case {
    const char* name;
    std::function<void(SignedRelease&)> spoil;
    std::string version;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"wrong signature", [](SignedRelease& r) { r.tarballSig = sign(seedOf(7), r.tarball); },
       "v1.3.0", "verify tarball: tarball is not signed by any key in the verified KEYS file"},
      {"KEYS by an unknown key", [](SignedRelease& r) { r.keysSig = sign(seedOf(8), r.keys); },
       "v1.3.0", "verify KEYS: KEYS file is not signed by any embedded trust root"},
      {"no binary",
       [](SignedRelease& r) {
         r.setTarball(makeTarGz({{"README", "x"}}));
       },
       "v1.3.0", "extract: tarball does not contain the expected binary: \"velk\""},
      {"parent traversal",
       [](SignedRelease& r) {
         r.setTarball(makeTarGz({{"x/../velk", "x"}}));
       },
       "v1.3.0", "tarball contains an unsafe entry: \"x/../velk\" contains parent traversal"},
      {"truncated",
       [](SignedRelease& r) {
         // The content is 100000 random bytes as hex, which cannot compress to much less than
         // 100000 bytes, so half of the archive ends in the middle of the entry's data.
         std::string t = makeTarGz(
             {{"velk",
               base::HexEncode(base::ByteView(*base::Environment::System().RandomBytes(100000)))}});
         t.resize(t.size() / 2);
         r.setTarball(t);
       },
       "v1.3.0", "extract: extract "},
      {"older signed release under a newer address",
       [](SignedRelease& r) {
         // 9.0.0 is newer than 1.2.0, so this is no downgrade; the program inside still reports
         // 1.3.0, and that mismatch must stop the upgrade.
         r.setTarball(makeTarGz({{"velk-v1.3.0/velk", release::testing::newBinary("1.3.0")}}));
       },
       "v9.0.0",
       "verify version: release binary does not report the requested version: it reports "
       "\"1.3.0\", expected 9.0.0"},
      {"downgrade", [](SignedRelease&) {}, "v1.1.0",
       "refusing to downgrade: 1.1.0 is older than installed 1.2.0"},
      {"slash in version", [](SignedRelease&) {}, "v1.3.0-x/../../y",
       "target version: invalid version string"},
  };
  const std::string exe = installCopy();
  const std::string original = testsupport::ReadAll(exe);
  for (const Case& c : cases) {
    // Dropping the v matters because publish adds its own: v9.0.0 becomes 9.0.0 and is served
    // under /dl/v9.0.0/. The spoiling below has to come before publish, which copies the files.
    SignedRelease rel(c.version.substr(1));  // served at the address of the version asked for
    c.spoil(rel);
    publish(rel);
    VelkRun r = velk(exe, {"upgrade", "--version", c.version, "--yes"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both executables.
    EXPECT_TRUE(testsupport::ReadAll(exe) == original) << c.name;
    EXPECT_EQ(binDir(), (std::vector<std::string>{"velk"})) << c.name;
  }
}

TEST_F(HookedVelkTest, RedirectToAnotherHostIsRefused) {
  SignedRelease rel("1.3.0");
  publish(rel);
  // Replaces the handler after publish, which is still needed for the trusted keys. The redirect
  // target is a name in the server's certificate and is routed to this same server, so it is the
  // pinned host check that has to stop the download.
  handler_ = [](const HttpRequest&) {
    return HttpReply{
        302, "Found", {{"Location", "https://telemetry.velk.test/dl/KEYS"}}, "", false};
  };
  const std::string exe = installCopy();
  const std::string original = testsupport::ReadAll(exe);
  VelkRun r = velk(exe, {"upgrade", "--version", "1.3.0", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("download KEYS: http get https://releases.velk.test/dl/v1.3.0/KEYS-v1.3.0: "
                       "artifact URL is not on the pinned release host: "
                       "\"https://telemetry.velk.test/dl/KEYS\" is on \"telemetry.velk.test\", "
                       "expected \"releases.velk.test\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(testsupport::ReadAll(exe) == original);
}

TEST_F(HookedVelkTest, UpgradeRefusalsBeforeAnyDownload) {
  SignedRelease rel("1.3.0");
  publish(rel);
  const std::string exe = installCopy();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 marks wrong usage and 1 a refusal. A blank version counts as missing, and
  // v1.2.0+build is no newer than 1.2.0 because build metadata does not affect version order.
  for (const Case& c : std::vector<Case>{
           {{"upgrade"}, 1, "velk upgrade: --version is required (find releases at "},
           {{"upgrade", "--version", " "}, 1, "velk upgrade: --version is required"},
           {{"upgrade", "--version", "1.3.0", "extra"},
            2,
            "usage: velk upgrade --version vX.Y.Z [--yes] [--json]"},
           {{"upgrade", "--version", "v1.2.0+build"}, 1, "refusing to downgrade: already at 1.2.0"},
           {{"upgrade", "--version", "1.3.0"},
            1,
            "velk upgrade: refusing to upgrade non-interactively without --yes"},
       }) {
    VelkRun r = velk(exe, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  env_.erase("VELK_TESTHOOK_RELEASE_KEYS");
  VelkRun noKeys = velk(exe, {"upgrade", "--version", "1.3.0", "--yes"});
  EXPECT_NE(noKeys.err.find("this build has no embedded release-signing keys"), std::string::npos);
  // Holds for the table and the run without keys alike, so these checks come before the first
  // download.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HookedVelkTest, UsagePingIsSentAtMostOnceADayAndNeverWhenBlocked) {
  const std::string exe = installCopy();
  env_.erase("VELK_TELEMETRY_DISABLED");
  ASSERT_EQ(velk(exe, {"telemetry", "enable", "--yes"}).status, 0);
  EXPECT_TRUE(server_.requests().empty());  // the telemetry command itself never pings

  // Surrounding spaces and letter case must not matter, so this value blocks as TRUE does.
  env_["VELK_TELEMETRY_DISABLED"] = " On ";
  ASSERT_EQ(velk(exe, {"version"}).status, 0);
  EXPECT_TRUE(server_.requests().empty());
  env_.erase("VELK_TELEMETRY_DISABLED");

  EXPECT_NE(velk(exe, {"no-such-command"}).status, 0);
  EXPECT_TRUE(server_.requests().empty());  // a failed command neither counts nor pings

  ASSERT_EQ(velk(exe, {"version"}).status, 0);
  ASSERT_EQ(velk(exe, {"version"}).status, 0);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/cli/ping");
  auto body = base::Parse(reqs[0].body);
  ASSERT_TRUE(body) << reqs[0].body;
  EXPECT_EQ((*body)["velk_version"], "1.2.0");
  // The telemetry entry is the enable run, and the version entry is the run that sent this ping,
  // so a run is counted before its ping goes out. The earlier blocked version run is not included.
  EXPECT_EQ((*body)["top_root_commands"].dump(),
            R"([{"count":1,"name":"telemetry"},{"count":1,"name":"version"}])");

  VelkRun status = velk(exe, {"telemetry", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  auto st = base::Parse(status.out);
  ASSERT_TRUE(st);
  // This is true just after a ping, so it does not tell whether the day's ping is still due.
  EXPECT_EQ((*st)["would_send"], true);
  EXPECT_EQ((*st)["commands_24h"], 1);  // the second version run, counted after the ping
  EXPECT_TRUE(st->contains("last_ping_at"));

  VelkRun forget = velk(exe, {"telemetry", "forget", "--json"});
  ASSERT_EQ(forget.status, 0) << forget.err;
  EXPECT_EQ(forget.out,
            "{\"_schema\":1,\"enabled\":false,\"blocked_by_env\":false,"
            "\"erasure\":\"requested\"}\n");
  // The earlier reqs is a copy, so the list is fetched again. Its second entry is the erasure;
  // neither status nor forget added a ping.
  reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v1/cli/erasure");
  EXPECT_FALSE(fs::exists(dir_ / "config" / "velk-telemetry.json"));
}

}  // namespace
}  // namespace velk::testing
