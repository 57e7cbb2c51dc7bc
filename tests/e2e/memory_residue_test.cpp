// No copy of a stored value stays in the memory of a long-lived velk process once the call that
// used it has ended: the MCP server after run tool calls whose child used (and printed) the
// value, once, twice or in two forms, and after redacting text that held it; the daemon after
// job starts it refused, and the daemon and its job keeper after jobs that used values. The test
// reads the process's memory through /proc/<pid>/maps and /proc/<pid>/mem, as anyone able to
// read it could, and looks for any stretch of 32 bytes or more of the value raw, in base64
// (standard and URL-safe, at each of the three offsets within a group) and in hex.
//
// velk processes are non-dumpable: only a reader allowed to trace them (root with the capacity to
// trace) sees their memory; elsewhere the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/crypto.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace memory_residue_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::VelkRun;

// The shortest stretch of a form of a value that counts as a copy of it: the C library's
// allocator writes its bookkeeping over the first 16 to 32 bytes of a chunk that is freed, so a
// copy dropped without being wiped shows only as what follows them.
constexpr size_t kWindow = 32;

// A fresh value of `size` bytes, random after its tag, so that no stretch of it is found in
// memory by chance.
std::string freshValue(std::string_view tag, size_t size = 103) {
  std::string value = "mem-" + std::string(tag) + "-";
  while (value.size() < size) value += base::RandomHex(32);
  value.resize(size);
  return value;
}

// The texts under which `value` shows in memory: raw, hex in both cases, and the base64
// characters that only the value decides when it starts 0, 1 or 2 bytes into a group of three,
// in both alphabets.
std::vector<std::pair<std::string, std::string>> formsOf(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> forms;
  forms.emplace_back("raw", value);
  std::string hex = base::HexEncode(value);
  forms.emplace_back("hex", hex);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  forms.emplace_back("HEX", hex);
  for (int offset = 0; offset < 3; ++offset) {
    const std::string b64 = base::Base64Encode(std::string(offset, '\0') + value);
    std::string core = b64.substr(4, b64.size() - 8);
    forms.emplace_back("base64+" + std::to_string(offset), core);
    for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
    forms.emplace_back("base64url+" + std::to_string(offset), core);
  }
  return forms;
}

// Finds every stretch of at least `kWindow` bytes of any form of a value in a block of memory.
// Any such stretch holds the 8 bytes at an address that is a multiple of 8; those are looked up
// among all 8-byte pieces of the forms and a hit is grown both ways.
class WindowSearch {
 public:
  explicit WindowSearch(const std::string& value) : forms_(formsOf(value)) {
    for (size_t f = 0; f < forms_.size(); ++f) {
      const std::string& text = forms_[f].second;
      for (size_t at = 0; at + 8 <= text.size(); ++at) {
        pieces_[word(text.data() + at)].push_back({f, at});
      }
    }
  }

  // "form[from,to)@address (what)" for each stretch in `bytes`, which lie at `base`.
  void Search(std::string_view bytes, unsigned long base, const std::string& what,
              std::vector<std::string>& found) const {
    size_t next = (8 - base % 8) % 8;  // the first aligned position
    while (next + 8 <= bytes.size()) {
      const size_t m = next;
      next += 8;
      auto it = pieces_.find(word(bytes.data() + m));
      if (it == pieces_.end()) continue;
      for (const auto& [f, at] : it->second) {
        const std::string& text = forms_[f].second;
        size_t back = 0, ahead = 8;
        while (back < at && back < m && bytes[m - back - 1] == text[at - back - 1]) ++back;
        while (at + ahead < text.size() && m + ahead < bytes.size() &&
               bytes[m + ahead] == text[at + ahead]) {
          ++ahead;
        }
        if (back + ahead < kWindow) continue;
        std::ostringstream where;
        where << forms_[f].first << "[" << at - back << "," << at + ahead << ")@0x" << std::hex
              << base + m - back << " (" << what << ")";
        found.push_back(where.str());
        next = m + (ahead + 7) / 8 * 8;  // the rest of this stretch is reported; still aligned
        break;
      }
    }
  }

