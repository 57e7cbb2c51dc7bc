/*
 * Checks the steps that put a new binary on disk: choosing a staging path beside the target,
 * extracting the binary there from a tarball, and renaming it over the target. A failed step must
 * leave no staging file of its own behind and must not harm files that were there before. Some
 * tests swap one file operation for a fake, to force an error or to record a call.
 */
#include "release/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "release/artifacts.hpp"
#include "support/release_fixture.hpp"
#include "support/support.hpp"

namespace velk::release {
namespace {

using testing::makeTarGz;
using testing::TarEntry;
using testsupport::TempDir;

// The names in `dir`.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted to make results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReleaseStaging, ExtractsTheBinaryFoundByItsLastPathElement) {
  TempDir dir;
  const std::string staging = dir.file("velk.upgrade-00000000");
  // Two entries end in /velk; the first one in the archive wins and the second is ignored.
  const std::string tar = makeTarGz(
      {{"pkg/README", "x"}, {"pkg/bin/velk", "binary bytes"}, {"other/velk", "second copy"}});
  ASSERT_FALSE(ExtractBinary(tar, "velk", staging, base::Environment::System()));
  EXPECT_EQ(testsupport::ReadAll(staging), "binary bytes");
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ReleaseStaging, RefusesMissingOrUnsafeEntriesWithoutWritingAnything) {
  const std::string big(200000, 'z');
  std::string bigTar = makeTarGz({{"velk", big}});
  struct Case {
    const char* name;
    std::string tarball;
    std::string want;
  };
  // Random hex digits shrink to about half at best, so half of the archive still ends in the
  // middle of velk's data. Repetitive text would pack so small that the cut could fall elsewhere.
  std::string random =
      base::HexEncode(base::ByteView(*base::Environment::System().RandomBytes(100000)));
  std::string truncated = makeTarGz({{"velk", random}});
  truncated.resize(truncated.size() / 2);
  // The last path element must match in full, so velkx and velk.sig do not count. An entry that
  // matches but is unfit is refused outright: the directory velk/ stops the search although
  // velk/velk follows. Two dots are refused even inside a word such as a..b.
  const std::vector<Case> cases = {
      {"missing", makeTarGz({{"bin/velkx", "x"}, {"velk.sig", "x"}}),
       "tarball does not contain the expected binary: \"velk\""},
      {"directory first", makeTarGz({{"velk/", "", AE_IFDIR}, {"velk/velk", "x"}}),
       "tarball contains an unsafe entry: \"velk/\" is not a regular file"},
      {"symlink", makeTarGz({{"velk", "", AE_IFLNK, "/bin/sh"}}),
       "tarball contains an unsafe entry: \"velk\" is not a regular file"},
      {"empty", makeTarGz({{"velk", ""}}),
       "tarball contains an unsafe entry: \"velk\" size 0 out of bounds"},
      {"parent", makeTarGz({{"../velk", "x"}}),
       "tarball contains an unsafe entry: \"../velk\" contains parent traversal"},
      {"dots in a word", makeTarGz({{"a..b/velk", "x"}}),
       "tarball contains an unsafe entry: \"a..b/velk\" contains parent traversal"},
      {"not gzip", "velk plain bytes", "gzip open: gzip: invalid header"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    base::Error err =
        ExtractBinary(c.tarball, "velk", dir.file("velk.upgrade-1"), base::Environment::System());
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_TRUE(listDir(dir.path()).empty()) << c.name;
  }

  TempDir dir;
  const std::string staging = dir.file("velk.upgrade-2");
  // This archive fails while its data is being unpacked, so a partly written staging file has to
  // be removed again.
  base::Error err = ExtractBinary(truncated, "velk", staging, base::Environment::System());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("extract " + staging + ": ")) << err.message();
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(ReleaseStaging, NeverWritesThroughAnExistingFileOrLink) {
  TempDir dir;
  const std::string tar = makeTarGz({{"velk", "new"}});
  testsupport::WriteAll(dir.file("victim"), "keep");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("velk.upgrade-link").c_str()), 0);
  // An existing name must make creation fail, even if it is a link; opening it for writing would
  // follow the link and overwrite victim.
  base::Error viaLink =
      ExtractBinary(tar, "velk", dir.file("velk.upgrade-link"), base::Environment::System());
  EXPECT_TRUE(viaLink.message().starts_with("create " + dir.file("velk.upgrade-link") + ": "));
  testsupport::WriteAll(dir.file("velk.upgrade-file"), "other");
  base::Error existing =
      ExtractBinary(tar, "velk", dir.file("velk.upgrade-file"), base::Environment::System());
  EXPECT_TRUE(existing.message().starts_with("create ")) << existing.message();
  EXPECT_EQ(testsupport::ReadAll(dir.file("victim")), "keep");
  // The clean-up after a failure must not remove or change a file that the call did not create.
  EXPECT_EQ(testsupport::ReadAll(dir.file("velk.upgrade-file")), "other");
}

