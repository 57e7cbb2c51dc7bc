// Manifest authoring and example files without the command line: the bytes written, the modes
// kept, the refusals and the repository scan of adoption.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/projectops/projectops.hpp"
#include "base/context.hpp"
#include "base/fs.hpp"
#include "store/manifest.hpp"
#include "support/support.hpp"

namespace velk::app::projectops {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// Reads the permission bits with lstat, so for a symbolic link it would report the link itself and
// not its target. On failure the zeroed struct yields 0, which then fails the caller's comparison
// as well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps setuid, setgid and sticky, so an unexpected
  // special bit would show up in a comparison with 0600.
  return st.st_mode & 07777;
}

// Holds just a version and a project name, which is enough for writeProjectManifest to accept it.
// Tests add references, requirements or targets to their own copy.
store::RepoManifest newManifest() {
  store::RepoManifest m;
  m.version = "v1";
  m.project.name = "demo";
  return m;
}

// Blanks are trimmed around the whole text and again after the "@", so "  @ TOKEN  " gives TOKEN.
// What is left must be non-empty and free of inner whitespace: "@  " and "@TWO WORDS" give
// nothing, and neither does a plain alias such as secret_01.
TEST(ManifestAuthoring_NamedRefs, OnlyNamedReferencesGiveAnItemName) {
  struct Case {
    const char* ref;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"@OPENAI_API_KEY", "OPENAI_API_KEY"},
      {"  @ TOKEN  ", "TOKEN"},
      {"secret_01", std::nullopt},
      {"@", std::nullopt},
      {"@  ", std::nullopt},
      {"@TWO WORDS", std::nullopt},
      {"@TAB\tNAME", std::nullopt},
      {"@LINE\nBREAK", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifestItemNameFromNamedRef(c.ref), c.want) << c.ref;
  }
}

// One alias map is built up front and passed through all the calls, as numbering and duplicate
// detection have to span them. Each kind counts for itself: API takes secret_01, CERT takes
// file_01, and OTHER takes secret_02 rather than secret_03.
TEST(ManifestAuthoring_Requirements, DeclaresOnceWithANeutralAliasPerKind) {
  store::RepoManifest m = newManifest();
  projectcontext::AliasMap aliases = manifestAliasMap(m);
  ASSERT_FALSE(ensureManifestRequirementForNamedRef(m, aliases, " @API ", "kv", "--env \"A\""));
  ASSERT_FALSE(ensureManifestRequirementForNamedRef(m, aliases, "@CERT", "file", "--file \"C\""));
  // Asking again for the same item and kind succeeds and adds nothing, even though the flag text
  // differs from the first call.
  ASSERT_FALSE(ensureManifestRequirementForNamedRef(m, aliases, "@API", "kv", "--env \"B\""));
  ASSERT_FALSE(ensureManifestRequirementForNamedRef(m, aliases, "@OTHER", "kv", "--env \"O\""));

  // Four successful calls name three different items, hence three references and three
  // requirements.
  ASSERT_EQ(m.references.size(), 3u);
  EXPECT_EQ(m.references[0].alias, "secret_01");
  EXPECT_EQ(m.references[0].item, "API");
  EXPECT_EQ(m.references[1].alias, "file_01");
  EXPECT_EQ(m.references[2].alias, "secret_02");
  ASSERT_EQ(m.requirements.size(), 3u);
  // The padded " @API " of the first call is stored trimmed, with the "@" in the requirement and
  // without it in the reference's item.
  EXPECT_EQ(m.requirements[0].ref, "@API");
  EXPECT_EQ(m.requirements[0].kind, "kv");
  EXPECT_TRUE(m.requirements[0].required);
  EXPECT_EQ(m.requirements[0].classification, "secret");
  EXPECT_EQ(m.requirements[1].kind, "file");

  // The same item under another kind cannot share the requirement, so the call fails, names the
  // kind declared first and leaves the list at three.
  base::Error conflict =
      ensureManifestRequirementForNamedRef(m, aliases, "@API", "file", "--file \"A\"");
  EXPECT_EQ(conflict.message(), "manifest requirement \"@API\" is already declared as kv");
  EXPECT_EQ(m.requirements.size(), 3u);
}

