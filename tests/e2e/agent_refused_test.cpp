// A refused `agent connect` or `agent disconnect` leaves nothing behind: no wrapper, no Pi
// package, no project binding or git hooks, no consumer record, no audit event, no backup, and
// the agent's own file as it was. The refusal itself (message and exit status) is the one the
// command has always given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk::testing {
namespace agent_refused_e2e {

namespace fs = std::filesystem;

// How the agent's configuration file is made unusable.
enum class Kind { content, symlink, directory, oversized };

// One way to spoil one agent's file, with the refusal expected for it. `content` is also printed
// in the trace, so rows of another kind carry an empty string there, not a null pointer.
struct Row {
  const char* agent;
  const char* file;  // the agent's configuration file, relative to the sandbox
  Kind kind;
  const char* content;  // for Kind::content
  // The exact exit status. It is 1 for each connect row but the OpenCode file holding a comment,
  // which gives 2.
  int status;
  // The message; "<p>" stands for the configuration file's path.
  const char* message;
};

// Joined to `dir_` by the tests, so `make`, `unmake` and the expected message all work on one
// absolute path.
constexpr const char* kCodex = "home/.codex/config.toml";
constexpr const char* kClaude = "home/.claude.json";
constexpr const char* kCursor = "home/.cursor/mcp.json";
constexpr const char* kPi = "home/.pi/agent/settings.json";
constexpr const char* kOpenCode = "config/opencode/opencode.json";

// Messages are searched for as a substring of standard error, so a row may give just the part that
// matters. Content rows cover text that does not parse (`{"a": ` ends before its value) as well as
// text that parses to the wrong shape (`null`, or `mcpServers` as an array).
const Row kConnectRows[] = {
    {"codex-cli", kCodex, Kind::content, "[x\n", 1,
     "Codex config <p>: invalid TOML at line 1: expected a closing bracket; the file was left "
     "unchanged, edit it by hand"},
    {"codex-cli", kCodex, Kind::content, "mcp_servers = { velk = { command = \"a\" } }\n", 1,
     "Codex config <p>: mcp_servers is written as an inline value or an array of tables, which "
     "velk cannot extend without rewriting it; the file was left unchanged, edit it by hand"},
    {"codex-cli", kCodex, Kind::symlink, "", 1, "agent config path is a symlink: <p>"},
    {"codex-cli", kCodex, Kind::directory, "", 1, "read <p>: not a regular file"},
    {"claude-code", kClaude, Kind::content, "{\"a\": \n", 1, "unexpected end of JSON input"},
    {"claude-code", kClaude, Kind::content, "{\"mcpServers\": []}\n", 1,
     "existing mcpServers value is not an object"},
    {"claude-code", kClaude, Kind::content, "null\n", 1,
     "existing configuration is not a JSON object"},
    {"claude-code", kClaude, Kind::symlink, "", 1, "agent config path is a symlink: <p>"},
    {"cursor", kCursor, Kind::content, "{\"mcpServers\": \"x\"}\n", 1,
     "existing mcpServers value is not an object"},
    {"cursor", kCursor, Kind::directory, "", 1, "read <p>: not a regular file"},
    {"cursor", kCursor, Kind::oversized, "", 1, "read <p>: larger than 64 MiB"},
    {"pi", kPi, Kind::content, "{\"a\": \n", 1, "unexpected end of JSON input"},
    {"pi", kPi, Kind::content, "{\"packages\": {}}\n", 1,
     "existing packages value is not an array"},
    {"pi", kPi, Kind::symlink, "", 1, "agent config path is a symlink: <p>"},
    {"pi", kPi, Kind::directory, "", 1, "read <p>: not a regular file"},
    {"opencode", kOpenCode, Kind::content, "{\n  // a comment\n}\n", 2,
     "OpenCode config <p>: automatic setup requires a JSON object without comments or trailing "
     "commas; existing JSONC was left unchanged."},
    {"opencode", kOpenCode, Kind::content, "{\"mcp\": {\"servers\": {}}}\n", 1,
     "OpenCode config <p>: mcp.servers configuration is not the OpenCode 1.x format supported by "
     "this adapter; existing configuration was left unchanged"},
    {"opencode", kOpenCode, Kind::content, "null\n", 1,
     "OpenCode config <p>: OpenCode configuration must be an object"},
    {"opencode", kOpenCode, Kind::symlink, "", 1, "agent config path is a symlink: <p>"},
};

// Both connect tests and the disconnect test follow one pattern: set up the fault, take a
// snapshot, run the command, then require that a second snapshot shows no change.
class AgentRefusedE2E : public ProjectSandbox {
 protected:
  AgentRefusedE2E() : ProjectSandbox("a refused agent password") {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    // A git repository of its own that nothing has bound yet, for --project-root.
    repo_ = dir_ / "repo";
    fs::create_directories(repo_);
    // Whatever git creates here exists before any snapshot, so it is never counted as a change. A
    // fatal failure in SetUp keeps the test body from running without a repository.
    VelkRun git = run("/usr/bin/git", {"git", "init", "-q", repo_.string()});
    ASSERT_EQ(git.status, 0) << git.err;
  }

