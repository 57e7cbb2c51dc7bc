// Commands that change a file the user keeps (an agent's configuration, a shell start-up file, a
// git hook, the project manifest, an env file, the vault through the daemon), killed before each
// of their file-changing calls in turn: afterwards every such file is whole, either as it was or
// as the finished command leaves it, and the command run again succeeds (or finds its work done)
// and leaves what an uninterrupted run leaves; the audit log verifies at the end.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk {
namespace e2e {
// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
}  // namespace e2e

namespace testing {
namespace killed_writers_e2e {

namespace fs = std::filesystem;

constexpr char kPassword[] = "killed writers password";
constexpr char kValue[] = "kw-value-0a1b2c3d";

// Which process the kill point counts in: the command itself, or the daemon it talks to.
enum class Counted { command, daemon };

// A file as found: its bytes and permission bits, or nothing when it is missing.
struct FileState {
  std::optional<std::string> bytes;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};

std::string describe(const FileState& s) {
  if (!s.bytes) return "missing";
  return fmt::format("{} bytes, mode {:o}: {}", s.bytes->size(), s.mode, base::Quote(*s.bytes));
}

void PrintTo(const FileState& s, std::ostream* os) { *os << describe(s); }

struct Writer {
  std::string name;
  std::vector<std::vector<std::string>> prepare;  // run once, whole, before the sweep
  std::vector<std::string> args;                  // "{dir}" stands for the sandbox
  std::vector<std::string> files;                 // relative to the sandbox
  Counted counted = Counted::command;
  std::string vaultMember;  // a member of the vault's state that must be the old or the new one
  std::string doneAlready;  // a rerun's error once the change is complete
};
void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

// The sandbox of a killed command: a vault with one exposed secret and one app, and the files a
// user keeps; the template it is restored from before each run; the daemon it may start.
class KilledSandbox : public VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    project_ = dir_ / "project";
    fs::create_directories(project_);
    cwd_ = project_;
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    env_["VELK_BACKUP_PASSPHRASE"] = "correct horse";
    env_["SHELL"] = "/bin/bash";
    env_["CODEX_HOME"] = (dir_ / "codex").string();
    env_["CLAUDE_CONFIG_DIR"] = (dir_ / "claude").string();
    ASSERT_EQ(run("/usr/bin/git", {"git", "init", "-q", project_.string()}).status, 0);
    makeCheapVault();
    if (HasFatalFailure()) return;
    VelkRun add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
    VelkRun app = velk({"app", "connect", "demo", "--cmd", "printenv K", "--env", "K=@API_KEY"});
    ASSERT_EQ(app.status, 0) << app.err;
    userFiles();
  }

  void TearDown() override {
    stopDaemon();
    if (!template_.empty()) fs::remove_all(template_);
    VelkSandbox::TearDown();
  }

  // The vault under a cheap key derivation, so that each of the many runs opens it quickly.
  void makeCheapVault() {
    testsupport::EnvGuard guard({{"VELK_HOME", env_["VELK_HOME"]},
                                 {"HOME", env_["HOME"]},
                                 {"XDG_CONFIG_HOME", env_["XDG_CONFIG_HOME"]}});
    auto st = store::Store::New(testsupport::CheapKdf(base::Environment::System()));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(st->Init(base::Background(), kPassword));
  }

  // What a user has before velk touches anything: agent configurations, a shell start-up file,
  // hooks of their own and an env file, each with lines velk must keep.
  void userFiles() {
    write("home/.cursor/mcp.json",
          "{\n  \"mcpServers\": {\n    \"mine\": {\"command\": \"x\"}\n  }\n}\n", 0644);
    write("codex/config.toml", "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n", 0600);
    write("claude/.claude.json", "{\"theme\":\"dark\",\"numStartups\":7}\n", 0600);
    write("home/.bashrc", "# mine\nexport EDITOR=vi\nalias ll='ls -l'\n", 0640);
    write("project/.git/hooks/pre-commit", "#!/bin/sh\necho my own pre-commit\n", 0755);
    write("project/.git/hooks/pre-push", "#!/bin/sh\necho my own pre-push\n", 0700);
    write("envs/app.env", "KEEP=1\n# my notes\n", 0644);
  }

  void write(const std::string& rel, const std::string& text, unsigned mode) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  FileState stateOf(const std::string& rel) const {
    struct stat st {};
    const fs::path p = dir_ / rel;
    if (::stat(p.c_str(), &st) != 0) return {};
    return {slurp(p), static_cast<unsigned>(st.st_mode & 07777)};
  }