TEST(ReleaseStaging, FailedModeChangeRemovesTheStagingFile) {
  TempDir dir;
  base::Environment env = base::Environment::System();
  // Only the mode change is faked; the file itself is written for real, so the empty listing shows
  // that it was removed.
  env.files.Chmod = [](std::string_view, mode_t) { return base::Error::New("no"); };
  base::Error err = ExtractBinary(makeTarGz({{"velk", "x"}}), "velk", dir.file("s"), env);
  EXPECT_EQ(err.message(), "chmod " + dir.file("s") + ": no");
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(ReleaseStaging, StagingPathsLieBesideTheTargetAndDiffer) {
  auto a = StagingPath("/opt/bin/velk", base::Environment::System());
  auto b = StagingPath("/opt/bin/velk", base::Environment::System());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("/opt/bin/velk.upgrade-"));
  // The suffix adds 8 characters and differs between the two calls, while the fixed part keeps the
  // staged file in the target's directory, which AtomicReplace insists on.
  EXPECT_EQ(a->size(), std::string("/opt/bin/velk.upgrade-").size() + 8);
  EXPECT_NE(*a, *b);
}

TEST(ReleaseStaging, AtomicReplaceRenamesWithinOneDirectoryOnly) {
  TempDir dir;
  base::Environment env = base::Environment::System();
  std::vector<std::string> synced;
  // Records the directory instead of syncing it, so the test can tell whether and where a sync was
  // asked for.
  env.files.FsyncDir = [&synced](std::string_view d) {
    synced.emplace_back(d);
    return base::Error();
  };
  ASSERT_FALSE(env.files.MkdirAll(dir.file("sub"), 0700));
  testsupport::WriteAll(dir.file("velk"), "old");
  testsupport::WriteAll(dir.file("sub/velk.upgrade-1"), "new");
  // The staged file is one directory down, so the call is refused before it renames or syncs
  // anything.
  base::Error err = AtomicReplace(dir.file("sub/velk.upgrade-1"), dir.file("velk"), env);
  EXPECT_EQ(err.message(), "staged and target must share a directory; got \"" + dir.file("sub") +
                               "\" vs \"" + dir.path() + "\"");
  EXPECT_EQ(testsupport::ReadAll(dir.file("velk")), "old");
  EXPECT_TRUE(synced.empty());

  // The rename is made durable: the directory that holds the target is synced.
  testsupport::WriteAll(dir.file("velk.upgrade-2"), "new");
  ASSERT_FALSE(AtomicReplace(dir.file("velk.upgrade-2"), dir.file("velk"), env));
  EXPECT_EQ(testsupport::ReadAll(dir.file("velk")), "new");
  EXPECT_FALSE(env.files.Lstat(dir.file("velk.upgrade-2")).has_value());
  EXPECT_EQ(synced, std::vector<std::string>{dir.path()});
}

}  // namespace
}  // namespace velk::release
