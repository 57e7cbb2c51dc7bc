// `velk secret add/update/rotate`, `velk set`, `velk capture` and `velk redact` from the
// outside: values typed at a real pseudo-terminal (never echoed), piped or read from files end
// up in the vault file as read back from its format; refusals have exact messages and exit
// statuses; redaction masks stored values in each encoded form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk::e2e {

// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
std::map<std::string, std::string> LiveItemValues(const nlohmann::json& state);

namespace secret_e2e {

using velk::testing::PtyRun;
using velk::testing::Step;

constexpr char kPassword[] = "secret test password";

class SecretE2E : public velk::testing::VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    ASSERT_EQ(velk({"init"}).status, 0);
  }

  std::map<std::string, std::string> items() {
    auto state = ReadVaultState(dir_ / "velk-home" / "vault.json.enc", kPassword);
    EXPECT_TRUE(state.has_value());
    return state ? LiveItemValues(*state) : std::map<std::string, std::string>{};
  }

  // Runs velk with its standard input and error on a new pseudo-terminal (its controlling
  // terminal) and its standard output on a pipe, typing each step's text once its prompt
  // showed.
  PtyRun velkOnTerminal(const std::vector<std::string>& args, const std::vector<Step>& steps) {
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return onTerminal(VELK_BINARY, argv, steps);
  }
  PtyRun onTerminal(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<Step>& steps) {
    return velk::testing::runOnTerminal(program, argv, envList(), dir_, steps);
  }

  std::filesystem::path makeRepo(const std::string& name) {
    std::filesystem::path repo = dir_ / name;
    std::filesystem::create_directories(repo);
    auto git = base::LookPath("git");
    EXPECT_TRUE(git.has_value());
    auto r = run(*git, {"git", "init", "-q", repo.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::filesystem::canonical(repo);
  }
};

TEST_F(SecretE2E, AValueTypedAtTheTerminalIsNeverEchoedAndKeepsItsBlanks) {
  // REGION is not a name that looks sensitive: the value is hidden all the same.
  for (const std::string name : {"API_TOKEN", "REGION"}) {
    PtyRun r = velkOnTerminal({"secret", "add", name, "--json"},
                              {{"Value: ", "  typed s3cret " + name + "  \n"}});
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen.find("typed s3cret"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen, "Value: \r\n");
    EXPECT_EQ(r.out, "{\"_schema\":1,\"added\":[{\"name\":\"" + name +
                         "\",\"named_reference\":\"@" + name +
                         "\",\"kind\":\"kv\",\"outcome\":\"created\"}]}\n");
    EXPECT_EQ(items()[name], "  typed s3cret " + name + "  ");
  }
}

// A value to paste at the hidden prompt, of distinct pieces so that a cut or a lost chunk shows.
std::string pastedValue(size_t size) {
  std::string value;
  for (size_t i = 0; value.size() < size; ++i) value += "part" + std::to_string(i) + ".";
  value.resize(size);
  return value;
}

// An interrupt while the value is typed (also after a paste longer than the terminal's line
// mode keeps) ends the command with 130 and puts the terminal back as it was.
TEST_F(SecretE2E, AnInterruptWhileTheValueIsTypedPutsEchoBack) {
  for (const std::string& typed : {std::string("half-typ"), pastedValue(5000)}) {
    SCOPED_TRACE(typed.size());
    // The shell survives the interrupt (it traps it; velk does not inherit the trap), then
    // shows the terminal's settings on the output pipe.
    PtyRun r = onTerminal(
        "/bin/sh", {"sh", "-c", "trap : INT; velk secret add API_TOKEN; echo status=$?; stty -a"},
        {{"Value: ", typed + "\x03"}});
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(r.out.find("status=130\n"), std::string::npos) << r.out;
    std::set<std::string> settings;
    std::istringstream words(r.out);
    for (std::string word; words >> word;) settings.insert(word);
    for (const std::string mode : {"icanon", "echo", "isig", "icrnl"}) {
      EXPECT_EQ(settings.count(mode), 1u) << mode << ": " << r.out;
    }
    EXPECT_EQ(r.screen.find(typed.substr(0, 8)), std::string::npos) << r.screen;
    EXPECT_EQ(items().count("API_TOKEN"), 0u);
  }
}

TEST_F(SecretE2E, AnIgnoredInterruptLeavesEchoOffForTheRestOfTheValue) {
  PtyRun r = onTerminal("/bin/sh", {"sh", "-c", "trap '' INT; exec velk secret add API_TOKEN"},
                        {{"Value: ", "dropped\x03"}, {"", "kept-value\n"}});
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(r.screen.find("kept-value"), std::string::npos) << r.screen;
  EXPECT_EQ(items()["API_TOKEN"], "kept-value");  // the terminal discarded the interrupted part
}

TEST_F(SecretE2E, ALongPastedValueIsStoredWhole) {
  for (size_t size : {size_t{5000}, size_t{10000}}) {
    const std::string name = "LONG_KEY_" + std::to_string(size);
    const std::string value = pastedValue(size);
    PtyRun r = velkOnTerminal({"secret", "add", "--vault-only", name}, {{"Value: ", value + "\r"}});
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen.find("part1."), std::string::npos) << "echoed";
    const std::string stored = items()[name];
    EXPECT_EQ(stored.size(), size);
    EXPECT_TRUE(stored == value) << size;
  }
}

