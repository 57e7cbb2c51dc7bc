#include "release/upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "support/release_fixture.hpp"
#include "support/support.hpp"

namespace velk::release {
namespace {

using testing::makeTarGz;
using testing::seedOf;
using testing::sign;
using testing::SignedRelease;
using testsupport::TempDir;

constexpr const char* kBase = "https://releases.velk.test/dl";

// A getter that serves the release's files from memory and remembers what was asked.
Getter serve(const SignedRelease& rel, std::vector<std::string>* asked) {
  return [files = rel.files(), asked](const base::Context&, const std::string& address,
                                      size_t cap) -> base::Result<std::string> {
    asked->push_back(address);
    std::string name = address.substr(address.find_last_of('/') + 1);
    auto it = files.find(name);
    if (it == files.end()) return base::Fail(base::NewError("http get {}: status 404", address));
    if (it->second.size() > cap)
      return base::Fail(base::NewError("artifact exceeds {} byte cap", cap));
    return it->second;
  };
}

class ReleaseUpgradeTest : public ::testing::Test {
 protected:
  ReleaseUpgradeTest() { testsupport::WriteAll(dir_.file("velk"), "old binary"); }

  UpgradeOptions options(const SignedRelease& rel) {
    UpgradeOptions o;
    o.CurrentVersion = "1.2.0";
    o.TargetVersion = "v" + rel.version;
    o.TargetPath = dir_.file("velk");
    o.BaseURL = kBase;
    o.HTTPGet = serve(rel, &asked_);
    o.PublicKeys = rel.roots();
    o.Progress = &progress_;
    return o;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  std::vector<std::string> asked_;
  std::ostringstream progress_;
};

TEST_F(ReleaseUpgradeTest, SignedReleaseReplacesTheTarget) {
  SignedRelease rel("1.3.0");
  auto res = Upgrade(base::Background(), options(rel), base::Environment::System());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(testsupport::ReadAll(dir_.file("velk")), testing::newBinary("1.3.0"));
  EXPECT_EQ(files(), (std::vector<std::string>{"velk"}));
  const std::string signer = base::HexEncode(base::ByteView(testing::publicOf(rel.releaseSeed)));
  EXPECT_EQ(res->SignerKey, signer);
  EXPECT_EQ(res->FromVersion, "1.2.0");
  EXPECT_EQ(res->ToVersion, "v1.3.0");
  EXPECT_EQ(res->InstalledPath, dir_.file("velk"));
  EXPECT_EQ(asked_, (std::vector<std::string>{
                        std::string(kBase) + "/v1.3.0/KEYS-v1.3.0",
                        std::string(kBase) + "/v1.3.0/KEYS-v1.3.0.sig",
                        std::string(kBase) + "/v1.3.0/velk-v1.3.0-linux-amd64.tar.gz",
                        std::string(kBase) + "/v1.3.0/velk-v1.3.0-linux-amd64.tar.gz.sig"}));
  EXPECT_EQ(progress_.str(),
            "Verified target v1.3.0 is newer than installed 1.2.0\n"
            "Verified KEYS file with embedded trust root (1 active keys)\n"
            "Verified tarball signed by " +
                signer.substr(0, 16) +
                "...\n"
                "Extracted velk to " +
                res->StagedPath +
                "\n"
                "Replaced " +
                dir_.file("velk") + " atomically\n");
}

TEST_F(ReleaseUpgradeTest, EveryBadReleaseIsRefusedAndLeavesTheTargetAlone) {
  struct Case {
    const char* name;
    std::function<void(SignedRelease&, UpgradeOptions&)> spoil;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"wrong tarball signature",
       [](SignedRelease& r, UpgradeOptions&) { r.tarballSig = sign(seedOf(7), r.tarball); },
       "verify tarball: tarball is not signed by any key in the verified KEYS file"},
      {"KEYS signed by an unknown key",
       [](SignedRelease& r, UpgradeOptions&) { r.keysSig = sign(seedOf(8), r.keys); },
       "verify KEYS: KEYS file is not signed by any embedded trust root"},
      {"tarball signed by the root but not listed",
       [](SignedRelease& r, UpgradeOptions&) { r.tarballSig = sign(r.rootSeed, r.tarball); },
       "verify tarball: tarball is not signed by any key in the verified KEYS file"},
      {"no binary",
       [](SignedRelease& r, UpgradeOptions&) {
         r.setTarball(makeTarGz({{"README", "x"}}));
       },
       "extract: tarball does not contain the expected binary: \"velk\""},
      {"parent traversal",
       [](SignedRelease& r, UpgradeOptions&) {
         r.setTarball(makeTarGz({{"../velk", "x"}}));
       },
       "extract: tarball contains an unsafe entry: \"../velk\" contains parent traversal"},
      {"truncated",
       [](SignedRelease& r, UpgradeOptions&) {
         std::string t = makeTarGz(
             {{"velk",
               base::HexEncode(base::ByteView(*base::Environment::System().RandomBytes(100000)))}});
         t.resize(t.size() / 2);
         r.setTarball(t);
       },
       "extract: extract "},
      {"older signed release served as the target",
       [](SignedRelease& r, UpgradeOptions&) {
         r.setTarball(makeTarGz({{"velk", testing::newBinary("1.2.9")}}));
       },
       "verify version: release binary does not report the requested version: it reports "
       "\"1.2.9\", expected 1.3.0"},
      {"binary that reports a pre-release of the target",
       [](SignedRelease& r, UpgradeOptions&) {
         r.setTarball(makeTarGz({{"velk", testing::newBinary("1.3.0-rc.1")}}));
       },
       "verify version: release binary does not report the requested version: it reports "
       "\"1.3.0-rc.1\", expected 1.3.0"},
      {"binary that cannot report a version",
       [](SignedRelease& r, UpgradeOptions&) {
         r.setTarball(makeTarGz({{"velk", "#!/bin/sh\necho 1.3.0\n"}}));
       },
       "verify version: read "},
      {"binary that does not run",
       [](SignedRelease& r, UpgradeOptions&) {
         r.setTarball(makeTarGz({{"velk", "x"}}));
       },
       "verify version: run "},
      {"downgrade", [](SignedRelease&, UpgradeOptions& o) { o.TargetVersion = "1.1.9"; },
       "refusing to downgrade: 1.1.9 is older than installed 1.2.0"},
      {"same version", [](SignedRelease&, UpgradeOptions& o) { o.TargetVersion = "v1.2.0+x"; },
       "refusing to downgrade: already at 1.2.0"},
      {"slash in version",
       [](SignedRelease&, UpgradeOptions& o) { o.TargetVersion = "1.3.0-a/../../x"; },
       "target version: invalid version string: \"1.3.0-a/../../x\" may hold only"},
      {"empty trust roots", [](SignedRelease&, UpgradeOptions& o) { o.PublicKeys.emplace(); },
       "binary has no embedded release keys; upgrade disabled"},
      {"missing KEYS signature",
       [](SignedRelease& r, UpgradeOptions&) {
         r.version = "1.3.0";
         r.keysSig.clear();
       },
       "verify KEYS: KEYS file is not signed by any embedded trust root: signature must be 64 "
       "bytes, got 0"},
  };
  for (const Case& c : cases) {
    SignedRelease rel("1.3.0");
    UpgradeOptions probe;
    c.spoil(rel, probe);
    UpgradeOptions opts = options(rel);
    if (!probe.TargetVersion.empty()) opts.TargetVersion = probe.TargetVersion;
    if (probe.PublicKeys) opts.PublicKeys = probe.PublicKeys;
    auto res = Upgrade(base::Background(), opts, base::Environment::System());
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().message().starts_with(c.wantPrefix))
        << c.name << ": " << res.error().message();
    EXPECT_EQ(testsupport::ReadAll(dir_.file("velk")), "old binary") << c.name;
    EXPECT_EQ(files(), (std::vector<std::string>{"velk"})) << c.name;
  }
}

// The extracted binary is untrusted until its version checks out: it runs with a bare
// environment (none of ours, no telemetry), and only a clean exit with a report is believed.
TEST(ReleaseStagedVersion, RunsTheBinaryBareAndReadsItsReport) {
  struct Case {
    std::string name;
    base::ExitStatus status;
    std::string out;
    std::string want;  // the version, or the error
  };
  const base::ExitStatus clean{.exited = true, .code = 0};
  const std::vector<Case> cases = {
      {"report", clean, " {\"version\":\"1.4.0\"}\n", "1.4.0"},
      {"failed",
       {.exited = true, .code = 3},
       "{\"version\":\"1.4.0\"}",
       "run /opt/velk.upgrade-1 version: exit status 3"},
      {"no report", clean, "velk 1.4.0", "read /opt/velk.upgrade-1 version report: "},
  };
  for (const Case& c : cases) {
    base::Environment env = base::Environment::System();
    base::SpawnOptions ran;
    env.processes.Run = [&](const base::Context&, base::SpawnOptions opts,
                            std::string_view) -> base::Result<base::RunResult> {
      ran = opts;
      return base::RunResult{c.status, c.out, ""};
    };
    auto version = StagedBinaryVersion(base::Background(), "/opt/velk.upgrade-1", env);
    EXPECT_EQ(ran.path, "/opt/velk.upgrade-1") << c.name;
    EXPECT_EQ(ran.argv, (std::vector<std::string>{"/opt/velk.upgrade-1", "version", "--json"}));
    std::vector<std::string> vars;
    for (const base::SecretString& v : ran.env) vars.emplace_back(v.view());
    EXPECT_EQ(vars, (std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin",
                                              "VELK_TELEMETRY_DISABLED=1"}));
    if (version) {
      EXPECT_EQ(*version, c.want) << c.name;
    } else {
      EXPECT_EQ(version.error().message().rfind(c.want, 0), 0u)
          << c.name << ": " << version.error().message();
    }
  }
}

TEST_F(ReleaseUpgradeTest, RequiredFieldsAndSilentProgress) {
  SignedRelease rel("1.3.0");
  UpgradeOptions noPath = options(rel);
  noPath.TargetPath.clear();
  EXPECT_EQ(Upgrade(base::Background(), noPath, base::Environment::System()).error().message(),
            "upgrade: TargetPath is required");
  UpgradeOptions noVersion = options(rel);
  noVersion.TargetVersion.clear();
  EXPECT_EQ(Upgrade(base::Background(), noVersion, base::Environment::System()).error().message(),
            "upgrade: TargetVersion is required");

  UpgradeOptions quiet = options(rel);
  quiet.Progress = nullptr;
  ASSERT_TRUE(Upgrade(base::Background(), quiet, base::Environment::System()));
  EXPECT_EQ(progress_.str(), "");
}

}  // namespace
}  // namespace velk::release