 private:
  static uint64_t word(const char* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  std::vector<std::pair<std::string, std::string>> forms_;
  std::unordered_map<uint64_t, std::vector<std::pair<size_t, size_t>>> pieces_;
};

// Every stretch of `kWindow` bytes or more of a form of `value` in the readable memory of `pid`;
// nullopt when this process may not read that memory.
std::optional<std::vector<std::string>> copiesIn(pid_t pid, const std::string& value) {
  std::vector<std::string> found;
  const std::string maps = testing::slurp("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (maps.empty() || mem < 0) {
    if (mem >= 0) ::close(mem);
    return std::nullopt;
  }
  bool readAny = false;
  const WindowSearch search(value);
  std::istringstream lines(maps);
  std::string line;
  std::string region;
  while (std::getline(lines, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || line.find("[vvar]") != std::string::npos) continue;
    region.resize(end - start);
    const ssize_t n = ::pread(mem, region.data(), region.size(), static_cast<off_t>(start));
    if (n <= 0) continue;
    readAny = true;
    search.Search(std::string_view(region.data(), static_cast<size_t>(n)), start,
                  line.substr(line.find(' ') + 1), found);
  }
  ::close(mem);
  if (!readAny) return std::nullopt;
  return found;
}

// Copies of `value` in `pid`, looked at until none is left or the patience has run out: the
// process may still be dropping what the call used after its reply went out, in its own time.
std::optional<std::vector<std::string>> copiesLeftIn(pid_t pid, const std::string& value) {
  std::optional<std::vector<std::string>> found;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  do {
    found = copiesIn(pid, value);
    if (!found || found->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

#define EXPECT_NO_COPY_LEFT(pid, value, what)                                              \
  do {                                                                                     \
    const auto copies = copiesLeftIn(pid, value);                                          \
    if (!copies) GTEST_SKIP() << "this process may not read the memory of velk processes"; \
    EXPECT_TRUE(copies->empty()) << what << ":\n" << joined(*copies);                      \
  } while (false)

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += "  " + s + "\n";
  return out;
}

// `velk mcp` running with pipes on its standard input and output.
class McpProcess {
 public:
  McpProcess(const std::vector<std::string>& env, const fs::path& dir, const fs::path& errPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string cwd = dir.string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv = {"velk", "mcp"};
    std::vector<std::string> envCopy = env;
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envCopy) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, VELK_BINARY, &actions, nullptr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~McpProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 99) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
        }
      }
    }
  }
  pid_t pid() const { return pid_; }

  // Sends one request line and reads the reply line (null after two minutes without one).
  json call(const json& request) { return callRaw(request.dump()); }

  // `call` with the request's text as given.
  json callRaw(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string reply;
    char c = 0;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 120000) != 1 || ::read(out_, &c, 1) != 1) return {};
      if (c == '\n') break;
      reply += c;
    }
    return json::parse(reply, nullptr, false);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// One JSON-RPC request to the daemon on a fresh connection; the reply, or null.
json daemonCall(const fs::path& socket, const std::string& method, const json& params) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  json reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        json{{"method", "VELK." + method}, {"params", json::array({params})}, {"id", 1}}.dump() +
        "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string line;
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      reply = json::parse(line, nullptr, false);
    }
  }
  ::close(fd);
  return reply;
}

class MemoryResidueE2E : public testing::ProjectSandbox {
 protected:
  MemoryResidueE2E() : ProjectSandbox("a memory residue e2e password") {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    value_ = freshValue("run");
    VelkRun add = velk({"secret", "add", "RESIDUE", "--from-stdin", "--expose=always"}, value_);
    ASSERT_EQ(add.status, 0) << add.err;
  }

  fs::path runtimeDir() const { return dir_ / "velk-home" / "runtime"; }

  // A daemon started for the test and a session opened on it for the project.
  struct DaemonSession {
    fs::path socket;
    pid_t pid = 0;
    std::string token;
    std::string root;
  };
  void startDaemonSession(DaemonSession& d) {
    VelkRun started = velk({"daemon", "start"});
    ASSERT_EQ(started.status, 0) << started.err;
    d.socket = runtimeDir() / "daemon.sock";
    d.pid = std::stoi(slurp(runtimeDir() / "daemon.pid"));
    const json opened = daemonCall(
        d.socket, "OpenSession",
        {{"host_label", "mcp"}, {"project_root", project_.string()}, {"ttl_seconds", 60}});
    ASSERT_TRUE(opened.is_object() && opened["result"].is_object()) << opened.dump();
    d.token = opened["result"]["session_token"];
    d.root = opened["result"]["project_root"];
  }

