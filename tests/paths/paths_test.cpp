/*
 * Checks how the home directory is chosen, how the runtime, socket, state and audit paths follow
 * from it, which directories are refused, and how the CLI config is loaded and saved. The fixture
 * builds a scratch user from environment variables and a temporary tree; a test then changes those
 * variables or files and calls the code through sys_. The environment belongs to the whole
 * process, so SetUp puts the VELK variables used here in a known state first. Tables that run
 * several Resolve cases against one scratch user must also undo the previous case's changes
 * themselves.
 */
#include "paths/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "paths/private_dir.hpp"
#include "support/support.hpp"

namespace velk::paths {
namespace {

namespace fs = std::filesystem;

using testsupport::EnvGuard;

void writeFile(const fs::path& p, const std::string& data) {
  // The cases write into directories that may not exist yet, such as the config directory, which
  // SetUp leaves out.
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the data is flushed and the
  // file closed before the code under test reads it. Binary mode keeps the bytes exactly as given.
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) { return testsupport::ReadAll(p); }

// A scratch user: $HOME and $XDG_CONFIG_HOME under a temporary directory, no VELK_* variables.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::ScratchDir("velk-paths");
    // The config directory is deliberately not created: a fresh scratch user has no saved config,
    // and the first SaveConfig has to make the directory itself.
    fs::create_directories(home());
    env_.Set("HOME", home().string());
    env_.Set("XDG_CONFIG_HOME", config().string());
    // A nullopt removes the variable, which differs from setting it to an empty or blank text.
    env_.Set("VELK_HOME", std::nullopt);
    env_.Set("VELK_TEST", std::nullopt);
    env_.Set("VELK_SOCKET", std::nullopt);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }
  fs::path config() const { return root_ / "config"; }
  fs::path configFile() const { return config() / "velk-cli.json"; }

  fs::path root_;
  EnvGuard env_;
  // Built before SetUp and the tests change the variables, so these tests rely on it reading the
  // environment at the time of each call, not on a copy taken here.
  base::Environment sys_ = base::Environment::System();
};

// The cases fix this order: VELK_HOME, then home_dir from the config file, then an existing legacy
// vault, then velk under the user config directory. An explicit home even hides a broken config
// file, since "{broken" causes no error in the first case.
TEST_F(PathsTest, Resolve_ChoosesHomeInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> velkHome;
    std::optional<std::string> velkTest;
    std::optional<std::string> configText;  // velk-cli.json contents
    bool legacyVault = false;               // ~/.velk/vault.json.enc exists
    std::string wantHome;                   // "{root}" stands for the scratch root
  };
  const std::vector<Case> cases = {
      {"explicit home wins over everything", "/explicit/home", "1", "{broken", true,
       "/explicit/home"},
      {"explicit home is neither trimmed nor cleaned", "  /a//b/ ", std::nullopt, std::nullopt,
       false, "  /a//b/ "},
      {"saved home", std::nullopt, std::nullopt, R"({"home_dir":"  /saved/home  "})", true,
       "/saved/home"},
      {"blank saved home counts as absent", std::nullopt, std::nullopt, R"({"home_dir":"   "})",
       false, "{root}/config/velk"},
      {"saved home also under test mode", std::nullopt, "1", R"({"home_dir":"/saved"})", false,
       "/saved"},
      {"legacy home holding a vault", std::nullopt, std::nullopt, std::nullopt, true,
       "{root}/home/.velk"},
      {"legacy home without a vault is ignored", std::nullopt, std::nullopt, "{}", false,
       "{root}/config/velk"},
      {"test mode other than exactly 1 does not count", std::nullopt, "true", std::nullopt, false,
       "{root}/config/velk"},
      {"test mode 01 does not count", std::nullopt, "01", std::nullopt, true, "{root}/home/.velk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what the previous case left, since a leftover vault or config file would change which
    // step supplies the home.
    fs::remove_all(home() / ".velk");
    fs::remove_all(config());
    // The legacy directory exists in each case, with or without a vault, so the table shows that
    // the vault file decides and not the directory.
    fs::create_directories(home() / ".velk");
    if (c.legacyVault) writeFile(home() / ".velk" / "vault.json.enc", "x");
    if (c.configText) writeFile(configFile(), *c.configText);
    env_.Set("VELK_HOME", c.velkHome);
    env_.Set("VELK_TEST", c.velkTest);

    auto p = Resolve(sys_);
    ASSERT_TRUE(p) << p.error().message();
    std::string want = c.wantHome;
    // The marker is six characters long, so "{root}/home/.velk" becomes the scratch root followed
    // by "/home/.velk". Other expected values, such as "/saved/home", are compared as they stand.
    if (want.rfind("{root}", 0) == 0) want = root_.string() + want.substr(6);
    EXPECT_EQ(p->HomeDir, want);
  }
}