  // Puts the row's unusable file at `path`. Call it before the first snapshot, so that the file
  // and the parent folders made for it belong to the starting state. `path` must be free:
  // create_symlink throws if something is already there.
  void make(const fs::path& path, const Row& row) {
    fs::create_directories(path.parent_path());
    switch (row.kind) {
      case Kind::content:
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // velk is started.
        std::ofstream(path, std::ios::binary) << row.content;
        break;
      case Kind::symlink:
        // The link's target is a readable, empty JSON object, so for the agents with JSON files it
        // is the link, not the content behind it, that causes the refusal.
        std::ofstream(dir_ / "elsewhere.json") << "{}\n";
        fs::create_symlink(dir_ / "elsewhere.json", path);
        break;
      case Kind::directory:
        fs::create_directories(path);
        break;
      case Kind::oversized:
        std::ofstream(path).close();
        // 64 << 20 is 67108864 bytes, the limit named in the message; one more byte, 67108865, is
        // the smallest size over it. resize_file extends the empty file without the test writing
        // that much data.
        fs::resize_file(path, (uintmax_t{64} << 20) + 1);
        break;
    }
  }

  // Works for each kind: remove_all deletes a folder with its content, deletes a link without
  // following it, and does not fail on a missing path, such as elsewhere.json after a row that
  // made no link.
  void unmake(const fs::path& path) {
    fs::remove_all(path);
    fs::remove_all(dir_ / "elsewhere.json");
  }

  // Everything in the sandbox but the daemon's runtime files and git's object store: each
  // entry's kind, and a regular file's size and (up to 1 MiB) content, with its mode.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::path rel = fs::relative(it->path(), dir_);
      const std::string name = rel.string();
      if (name == "velk-home/runtime" || it->path().filename() == "objects") {
        // `continue` leaves out the entry itself; this call also keeps the iterator from
        // descending into it at the next increment.
        it.disable_recursion_pending();
        continue;
      }
      // Looks at the entry itself rather than at what a link points to, so a link gets a type and
      // mode but no size or content.
      const fs::file_status st = fs::symlink_status(it->path());
      // Both are written as decimal numbers: mode 0644 appears as 420.
      std::string entry = std::to_string(static_cast<int>(st.type())) + " " +
                          std::to_string(static_cast<int>(st.permissions()));
      if (st.type() == fs::file_type::regular) {
        const uintmax_t size = fs::file_size(it->path());
        entry += " " + std::to_string(size);
        // The oversized file is thus compared by size alone, which avoids loading 64 MiB for each
        // snapshot.
        if (size <= (1u << 20)) entry += " " + slurp(it->path());
      }
      out[name] = entry;
    }
    return out;
  }

  // The entries that differ between two snapshots, one line each.
  static std::string changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    // The first pass finds added and changed names, the second those that are gone. With before
    // {a: 1, b: 2} and after {a: 3, c: 4} the result is "changed a", "added c", "removed b". Equal
    // snapshots give an empty string, and on a mismatch the test output names the entries.
    std::string out;
    for (const auto& [name, entry] : after) {
      auto it = before.find(name);
      if (it == before.end()) {
        out += "added " + name + "\n";
      } else if (it->second != entry) {
        out += "changed " + name + "\n";
      }
    }
    for (const auto& [name, entry] : before) {
      if (!after.count(name)) out += "removed " + name + "\n";
    }
    return out;
  }

  static std::string expected(const char* message, const fs::path& path) {
    std::string out = message;
    // Replaces the first "<p>" only, 3 being its length; a message without one is returned as it
    // is.
    if (size_t at = out.find("<p>"); at != std::string::npos) out.replace(at, 3, path.string());
    return out;
  }

  // Lies inside `dir_`, so a binding or git hook written to it shows up in the snapshots.
  fs::path repo_;
};