  // A `velk_run` call of `script` with the stored value as KEY.
  static json runCall(const std::string& root, const std::string& script) {
    return {{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params",
             {{"name", "velk_run"},
              {"arguments",
               {{"project_root", root},
                {"grant_project", "once"},
                {"env", {{"KEY", "@RESIDUE"}}},
                {"command", {"sh", "-c", script}}}}}}};
  }

  std::string value_;
};

TEST_F(MemoryResidueE2E, TheMcpServerKeepsNoCopyAfterARunCall) {
  const std::string root = fs::canonical(project_).string();
  McpProcess mcp(envList(), project_, dir_ / "mcp.err");
  ASSERT_GT(mcp.pid(), 0);
  const json reply =
      mcp.call(runCall(root, "test -n \"$KEY\" && printf 'got %s\\n' \"$KEY\""));
  ASSERT_TRUE(reply.is_object()) << slurp(dir_ / "mcp.err");
  const json& result = reply["result"]["structuredContent"];
  ASSERT_EQ(result["exit_code"], 0) << reply.dump();
  EXPECT_EQ(result["stdout"], "got [REDACTED]\n") << reply.dump();

  EXPECT_NO_COPY_LEFT(mcp.pid(), value_, "copies left in velk mcp");
}

// The child prints the value more than once, and in another form too: the output path holds
// more of it than of a single line, in buffers that grow, and keeps none of it.
TEST_F(MemoryResidueE2E, TheMcpServerKeepsNoCopyAfterRunCallsThatPrintTheValueAgain) {
  const std::string root = fs::canonical(project_).string();
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"printed twice", "echo \"$KEY\"; echo \"$KEY\""},
      {"printed plain and in base64", "echo \"$KEY\"; echo \"$KEY\" | base64"},
      {"printed in base64 twice", "echo \"$KEY\" | base64; echo \"$KEY\" | base64 -w 0"},
  };
  for (const Case& c : cases) {
    McpProcess mcp(envList(), project_, dir_ / "mcp.err");
    ASSERT_GT(mcp.pid(), 0) << c.name;
    const json reply = mcp.call(runCall(root, c.script));
    ASSERT_TRUE(reply.is_object()) << c.name << ": " << slurp(dir_ / "mcp.err");
    const json& result = reply["result"]["structuredContent"];
    ASSERT_EQ(result["exit_code"], 0) << c.name << ": " << reply.dump();
    EXPECT_EQ(result["redacted"], true) << c.name << ": " << reply.dump();
    EXPECT_EQ(reply.dump().find(value_), std::string::npos) << c.name;

    EXPECT_NO_COPY_LEFT(mcp.pid(), value_, std::string(c.name) + ": copies left in velk mcp");
  }
}