TEST_F(PathsTest, Resolve_DerivesEveryFileFromTheHome) {
  // The trailing slash stays in HomeDir, which is taken verbatim, but must not double the
  // separator in the joined paths below.
  env_.Set("VELK_HOME", "/v/home/");
  auto p = Resolve(sys_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->HomeDir, "/v/home/");
  EXPECT_EQ(p->RuntimeDir, "/v/home/runtime");
  EXPECT_EQ(p->SocketPath, "/v/home/runtime/daemon.sock");
  EXPECT_EQ(p->PidFilePath, "/v/home/runtime/daemon.pid");
  EXPECT_EQ(p->DaemonLockPath, "/v/home/runtime/daemon.sock.lock");
  EXPECT_EQ(p->HTTPPortFilePath, "/v/home/daemon.http.port");
  EXPECT_EQ(p->HTTPUnixSocketPath, "/v/home/runtime/daemon.http.sock");
  EXPECT_EQ(p->StatePath, "/v/home/vault.json.enc");
  EXPECT_EQ(p->AuditPath, "/v/home/audit.jsonl");

  // Without XDG_CONFIG_HOME the default home sits under $HOME/.config.
  env_.Set("VELK_HOME", std::nullopt);
  // With no legacy directory in this scratch home, the lookup falls through to the default step.
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  p = Resolve(sys_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->HomeDir, (home() / ".config" / "velk").string());
}

TEST_F(PathsTest, Resolve_SocketFromEnvironment) {
  env_.Set("VELK_HOME", "/h");
  // The double slash shows that the path is used as given, and the lock path is that same text
  // plus ".lock".
  env_.Set("VELK_SOCKET", "/tmp/x//s.sock");
  auto p = Resolve(sys_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SocketPath, "/tmp/x//s.sock");
  EXPECT_EQ(p->DaemonLockPath, "/tmp/x//s.sock.lock");

  // A blank value still counts as set: SocketPath keeps the two spaces instead of falling back to
  // the runtime directory, while the lock path becomes empty.
  env_.Set("VELK_SOCKET", "  ");
  p = Resolve(sys_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SocketPath, "  ");
  EXPECT_EQ(p->DaemonLockPath, "");
}

