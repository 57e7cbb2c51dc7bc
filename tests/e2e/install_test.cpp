// `make install` from the repository's Makefile: the executable lands in $(PREFIX)/bin, and one
// line says when that folder is not on PATH, with the line that puts it there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "e2e_support.hpp"

namespace velk::install_e2e {
namespace {

namespace fs = std::filesystem;

struct installCase {
  std::string name;
  std::string prefix;    // under the scratch folder; "home/.local" is the default's shape
  std::string pathHead;  // put before the system folders of PATH; "{dest}": the destination
  std::string pathTail;  // put after them
  std::string note;      // the expected last line of output; empty: no note
};

TEST(MakeInstall, SaysWhenTheDestinationIsNotOnPath) {
  const fs::path dir = testing::makeScratchDir("velk-install");
  ASSERT_FALSE(dir.empty());
  // A copied build: a folder with the executable and nothing to build it with.
  fs::create_directories(dir / "build");
  fs::copy_file(VELK_BINARY, dir / "build" / "velk");
  fs::create_directories(dir / "home" / ".local");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");

  const std::string other = (dir / "elsewhere" / "bin").string();
  const std::vector<installCase> cases = {
      {"elsewhere, not on PATH", "elsewhere", "", "",
       other +
           " is not on your PATH; add this line to your shell start-up file: export "
           "PATH=\"" +
           other + ":$PATH\""},
      {"the default, not on PATH", "home/.local", "", "",
       (dir / "home/.local/bin").string() +
           " is not on your PATH; add this line to your shell start-up file: export "
           "PATH=\"$HOME/.local/bin:$PATH\""},
      {"on PATH", "elsewhere", "{dest}:", "", ""},
      {"on PATH with a trailing slash, last", "elsewhere", "", ":{dest}/", ""},
      {"on PATH through a link", "link", other + ":", "", ""},
      {"a longer folder on PATH is another folder", "elsewhere", "{dest}x:", "",
       other +
           " is not on your PATH; add this line to your shell start-up file: export "
           "PATH=\"" +
           other + ":$PATH\""},
  };
  for (const installCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = dir / c.prefix;
    const std::string dest = (prefix / "bin").string();
    std::string path = c.pathHead + "/usr/local/bin:/usr/bin:/bin" + c.pathTail;
    if (auto at = path.find("{dest}"); at != std::string::npos) path.replace(at, 6, dest);

    base::SpawnOptions opts;
    opts.path = "/usr/bin/make";
    opts.argv = {"make",
                 "--no-print-directory",
                 "-C",
                 VELK_SOURCE_DIR,
                 "install",
                 "BUILD=" + (dir / "build").string(),
                 "PREFIX=" + prefix.string()};
    opts.env = {"PATH=" + path, "HOME=" + (dir / "home").string(), "LANG=C"};
    auto res = base::RunCapture(base::Context::Background(), opts);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->status.Success()) << res->err;
    EXPECT_TRUE(fs::exists(prefix / "bin" / "velk"));
    const std::vector<std::string> lines = base::Split(base::TrimSpace(res->out), "\n");
    const bool noted = !lines.empty() && lines.back().find("not on your PATH") != std::string::npos;
    if (c.note.empty()) {
      EXPECT_FALSE(noted) << res->out;
    } else {
      ASSERT_TRUE(noted) << res->out;
      EXPECT_EQ(lines.back(), c.note);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::install_e2e
