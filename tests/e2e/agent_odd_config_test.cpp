// An agent configuration file that is not a plain file — a named pipe (opening it waits for a
// writer), a directory, a file past the read limit (what a link to an endless device would be
// read as), or a link to one of these — never makes `agent connect`, `agent status` or `doctor`
// hang or read without end: connect fails and writes nothing, status reports the file as
// unreadable, and the doctor counts it as nothing found.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/context.hpp"
#include "base/json.hpp"
#include "e2e_support.hpp"

namespace velk::testing {
namespace agent_odd_config_e2e {

namespace fs = std::filesystem;

// The read limit for agent files, plus one byte.
constexpr uintmax_t kOverLimit = (uintmax_t{64} << 20) + 1;

enum class Kind { fifo, directory, oversized, linkToOversized };

struct Row {
  const char* name;
  Kind kind;
  const char* connectError;  // what connect says after the path, empty: not tried
};

const Row kRows[] = {
    {"named pipe", Kind::fifo, ": not a regular file"},
    {"directory", Kind::directory, ": not a regular file"},
    {"sparse file over the limit", Kind::oversized, ": larger than 64 MiB"},
    {"link to a sparse file over the limit", Kind::linkToOversized, ""},
};

class AgentOddConfigE2E : public ProjectSandbox {
 protected:
  AgentOddConfigE2E() : ProjectSandbox("an odd agent config password") {}

  // Makes the row's file at `path`, inside the test's own folder.
  void make(const fs::path& path, Kind kind) {
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Kind::directory:
        fs::create_directories(path);
        break;
      case Kind::oversized:
        std::ofstream(path).close();
        fs::resize_file(path, kOverLimit);
        break;
      case Kind::linkToOversized:
        std::ofstream(dir_ / "big.json").close();
        fs::resize_file(dir_ / "big.json", kOverLimit);
        fs::create_symlink(dir_ / "big.json", path);
        break;
    }
  }

  static std::string kindOf(const fs::path& path) {
    const fs::file_status st = fs::symlink_status(path);
    std::string kind = std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) kind += " " + std::to_string(fs::file_size(path));
    return kind;
  }

  // `velk` with its arguments; a run still going after a minute is killed, so a command that
  // hangs fails the test instead of stopping it.
  VelkRun bounded(const std::vector<std::string>& args) {
    base::SpawnOptions opts;
    opts.path = program_;
    opts.argv = {"velk"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = envList();
    opts.dir = cwd_.string();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto res = base::RunCapture(ctx, opts);
    cancel();
    VelkRun r;
    if (!res) {
      ADD_FAILURE() << "velk " << base::Join(args, " ") << " did not finish within a minute ("
                    << res.error().message() << ")";
      return r;
    }
    r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
    r.out = std::move(res->out);
    r.err = std::move(res->err);
    return r;
  }

  base::Json json(const VelkRun& run) {
    auto doc = base::Parse(run.out);
    EXPECT_TRUE(doc) << run.out << run.err;
    return doc ? *doc : base::Json();
  }
};

TEST_F(AgentOddConfigE2E, ConnectRefusesAndStatusCallsItUnreadable) {
  const fs::path path = dir_ / "home/.cursor/mcp.json";
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    make(path, row.kind);
    const std::string before = kindOf(path);

    VelkRun status = bounded({"agent", "status", "cursor", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(json(status)["configuration"], "unreadable") << status.out;

    if (*row.connectError != '\0') {
      VelkRun connect = bounded({"agent", "connect", "cursor", "--json"});
      EXPECT_EQ(connect.status, 1) << connect.out;
      EXPECT_NE(connect.err.find("read " + path.string() + row.connectError), std::string::npos)
          << connect.err;
      EXPECT_EQ(kindOf(path), before);
      EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
                1)
          << "a backup or temporary file was left beside it";
      EXPECT_EQ(json(bounded({"agent", "list", "--json"}))["consumers"].size(), 0u);
    }
    fs::remove_all(path);
    fs::remove_all(dir_ / "big.json");
  }
}

TEST_F(AgentOddConfigE2E, DoctorAndStatusCountItAsNothingFound) {
  VelkRun baseline = bounded({"doctor", "--json"});
  const fs::path path = dir_ / "home/.claude.json";
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    make(path, row.kind);
    VelkRun doctor = bounded({"doctor", "--json"});
    EXPECT_EQ(doctor.status, baseline.status) << doctor.err;
    EXPECT_EQ(json(doctor)["agent_mcp_wrappers_ok"], true) << doctor.out;

    VelkRun status = bounded({"agent", "status", "claude-code", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(json(status)["configuration"], "unreadable") << status.out;
    fs::remove_all(path);
    fs::remove_all(dir_ / "big.json");
  }
}

}  // namespace agent_odd_config_e2e
}  // namespace velk::testing