// Only a missing config or vault file lets the search go on. An empty or malformed config, or a
// legacy path that cannot be examined, stops Resolve with an error naming the step. VELK_HOME
// stays unset throughout, because an explicit home would skip these steps.
TEST_F(PathsTest, Resolve_Failures) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string wantPrefix;
    std::string wantSuffix;
  };
  const std::vector<Case> cases = {
      {"malformed config", [&] { writeFile(configFile(), "{broken"); },
       "load cli config: ", "looking for beginning of object key string"},
      {"empty config", [&] { writeFile(configFile(), ""); },
       "load cli config: unexpected end of JSON input", ""},
      {"config of the wrong type", [&] { writeFile(configFile(), R"({"home_dir":5})"); },
       "load cli config: json: cannot unmarshal number", ""},
      {"test mode without an explicit home",
       [&] {
         env_.Set("VELK_TEST", "1");
         // The vault is there to prove the order: test mode must refuse before the legacy home is
         // considered, or this case would resolve to it.
         writeFile(home() / ".velk" / "vault.json.enc", "x");
       },
       "VELK_HOME must be set explicitly in test contexts; call t.Setenv(\"VELK_HOME\", "
       "t.TempDir()) or set it in TestMain",
       ""},
      {"legacy home is a regular file", [&] { writeFile(home() / ".velk", "not a dir"); },
       "resolve legacy home: stat " + (home() / ".velk" / "vault.json.enc").string() +
           ": not a directory",
       ""},
      {"no HOME for the legacy probe", [&] { env_.Set("HOME", std::nullopt); },
       "resolve legacy home: ", ""},
      {"relative XDG_CONFIG_HOME", [&] { env_.Set("XDG_CONFIG_HOME", "rel/dir"); },
       "load cli config: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::remove_all(config());
    fs::create_directories(home());
    // Some cases unset or replace these variables, so they are restored before the next setup
    // runs.
    env_.Set("HOME", home().string());
    env_.Set("XDG_CONFIG_HOME", config().string());
    env_.Set("VELK_TEST", std::nullopt);
    c.setup();
    auto p = Resolve(sys_);
    ASSERT_FALSE(p);
    const std::string& msg = p.error().message();
    EXPECT_EQ(msg.rfind(c.wantPrefix, 0), 0u) << msg;
    // The size test comes first because the subtraction is unsigned and would wrap for a message
    // shorter than the suffix. An empty suffix matches any message, so those cases check the
    // prefix alone.
    EXPECT_TRUE(msg.size() >= c.wantSuffix.size() &&
                msg.compare(msg.size() - c.wantSuffix.size(), c.wantSuffix.size(), c.wantSuffix) ==
                    0)
        << msg;
  }
}

// The user config directory is asked for twice: once to find the config file and once for the
// default home. Failing just the second call isolates the error text of the default step.
TEST_F(PathsTest, Resolve_UserConfigDirFailureAtTheDefaultStep) {
  int calls = 0;
  sys_.processes.UserConfigDir = [&]() -> base::Result<std::string> {
    if (++calls == 1) return config().string();  // the config file lookup
    return base::Fail(base::Error::New("no config dir"));
  };
  auto p = Resolve(sys_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "resolve user config dir: no config dir");
}

// The owner must be the given user or root, and the mode must have no write bit for group or
// others. For example, 0755 & 022 is 0 and passes, while 0702 & 022 is 002 and is refused; the
// sticky bit in 01777 does not excuse its write bits. The file data is made up, so no real
// directory or second user is needed.
TEST(CheckPrivateDir, RefusesADirectoryAnotherUserCouldChange) {
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string want;  // empty: trusted
  };
  const uid_t me = 1000;
  const std::vector<Case> cases = {
      {"mine, private", me, 0700, ""},
      {"mine, readable by all", me, 0755, ""},
      {"root's", 0, 0755, ""},
      {"mine, sticky but writable by all", me, 01777,
       "velk home /h is writable by group or others; run: chmod go-w /h"},
      {"mine, writable by the group", me, 0770,
       "velk home /h is writable by group or others; run: chmod go-w /h"},
      {"mine, writable by others only", me, 0702,
       "velk home /h is writable by group or others; run: chmod go-w /h"},
      {"root's, writable by the group", 0, 0775,
       "velk home /h is writable by group or others; run: chmod go-w /h"},
      {"another user's", 1001, 0700,
       "velk home /h is owned by uid 1001, not by you (uid 1000); use a directory of your own "
       "as VELK_HOME, or run: sudo chown 1000 /h"},
  };
  for (const Case& c : cases) {
    base::FileInfo info;
    info.isDir = true;
    info.uid = c.owner;
    info.mode = c.mode;
    // An accepted directory gives an error value whose message is empty, so one comparison covers
    // both outcomes.
    EXPECT_EQ(CheckPrivateDir("velk home", "/h", info, me).message(), c.want) << c.name;
  }
  base::FileInfo loose;
  loose.uid = me;
  loose.mode = 0777;
  // The space makes the path quoted inside the chmod command, so that it can be pasted into a
  // shell, but not in the sentence before it.
  EXPECT_EQ(CheckPrivateDir("velk bin directory", "/my home/bin", loose, me).message(),
            "velk bin directory /my home/bin is writable by group or others; run: chmod go-w "
            "'/my home/bin'");
}

