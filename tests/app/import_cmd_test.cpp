// Preparing `velk import`: the source is read once and kept in memory (standard input is never
// copied to a file), the cleanup wipes that copy, and applying a prepared import writes exactly
// the bytes and the format its preview was planned from.
#include "app/secretops/import_cmd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../store/vault_fixture.hpp"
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
    EXPECT_EQ(p->Data, pasted);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "standard input copied to a file";
    p->Cleanup();
    EXPECT_EQ(p->Data, "");
  }
}

TEST(PrepareImport, FileSourceIsKeptAsRead) {
  ScopedTmpDir tmp;
  const std::filesystem::path file = tmp.path() / "app.env";
  std::ofstream(file) << "A=1\n";
  auto p = secretops::prepareImport(file.string(), "auto", "", nullptr, false, {},
                                    base::Environment::System());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_FALSE(p->LocalHygienePath);
  EXPECT_EQ(p->Path, file.string());
  EXPECT_EQ(p->Data, "A=1\n");
  ASSERT_EQ(p->ProjectedNames, std::vector<std::string>{"A"});
  p->Cleanup();
  EXPECT_EQ(p->Data, "");
}

// A prepared file import applied to a vault: what lands is what the preview planned.
class ApplyPreparedImport : public store::testing::VaultTest {
 protected:
  void SetUp() override { h_.emplace(InitAndOpen()); }

  std::string path(const std::string& name) const { return base::JoinPath(dir_.path(), name); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    return path(name);
  }
  base::Result<secretops::preparedImport> prepare(const std::string& file,
                                                  const std::string& format = "auto") {
    return secretops::prepareImport(file, format, "", nullptr, false, {},
                                    base::Environment::System());
  }
  std::vector<store::ImportedItem> apply(const secretops::preparedImport& p) {
    auto rows = secretops::applyPreparedImport(base::Background(), *h_, p, "", false, "");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    return rows ? *rows : std::vector<store::ImportedItem>{};
  }
  // The planned changes as the rows an import without binding gives.
  static std::vector<store::ImportedItem> planned(const secretops::preparedImport& p) {
    std::vector<store::ImportedItem> rows;
    for (const secretops::importPlanItem& item : p.Preview.PlannedChanges) {
      rows.push_back({item.Name, item.Kind, ""});
    }
    return rows;
  }
  std::string value(const std::string& name) {
    auto item = h_->GetItem(name);
    if (!item) return "<" + item.error().message() + ">";
    return item->Value ? item->Value->str() : "<null>";
  }

  std::optional<store::Handle> h_;
};

// --format decides the format of the import as it does of the preview, whatever the extension.
TEST_F(ApplyPreparedImport, FormatWordWinsOverTheExtension) {
  struct Case {
    std::string file;
    std::string format;
    std::string text;
    std::vector<store::ImportedItem> want;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      {"dotenv-named.env",
       "json",
       "{\"client\":\"c-1\"}",
       {{"dotenv-named", "file", ""}},
       {{"dotenv-named", "{\"client\":\"c-1\"}"}}},
      {"json-named.json", "env", "A1=one\nB1=two\n", {{"A1", "kv", ""}, {"B1", "kv", ""}},
       {{"A1", "one"}, {"B1", "two"}}},
      {"no-extension", "env", "C1=three\n", {{"C1", "kv", ""}}, {{"C1", "three"}}},
      {"other-extension.txt",
       "json",
       "[1,2]",
       {{"other-extension", "file", ""}},
       {{"other-extension", "[1,2]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.format);
    auto p = prepare(write(c.file, c.text), c.format);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->Preview.Format, c.format);
    EXPECT_EQ(planned(*p), c.want);
    EXPECT_EQ(apply(*p), c.want);
    for (const auto& [name, want] : c.values) EXPECT_EQ(value(name), want) << name;
  }
}

// A file changed after its preview imports the previewed bytes.
TEST_F(ApplyPreparedImport, FileEditedAfterThePreviewImportsWhatWasShown) {
  const std::string file = write("app.env", "TOKEN=previewed\n");
  auto p = prepare(file);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  write("app.env", "TOKEN=edited\nEXTRA=sneaked-in\n");

  EXPECT_EQ(apply(*p), planned(*p));
  EXPECT_EQ(value("TOKEN"), "previewed");
  EXPECT_FALSE(h_->GetItem("EXTRA").has_value());
}

// A FIFO gives its bytes to one read only. A second writer waits on it after the preview: an
// import that read the source again would take that writer's text instead.
TEST_F(ApplyPreparedImport, FifoIsReadOnce) {
  const std::string fifo = path("piped.env");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto writeOnce = [fifo](std::string text) {
    return std::thread([fifo, text] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    });
  };
  std::thread first = writeOnce("PIPED=first\n");
  auto p = prepare(fifo);
  first.join();
  ASSERT_TRUE(p.has_value()) << p.error().message();

  std::thread second = writeOnce("LATE=second\n");
  const std::vector<store::ImportedItem> rows = apply(*p);
  // Lets the second writer finish when nothing read the FIFO again.
  const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  second.join();
  if (release >= 0) ::close(release);

  EXPECT_EQ(rows, planned(*p));
  EXPECT_EQ(value("PIPED"), "first");
  EXPECT_FALSE(h_->GetItem("LATE").has_value());
}

}  // namespace
}  // namespace velk::app