// Text given to the redaction tool that holds a value, as it is and in another form, leaves no
// copy behind; values of several lengths, as the buffers that held them were of several sizes.
TEST_F(MemoryResidueE2E, TheMcpServerKeepsNoCopyAfterRedactingText) {
  struct Case {
    size_t length;
    bool encodedToo;
  };
  const Case cases[] = {{73, false}, {80, true}, {89, false}, {103, true}};
  for (const Case& c : cases) {
    const std::string name = "REDACT_" + std::to_string(c.length);
    const std::string value = freshValue("rdx", c.length);
    VelkRun add = velk({"secret", "add", name, "--from-stdin", "--expose=always"}, value);
    ASSERT_EQ(add.status, 0) << add.err;
    std::string text = "before " + value + " after\n";
    if (c.encodedToo) text += value + "\n" + base::Base64Encode(value + "\n") + "\n";
    McpProcess mcp(envList(), project_, dir_ / "mcp.err");
    ASSERT_GT(mcp.pid(), 0) << name;
    const json reply =
        mcp.call({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", {{"name", "velk_redact"}, {"arguments", {{"text", text}}}}}});
    ASSERT_TRUE(reply.is_object()) << name << ": " << slurp(dir_ / "mcp.err");
    ASSERT_EQ(reply["result"]["isError"], false) << name << ": " << reply.dump();
    EXPECT_EQ(reply["result"]["structuredContent"]["redacted"], true)
        << name << ": " << reply.dump();
    EXPECT_EQ(reply.dump().find(value), std::string::npos) << name;

    EXPECT_NO_COPY_LEFT(mcp.pid(), value, name + ": copies left in velk mcp");
  }
}

// A listing keeps the vault's records from one call to the next, never their values: none is
// left once listings (a first one that decrypts the vault and a further one answered from what
// the first kept) have been answered.
TEST_F(MemoryResidueE2E, TheMcpServerKeepsNoCopyAfterListings) {
  const std::string root = fs::canonical(project_).string();
  McpProcess mcp(envList(), project_, dir_ / "mcp.err");
  ASSERT_GT(mcp.pid(), 0);
  for (int id = 1; id <= 3; ++id) {
    json args = {{"project_root", root}};
    if (id == 1) args["grant_project"] = "session";
    const json reply = mcp.call({{"jsonrpc", "2.0"},
                                 {"id", id},
                                 {"method", "tools/call"},
                                 {"params", {{"name", "velk_list"}, {"arguments", args}}}});
    ASSERT_TRUE(reply.is_object()) << slurp(dir_ / "mcp.err");
    ASSERT_EQ(reply["result"]["isError"], false) << reply.dump();
    ASSERT_EQ(reply["result"]["structuredContent"]["visible"].size(), 1u) << reply.dump();
    EXPECT_NO_COPY_LEFT(mcp.pid(), value_,
                        "copies left in velk mcp after listing " + std::to_string(id));
  }
}

// The secret-writing tools take a value in the request's arguments: neither the value added nor
// the one that replaced it stays behind once the calls have been answered.
TEST_F(MemoryResidueE2E, TheMcpServerKeepsNoCopyAfterSecretWrites) {
  const std::string root = fs::canonical(project_).string();
  std::vector<std::string> env = envList();
  env.push_back("VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS=1");
  McpProcess mcp(env, project_, dir_ / "mcp.err");
  ASSERT_GT(mcp.pid(), 0);
  const std::string added = freshValue("add"), updated = freshValue("upd");
  struct Step {
    const char* tool;
    const std::string& value;
  };
  int id = 0;
  for (const Step& step : {Step{"velk_secret_add", added}, Step{"velk_secret_update", updated}}) {
    const json call = {{"jsonrpc", "2.0"},
                       {"id", ++id},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", step.tool},
                         {"arguments",
                          {{"name", "RESIDUE_WRITTEN"},
                           {"value", step.value},
                           {"project_root", root},
                           {"grant_project", "session"},
                           {"grant_secret", "once"},
                           {"grant_write", true}}}}}};
    const json reply = mcp.call(call);
    ASSERT_TRUE(reply.is_object()) << step.tool << ": " << slurp(dir_ / "mcp.err");
    ASSERT_TRUE(reply["result"].is_object()) << step.tool << ": " << reply.dump();
    ASSERT_EQ(reply["result"]["isError"], false) << step.tool << ": " << reply.dump();
  }
  VelkRun stored = velk({"secret", "get", "RESIDUE_WRITTEN", "--reveal"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  ASSERT_EQ(base::TrimSpace(stored.out), updated);

  EXPECT_NO_COPY_LEFT(mcp.pid(), added, "copies of the added value left in velk mcp");
  EXPECT_NO_COPY_LEFT(mcp.pid(), updated, "copies of the updated value left in velk mcp");
}

// Standard input is read into memory that velk wipes: a request line that carries a value, taken
// or refused, leaves no copy behind in an input buffer.
TEST_F(MemoryResidueE2E, TheMcpServerKeepsNoCopyOfARequestLine) {
  McpProcess mcp(envList(), project_, dir_ / "mcp.err");
  ASSERT_GT(mcp.pid(), 0);
  struct Case {
    const char* name;
    std::string line;
    int code;
  };
  const std::string params = R"({"value":")" + value_ + R"("})";
  const Case cases[] = {
      {"cut off", R"({"jsonrpc":"2.0","id":1,"method":"nope","params":)" + params, -32700},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"nope","params":)" + params + "}",
       -32601},
  };
  for (const Case& c : cases) {
    const json reply = mcp.callRaw(c.line);
    ASSERT_TRUE(reply.is_object()) << c.name << ": " << slurp(dir_ / "mcp.err");
    EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << reply.dump();
    EXPECT_NO_COPY_LEFT(mcp.pid(), value_, std::string(c.name) + ": copies left in velk mcp");
  }
}