// All rows share one sandbox, so each must clear its file for the next: a folder left by Cursor's
// directory row would keep the oversized row from creating its file. The checks are non-fatal, so
// `unmake` still runs after a mismatch.
TEST_F(AgentRefusedE2E, ARefusedConnectLeavesNothingBehind) {
  for (const Row& row : kConnectRows) {
    const fs::path path = dir_ / row.file;
    SCOPED_TRACE(std::string(row.agent) + " " + row.file + " " + row.content);
    make(path, row);
    const auto before = snapshot();
    VelkRun connect = velk({"agent", "connect", row.agent, "--project-root", repo_.string()});
    EXPECT_EQ(connect.status, row.status) << connect.err;
    EXPECT_NE(connect.err.find(expected(row.message, path)), std::string::npos) << connect.err;
    EXPECT_EQ(changes(before, snapshot()), "");
    unmake(path);
  }
}

// Refusals that come before the agent's file is looked at leave nothing either; the first of
// several faults is still the one reported.
TEST_F(AgentRefusedE2E, OtherRefusalsLeaveNothingAndKeepTheirOrder) {
  // Three faults are set up once for all cases: a folder that is no git repository, a Claude file
  // that ends too early, and a foreign script where Cursor's wrapper belongs.
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  std::ofstream(dir_ / kClaude) << "{\"a\": \n";
  fs::create_directories(dir_ / "velk-home/bin");
  std::ofstream(dir_ / "velk-home/bin/velk-agent-cursor") << "#!/bin/sh\necho mine\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string quotedPlain = "\"" + plain.string() + "\"";
  // The cases with `plain` combine two faults and expect the project error, so the project is
  // checked before the agent's name and before its file. With a proper repository, the same agents
  // get their own errors.
  const Case cases[] = {
      {{"agent", "connect", "emacs", "--project-root", repo_.string()},
       "unsupported setup agent \"emacs\""},
      {{"agent", "connect", "cursor", "--project-root", repo_.string()},
       "agent wrapper path \"" + (dir_ / "velk-home/bin/velk-agent-cursor").string() +
           "\" already exists and is not managed by velk"},
      {{"agent", "connect", "emacs", "--project-root", plain.string()},
       "project " + quotedPlain + " is not a git repo"},
      {{"agent", "connect", "claude-code", "--project-root", plain.string()},
       "project " + quotedPlain + " is not a git repo"},
      {{"agent", "connect", "claude-code", "--project-root", repo_.string()},
       "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // Taken anew for each case, so a change is reported under the command that made it.
    const auto before = snapshot();
    VelkRun connect = velk(c.args);
    EXPECT_EQ(connect.status, 1) << connect.err;
    EXPECT_NE(connect.err.find(c.message), std::string::npos) << connect.err;
    EXPECT_EQ(changes(before, snapshot()), "");
  }
}

// A connected agent whose file became unusable: disconnect is refused, the record stays and
// nothing is written.
TEST_F(AgentRefusedE2E, ARefusedDisconnectLeavesNothingBehind) {
  struct Case {
    const char* agent;
    const char* file;
    Kind kind;
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"codex-cli", kCodex, Kind::content, "[x\n",
       "Codex config <p>: invalid TOML at line 1: expected a closing bracket"},
      {"claude-code", kClaude, Kind::content, "{\"a\": \n", "unexpected end of JSON input"},
      {"cursor", kCursor, Kind::symlink, "", "agent config path is a symlink: <p>"},
      {"pi", kPi, Kind::content, "{\"packages\": 1}\n", "existing packages value is not an array"},
      {"opencode", kOpenCode, Kind::content, "{\"mcp\": {\"servers\": {}}}\n",
       "mcp.servers configuration is not the OpenCode 1.x format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    const fs::path path = dir_ / c.file;
    VelkRun connect = velk({"agent", "connect", c.agent});
    // Fatal, because without a successful connect there would be no record for disconnect to keep.
    ASSERT_EQ(connect.status, 0) << connect.err;
    // Connect has just written a regular file here; it has to go before `make` can put a link in
    // its place.
    unmake(path);
    // `make` reads only the kind and the content; the other values just fill the Row.
    make(path, Row{c.agent, c.file, c.kind, c.content, 1, c.message});
    // Taken after the connect, so the wrapper and the consumer record are part of it, and a
    // disconnect that removed either before refusing would be listed as a change.
    const auto before = snapshot();
    VelkRun off = velk({"agent", "disconnect", c.agent});
    EXPECT_EQ(off.status, 1) << off.err;
    EXPECT_NE(off.err.find(expected(c.message, path)), std::string::npos) << off.err;
    EXPECT_EQ(changes(before, snapshot()), "");
  }
}

}  // namespace agent_refused_e2e
}  // namespace velk::testing
