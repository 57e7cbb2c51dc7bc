// `velk mcp` from outside: raw bytes on the standard input of the built executable, a real vault
// (real key derivation) and the real daemon that the first session request starts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../e2e/e2e_support.hpp"
#include "base/json.hpp"
#include "mcp_fixture.hpp"

namespace velk::mcp {
namespace {

constexpr char kValue[] = "mcp-e2e-s3cr3t-value-4711";

using velk::testing::eventually;
using velk::testing::kPatience;

class McpE2E : public velk::testing::ProjectSandbox {
 protected:
  McpE2E() : ProjectSandbox("an mcp e2e master password") {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
  }
};

TEST_F(McpE2E, ServesRawLinesThroughMalformedInput) {
  std::ofstream(project_ / "settings.env") << "KEY=" << kValue << "\n";
  const std::string input =
      std::string(R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"tools/list"})") + "\n" +
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/)" + "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"ping","params":")" + std::string(9 << 20, 'p') +
      "\"}\n" + testing::callLine(4, "velk_list", base::Json::object()) +
      testing::callLine(5, "velk_list", {{"grant_project", "session"}}) +
      testing::callLine(6, "velk_check", base::Json::object());
  auto run = velk({"mcp"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find(kValue), std::string::npos);
  const auto lines = base::Split(run.out, "\n");
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{"tools":[)", 0),
            0u);
  auto r = testing::replies(run.out);
  ASSERT_EQ(r.size(), 7u);
  for (int i : {1, 2, 3}) EXPECT_TRUE(r[i]["id"].is_null()) << r[i];
  EXPECT_EQ(r[1]["error"]["code"], -32600);
  EXPECT_EQ(r[2]["error"]["code"], -32700);
  EXPECT_EQ(r[3]["error"]["code"], -32600);
  EXPECT_EQ(r[4]["error"]["data"]["grant_field"], "grant_project") << r[4];
  const base::Json& list = r[5]["result"]["structuredContent"];
  ASSERT_EQ(list["visible"].size(), 1u) << r[5];
  EXPECT_EQ(list["visible"][0]["item_name"], "API_KEY");
  const base::Json& check = r[6]["result"]["structuredContent"];
  EXPECT_EQ(check["matches"],
            base::Json::array({{{"path", "settings.env"}, {"item_name", "API_KEY"}}}))
      << r[6];
}

// Whether `pid` still runs: a zombie (an orphan whose new parent has not reaped it yet) has
// ended.
bool processAlive(pid_t pid) { return pid > 0 && !velk::testing::processEnded(pid); }

// `velk mcp` as a process an agent keeps: requests written one at a time, replies read as they
// come.
class McpProcess {
 public:
  McpProcess(const std::string& program, const std::vector<std::string>& env,
             const std::filesystem::path& dir, std::vector<std::string> argv = {"velk", "mcp"}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string cwd = dir.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpProcess() { (void)Finish(); }

  void Send(const std::string& line) {
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next reply line, decoded; null when none came within `limit`.
  base::Json Next(std::chrono::milliseconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        auto j = base::Parse(line);
        EXPECT_TRUE(j) << line;
        return j ? *j : base::Json();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Json();
      pollfd fd{from_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return base::Json();
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Ends the input and waits for the server's exit status; gives what it wrote after the last
  // reply read.
  std::string Finish() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    std::string rest = buffered_;
    if (from_ >= 0) {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(from_, chunk, sizeof chunk)) > 0)
        rest.append(chunk, static_cast<size_t>(n));
      ::close(from_);
      from_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
    }
    return rest;
  }
  int status() const { return status_; }
  pid_t pid() const { return pid_; }
  // Whether the server ended by itself within `limit` (its status is still Finish's to read).
  bool EndsWithin(std::chrono::milliseconds limit) {
    return eventually(
        [this] {
          siginfo_t info{};
          return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) ==
                     0 &&
                 info.si_pid == pid_;
        },
        limit);
  }
  // The client stops reading replies (it went away).
  void CloseReplies() {
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, status_ = -1;
  std::string buffered_;
};

// Once approvals in one long session: each serves exactly one call, and a call that brings no
// new approval is refused with the spent grant named.
TEST_F(McpE2E, EveryOnceApprovalOfOneSessionServesOneCall) {
  const base::Json run = {{"command", {"sh", "-c", "printf %s \"$K\""}},
                          {"env", {{"K", "@API_KEY"}}}};
  auto with = [&](std::string scope) {
    base::Json args = run;
    if (!scope.empty()) args["grant_project"] = args["grant_secret"] = scope;
    return args;
  };
  const std::string input = testing::callLine(1, "velk_list", {{"grant_project", "once"}}) +
                            testing::callLine(2, "velk_run", with("once")) +
                            testing::callLine(3, "velk_run", with("once")) +
                            testing::callLine(4, "velk_run", with(""));
  auto out = velk({"mcp"}, input);
  ASSERT_EQ(out.status, 0) << out.err;
  auto r = testing::replies(out.out);
  ASSERT_EQ(r.size(), 4u) << out.out;
  EXPECT_EQ(r[0]["result"]["structuredContent"]["visible"].size(), 1u) << r[0];
  for (int i : {1, 2}) {
    const base::Json& ran = r[i]["result"]["structuredContent"];
    EXPECT_EQ(ran["stdout"], "[REDACTED]") << r[i];
    EXPECT_EQ(ran["exit_code"], 0) << r[i];
  }
  EXPECT_EQ(r[3]["error"]["code"], -32000) << r[3];
  EXPECT_EQ(r[3]["error"]["data"]["once_consumed"], true) << r[3];
  EXPECT_EQ(out.out.find(kValue), std::string::npos);
}

// A cancelled run: its child's group is interrupted, what the child left running in it (a
// background process that ignores the interrupt, as a shell makes its & jobs) is killed once
// the child has ended, its delivered file removed, nothing is answered for it, and the next
// request is answered.
TEST_F(McpE2E, CancelledRunEndsItsChildAndIsNotAnswered) {
  const auto pidFile = dir_ / "child.pid";
  const auto bgFile = dir_ / "background.pid";
  const auto pathFile = dir_ / "delivered.path";
  const std::string script = "echo $$ > '" + pidFile.string() + "'; sleep 31 & echo $! > '" +
                             bgFile.string() + "'; printf %s \"$F\" > '" + pathFile.string() +
                             "'; exec sleep 30";
  McpProcess mcp(program_, envList(), project_);
  mcp.Send(testing::callLine(1, "velk_run",
                             {{"command", {"sh", "-c", script}},
                              {"files", {{"F", "@API_KEY"}}},
                              {"grant_project", "session"},
                              {"grant_secret", "session"}}));
  // The child writes its pid first and the delivered path after it: wait for both.
  (void)eventually([&] { return !slurp(pidFile).empty() && !slurp(pathFile).empty(); }, kPatience);
  const pid_t child = std::atoi(slurp(pidFile).c_str());
  ASSERT_GT(child, 0);
  const pid_t background = std::atoi(slurp(bgFile).c_str());
  ASSERT_GT(background, 0);
  const std::string delivered = slurp(pathFile);
  ASSERT_FALSE(delivered.empty());
  EXPECT_TRUE(std::filesystem::exists(delivered));

  mcp.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"timeout"}})"
      "\n");
  mcp.Send(testing::callLine(2, "velk_status", base::Json::object()));
  base::Json next = mcp.Next();
  EXPECT_EQ(next["id"], 2) << next;
  EXPECT_EQ(next["result"]["structuredContent"]["connection"], "connected") << next;
  (void)eventually([&] { return !processAlive(child); }, kPatience);
  EXPECT_FALSE(processAlive(child)) << "the child outlived the grace period";
  (void)eventually([&] { return !processAlive(background); }, kPatience);
  EXPECT_FALSE(processAlive(background)) << "a process of the child's group outlived the call";

  const std::string rest = mcp.Finish();
  EXPECT_EQ(mcp.status(), 0);
  EXPECT_EQ(rest, "") << "nothing is answered for the cancelled call";
  EXPECT_FALSE(std::filesystem::exists(delivered)) << "the delivered file is left behind";
}