// A reference that is not "@NAME" may be a value typed where the reference belongs: the refusal
// names the mapping and never repeats that text, while a malformed "@..." is a name and is shown.
TEST(ManifestAuthoring_Requirements, ARefusedReferenceIsShownOnlyWhenItIsAName) {
  struct Case {
    const char* ref;
    const char* message;
  };
  const Case cases[] = {
      {" sk-live-secretvalue123 ",
       "manifest authoring refs must be named refs like @OPENAI_API_KEY; the reference of --env "
       "\"API\" is not one (its text is not shown)"},
      {"secret_01",
       "manifest authoring refs must be named refs like @OPENAI_API_KEY; the reference of --env "
       "\"API\" is not one (its text is not shown)"},
      {"-----BEGIN KEY-----\nMIIB",
       "manifest authoring refs must be named refs like @OPENAI_API_KEY; the reference of --env "
       "\"API\" is not one (its text is not shown)"},
      {" @TWO WORDS ",
       "manifest authoring refs must be named refs like @OPENAI_API_KEY, got \"@TWO WORDS\""},
      {"@", "manifest authoring refs must be named refs like @OPENAI_API_KEY, got \"@\""},
  };
  // Each case starts from a fresh manifest, so the emptiness checks below speak for that one
  // refusal.
  for (const Case& c : cases) {
    store::RepoManifest m = newManifest();
    projectcontext::AliasMap aliases = manifestAliasMap(m);
    base::Error err =
        ensureManifestRequirementForNamedRef(m, aliases, c.ref, "kv", "--env \"API\"");
    EXPECT_EQ(err.message(), c.message) << c.ref;
    // The refusal has to come before any change; otherwise a failed call would leave a
    // half-declared item in the manifest the caller still holds.
    EXPECT_TRUE(m.requirements.empty()) << c.ref;
    EXPECT_TRUE(m.references.empty()) << c.ref;
  }
}

// The manifest already maps the alias openai to this item, so no neutral secret_01 is made up
// beside it. The alias map is taken after the reference is added, since it is built from the
// manifest as it stands at that moment.
TEST(ManifestAuthoring_Requirements, AnItemWithAReferenceGetsOnlyTheRequirement) {
  store::RepoManifest m = newManifest();
  m.references.push_back({"openai", "OPENAI_API_KEY"});
  projectcontext::AliasMap aliases = manifestAliasMap(m);
  ASSERT_FALSE(
      ensureManifestRequirementForNamedRef(m, aliases, "@OPENAI_API_KEY", "kv", "--env \"K\""));
  EXPECT_EQ(m.references.size(), 1u);
  ASSERT_EQ(m.requirements.size(), 1u);
}

// Gives each test a directory of its own, so that files and links left by one cannot influence the
// next.
class ManifestWrite : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so nothing is written relative to an
  // empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Must match the name writeProjectManifest chooses by itself, because the tests hand it only the
  // directory.
  std::string manifestPath() const { return dir_.file(".velk.manifest.json"); }
  TempDir dir_{"velk-projectops"};
  base::Environment env_ = base::Environment::System();
};

// With a umask of 022 a file created with the usual 0666 would end up as 0644. Seeing 0600
// therefore shows that the writer asks for the narrow mode itself. The byte comparison also pins
// the empty references array and the final line feed.
TEST_F(ManifestWrite, ANewManifestHasTheExactBytesAndMode0600) {
  ::umask(022);
  ASSERT_FALSE(writeProjectManifest(dir_.path(), newManifest(), env_));
  EXPECT_EQ(ReadAll(manifestPath()),
            "{\n  \"version\": \"v1\",\n  \"project\": {\n    \"name\": \"demo\"\n  },\n"
            "  \"references\": []\n}\n");
  EXPECT_EQ(modeOf(manifestPath()), 0600u);
}