  std::vector<std::string> expand(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (std::string a : args) {
      if (const size_t at = a.find("{dir}"); at != std::string::npos) {
        a.replace(at, 5, dir_.string());
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  // Kills the daemon of this sandbox, if one runs, and waits until it is gone.
  void stopDaemon() {
    const fs::path pidFile = dir_ / "velk-home" / "runtime" / "daemon.pid";
    const std::string text = base::TrimSpace(slurp(pidFile));
    const int pid = text.empty() ? 0 : std::atoi(text.c_str());
    if (pid <= 0) return;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string environ = slurp(proc + "/environ");
    if (environ.find("VELK_HOME=" + (dir_ / "velk-home").string() + '\0') == std::string::npos) {
      return;
    }
    ::kill(pid, SIGKILL);
    // Gone, or a zombie that nobody here can reap: it holds no file and no socket any more.
    auto gone = [&proc] {
      const std::string stat = slurp(proc + "/stat");
      const size_t paren = stat.rfind(')');
      return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
    };
    EXPECT_TRUE(testing::eventually(gone));
  }

  // The sandbox as it is now, sockets left out (restoring it keeps `bin` in place).
  void saveTemplate() {
    template_ = makeScratchDir("velk-e2e-killed-template");
    ASSERT_FALSE(template_.empty());
    copyTreeWithoutSockets(dir_, template_);
  }
  void restoreTemplate() {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "bin") fs::remove_all(e.path());
    }
    for (const auto& e : fs::directory_iterator(template_)) {
      if (e.path().filename() == "bin") continue;
      if (e.is_directory()) {
        fs::create_directory(dir_ / e.path().filename(), e.path());
        copyTreeWithoutSockets(e.path(), dir_ / e.path().filename());
      } else {
        fs::copy(e.path(), dir_ / e.path().filename(), fs::copy_options::copy_symlinks);
      }
    }
  }

  // The member of the vault's state that the row names, as JSON text.
  std::string probe(const Writer& w) const {
    if (w.vaultMember.empty()) return "";
    try {
      auto state = e2e::ReadVaultState(dir_ / "velk-home" / "vault.json.enc", kPassword);
      if (state) return state->value(w.vaultMember, nlohmann::json()).dump();
    } catch (const std::exception&) {
      // Not JSON at all (an empty or cut file): unreadable as well.
    }
    return "<unreadable>";
  }

  // Every event of the audit log, in file order.
  std::vector<nlohmann::json> auditEvents() const {
    std::vector<nlohmann::json> events;
    std::istringstream lines(slurp(dir_ / "velk-home" / "audit.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      events.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return events;
  }

  fs::path project_;
  fs::path template_;
};

class KilledWritersE2E : public KilledSandbox, public ::testing::WithParamInterface<Writer> {};

TEST_P(KilledWritersE2E, KilledAtEveryFileCallTheFilesAreWholeAndTheCommandRunsAgain) {
  const Writer& w = GetParam();
  for (const auto& step : w.prepare) {
    VelkRun r = velk(expand(step));
    ASSERT_EQ(r.status, 0) << w.name << ": " << r.err;
  }
  stopDaemon();
  const std::vector<std::string> args = expand(w.args);
  std::vector<FileState> before;
  for (const std::string& f : w.files) before.push_back(stateOf(f));
  const std::string probeBefore = probe(w);
  saveTemplate();
  if (HasFatalFailure()) return;

  VelkRun whole = velk(args);
  stopDaemon();
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::vector<FileState> after;
  for (const std::string& f : w.files) after.push_back(stateOf(f));
  if (!w.files.empty()) {
    EXPECT_NE(before, after) << "the command changes none of the files";
  }
  const std::string probeAfter = probe(w);

  // Only the calls on the directories of the watched files are counted: the others (the vault,
  // the audit log, the daemon's files) cannot touch them, and skipping them keeps the sweep short.
  std::string under;
  for (const std::string& f : w.files) {
    under += (under.empty() ? "" : ":") + (dir_ / f).parent_path().string();
  }

  bool finished = false;
  int point = 1;
  for (; !finished && point < 100; ++point) {
    SCOPED_TRACE(w.name + ", killed before call " + std::to_string(point));
    restoreTemplate();
    env_["LD_PRELOAD"] = VELK_KILL_SHIM;
    env_["VELK_KILL_AT"] = std::to_string(point);
    env_["VELK_KILL_ROLE"] = w.counted == Counted::daemon ? "daemon" : "command";
    env_["VELK_KILL_UNDER"] = under;
    // A daemon killed while it starts is waited for only this long.
    if (w.counted == Counted::daemon) env_["VELK_DAEMON_STARTUP_TIMEOUT"] = "3s";
    VelkRun killed = velk(args);
    env_.erase("LD_PRELOAD");
    env_.erase("VELK_KILL_AT");
    env_.erase("VELK_KILL_ROLE");
    env_.erase("VELK_KILL_UNDER");
    env_.erase("VELK_DAEMON_STARTUP_TIMEOUT");
    stopDaemon();
    finished = killed.status == 0;
    if (w.counted == Counted::command) {
      ASSERT_TRUE(finished || killed.status == 128 + SIGKILL) << killed.status << killed.err;
    }

    bool changeComplete = true;
    for (size_t i = 0; i < w.files.size(); ++i) {
      const FileState now = stateOf(w.files[i]);
      EXPECT_TRUE(now == before[i] || now == after[i])
          << w.files[i] << " is " << describe(now) << "\nwas " << describe(before[i])
          << "\nwhole run leaves " << describe(after[i]);
      changeComplete = changeComplete && now == after[i];
    }
    const std::string read = probe(w);
    EXPECT_TRUE(read == probeBefore || read == probeAfter) << read;
    EXPECT_NE(read, "<unreadable>");

    VelkRun again = velk(args);
    stopDaemon();
    const bool done = !w.doneAlready.empty() && changeComplete &&
                      again.err.find(w.doneAlready) != std::string::npos;
    EXPECT_TRUE(again.status == 0 || done) << again.err;
    for (size_t i = 0; i < w.files.size(); ++i) {
      EXPECT_EQ(stateOf(w.files[i]), after[i]) << w.files[i] << " after the command ran again";
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished || HasFailure()) << "still killed at call " << point;
  EXPECT_GT(point, 2) << "the command was never killed: no call of it was counted";
  VelkRun verify = velk({"audit", "verify"});
  stopDaemon();
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// A row's name as a test name: letters and digits kept, anything else "_".
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (char ch : info.param.name) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

// A command that changes the vault: whether the vault holds its change, and the event the change
// carries (its type and one member of its details).
struct VaultChange {
  std::string name;
  std::vector<std::vector<std::string>> prepare;  // run once, whole, before the sweep
  std::vector<std::string> args;
  std::string input;  // standard input
  std::function<bool(const nlohmann::json& state)> stored;
  std::string eventType;
  std::pair<std::string, std::string> eventDetail;
  Counted counted = Counted::command;
};
void PrintTo(const VaultChange& c, std::ostream* os) { *os << c.name; }

class KilledVaultChangesE2E : public KilledSandbox,
                              public ::testing::WithParamInterface<VaultChange> {};

// Killed before each file call under the velk home in turn (the vault, its previous copy, the
// audit log and what pairs the two), the command leaves its change either not stored or stored;
// the next command that opens the vault finds it so, and from then on a stored change has its
// event in the log exactly once, and no event stands for a change that is not stored.
TEST_P(KilledVaultChangesE2E, KilledAtEveryFileCallAStoredChangeHasItsEventAfterTheNextCommand) {
  const VaultChange& c = GetParam();
  for (const auto& step : c.prepare) {
    VelkRun r = velk(step);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
  }
  stopDaemon();
  saveTemplate();
  if (HasFatalFailure()) return;

  auto matches = [&c](const nlohmann::json& event) {
    if (!event.is_object() || event.value("type", "") != c.eventType) return false;
    const auto details = event.find("details");
    if (details == event.end() || !details->is_object()) return false;
    const auto member = details->find(c.eventDetail.first);
    return member != details->end() && *member == c.eventDetail.second;
  };
  bool finished = false;
  int point = 1;
  for (; !finished && point < 100; ++point) {
    SCOPED_TRACE(c.name + ", killed before call " + std::to_string(point));
    restoreTemplate();
    const size_t before = auditEvents().size();
    env_["LD_PRELOAD"] = VELK_KILL_SHIM;
    env_["VELK_KILL_AT"] = std::to_string(point);
    env_["VELK_KILL_ROLE"] = c.counted == Counted::daemon ? "daemon" : "command";
    env_["VELK_KILL_UNDER"] = (dir_ / "velk-home").string();
    if (c.counted == Counted::daemon) env_["VELK_DAEMON_STARTUP_TIMEOUT"] = "3s";
    VelkRun killed = velk(c.args, c.input);
    for (const char* name : {"LD_PRELOAD", "VELK_KILL_AT", "VELK_KILL_ROLE", "VELK_KILL_UNDER",
                             "VELK_DAEMON_STARTUP_TIMEOUT"}) {
      env_.erase(name);
    }
    stopDaemon();
    finished = killed.status == 0;
    if (c.counted == Counted::command) {
      ASSERT_TRUE(finished || killed.status == 128 + SIGKILL) << killed.status << killed.err;
    }

    VelkRun next = velk({"secret", "list"});
    stopDaemon();
    ASSERT_EQ(next.status, 0) << next.err;
    auto state = e2e::ReadVaultState(dir_ / "velk-home" / "vault.json.enc", kPassword);
    ASSERT_TRUE(state);
    const bool stored = c.stored(*state);
    EXPECT_TRUE(stored || !finished) << "the whole run did not store its change";
    const std::vector<nlohmann::json> events = auditEvents();
    ASSERT_GE(events.size(), before);
    const auto found =
        std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), matches);
    EXPECT_EQ(found, stored ? 1 : 0) << (stored ? "stored" : "not stored") << ", " << found << " \""
                                     << c.eventType << "\" events";
    VelkRun verify = velk({"audit", "verify"});
    stopDaemon();
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished || HasFailure()) << "still killed at call " << point;
  EXPECT_GT(point, 2) << "the command was never killed: no call of it was counted";
}

bool liveItem(const nlohmann::json& state, const std::string& name) {
  for (const auto& [id, item] : state.at("items").items()) {
    const bool deleted = item.contains("deleted_at") && !item.at("deleted_at").is_null();
    if (item.at("name") == name && !deleted) return true;
  }
  return false;
}

const std::vector<VaultChange>& vaultChanges() {
  static const std::vector<VaultChange> rows = {
      {"secret add",
       {},
       {"secret", "add", "NEWKEY", "--from-stdin", "--vault-only"},
       "new-value-4e5f6a7b",
       [](const nlohmann::json& s) { return liveItem(s, "NEWKEY"); },
       "item.upsert",
       {"name", "NEWKEY"}},
      {"secret delete",
       {},
       {"secret", "delete", "API_KEY", "--yes"},
       "",
       [](const nlohmann::json& s) { return !liveItem(s, "API_KEY"); },
       "item.delete",
       {"name", "API_KEY"}},
      {"agent disconnect",
       {{"agent", "connect", "codex-cli"}},
       {"agent", "disconnect", "codex-cli"},
       "",
       [](const nlohmann::json& s) {
         return !s.value("agent_consumers", nlohmann::json::object()).contains("codex-cli");
       },
       "consumer.agent.delete",
       {"name", "codex-cli"}},
      {"config set through the daemon",
       {},
       {"config", "set", "backup.schedule", "daily"},
       "",
       [](const nlohmann::json& s) { return s.dump().find("daily") != std::string::npos; },
       "config.update",
       {"key", "backup.schedule"},
       Counted::daemon},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryVaultChange, KilledVaultChangesE2E,
                         ::testing::ValuesIn(vaultChanges()),
                         rowName<VaultChange>);

const std::vector<Writer>& writers() {
  static const std::vector<Writer> rows = {
      {"agent connect cursor",
       {},
       {"agent", "connect", "cursor"},
       {"home/.cursor/mcp.json", "velk-home/bin/velk-agent-cursor"}},
      {"agent connect codex",
       {},
       {"agent", "connect", "codex-cli"},
       {"codex/config.toml", "velk-home/bin/velk-agent-codex-cli"}},
      {"agent connect claude",
       {},
       {"agent", "connect", "claude-code"},
       {"claude/.claude.json", "velk-home/bin/velk-agent-claude-code"}},
      {"agent disconnect codex",
       {{"agent", "connect", "codex-cli"}},
       {"agent", "disconnect", "codex-cli"},
       {"codex/config.toml"},
       Counted::command,
       {},
       "consumer not found"},
      {"app install on path",
       {},
       {"app", "install", "demo", "--add-to-path=always"},
       {"home/.bashrc", "velk-home/bin/demo"}},
      {"hooks install",
       {},
       {"project", "hooks", "--install"},
       {"project/.git/hooks/pre-commit", "project/.git/hooks/pre-push"}},
      {"manifest target add",
       {{"project", "init", "--name", "demo"}},
       {"project", "target", "add", "worker", "--env", "KEY=@API_KEY"},
       {"project/.velk.manifest.json"},
       Counted::command,
       {},
       "manifest target \"worker\" already exists"},
      {"write-env append",
       {},
       {"write-env", "--env", "KEY=@API_KEY", "--output", "{dir}/envs/app.env", "--append",
        "--grant-project", "session", "--grant-convenience", "once"},
       {"envs/app.env"}},
      {"config set",
       {},
       {"config", "set", "backup.schedule", "daily"},
       {},
       Counted::daemon,
       "config"},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryUserFileWriter, KilledWritersE2E, ::testing::ValuesIn(writers()),
                         rowName<Writer>);

}  // namespace killed_writers_e2e
}  // namespace testing
}  // namespace velk
