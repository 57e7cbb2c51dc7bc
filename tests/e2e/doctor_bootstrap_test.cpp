// `velk bootstrap`, `velk doctor` and `velk proof` from outside: the built executable in a
// fresh home with a real git repository, a real vault, the real key derivation and a real
// daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace doctor_bootstrap_e2e {

namespace fs = std::filesystem;
using Outcome = testing::VelkRun;

constexpr char kPassword[] = "an e2e bootstrap password";
// Searched for in command output to prove that nothing prints it, so it must stay a string that no
// message would contain by chance.
constexpr char kValue[] = "sk-e2e-proof-value-123456";

// A parse failure is recorded without ending the test: the caller gets a default Json and its own
// comparisons still run.
base::Json parseJSON(const std::string& text) {
  auto j = base::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : base::Json();
}

// A unix socket file at `path` that nothing listens on.
void leaveStaleSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr and the one byte held back keep sun_path NUL-terminated; a longer path would
  // be cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  ::close(fd);
}

class BootstrapDoctorE2E : public testing::ProjectSandbox {
 protected:
  BootstrapDoctorE2E() : ProjectSandbox(kPassword) {}

  // Holds for the sandbox's default home only. A test that points VELK_HOME elsewhere cannot use
  // this or stopDaemon.
  fs::path socketPath() const { return dir_ / "velk-home" / "runtime" / "daemon.sock"; }