TEST_F(ManifestWrite, AnExistingFileKeepsItsModeAndHoldsOnlyTheNewBytes) {
  // The old content is far longer than the new manifest and made of a letter the new text does not
  // contain. Any x found later would be a remainder of the old file.
  WriteAll(manifestPath(), std::string(4096, 'x'));
  // Differs from the 0600 given to new files, so the check below tells a kept mode from a default
  // one.
  ASSERT_EQ(::chmod(manifestPath().c_str(), 0644), 0);
  store::RepoManifest m = newManifest();
  m.project.description = "a <b> & c";
  ASSERT_FALSE(writeProjectManifest(dir_.path(), m, env_));
  EXPECT_EQ(modeOf(manifestPath()), 0644u);
  const std::string text = ReadAll(manifestPath());
  EXPECT_NE(text.find("\"description\": \"a \\u003cb\\u003e \\u0026 c\""), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('x'), std::string::npos);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Both the link and the file behind it must survive: replacing the link would lose it, and writing
// through it would change a file outside the project directory.
TEST_F(ManifestWrite, ASymbolicLinkIsRefusedAndLeftAsItIs) {
  const std::string outside = dir_.file("outside.json");
  WriteAll(outside, "keep me");
  fs::create_symlink(outside, manifestPath());
  base::Error err = writeProjectManifest(dir_.path(), newManifest(), env_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("refusing to overwrite symbolic link"), std::string::npos)
      << err.message();
  EXPECT_TRUE(fs::is_symlink(manifestPath()));
  EXPECT_EQ(ReadAll(outside), "keep me");

  // A dangling link is refused the same way, and nothing is created at its target.
  fs::remove(manifestPath());
  // A test for existence that follows links sees nothing here and could take the path for a new
  // file. The refusal must therefore look at the link itself.
  fs::create_symlink(dir_.file("nowhere.json"), manifestPath());
  EXPECT_TRUE(writeProjectManifest(dir_.path(), newManifest(), env_));
  EXPECT_FALSE(fs::exists(dir_.file("nowhere.json")));
}

// The requirement for @A is declared, so the delivery does not point at something unknown, and the
// target name holds a slash. Validation has to finish before the file is touched, which the
// unchanged "before" shows.
TEST_F(ManifestWrite, AManifestTheValidatorRefusesIsNotWritten) {
  WriteAll(manifestPath(), "before");
  store::RepoManifest m = newManifest();
  store::ManifestTarget t;
  t.name = "Bad/Name";
  t.delivery.push_back({"env", "A", "@A", "", "", ""});
  m.requirements.push_back({"@A", "kv", true, "secret", ""});
  m.targets.push_back(t);
  EXPECT_TRUE(writeProjectManifest(dir_.path(), m, env_));
  EXPECT_EQ(ReadAll(manifestPath()), "before");
}

// Only deliveries of the requested format are rendered, and the value is a placeholder chosen by
// the requirement's classification: public_config has its own, while secret and browser_session
// share the secret one.
TEST(ExampleFiles, EnvAndXCConfigContentFromTheDeliveries) {
  store::RepoManifest m = newManifest();
  m.requirements = {{"@API_URL", "kv", true, "public_config", ""},
                    {"@TOKEN", "kv", true, "secret", ""},
                    {"@CERT", "file", true, "secret", ""},
                    {"@SESSION", "kv", true, "browser_session", ""}};
  store::ManifestTarget t;
  t.name = "app";
  t.delivery = {{"env", "API_URL", "@API_URL", "", "", ""},
                {" env ", " TOKEN ", "@TOKEN", "", "", ""},
                {"file", "CERT", "@CERT", "", "", ""},
                {"xcconfig", "SESSION_KEY", "@SESSION", "", "", "Config/App.xcconfig"},
                {"xcconfig", "URL", "@API_URL", "", "", "Config/App.xcconfig"}};

  // The format is trimmed just as the delivery fields are: " env " selects both env deliveries,
  // and " TOKEN " is written as TOKEN.
  auto env = renderProjectExample(" env ", ".env.example", m, t);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env,
            "# velk-generated by velk project examples\n# placeholder values only\n"
            "API_URL=\"__VELK_PUBLIC_CONFIG__\"\nTOKEN=\"__VELK_SECRET__\"\n");

  // The output path differs from the Config/App.xcconfig of the deliveries, yet both entries
  // appear, so the path does not filter them. This format takes // comments and unquoted values.
  auto xc = renderProjectExample("xcconfig", "Config/Example.xcconfig", m, t);
  ASSERT_TRUE(xc) << xc.error().message();
  EXPECT_EQ(*xc,
            "// velk-generated by velk project examples\n// placeholder values only\n"
            "SESSION_KEY = __VELK_SECRET__\nURL = __VELK_PUBLIC_CONFIG__\n");

  // A target without a matching delivery is no error; the result is the two header lines alone.
  t.delivery = {{"file", "CERT", "@CERT", "", "", ""}};
  auto bare = renderProjectExample("env", "x", m, t);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "# velk-generated by velk project examples\n# placeholder values only\n");
}