// A client that goes away while a call runs: the reply cannot be written, and the server ends
// with an error of its own (closing its sessions on the way), not killed by SIGPIPE.
TEST_F(McpE2E, AClientThatGoesAwayEndsTheServerWithAnError) {
  const auto go = dir_ / "go";
  McpProcess mcp(program_, envList(), project_);
  // The run ends only once the client is gone, so its reply has nobody to read it.
  mcp.Send(testing::callLine(
      1, "velk_run",
      {{"command",
        {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; echo done", go.string()}},
       {"grant_project", "session"}}));
  mcp.CloseReplies();
  std::ofstream(go).put('\n');
  (void)mcp.Finish();
  EXPECT_NE(mcp.status(), 128 + SIGPIPE);
  EXPECT_NE(mcp.status(), 0);
}

// The client stops the server with a signal while a run goes on (an agent's own interrupt, a
// closed terminal, a client that ends its server with SIGTERM and leaves its input open): the
// run's child and what it started, in a process group of their own that the signal does not
// reach, are stopped before the server ends as that signal would end it, and the sessions the
// server opened are closed: the agent server's too, whose session its start-up opened and its
// calls use.
TEST_F(McpE2E, ASignalToTheServerEndsTheRunningChildFirst) {
  env_["VELK_AGENT_MCP_PREFLIGHT_TIMEOUT"] = "20s";
  const std::vector<std::string> plain = {"velk", "mcp"},
                                 agent = {"velk", "agent", "mcp", "cursor"};
  const std::pair<std::vector<std::string>, int> cases[] = {{plain, SIGINT},  {plain, SIGHUP},
                                                            {plain, SIGQUIT}, {plain, SIGTERM},
                                                            {agent, SIGINT},  {agent, SIGTERM}};
  for (const auto& [argv, sig] : cases) {
    SCOPED_TRACE(base::Join(argv, " ") + ": " + strsignal(sig));
    const auto pidFile = dir_ / "child.pid";
    const auto bgFile = dir_ / "background.pid";
    std::filesystem::remove(pidFile);
    std::filesystem::remove(bgFile);
    const std::string script = "sleep 31 & echo $! > '" + bgFile.string() + "'; echo $$ > '" +
                               pidFile.string() + "'; exec sleep 30";
    McpProcess mcp(program_, envList(), project_, argv);
    mcp.Send(testing::callLine(1, "velk_run",
                               {{"command", {"sh", "-c", script}},
                                {"env", {{"K", "@API_KEY"}}},
                                {"grant_project", "session"},
                                {"grant_secret", "session"}}));
    (void)eventually([&] { return !slurp(pidFile).empty(); }, kPatience);
    const pid_t child = std::atoi(slurp(pidFile).c_str());
    const pid_t background = std::atoi(slurp(bgFile).c_str());
    ASSERT_GT(child, 0);
    ASSERT_GT(background, 0);

    ASSERT_EQ(::kill(mcp.pid(), sig), 0);
    EXPECT_TRUE(mcp.EndsWithin(kPatience)) << "the server went on serving";
    (void)mcp.Finish();
    EXPECT_EQ(mcp.status(), 128 + sig);
    EXPECT_FALSE(processAlive(child)) << "the child outlived the server";
    // Killed with its group; gone once its new parent has reaped it.
    (void)eventually([&] { return !processAlive(background); }, kPatience);
    EXPECT_FALSE(processAlive(background)) << "a process of the child's group outlived it";
    for (pid_t left : {child, background}) {
      if (processAlive(left)) ::kill(left, SIGKILL);
    }
    auto sessions = velk({"session", "list", "--json"});
    ASSERT_EQ(sessions.status, 0) << sessions.err;
    auto listed = base::Parse(sessions.out);
    ASSERT_TRUE(listed) << sessions.out;
    EXPECT_TRUE((*listed)["sessions"].empty()) << "the server's session is still open";
  }
}

// One daemon connection serves the calls of a connection; when the daemon goes away in between,
// the next call reaches the new one, and the sessions this server opened are closed when it ends.
TEST_F(McpE2E, DaemonConnectionIsReopenedAndOwnSessionsAreClosed) {
  McpProcess mcp(program_, envList(), project_);
  mcp.Send(testing::callLine(1, "velk_list", {{"grant_project", "session"}}));
  base::Json first = mcp.Next();
  ASSERT_EQ(first["id"], 1) << first;
  const std::string before = first["result"]["structuredContent"]["session_id"];
  ASSERT_FALSE(before.empty()) << first;

  auto restarted = velk({"daemon", "restart"});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  mcp.Send(testing::callLine(2, "velk_list", {{"grant_project", "session"}}));
  base::Json second = mcp.Next();
  ASSERT_EQ(second["id"], 2) << second;
  const std::string after = second["result"]["structuredContent"]["session_id"];
  EXPECT_FALSE(after.empty()) << second;
  EXPECT_NE(after, before);

  // Further listings answer from the rows the connection kept: the same reply, whole, each time.
  const base::Json& rows = second["result"]["structuredContent"]["visible"];
  ASSERT_FALSE(rows.empty()) << second;
  for (int id : {3, 4}) {
    mcp.Send(testing::callLine(id, "velk_list", base::Json::object()));
    base::Json further = mcp.Next();
    ASSERT_EQ(further["id"], id) << further;
    const base::Json& result = further["result"];
    EXPECT_EQ(result["structuredContent"]["visible"], rows) << further;
    auto text = base::Parse(result["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(text) << further;
    EXPECT_EQ(*text, result["structuredContent"]);
  }
  (void)mcp.Finish();
  EXPECT_EQ(mcp.status(), 0);

  auto sessions = velk({"session", "list", "--json"});
  ASSERT_EQ(sessions.status, 0) << sessions.err;
  EXPECT_EQ(sessions.out.find(after), std::string::npos)
      << "the session velk mcp opened is still open: " << sessions.out;
}

}  // namespace
}  // namespace velk::mcp