TEST_F(SecretE2E, TheEditingKeysEditTheHiddenValue) {
  const std::string pasted = pastedValue(5000);
  struct Case {
    std::string name;
    std::string typed;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"ERASED", "abx\x7f" "c\r", "abc"},
      {"KILLED", "wrong value\x15right value\r", "right value"},
      {"WORD_ERASED", "keep this\x17that\r", "keep that"},
      {"LONG_ERASED", pasted + "xx\x7f\r", pasted + "x"},
  };
  for (const Case& c : cases) {
    PtyRun r = velkOnTerminal({"secret", "add", "--vault-only", c.name}, {{"Value: ", c.typed}});
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.screen;
    const std::string stored = items()[c.name];
    EXPECT_EQ(stored.size(), c.stored.size()) << c.name;
    EXPECT_TRUE(stored == c.stored) << c.name;
  }
}

TEST_F(SecretE2E, ThePromptLoopAndTheRepoQuestionRunAtTheTerminal) {
  std::filesystem::path repo = makeRepo("repo");
  PtyRun r = velkOnTerminal({"secret", "add", "--project-root", repo.string(), "--json"},
                            {{"Key name: ", "FIRST\n"},
                             {"Value: ", "first-value\n"},
                             {"Add another? [Y/n]: ", "\n"},
                             {"Key name: ", "SECOND\n"},
                             {"Value: ", "second-value\n"},
                             {"Add another? [Y/n]: ", "n\n"},
                             {"Bind new secrets to this repo automatically? [Y/n]: ", "y\n"}});
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_EQ(r.screen.find("-value"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("FIRST"), std::string::npos);  // names are echoed as typed
  nlohmann::json added = nlohmann::json::parse(r.out).at("added");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].at("reference"), "secret_01");
  EXPECT_EQ(added[1].at("reference"), "secret_02");
  EXPECT_EQ(added[1].at("project_root"), repo.string());
  EXPECT_EQ(items()["SECOND"], "second-value");
}

TEST_F(SecretE2E, PipedAndFileValuesAreStoredAsTheRulesSay) {
  std::ofstream(dir_ / "home" / "cert.pem") << "-----CERT-----\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {{"secret", "add", "PIPED", "--from-stdin"}, "piped-value\r\n\n", "PIPED", "piped-value"},
      {{"secret", "add", "--kind", "file", "RAW", "--from-stdin"}, "raw\r\n", "RAW", "raw\r\n"},
      {{"secret", "add", "CERT", "--from-file", "~/cert.pem"}, "", "CERT", "-----CERT-----\n"},
      {{"set", "--name", "SET_STDIN", "--value-stdin"},
       "set-value\r\n\n",
       "SET_STDIN",
       "set-value"},
      {{"set", "--name", "SET_FILE", "--from-file", "~/cert.pem"},
       "",
       "SET_FILE",
       "-----CERT-----\n"},
  };
  for (const Case& c : cases) {
    auto r = velk(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(items()[c.name], c.stored) << c.name;
  }

  auto updated = velk({"secret", "update", "PIPED", "--json"}, "  new value  \n");
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.err, "Value: ");
  EXPECT_EQ(items()["PIPED"], "  new value  ");
  auto rotated = velk({"secret", "rotate", "PIPED", "--json"}, "rotated\n");
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("\"revoked_grants\":0"), std::string::npos) << rotated.out;
  EXPECT_EQ(items()["PIPED"], "rotated");
}

// Standard input that cannot be read (a directory) is an error with its reason, never an
// empty value stored or a question answered with nothing.
TEST_F(SecretE2E, AnUnreadableStandardInputIsAnError) {
  ASSERT_EQ(velk({"secret", "add", "KEPT", "--from-stdin", "--vault-only"}, "kept-value").status,
            0);
  const std::vector<std::vector<std::string>> commands = {
      {"secret", "add", "TYPED", "--vault-only"},
      {"secret", "add", "PIPED", "--vault-only", "--from-stdin"},
      {"secret", "add", "--kind", "file", "RAW", "--vault-only", "--from-stdin"},
      {"set", "--name", "SET_STDIN", "--value-stdin"},
      {"secret", "update", "KEPT"},
      {"import", "-"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(base::Join(args, " "));
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" < /", program_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run("/bin/sh", argv);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("read standard input: is a directory"), std::string::npos) << r.err;
  }
  EXPECT_EQ(items(), (std::map<std::string, std::string>{{"KEPT", "kept-value"}}));
}