  // Stops the daemon and waits (bounded) until its socket is gone.
  void stopDaemon() {
    velk({"daemon", "stop"});
    // Up to 100 polls of 50 ms, so about 5 seconds. symlink_status looks at the entry itself, so
    // even a dangling link counts as present.
    for (int i = 0; i < 100 && fs::exists(fs::symlink_status(socketPath())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Does nothing if the daemon already removed its socket; otherwise it frees the path for what
    // the test puts there next.
    fs::remove(socketPath());
  }
};

TEST_F(BootstrapDoctorE2E, BootstrapCreatesTheVaultInAFreshHome) {
  env_["VELK_HOME"] = (dir_ / "fresh-home").string();
  // With no password and no vault, bootstrap has to refuse and write nothing.
  env_.erase("VELK_MASTER_PASSWORD");
  Outcome refused = velk({"bootstrap", "--profile", "codex-cli"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_NE(refused.err.find(
                "vault not initialized; set VELK_MASTER_PASSWORD to let bootstrap initialize it"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "fresh-home" / "vault.json.enc"));

  env_["VELK_MASTER_PASSWORD"] = kPassword;
  Outcome doctor = velk({"bootstrap", "doctor", "--profile", "codex-cli", "--json"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(parseJSON(doctor.out)["vault_status"], "would_create");
  EXPECT_FALSE(fs::exists(dir_ / "fresh-home" / "vault.json.enc")) << "the doctor wrote a vault";

  // The "-" makes the import read standard input, here a single API_KEY line. That one entry
  // explains both the lone secret_01 binding and the "1 visible aliases" expected further down.
  Outcome created =
      velk({"bootstrap", "--profile", "codex-cli", "--import", "-", "--bind-imports", "--json"},
           std::string("API_KEY=") + kValue + "\n");
  ASSERT_EQ(created.status, 0) << created.err;
  base::Json r = parseJSON(created.out);
  EXPECT_EQ(r["init_state"], "created");
  EXPECT_EQ(r["bound_aliases"], (base::Json{{"secret_01", "API_KEY"}}));
  EXPECT_EQ(r["binding"]["canonical_root"], project_.string());
  EXPECT_TRUE(fs::exists(project_ / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(created.out.find(kValue), std::string::npos);

  Outcome again = velk({"bootstrap", "doctor", "--profile", "codex-cli", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  base::Json d = parseJSON(again.out);
  EXPECT_EQ(d["vault_status"], "existing");
  EXPECT_EQ(d["checks"]["binding_view"]["detail"], "binding view resolves with 1 visible aliases");

  Outcome toml =
      velk({"bootstrap", "print-config", "generic-compatible", "--format", "codex-toml"});
  ASSERT_EQ(toml.status, 0) << toml.err;
  // The size is in bytes, and the dash in the heading below takes three of them in UTF-8. Any
  // change to the printed config, even to its spacing, has to update this number.
  EXPECT_EQ(toml.out.size(), 358u);
  EXPECT_EQ(toml.out.rfind("# velk MCP server \u2013 generic-compatible broker path\n", 0), 0u);
}

// The steps build on each other: the proof needs the bound secret, the healthy report needs the
// daemon that the proof started, and each later step breaks one thing and looks for it in the next
// report.
TEST_F(BootstrapDoctorE2E, ProofDoctorAndRepairs) {
  Outcome bound = velk({"bootstrap", "generic", "--import", "-", "--bind-imports"},
                       std::string("API_KEY=") + kValue + "\n");
  ASSERT_EQ(bound.status, 0) << bound.err;

  Outcome pass = velk({"proof", "--secret", "@API_KEY"});
  EXPECT_EQ(pass.status, 0) << pass.err;
  EXPECT_EQ(
      pass.out,
      "PASS: brokered run injected \"@API_KEY\" as VELK_SETUP_PROOF; audit chain appended.\n");
  Outcome fail = velk({"proof", "--secret", "@MISSING"});
  EXPECT_NE(fail.status, 0);
  EXPECT_EQ(fail.out.rfind("FAIL: @MISSING \u2014 ", 0), 0u) << fail.out;
  for (const Outcome* o : {&pass, &fail}) {
    EXPECT_EQ((o->out + o->err).find(kValue), std::string::npos) << "a value was printed";
  }

  Outcome healthy = velk({"doctor", "--json"});
  ASSERT_EQ(healthy.status, 0) << healthy.err;
  base::Json h = parseJSON(healthy.out);
  EXPECT_EQ(h["daemon_running"], true) << "the proof started the daemon";
  EXPECT_EQ(h["vault_state"], "unlocked");
  EXPECT_EQ(h["binding_state"], "bound");
  EXPECT_EQ(h["hooks_installed"], true);
  EXPECT_EQ(h["repo_protection_state"], "ready_to_scan");

  fs::remove(project_ / ".git" / "hooks" / "pre-commit");
  // A missing hook is reported in the text while the exit status stays 0, so the output has to be
  // checked too.
  Outcome noHook = velk({"doctor"});
  ASSERT_EQ(noHook.status, 0) << noHook.err;
  EXPECT_NE(noHook.out.find("\nhooks                      false\n"), std::string::npos)
      << noHook.out;
  EXPECT_NE(noHook.out.find("\npre_commit                 missing"), std::string::npos)
      << noHook.out;

  stopDaemon();
  Outcome stopped = velk({"doctor"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("\ndaemon                     false"), std::string::npos)
      << stopped.out;

  // Works only after stopDaemon has cleared the path. The count of 1 in remove_stale_sockets:1
  // below is this file.
  leaveStaleSocket(socketPath());
  Outcome repaired = velk({"doctor", "--fix"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_NE(repaired.out.find(
                "fixes_succeeded            tighten_velk_home_perms, remove_stale_sockets:1, "
                "start_daemon\n"),
            std::string::npos)
      << repaired.out;
  EXPECT_NE(repaired.out.find("\ndaemon                     true "), std::string::npos)
      << repaired.out;

  // The repair above started a daemon again, so it must go before a regular file can take its
  // socket path.
  stopDaemon();
  // The temporary stream closes at the end of this statement, so the text is on disk before doctor
  // runs.
  std::ofstream(socketPath()) << "not a socket";
  Outcome regular = velk({"doctor", "--fix"});
  EXPECT_EQ(regular.status, 0) << regular.err;
  // A count of 0 shows that the file was not taken for a stale socket; its unchanged content
  // confirms it.
  EXPECT_NE(regular.out.find("remove_stale_sockets:0"), std::string::npos) << regular.out;
  EXPECT_EQ(testing::slurp(socketPath()), "not a socket") << "a regular file was touched";
  fs::remove(socketPath());
}

}  // namespace doctor_bootstrap_e2e
}  // namespace velk
