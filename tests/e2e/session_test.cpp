// `velk session` from outside, with the built velk and its real daemon in a private home: a token
// handed over by `session open --json` that resolve, list and revoke accept; revocations that say
// what they could not reach; agent-protected processes that can neither read a value nor approve
// their own grant; and one-time grants typed at a real terminal that serve exactly one use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "broker/lineage.hpp"
#include "daemonclient/client.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk::e2e {

// Drives the built velk against its daemon and checks both what a command prints and what stays in
// the encrypted vault file. The fixture stores one secret, and helpers open an ordinary or an
// agent-safe session, bind a process id to it, and run velk on a terminal or without one.
// Protection is signalled either by an environment marker or by registering the process with the
// daemon, and the tests use the two separately. The operator's side is a run with neither,
// answering the approval question on the terminal. Grants are tied to a session token, so a token
// must exist before a grant is requested and then used.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);

namespace session_e2e {

using velk::testing::PtyRun;
using velk::testing::Step;
using velk::testing::VelkRun;

// Given to the sandbox in the constructor and used again by vaultState() to decrypt the vault
// file, so both have to use this same constant.
constexpr char kPassword[] = "session e2e master password";
// Has no line break at its end, which lets the reveal test compare standard output with it
// exactly. Elsewhere it is the needle that must not appear in any output.
constexpr char kValue[] = "sk-session-e2e-value-8841";
constexpr char kProtectedMessage[] =
    "plaintext grants require the local operator outside a protected agent process";

// Malformed text gives a discarded value instead of an exception at this point. is_object() is
// false on it, while value() on it throws a type error, which GoogleTest reports as a failure of
// the test.
nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// Every test starts with API_KEY in the vault only, not exposed to the project. Tests that need an
// agent add the agent-safe session themselves.
class SessionE2E : public velk::testing::ProjectSandbox {
 protected:
  SessionE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    // A fatal assertion or a skip in the base SetUp only returns from that function, so it has to
    // be checked here before velk is run in a half-built sandbox.
    if (IsSkipped() || HasFatalFailure()) return;
    VelkRun add = velk({"secret", "add", "API_KEY", "--from-stdin", "--vault-only"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
  }

  std::string socketPath() const {
    return (dir_ / "velk-home" / "runtime" / "daemon.sock").string();
  }

  // A token of `velk session open --json` (which starts the daemon).
  std::string openSession() {
    VelkRun open = velk({"session", "open", "--json"});
    EXPECT_EQ(open.status, 0) << open.err;
    return parsed(open.out).value("session_token", "");
  }

  // An agent-safe session of the consumer "claude" for the project, opened as an agent launcher
  // would open it.
  std::string openAgentSafeSession() {
    // Called for its effect: it brings up the daemon whose socket is dialled next. Its token is
    // dropped, so an ordinary session exists beside the agent-safe one.
    openSession();
    auto client = daemonclient::Client::Dial(base::Context::Background(), socketPath());
    EXPECT_TRUE(client) << (client ? "" : client.error().message());
    if (!client) return "";
    daemonclient::OpenSessionRequest request;
    // This label comes back in the approval question and as session_host_label in the grant's
    // JSON, where the reveal test compares it.
    request.HostLabel = "agent:claude";
    // The canonical path is used because velk reports project roots in that form; a path through a
    // symbolic link would be a different string.
    request.ProjectRoot = std::filesystem::canonical(project_).string();
    request.TTLSeconds = 1800;
    request.AgentSafe = true;
    request.ConsumerName = "claude";
    auto opened = (*client)->OpenSession(base::Context::Background(), request);
    // Close() returns an error that converts to false on success, hence EXPECT_FALSE. The
    // connection is closed before the result is judged, so a failed open closes it too.
    EXPECT_FALSE((*client)->Close());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    // An empty string stands for failure, which is why callers assert that the token is not empty
    // before they go on.
    return opened ? opened->SessionToken.str() : std::string();
  }

  // Binds `pid` (a child of this test) to the session, as an agent launcher binds its agent.
  void registerProcess(const std::string& token, pid_t pid) {
    // The assertions here end only this helper, not the calling test: a failed registration is
    // recorded, but the terminal run that asked for it carries on.
    auto client = daemonclient::Client::Dial(base::Context::Background(), socketPath());
    ASSERT_TRUE(client) << client.error().message();
    base::Error err =
        daemonclient::CallRegisterProcess(**client, base::Context::Background(), token, pid);
    EXPECT_FALSE((*client)->Close());
    ASSERT_FALSE(err) << err.message();
  }

  // Works on a copy, so env_ stays as it was for later commands; a name in `extra` replaces the
  // inherited value.
  std::vector<std::string> envWith(const std::map<std::string, std::string>& extra) {
    auto env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    return velk::testing::envList(env);
  }

  // `command` run by sh on a new terminal; `token`, when set, binds the shell (and so the velk
  // it becomes) to that session before it goes on.
  PtyRun onTerminal(const std::string& command, const std::vector<Step>& steps,
                    const std::map<std::string, std::string>& extraEnv = {},
                    const std::string& token = "") {
    std::vector<Step> all = steps;
    std::string script = command;
    if (!token.empty()) {
      // The shell blocks in read until it gets the newline of the step inserted in front.
      // Registration happens in the pid callback, so velk must not start before that newline, or
      // it would run as an unbound process.
      script = "read _; " + command;
      all.insert(all.begin(), Step{"", "\n"});
    }
    // The callback receives the shell's pid. A command starting with exec keeps that pid for velk;
    // in a pipeline velk is a child of the registered shell instead.
    return velk::testing::runOnTerminal("/bin/sh", {"sh", "-c", script}, envWith(extraEnv),
                                        project_, all, [&](pid_t pid) {
                                          if (!token.empty()) registerProcess(token, pid);
                                        });
  }

  // velk with the extra environment, in a session of its own without a controlling terminal.
  VelkRun velkDetached(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extraEnv = {},
                       std::string_view input = {}) {
    base::SpawnOptions opts;
    opts.path = VELK_BINARY;
    opts.argv = {"velk"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = envWith(extraEnv);
    opts.dir = project_.string();
    // A new session has no controlling terminal, so velk cannot reach the terminal the tests were
    // started from and prompt there.
    opts.newSession = true;
    VelkRun r;
    auto res = base::RunCapture(base::Context::Background(), opts, input);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return r;
    // Folds death by signal into one number the way shells do: an exit code of 3 stays 3, and
    // signal 9 becomes 137.
    r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
    r.out = std::move(res->out);
    r.err = std::move(res->err);
    return r;
  }

  // Decrypts the file directly instead of asking velk, so it shows what was really persisted. If
  // the file does not open, the empty object would satisfy the checks for no grants, but the
  // expectation before it has already failed the test.
  nlohmann::json vaultState() {
    auto state = ReadVaultState(dir_ / "velk-home" / "vault.json.enc", kPassword);
    EXPECT_TRUE(state.has_value());
    return state.value_or(nlohmann::json::object());
  }

  // The leading "exec " makes velk replace the shell and keep its pid. It is five characters long,
  // and the reveal test cuts it off with substr(5). The arguments go into the script unquoted, so
  // they must be plain words for the shell.
  std::string grantCommand(const std::string& token, const std::string& kind,
                           const std::string& action) {
    return "exec velk session " + kind + " --token " + token + " --item API_KEY --action " +
           action + " --json";
  }
};

TEST_F(SessionE2E, OpenHandsOverATokenThatResolveListAndRevokeAccept) {
  VelkRun open = velk({"session", "open", "--json", "--host-label", "e2e-client"});
  ASSERT_EQ(open.status, 0) << open.err;
  const nlohmann::json opened = parsed(open.out);
  const std::string token = opened.value("session_token", "");
  const std::string id = opened.value("session_id", "");
  ASSERT_EQ(token.size(), 64u) << open.out;
  EXPECT_EQ(opened["host_label"], "e2e-client");
  EXPECT_EQ(opened["project_root"], std::filesystem::canonical(project_).string());

  // Without --json the session is opened all the same, but the token is withheld and the output
  // says how to receive it. This session counts in the --mine listing further down.
  VelkRun human = velk({"session", "open"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("run velk session open --json to receive it"), std::string::npos);

  VelkRun resolved = velk({"session", "resolve", "--token", token, "--json"});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_EQ(parsed(resolved.out)["session"]["id"], id);
  // Resolving must not echo the token back, since its output may be logged or shown.
  EXPECT_EQ(resolved.out.find(token), std::string::npos);

  VelkRun listed = velk({"session", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // rfind with position 0 tests for a prefix: the header has to be the very first thing printed.
  EXPECT_EQ(listed.out.rfind("STATE ", 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find("[active]  " + id + "  e2e-client"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
  VelkRun mine = velk({"session", "list", "--mine", "--json"});
  ASSERT_EQ(mine.status, 0) << mine.err;
  // Two sessions: the one opened with --json and the one opened for a human reader just after it.
  EXPECT_EQ(parsed(mine.out)["sessions"].size(), 2u) << mine.out;

  VelkRun revoked = velk({"session", "revoke", "--token", token, "--json"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(parsed(revoked.out), (nlohmann::json{{"_schema", 1}, {"outcome", "revoked"}}));
  // The same dead token gives two different errors: resolve does not find the session, and revoke
  // does not find the token. Revoking twice is therefore an error, not a silent success.
  VelkRun gone = velk({"session", "resolve", "--token", token});
  EXPECT_NE(gone.status, 0);
  EXPECT_NE(gone.err.find("session not found"), std::string::npos) << gone.err;
  VelkRun again = velk({"session", "revoke", "--token", token});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("session token not found"), std::string::npos) << again.err;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"session", "revoke", "--all", "--token", "x"}, "choose either --all or --token"},
      {{"session", "list", "extra"}, "usage: velk session list [--mine] [--json]"},
      {{"session", "resolve"}, "usage: velk session resolve --token <token>"},
      {{"session", "bogus"}, "unknown session subcommand \"bogus\""},
  };
  for (const Case& c : cases) {
    VelkRun r = velk(c.args);
    EXPECT_NE(r.status, 0) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(SessionE2E, RevokeAllAndVaultLockSayWhichSideTheyCouldNotReach) {
  openSession();
  // Despite its name this copy holds the complete environment. The password is removed from env_
  // for one command only and put back from the copy straight after it.
  auto noPassword = env_;
  env_.erase("VELK_MASTER_PASSWORD");
  VelkRun partial = velk({"session", "revoke", "--all", "--json"});
  env_ = noPassword;
  // Status 3 marks a partial result. Standard output still carries a complete JSON object, and the
  // explanation goes to standard error.
  EXPECT_EQ(partial.status, 3) << partial.err;
  // The one revoked session is the one opened at the start of the test. The braces around "vault"
  // build an array with a single element, not a string.
  EXPECT_EQ(parsed(partial.out), (nlohmann::json{{"_schema", 1},
                                                 {"outcome", "revoked_sessions_only"},
                                                 {"revoked_grants", 0},
                                                 {"revoked_sessions", 1},
                                                 {"skipped", {"vault"}}}))
      << partial.out;
  EXPECT_NE(partial.err.find("session revoke --all incomplete: the vault was not opened, so its "
                             "grants were not revoked: VELK_MASTER_PASSWORD is not set"),
            std::string::npos)
      << partial.err;

  // With the password back, both the vault and the daemon can be reached, so the same command now
  // reports full success.
  VelkRun all = velk({"session", "revoke", "--all", "--json"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(parsed(all.out)["outcome"], "revoked_all");

  ASSERT_EQ(velk({"daemon", "stop"}).status, 0);
  // No daemon running: no session to revoke, so revoking the vault's grants is a full lock.
  VelkRun lock = velk({"vault", "lock", "--json"});
  EXPECT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(parsed(lock.out)["vault_state"], "locked") << lock.out;
  EXPECT_FALSE(parsed(lock.out).contains("skipped")) << lock.out;
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "vault lock never starts the daemon";

  // Opening a session starts the daemon again, so this second lock covers the case where there is
  // a live session to revoke as well as the vault.
  openSession();
  VelkRun locked = velk({"vault", "lock", "--json"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(parsed(locked.out)["vault_state"], "locked");
  EXPECT_FALSE(parsed(locked.out).contains("skipped"));
}

TEST_F(SessionE2E, AnAgentProtectedProcessCanNeitherReadAValueNorApproveItsOwnGrant) {
  const std::string token = openAgentSafeSession();
  ASSERT_FALSE(token.empty());
  // Only the marker is set, without a token, to show that it blocks these commands by itself.
  const std::map<std::string, std::string> safeMode = {{"VELK_AGENT_SAFE_MODE", "1"}};

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"secret", "reveal", "API_KEY"},
           {"secret", "copy", "API_KEY"},
           {"secret", "classify", "API_KEY", "--classification", "configuration"}}) {
    VelkRun r = velkDetached(args, safeMode);
    EXPECT_NE(r.status, 0) << args[1];
    EXPECT_EQ(r.out.find(kValue), std::string::npos);
  }
  // The reverse case: no marker in the environment, only the registered pid. The refusal therefore
  // has to come from the daemon's knowledge of the process.
  PtyRun child = onTerminal("exec velk secret reveal API_KEY", {}, {}, token);
  EXPECT_NE(child.status, 0);
  EXPECT_EQ(child.out.find(kValue), std::string::npos);
  EXPECT_NE(child.screen.find("ask the local operator to grant one-time access"), std::string::npos)
      << child.screen;

  // The phrase on a pipe, the terminal driven by the agent: refused before any question.
  const std::string piped = "echo 'grant reveal API_KEY' | velk session grant-plaintext --token " +
                            token + " --item API_KEY --action reveal";
  // The first run is protected by the marker, the second by registration alone. In the second,
  // velk is a child of the registered shell, so the binding must reach descendants too. The
  // approval question starts with "Type ", so its absence shows that nothing was asked.
  for (const PtyRun& r : {onTerminal(piped, {}, safeMode), onTerminal(piped, {}, {}, token)}) {
    EXPECT_EQ(r.status, 3) << r.screen;
    EXPECT_NE(r.screen.find(kProtectedMessage), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("Type "), std::string::npos) << r.screen;
  }
  // Here the session token in the environment is what marks the process as protected, and asking
  // for a mutation grant is refused with the same status 3.
  PtyRun mutation = onTerminal(grantCommand(token, "grant-mutation", "delete"), {},
                               {{"VELK_SESSION_TOKEN", token}});
  EXPECT_EQ(mutation.status, 3) << mutation.screen;
  EXPECT_NE(mutation.screen.find("secret mutation grants require the local operator"),
            std::string::npos)
      << mutation.screen;
  // Read from the vault file itself: none of the refused requests left a grant behind.
  EXPECT_TRUE(vaultState().value("plaintext_grants", nlohmann::json::object()).empty());
  EXPECT_TRUE(vaultState().value("mutation_grants", nlohmann::json::object()).empty());

  // Stopping the daemon does not open the gate for a process that carries the markers, whatever
  // their values.
  ASSERT_EQ(velk({"daemon", "stop"}).status, 0);
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{
           {{"VELK_SESSION_TOKEN", token}}, {{"VELK_AGENT_SAFE_MODE", "0"}}}) {
    // The value "0" blocks as well: the presence of the variable decides, not what it says.
    VelkRun r = velkDetached({"secret", "reveal", "API_KEY"}, extra);
    EXPECT_NE(r.status, 0) << extra.begin()->first;
    EXPECT_EQ(r.out.find(kValue), std::string::npos);
    EXPECT_NE(r.err.find("plaintext secret access is blocked in agent-safe mode"),
              std::string::npos)
        << r.err;
  }
  // The refused reveals did not start the daemon again either.
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(SessionE2E, AGrantTypedAtTheTerminalAllowsExactlyOneReveal) {
  const std::string token = openAgentSafeSession();
  ASSERT_FALSE(token.empty());
  // The agent's commands carry this token; the approvals below run without it, as the operator's
  // would.
  const std::map<std::string, std::string> agent = {{"VELK_SESSION_TOKEN", token}};

  // No controlling terminal: nobody can approve.
  VelkRun detached = velkDetached(
      {"session", "grant-plaintext", "--token", token, "--item", "API_KEY", "--action", "reveal"},
      {}, "grant reveal API_KEY\n");
  EXPECT_EQ(detached.status, 1) << detached.err;
  EXPECT_NE(detached.err.find("plaintext grants require local interactive operator approval"),
            std::string::npos)
      << detached.err;

  // A phrase on standard input is never read: the question waits on the terminal.
  PtyRun piped = onTerminal(
      "echo 'grant reveal API_KEY' | " + grantCommand(token, "grant-plaintext", "reveal").substr(5),
      {{"to approve: ", "grant REVEAL API_KEY\n"}});
  EXPECT_EQ(piped.status, 1) << piped.screen;
  EXPECT_NE(piped.screen.find("plaintext grant approval was cancelled"), std::string::npos)
      << piped.screen;
  // The cancelled approval must not have stored a grant, so the agent's reveal still fails.
  EXPECT_NE(velkDetached({"secret", "reveal", "API_KEY"}, agent).status, 0);

  PtyRun granted = onTerminal(grantCommand(token, "grant-plaintext", "reveal"),
                              {{"to approve: ", "grant reveal API_KEY\n"}});
  ASSERT_EQ(granted.status, 0) << granted.screen;
  // The terminal turns each line feed into "\r\n", so the expected text has to be written that
  // way.
  EXPECT_NE(granted.screen.find("Approve one-time reveal of API_KEY for agent:claude\r\nProject: " +
                                std::filesystem::canonical(project_).string() +
                                "\r\nType \"grant reveal API_KEY\" to approve: "),
            std::string::npos)
      << granted.screen;
  // Standard output holds the JSON object alone; the question went to the terminal.
  const nlohmann::json grant = parsed(granted.out);
  ASSERT_TRUE(grant.is_object()) << granted.out;
  EXPECT_EQ(grant["plaintext_action"], "reveal");
  EXPECT_EQ(grant["scope"], "once");
  EXPECT_EQ(grant["session_host_label"], "agent:claude");

  // Tried before the reveal on purpose: the reveal that follows still succeeds, so a refused copy
  // does not use up the grant.
  EXPECT_NE(velkDetached({"secret", "copy", "API_KEY"}, agent).status, 0)
      << "a reveal grant does not let a copy through";
  VelkRun first = velkDetached({"secret", "reveal", "API_KEY"}, agent);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kValue);
  // The first reveal spent the grant, so an identical second command is refused and prints no
  // value.
  VelkRun second = velkDetached({"secret", "reveal", "API_KEY"}, agent);
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.out.find(kValue), std::string::npos);
}

TEST_F(SessionE2E, AnExposeGrantIsSpentByTheMcpExposeToolOnce) {
  VelkRun other = velk({"secret", "add", "OTHER", "--from-stdin", "--expose=always"}, "o-1234567");
  ASSERT_EQ(other.status, 0) << other.err;
  const std::string token = openAgentSafeSession();
  ASSERT_FALSE(token.empty());
  const std::string root = std::filesystem::canonical(project_).string();
  // Each use starts a new velk mcp process, sends one JSON-RPC request per line with ids counting
  // from 1, and lets end of input finish it. Replies are returned in output order, and the test
  // addresses them by position.
  auto mcp = [&](const std::vector<nlohmann::json>& calls) {
    std::string input;
    int id = 1;
    for (const nlohmann::json& call : calls) {
      input +=
          nlohmann::json{
              {"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", call}}
              .dump() +
          "\n";
    }
    auto env = env_;
    env["VELK_SESSION_TOKEN"] = token;
    env["VELK_AGENT_CONSUMER"] = "claude";
    env["VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS"] = "1";
    VelkRun r = velk::testing::runCaptured(VELK_BINARY, {"velk", "mcp"},
                                           velk::testing::envList(env), project_, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> replies;
    for (const std::string& line : base::Split(r.out, "\n")) {
      if (!line.empty()) replies.push_back(parsed(line));
    }
    return replies;
  };

  // The project lease of the agent's session.
  auto leased = mcp({{{"name", "velk_list"},
                      {"arguments", {{"project_root", root}, {"grant_project", "session"}}}}});
  ASSERT_EQ(leased.size(), 1u);
  ASSERT_TRUE(leased[0].contains("result")) << leased[0];

  // The typed phrase says "secret-expose" although the action passed on the command line is
  // "expose"; typing the bare action would not match the phrase used here.
  PtyRun granted = onTerminal(grantCommand(token, "grant-mutation", "expose"),
                              {{"to approve: ", "grant secret-expose API_KEY\n"}});
  ASSERT_EQ(granted.status, 0) << granted.screen;
  EXPECT_EQ(parsed(granted.out)["mutation_action"], "expose") << granted.out;

  const nlohmann::json expose = {{"name", "velk_secret_expose"},
                                 {"arguments", {{"name", "API_KEY"}, {"project_root", root}}}};
  // Both requests go to the same process, so the second refusal shows that the grant is spent by
  // the first call and not merely when the process ends.
  auto r = mcp({expose, expose});
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[0].contains("result")) << r[0];
  EXPECT_EQ(r[0]["result"]["structuredContent"]["outcome"], "exposed") << r[0];
  // Searches the whole serialized reply, so the check does not depend on which field carries the
  // error.
  EXPECT_NE(r[1].dump().find("secret mutation grant required for expose"), std::string::npos)
      << r[1];
}

}  // namespace session_e2e
}  // namespace velk::e2e