TEST_F(MemoryResidueE2E, TheDaemonKeepsNoCopyAfterRefusedJobStarts) {
  DaemonSession d;
  ASSERT_NO_FATAL_FAILURE(startDaemonSession(d));
  const fs::path& socket = d.socket;
  const pid_t daemon = d.pid;
  const std::string& token = d.token;
  const std::string& root = d.root;

  struct Case {
    const char* name;
    std::string token;
    std::string fingerprint;
    const char* refusal;
  };
  const Case cases[] = {
      {"unknown session", std::string(64, '0'), std::string(64, 'a'), "session not found"},
      {"short fingerprint", token, "abc", "command and request fingerprint are required"},
  };
  for (const Case& c : cases) {
    const json start = {{"SessionToken", c.token},
                        {"ProjectRoot", root},
                        {"RequestID", base::RandomHex(16)},
                        {"Fingerprint", c.fingerprint},
                        {"Command", {"sh", "-c", "test -n \"$KEY\""}},
                        {"Env", {{"KEY", value_}}},
                        {"ParentEnv", {"PATH=/usr/bin:/bin"}}};
    const json reply = daemonCall(socket, "StartJob", start);
    ASSERT_TRUE(reply.is_object()) << c.name;
    EXPECT_EQ(reply["error"], c.refusal) << c.name << ": " << reply.dump();
    EXPECT_NO_COPY_LEFT(daemon, value_, std::string(c.name) + ": copies left in the daemon");
  }
}

// The pid of the child of `parent` whose name is `name`; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::slurp(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    const size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
  }
  return 0;
}

// Jobs whose requests carried values: neither the daemon nor the keeper of its jobs' process
// groups (a process of its own, started with the first job) holds a copy once the jobs are over,
// the first job's value included, however long the daemon lives on.
TEST_F(MemoryResidueE2E, TheDaemonAndItsJobKeeperKeepNoCopyAfterJobs) {
  DaemonSession d;
  ASSERT_NO_FATAL_FAILURE(startDaemonSession(d));
  const fs::path& socket = d.socket;
  const pid_t daemon = d.pid;
  const std::string& token = d.token;
  const std::string& root = d.root;

  const std::string values[] = {freshValue("job1"), freshValue("job2")};
  for (const std::string& value : values) {
    const json start = {{"SessionToken", token},
                        {"ProjectRoot", root},
                        {"RequestID", base::RandomHex(16)},
                        {"Fingerprint", std::string(64, 'f')},
                        {"Command", {"sh", "-c", "test -n \"$KEY\" && test -s \"$CERT\""}},
                        {"Env", {{"KEY", value}}},
                        {"Files", {{"CERT", base::Base64Encode(value)}}},
                        {"ParentEnv", {"PATH=/usr/bin:/bin"}}};
    const json reply = daemonCall(socket, "StartJob", start);
    ASSERT_TRUE(reply.is_object() && reply["result"].is_object()) << reply.dump();
    const std::string job = reply["result"]["job_id"];
    // The job's end, asked for until it is reported (the daemon answers as soon as it knows).
    json status;
    for (int i = 0; i < 600; ++i) {
      status = daemonCall(socket, "GetJob",
                          {{"SessionToken", token}, {"ProjectRoot", root}, {"JobID", job}});
      ASSERT_TRUE(status.is_object() && status["result"].is_object()) << status.dump();
      if (status["result"]["state"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status["result"]["state"], "completed") << status.dump();
    ASSERT_EQ(status["result"]["exit_code"], 0) << status.dump();
  }
  const pid_t keeper = childNamed(daemon, "velk-jobkeeper");
  ASSERT_GT(keeper, 0) << "no job keeper runs under the daemon";

  for (const std::string& value : values) {
    EXPECT_NO_COPY_LEFT(daemon, value, "copies left in the daemon");
    EXPECT_NO_COPY_LEFT(keeper, value, "copies left in the job keeper");
  }
}

}  // namespace memory_residue_e2e
}  // namespace velk