TEST(ExampleFiles, RenderingErrors) {
  store::RepoManifest m = newManifest();
  store::ManifestTarget t;
  t.name = "app";
  EXPECT_EQ(renderProjectExample("yaml", "x", m, t).error().message(),
            "unsupported manifest example format \"yaml\"");
  t.delivery = {{"env", "TOKEN", "@TOKEN", "", "", ""}};
  EXPECT_EQ(renderProjectExample("env", "x", m, t).error().message(),
            "delivery \"TOKEN\" in target \"app\" references unknown requirement \"@TOKEN\"");
  // This delivery has no reference but names a credential role instead, and no placeholder can be
  // chosen until that role is resolved.
  t.delivery = {{"env", "ID", "", "google", "client_id", ""}};
  EXPECT_EQ(renderProjectExample("env", "x", m, t).error().message(),
            "delivery \"ID\" in target \"app\" references an unresolved credential role");
}

// Lays out one tree with the shapes the scan must tell apart. A repository inside another is
// found, so the search goes on below a hit, but the .git directory itself is not searched, which
// keeps modules/inner out.
TEST(ProjectDiscovery, FindsNestedReposAndWorktreesWithoutFollowingLinks) {
  TempDir dir("velk-projectops-scan");
  const fs::path base = dir.path();
  fs::create_directories(base / "a" / ".git" / "modules" / "inner" / ".git");
  fs::create_directories(base / "a" / "nested" / ".git");
  fs::create_directories(base / "b");
  // In a worktree .git is a file and not a directory. The result names the directory holding it,
  // not the path written inside.
  WriteAll((base / "b" / ".git").string(), "gitdir: /somewhere/else\n");
  fs::create_directories(base / "plain" / "deeper");
  TempDir elsewhere("velk-projectops-elsewhere");
  fs::create_directories(fs::path(elsewhere.path()) / "linked" / ".git");
  fs::create_directory_symlink(elsewhere.path(), base / "link");

  auto roots =
      discoverProjectRoots(base::Context::Background(), dir.path(), base::Environment::System());
  ASSERT_TRUE(roots) << roots.error().message();
  // The vectors are compared element by element, so the order is pinned too: a parent comes before
  // the repository nested in it.
  EXPECT_EQ(*roots, (std::vector<std::string>{(base / "a").string(), (base / "a/nested").string(),
                                              (base / "b").string()}));

  // Finding no repository is a successful, empty result and not an error.
  auto none = discoverProjectRoots(base::Context::Background(), (base / "plain").string(),
                                   base::Environment::System());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velk::app::projectops