TEST_F(SecretE2E, AddStoresNoneWhenANameIsTaken) {
  ASSERT_EQ(velk({"secret", "add", "Z", "--from-stdin", "--vault-only"}, "old-z").status, 0);
  auto r = velk({"secret", "add", "X", "Y", "Z", "--vault-only", "--on-conflict", "fail"},
                "x\ny\nz\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("secret \"Z\" already exists"), std::string::npos) << r.err;
  EXPECT_EQ(items(), (std::map<std::string, std::string>{{"Z", "old-z"}}));
}

TEST_F(SecretE2E, SetWithValueOnArgvWarnsAndLeavesAnAuditTrace) {
  auto r = velk({"set", "--name", "ARGV", "--value", "argv-value", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"_schema\":1,\"item_name\":\"ARGV\",\"kind\":\"kv\"}\n");
  // JSON output silences the deprecation notice, never the warning.
  EXPECT_EQ(r.err,
            "WARNING: --value puts the secret on argv (visible in ps, shell history); prefer "
            "--value-stdin\n");
  std::string audit = slurp(dir_ / "velk-home" / "audit.jsonl");
  EXPECT_NE(audit.find("secret.set.argv_plaintext"), std::string::npos);
  EXPECT_EQ(audit.find("argv-value"), std::string::npos);
}

TEST_F(SecretE2E, RefusalsHaveExactMessagesAndStatuses) {
  makeRepo("repo");
  std::ofstream(dir_ / "f.txt") << "file";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  const std::string setNotice =
      "[velk] 'velk set' is deprecated; use 'velk secret add --vault-only' (with --from-stdin "
      "for non-interactive scripts).\n";
  const std::string captureNotice =
      "[velk] 'velk capture' is deprecated; use 'velk secret add' with --expose=always (or "
      "--vault-only).\n";
  const std::string argvWarning =
      "WARNING: --value puts the secret on argv (visible in ps, shell history); prefer "
      "--value-stdin\n";
  const std::vector<Case> cases = {
      {{"secret", "add", "API_KEY=abc"},
       "",
       1,
       "refusing secret value on argv: use interactive prompt, --from-stdin, or --from-file "
       "(value visible in ps/history)\n"},
      {{"secret", "add", "=abc"}, "", 1, "secret name is required\n"},
      {{"secret", "add", "--kind", "file", "X"},
       "",
       2,
       "--kind file requires --from-file <path> or --from-stdin\n"},
      {{"secret", "add", "X", "--from-stdin", "--from-file", "f.txt"},
       "v",
       1,
       "--from-file and --from-stdin are mutually exclusive\n"},
      {{"secret", "add", "--vault-only", "--expose=always", "X"},
       "",
       1,
       "--vault-only conflicts with --expose=always; pick one\n"},
      {{"secret", "add", "X", "--from-stdin", "--project-root", "repo"},
       "v",
       1,
       "non-interactive secret add inside a repo refuses to silently auto-bind; pass "
       "--vault-only, --expose=never to skip the bind, or --expose=always to opt in\n"},
      {{"secret", "add", "X", "--bogus"}, "", 2, "flag provided but not defined: --bogus\n"},
      {{"secret", "update", "NOPE"}, "v\n", 6, "Value: item not found\n"},
      {{"secret", "lst"}, "", 1, "unknown secret subcommand \"lst\"; did you mean: list?\n"},
      {{"secret", "get", "X", "--reveal", "--copy"}, "", 1, "choose either --reveal or --copy\n"},
      {{"set", "--name", "S"},
       "",
       2,
       setNotice + "no value to store: pass --value-stdin or --from-file <path> (or --value)\n"},
      {{"set", "--kind", "kv"},
       "",
       2,
       setNotice +
           "usage: velk set --name <name> [--kind kv|file] [--value <value> | --value-stdin | "
           "--from-file <path>]\n"},
      {{"set", "--name", "S", "--value-stdin"},
       "\r\n\n",
       2,
       setNotice + "empty value: --value-stdin requires a non-empty value on stdin\n"},
      {{"set", "--name", "S", "--value", "x", "--value-stdin"},
       "",
       1,
       setNotice + "--value and --value-stdin are mutually exclusive\n"},
      {{"set", "--name", "S", "--value", "x", "--from-file", "f.txt"},
       "",
       1,
       setNotice + argvWarning + "choose either --value or --from-file\n"},
      {{"set", "--name", "S", "--kind", "blob", "--value-stdin"},
       "v",
       1,
       setNotice + "unsupported item kind \"blob\"\n"},
      {{"capture", "--name", "B"},
       "",
       2,
       captureNotice + "no value to store: pass --from-file <path> (or --value)\n"},
      {{"capture", "--name", "B", "--from-file", "f.txt", "--grant-project", "10m",
        "--grant-window", "5m"},
       "",
       1,
       captureNotice +
           "--grant-window conflicts with the duration value already on --grant-* (drop one)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = velk(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(items(), (std::map<std::string, std::string>{}));
}

TEST_F(SecretE2E, VaultAccessFailuresAreReported) {
  env_["VELK_MASTER_PASSWORD"] = "wrong password";
  auto wrong = velk({"secret", "add", "X", "--from-stdin"}, "v");
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(wrong.err, "invalid master password\n");
  auto redact = velk({"redact"}, "text");
  EXPECT_EQ(redact.status, 3);
  EXPECT_EQ(redact.err, "invalid master password\n");

  env_.erase("VELK_MASTER_PASSWORD");
  auto unset = velk({"redact"}, "text");
  EXPECT_EQ(unset.status, 3);
  EXPECT_TRUE(unset.err.starts_with("VELK_MASTER_PASSWORD is required for this command\nexport "
                                    "VELK_MASTER_PASSWORD=\u2026"))
      << unset.err;
}

std::string hexOf(std::string_view s, const char* digits) {
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST_F(SecretE2E, RedactMasksStoredValuesInEachEncodedForm) {
  const std::string value = "p@ss w/rd+\"<1>";
  ASSERT_EQ(velk({"secret", "add", "DB_PASSWORD", "--from-stdin"}, value).status, 0);
  ASSERT_EQ(velk({"secret", "add", "SHORT", "--from-stdin"}, "abc12").status, 0);

  std::string percent, doublePercent, html, unicode;
  for (unsigned char c : value) {
    std::string h = hexOf(std::string(1, static_cast<char>(c)), "0123456789ABCDEF");
    percent += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : "%" + h;
    doublePercent += "%25" + h;
    html += "&#x" + h + ";";
    unicode += "\\u00" + h;
  }
  struct Form {
    std::string text;
    std::string marker;
  };
  const std::vector<Form> forms = {
      {value, "[REDACTED]"},
      {base::Base64Encode(value), "[REDACTED_B64]"},
      {hexOf(value, "0123456789abcdef"), "[REDACTED_HEX]"},
      {hexOf(value, "0123456789ABCDEF"), "[REDACTED_HEX]"},
      {doublePercent, "[REDACTED_DPE]"},
      {html, "[REDACTED_HTML]"},
      {unicode, "[REDACTED_UNI]"},
      {"p@ss w/rd+\\\"\\u003c1\\u003e", "[REDACTED_JSON]"},
  };
  std::string input, want;
  for (const Form& f : forms) {
    input += "a " + f.text + " b\n";
    want += "a " + f.marker + " b\n";
  }
  input += "short abc12 stays";
  want += "short abc12 stays";

  auto r = velk({"redact", "ignored", "--args"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  auto empty = velk({"redact"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

// Reads from `fd` into `got` until it ends with `want`; false after two minutes without.
bool ReadUntilSuffix(int fd, std::string& got, const std::string& want) {
  char buf[4096];
  while (!got.ends_with(want)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// `velk redact` behind a producer that has not finished: what arrived is written out before the
// input ends, also when a stored value holds brackets (its forms can meet a marker).
TEST_F(SecretE2E, RedactWritesOutputBeforeItsInputEnds) {
  ASSERT_EQ(velk({"secret", "add", "TOKEN", "--from-stdin"}, "tok[en]-abc-123").status, 0);
  ASSERT_EQ(velk({"secret", "add", "OTHER", "--from-stdin"}, "D]tail-x").status, 0);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string cwd = dir_.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argv = {"velk", "redact"}, env = envList();
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  std::string got;
  const std::string first = "first tok[en]-abc-123tail-x line\n";
  EXPECT_EQ(::write(in[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_TRUE(ReadUntilSuffix(out[0], got, "first [REDACTED]tail-x line\n")) << got;
  const std::string rest = "then tok[en]-ab";
  EXPECT_EQ(::write(in[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(in[1]);
  EXPECT_TRUE(ReadUntilSuffix(out[0], got, "then tok[en]-ab")) << got;
  ::close(out[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(got, "first [REDACTED]tail-x line\nthen tok[en]-ab");
}

}  // namespace secret_e2e
}  // namespace velk::e2e
