// Preparing `velk import`: standard input is kept in memory (never copied to a file), a file
// source is imported from its path, and the cleanup wipes the in-memory copy.
#include "app/secretops/import_cmd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

// A private TMPDIR for the test's lifetime, removed with what it holds.
class ScopedTmpDir {
 public:
  ScopedTmpDir() : env_("TMPDIR", dir_.path()) {}
  std::filesystem::path path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_{"velk-import-test"};
  testsupport::EnvGuard env_;
};

TEST(PrepareImport, StandardInputStaysInMemory) {
  ScopedTmpDir tmp;
  for (const char* format : {"auto", "json"}) {
    SCOPED_TRACE(format);
    const std::string pasted = std::string(format) == "json" ? "{\"k\":\"s3cret\"}" : "K=s3cret\n";
    std::istringstream in(pasted);
    auto p = secretops::prepareImport("-", format, "", &in, false, {}, base::Environment::System());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_TRUE(p->LocalHygienePath);
    EXPECT_EQ(p->Path, "");
    EXPECT_EQ(p->StdinData, pasted);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "standard input copied to a file";
    p->Cleanup();
    EXPECT_EQ(p->StdinData, "");
  }
}

TEST(PrepareImport, FileSourceIsImportedFromItsPath) {
  ScopedTmpDir tmp;
  const std::filesystem::path file = tmp.path() / "app.env";
  std::ofstream(file) << "A=1\n";
  auto p = secretops::prepareImport(file.string(), "auto", "", nullptr, false, {},
                                    base::Environment::System());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_FALSE(p->LocalHygienePath);
  EXPECT_EQ(p->Path, file.string());
  EXPECT_EQ(p->StdinData, "");
  ASSERT_EQ(p->ProjectedNames, std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace velk::app
