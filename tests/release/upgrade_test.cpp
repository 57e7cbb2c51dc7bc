/*
 * Runs the whole upgrade against a signed release served from memory, and the version check of the
 * staged binary on its own. An upgrade compares the versions, verifies the KEYS file and the
 * tarball, extracts the binary beside the target, runs it to read its version and at last renames
 * it into place. The tests for bad releases spoil one link of that chain at a time, then check the
 * error and that the target directory is unchanged. A release must be altered before options() is
 * called, as the getter works on a copy of its files.
 */
#include "release/upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "release/semver.hpp"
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
  // The files are captured by value, so later changes to rel are not served; asked is a bare
  // pointer and has to outlive the getter.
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

// Gives each test its own directory with one file, velk, as the installed binary. A refusal can
// then be proved by two facts: the content is still the old one and no second name has appeared.
class ReleaseUpgradeTest : public ::testing::Test {
 protected:
  ReleaseUpgradeTest() { testsupport::WriteAll(dir_.file("velk"), "old binary"); }

  // Builds a complete, valid set of options for going from 1.2.0 to rel's version. The getter and
  // the progress stream point into the fixture, so the options must not outlive it.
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
  // The KEYS file and its signature come before the tarball, whose signature can be judged only
  // against the keys listed there.
  EXPECT_EQ(asked_, (std::vector<std::string>{
                        std::string(kBase) + "/v1.3.0/KEYS-v1.3.0",
                        std::string(kBase) + "/v1.3.0/KEYS-v1.3.0.sig",
                        std::string(kBase) + "/v1.3.0/velk-v1.3.0-linux-amd64.tar.gz",
                        std::string(kBase) + "/v1.3.0/velk-v1.3.0-linux-amd64.tar.gz.sig"}));
  // The signer is shortened to 16 hex digits, the first 8 bytes of the key. StagedPath is read
  // from the result because its suffix is random.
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
    // A prefix is compared because the rest of some messages holds the random staging path.
    std::string wantPrefix;
  };
  // The cases that assign tarballSig directly want the signature check to fail. Those that call
  // setTarball expect an error from a later step, so the new tarball has to carry a valid
  // signature.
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
         // Random hex packs badly, so the cut falls inside the file's data. It is made before
         // setTarball, so that the error comes from extraction and not from the signature check.
         std::string t = makeTarGz(
             {{"velk",
               base::HexEncode(base::ByteView(*base::Environment::System().RandomBytes(100000)))}});
         t.resize(t.size() / 2);
         r.setTarball(t);
       },
       "extract: extract "},
      {"older signed release served as the target",
       [](SignedRelease& r, UpgradeOptions&) {
         // The signature is valid and the file names say 1.3.0, so nothing but the binary's own
         // report reveals the older release.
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
         // The right number and a clean exit are not enough: the output has to be the JSON report.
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
         // The signature file is still served, but with 0 bytes, so the length check refuses it
         // rather than a missing download.
         r.keysSig.clear();
       },
       "verify KEYS: KEYS file is not signed by any embedded trust root: signature must be 64 "
       "bytes, got 0"},
  };
  for (const Case& c : cases) {
    SignedRelease rel("1.3.0");
    UpgradeOptions probe;
    // spoil has to run before options(), which copies the release's files. Option changes
    // therefore go into the blank probe and are carried over afterwards, field by field; a case
    // that alters another option needs a line of its own below.
    c.spoil(rel, probe);
    UpgradeOptions opts = options(rel);
    if (!probe.TargetVersion.empty()) opts.TargetVersion = probe.TargetVersion;
    // What counts is whether the optional is set, not whether it holds keys: the empty list made
    // by emplace() must be passed on to test the refusal.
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
// environment (none of ours, no telemetry) and a fresh private home of its own that is gone
// again afterwards, and only a clean exit with a report is believed.
TEST(ReleaseStagedVersion, RunsTheBinaryBareAndReadsItsReport) {
  struct Case {
    std::string name;
    base::ExitStatus status;
    std::string out;
    std::string want;  // the version, or the error
    bool startFails = false;
  };
  const base::ExitStatus clean{.exited = true, .code = 0};
  // The failed case prints a valid report, yet exit status 3 makes it worthless. In the last case
  // no process starts at all, and the home must still be removed.
  const std::vector<Case> cases = {
      {"report", clean, " {\"version\":\"1.4.0\"}\n", "1.4.0"},
      {"failed",
       {.exited = true, .code = 3},
       "{\"version\":\"1.4.0\"}",
       "run /opt/velk.upgrade-1 version: exit status 3"},
      {"no report", clean, "velk 1.4.0", "read /opt/velk.upgrade-1 version report: "},
      {"does not start", clean, "", "run /opt/velk.upgrade-1 version: fork/exec", true},
  };
  TempDir tmp;
  testsupport::EnvGuard guard;
  // Temporary homes now land in tmp, where the test can see whether they were removed.
  guard.Set("TMPDIR", tmp.path());
  for (const Case& c : cases) {
    base::Environment env = base::Environment::System();
    base::SpawnOptions ran;
    std::string home;
    // Stands in for starting the process. The home exists just around this call, so it is
    // inspected here, and the options are copied for the checks afterwards.
    env.processes.Run = [&](const base::Context&, base::SpawnOptions opts,
                            std::string_view) -> base::Result<base::RunResult> {
      ran = opts;
      for (const base::SecretString& v : opts.env) {
        // HOME= is 5 characters long. VELK_HOME= does not match, since the text has to start with
        // HOME=.
        if (v.view().starts_with("HOME=")) home = std::string(v.view().substr(5));
      }
      // The home exists while the binary runs: a private, empty directory of its own.
      struct stat st {};
      EXPECT_EQ(::lstat(home.c_str(), &st), 0) << c.name << ": " << home;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      // The mask 07777 takes in the setuid, setgid and sticky bits too, so exactly 0700 is
      // demanded.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
      EXPECT_TRUE(std::filesystem::is_empty(home)) << c.name;
      // With a file in it, the home cannot be removed as an empty directory; the clean-up has to
      // delete its contents too.
      testsupport::WriteAll(home + "/left-behind", "x");
      if (c.startFails) return base::Fail(base::Error::New("fork/exec /opt/velk.upgrade-1: no"));
      return base::RunResult{c.status, c.out, ""};
    };
    auto version = StagedBinaryVersion(base::Background(), "/opt/velk.upgrade-1", env);
    EXPECT_EQ(ran.path, "/opt/velk.upgrade-1") << c.name;
    EXPECT_EQ(ran.argv, (std::vector<std::string>{"/opt/velk.upgrade-1", "version", "--json"}));
    std::vector<std::string> vars;
    for (const base::SecretString& v : ran.env) vars.emplace_back(v.view());
    EXPECT_EQ(base::Dir(home), tmp.path()) << c.name;
    // The whole list is compared, order included, so any variable passed on from the test's own
    // environment fails here.
    EXPECT_EQ(vars, (std::vector<std::string>{
                        "LANG=C", "PATH=/usr/bin:/bin", "VELK_TELEMETRY_DISABLED=1", "HOME=" + home,
                        "XDG_CONFIG_HOME=" + home, "VELK_HOME=" + home + "/velk"}))
        << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.name << ": the home is left behind";
    if (version) {
      EXPECT_EQ(*version, c.want) << c.name;
    } else {
      EXPECT_EQ(version.error().message().rfind(c.want, 0), 0u)
          << c.name << ": " << version.error().message();
    }
  }
}

// A release's binary as the staged file: a script that runs the velk executable built from
// this tree, from `dir` (whose VERSION file a development build reports), with the environment
// it was given, after noting its home and the state of that home in `dir`/probe.log.
std::string realVelkRelease(const std::string& dir) {
  // The braces send the notes to probe.log, which keeps standard output free for the JSON report.
  // exec replaces the shell, so the exit status is the executable's own, and "$@" hands on the
  // arguments. The paths stand in single quotes, so dir must not contain one.
  return "#!/bin/sh\n"
         "{ echo \"HOME=$HOME XDG_CONFIG_HOME=$XDG_CONFIG_HOME VELK_HOME=$VELK_HOME\"\n"
         "  stat -c %a \"$HOME\"; ls -A \"$HOME\"; } > '" +
         dir + "/probe.log'\n" + "cd '" + dir + "' && exec '" + VELK_BINARY + "' \"$@\"\n";
}

// The version check runs the real executable: it resolves its per-user paths before any
// command, so it must find a home (a private, empty throwaway one, never the user's) to report
// its version at all.
TEST(ReleaseStagedVersion, TheRealExecutableReportsItsVersionFromAThrowawayHome) {
  TempDir tmp, dir;
  testsupport::EnvGuard guard;
  guard.Set("TMPDIR", tmp.path());
  testsupport::WriteAll(dir.file("VERSION"), "1.3.0\n");
  testsupport::WriteAll(dir.file("velk.upgrade-1"), realVelkRelease(dir.path()));
  std::filesystem::permissions(dir.file("velk.upgrade-1"), std::filesystem::perms::owner_all);

  auto version = StagedBinaryVersion(base::Background(), dir.file("velk.upgrade-1"),
                                     base::Environment::System());
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(ParseSemVer(*version)) << *version;

  const std::string log = testsupport::ReadAll(dir.file("probe.log"));
  // Cuts the path out of the first line: HOME= takes 5 characters, so with HOME=/tmp/a the space
  // is at 11 and 6 characters are taken. A path with a space would be cut short.
  const std::string home = log.substr(5, log.find(' ') - 5);
  EXPECT_EQ(base::Dir(home), tmp.path()) << log;
  // Nothing follows 700 because ls -A printed nothing, so the home was empty.
  EXPECT_EQ(log,
            "HOME=" + home + " XDG_CONFIG_HOME=" + home + " VELK_HOME=" + home + "/velk\n700\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the probe's home is left behind";
}

// A correctly signed release whose binary is the real executable is installed.
TEST_F(ReleaseUpgradeTest, ReleaseOfTheRealExecutableIsInstalled) {
  TempDir work;
  testsupport::WriteAll(work.file("VERSION"), "1.3.0\n");
  const std::string binary = realVelkRelease(work.path());
  // The version the executable reports from there (a release build reports its own).
  base::Environment env = base::Environment::System();
  // Upgrade accepts only a binary that reports the target version, so the executable is asked
  // first and the release is then built for its answer.
  base::SpawnOptions run;
  run.path = VELK_BINARY;
  run.argv = {VELK_BINARY, "version", "--json"};
  run.env = {"HOME=" + work.path(), "PATH=/usr/bin:/bin", "VELK_TELEMETRY_DISABLED=1"};
  run.dir = work.path();
  auto ran = env.processes.Run(base::Background(), std::move(run), "");
  ASSERT_TRUE(ran && ran->status.Success());
  auto report = base::Parse(ran->out);
  ASSERT_TRUE(report) << ran->out;
  auto reported = base::GetString(*report, "version");
  ASSERT_TRUE(reported) << ran->out;

  SignedRelease rel(*reported);
  rel.setTarball(makeTarGz({{"velk-v" + rel.version + "/velk", binary}}));
  UpgradeOptions opts = options(rel);
  // The reported version is not fixed here, so the installed one is set low to keep the step a
  // forward one.
  opts.CurrentVersion = "0.0.1";
  auto res = Upgrade(base::Background(), opts, env);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(testsupport::ReadAll(dir_.file("velk")), binary);
  EXPECT_EQ(files(), (std::vector<std::string>{"velk"}));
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
  // The two refused calls above did have this stream, so it also shows that they wrote nothing.
  EXPECT_EQ(progress_.str(), "");
}

}  // namespace
}  // namespace velk::release