// Resolve refuses an existing home, runtime or bin directory others may change (root can write
// anywhere, but the mode and owner checks hold for it too), and leaves missing ones alone.
TEST_F(PathsTest, Resolve_RefusesAHomeOthersCouldChange) {
  // The space in the name makes the expected commands carry quotes.
  const fs::path velkHome = root_ / "velk home";
  env_.Set("VELK_HOME", velkHome.string());
  ASSERT_TRUE(Resolve(sys_)) << "a home that does not exist yet";
  fs::create_directories(velkHome / "runtime");
  fs::create_directories(velkHome / "bin");
  const uid_t me = ::geteuid();
  struct Case {
    std::string dir;
    mode_t mode;
    std::string want;  // empty: resolved
  };
  // Opens the quote without closing it, so that each case can add a subdirectory first: q +
  // "/bin'" gives the whole quoted path of the bin directory.
  const std::string q = "'" + velkHome.string();
  const std::vector<Case> cases = {
      {"", 0700, ""},
      {"", 0777,
       "velk home " + velkHome.string() + " is writable by group or others; run: chmod go-w " + q +
           "'"},
      {"runtime", 0730,
       "velk runtime directory " + (velkHome / "runtime").string() +
           " is writable by group or others; run: chmod go-w " + q + "/runtime'"},
      {"bin", 0757,
       "velk bin directory " + (velkHome / "bin").string() +
           " is writable by group or others; run: chmod go-w " + q + "/bin'"},
  };
  for (const Case& c : cases) {
    const fs::path dir = c.dir.empty() ? velkHome : velkHome / c.dir;
    // Setting the mode with chmod avoids the process umask, which would mask bits out of a mode
    // given at creation.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto p = Resolve(sys_);
    if (c.want.empty()) {
      EXPECT_TRUE(p) << p.error().message();
    } else {
      ASSERT_FALSE(p) << c.dir;
      EXPECT_EQ(p.error().message(), c.want);
    }
    // Back to a private mode, so that the next case has a single loose directory and its error can
    // only be about that one.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  }
  if (me != 0) return;  // only root can hand a directory to another user
  // The loop left bin at 0700, so the owner is the sole reason for this refusal.
  ASSERT_EQ(::chown((velkHome / "bin").c_str(), 65534, 65534), 0);
  auto p = Resolve(sys_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "velk bin directory " + (velkHome / "bin").string() +
                " is owned by uid 65534, not by you (uid 0); use a directory of your own as "
                "VELK_HOME, or run: sudo chown 0 " +
                q + "/bin'");
}

TEST(DaemonLockPathFor, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/run/s.sock", "/run/s.sock.lock"},
      {" /run/s.sock ", " /run/s.sock .lock"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DaemonLockPathFor(in), want) << in;
}

// An unset optional or an empty text leaves its key out, while an explicit false is written, so
// that loading can tell "off" from "not chosen". The cases save over one another, so the last one
// also shows that a save replaces the old content and does not merge with it.
TEST_F(PathsTest, Config_SaveWritesOnlyWhatIsSet) {
  struct Case {
    std::string name;
    CLIConfig config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "{}\n"},
      {"all four, trimmed",
       {"  /h  ", true, false, " access "},
       "{\n  \"home_dir\": \"/h\",\n  \"auto_protect_repos\": true,\n"
       "  \"auto_install_hooks\": false,\n  \"default_capture_policy\": \"access\"\n}\n"},
      {"false is written, absent is not",
       {"", false, std::nullopt, ""},
       "{\n  \"auto_protect_repos\": false\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SaveConfig returns an error value, which is false on success.
    ASSERT_FALSE(SaveConfig(c.config, sys_));
    EXPECT_EQ(readFile(configFile()), c.want);
  }
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
  // bits. The first save created both the file and its directory, so these are the modes given to
  // new ones.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PathsTest, Config_SaveReplacesTheFileAtomicallyKeepingItsMode) {
  ASSERT_FALSE(SaveConfig({"/first", true, true, "auto"}, sys_));
  // Differs from the 0600 of a newly created config, so the check below can tell a kept mode from
  // a default one.
  ASSERT_EQ(::chmod(configFile().c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(configFile().c_str(), &before), 0);
  ASSERT_FALSE(SaveConfig({"/second", std::nullopt, std::nullopt, ""}, sys_));
  struct stat after {};
  ASSERT_EQ(::stat(configFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u) << "an existing file keeps its mode";
  // A new file took the old one's place (rename), and no temporary file is left behind.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"velk-cli.json"});
  EXPECT_EQ(readFile(configFile()), "{\n  \"home_dir\": \"/second\"\n}\n");
}

TEST_F(PathsTest, Config_LoadReadsWhatWasSaved) {
  // No config file exists yet; that is not an error and yields the defaults.
  auto empty = LoadConfig(sys_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->AutoProtectReposEnabled());
  EXPECT_TRUE(empty->AutoInstallHooksEnabled());
  EXPECT_EQ(empty->EffectiveCapturePolicy(), "session");

  // Covers the tolerant side of loading: keys match whatever their case, texts are trimmed, null
  // counts as absent and unknown keys are ignored. In the raw string, \n stays a JSON escape, so
  // the parser turns it into a newline that trimming then removes.
  writeFile(configFile(),
            R"({"HOME_DIR":" /h ","auto_protect_repos":false,"auto_install_hooks":null,)"
            R"("default_capture_policy":" auto\n","unknown":[1,2]})");
  auto cfg = LoadConfig(sys_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->HomeDir, "/h");
  EXPECT_EQ(cfg->AutoProtectRepos, std::optional<bool>(false));
  EXPECT_EQ(cfg->AutoInstallHooks, std::nullopt);
  EXPECT_EQ(cfg->DefaultCapturePolicy, "auto");
  EXPECT_FALSE(cfg->AutoProtectReposEnabled());
  EXPECT_TRUE(cfg->AutoInstallHooksEnabled());

  // A read error other than "does not exist" is returned unchanged.
  fs::remove(configFile());
  // A directory in the file's place exists but cannot be read as a file, which gives a failure
  // other than absence, even for root.
  fs::create_directories(configFile());
  auto dir = LoadConfig(sys_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + configFile().string() + ": is a directory");
}

// The value is trimmed and then matched exactly, case included. Anything else, such as "Auto" or
// "always", falls back to "session" instead of failing.
TEST(CLIConfig, EffectiveCapturePolicy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auto", "auto"}, {"access", "access"}, {" session ", "session"},
      {"", "session"},  {"Auto", "session"},  {"always", "session"},
  };
  for (const auto& [in, want] : cases) {
    CLIConfig cfg;
    cfg.DefaultCapturePolicy = in;
    EXPECT_EQ(cfg.EffectiveCapturePolicy(), want) << in;
  }
}

TEST_F(PathsTest, ConfigAndTelemetryPaths) {
  EXPECT_EQ(ConfigPath(sys_).value(), configFile().string());
  EXPECT_EQ(TelemetryStatePath(sys_).value(), (config() / "velk-telemetry.json").string());
  // Without both variables there is no user config directory to build on, so the two lookups must
  // fail and not return a relative path.
  env_.Set("XDG_CONFIG_HOME", std::nullopt);
  env_.Set("HOME", std::nullopt);
  EXPECT_FALSE(ConfigPath(sys_));
  EXPECT_FALSE(TelemetryStatePath(sys_));
}

}  // namespace
}  // namespace velk::paths
