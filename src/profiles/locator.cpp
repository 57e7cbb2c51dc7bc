// Finding a source checkout of velk and the proof files in it.
//
// Nothing in the checkout is read as a catalog: the profiles directory only tells where the
// checkout is. Test sources are the files named "*_test.cpp" directly in a directory (not its
// sub-directories); a function is declared there when the text holds "void <name>(".
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "profiles/internal.hpp"

namespace velk::profiles {
namespace {

using base::Empty;
using base::Error;
using base::Fail;
using base::Result;

// Locates a velk checkout and answers whether given paths, fixtures and test functions exist in
// it. `repoRoot` is the base of the lookups: it walks up from the working directory and falls back
// on the profiles directory variable. `CatalogDir` and `ResolveRepoPath` build on it, and the
// fixture loader and the two find functions turn its answer into a record or an error. No result
// is remembered, so each lookup searches the disk again.
constexpr std::string_view kVersionFile = "VERSION";
constexpr std::string_view kTestSourceSuffix = "_test.cpp";

// An unset, empty or blank variable all give "", which callers treat as not set.
std::string profilesDirEnv(const base::Environment& env) {
  return base::TrimSpace(env.processes.Getenv("VELK_PROFILES_DIR").value_or(""));
}

// The directory three levels above `path` (the checkout root of its profiles directory).
std::string threeUp(std::string_view path) { return base::Dir(base::Dir(base::Dir(path))); }

// The test sources directly in `dir`, in name order; nothing when it cannot be listed.
std::vector<std::string> testSources(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The `error_code` forms keep a missing directory from throwing. `ec` is tested before the
  // iterator is compared, and an error part way ends the loop with the names gathered so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (base::HasSuffix(name, kTestSourceSuffix)) out.push_back(base::JoinPath(dir, name));
  }
  // `directory_iterator` promises no order, so the names are sorted to make the search repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether one of `files` declares the function `name`; unreadable files are skipped.
bool declares(const std::vector<std::string>& files, std::string_view name,
              const base::Environment& env) {
  // This is a plain text match with exactly one space. The closing "(" keeps a search for "TestA"
  // from matching "void TestAB(".
  const std::string declaration = "void " + std::string(name) + "(";
  for (const std::string& file : files) {
    auto text = env.files.ReadFile(file);
    if (text && text->find(declaration) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// From /w/velk/apps/server it probes that directory, then /w/velk/apps, then /w/velk, and returns
// the first with the entry. `Lstat` does not follow links, so the entry may be of any kind, even a
// dangling link.
Result<std::string> walkToVersion(std::string_view start, const base::Environment& env) {
  std::string dir = base::Clean(start);
  for (;;) {
    if (env.files.Lstat(base::JoinPath(dir, kVersionFile))) return dir;
    std::string parent = base::Dir(dir);
    // The top directory is its own parent, which is what ends the loop.
    if (parent == dir) return Fail(Error::New("repo root not found"));
    dir = std::move(parent);
  }
}

Result<std::string> repoRoot(const base::Environment& env) {
  auto wd = env.processes.Getwd();
  // A failed `Getwd` is treated like a failed walk, so the variable still gets its turn, and this
  // error is the one returned if that fails too.
  auto walked = wd ? walkToVersion(*wd, env) : Result<std::string>(Fail(wd.error()));
  if (walked) return walked;
  if (const std::string dir = profilesDirEnv(env); !dir.empty()) {
    // For /w/velk/apps/server/profiles this gives /w/velk.
    const std::string root = threeUp(dir);
    if (env.files.Lstat(base::JoinPath(root, kVersionFile))) return root;
  }
  return walked;
}

Result<std::string> CatalogDir(const base::Environment& env) {
  std::string dir = profilesDirEnv(env);
  // A set variable is final: if it names a bad directory the call fails and does not fall back on
  // the checkout.
  if (dir.empty()) {
    auto root = repoRoot(env);
    if (!root) return Fail(root.error());
    dir = base::JoinPath({*root, "apps", "server", "profiles"});
    auto info = env.files.Stat(dir);
    if (!info) return Fail(Error::New("profiles directory not found"));
    if (!info->isDir) return Fail(base::NewError("{} is not a directory", dir));
    return dir;
  }
  // The stat error reads "stat <path>: <the system's error>".
  auto info = env.files.Stat(dir);
  if (!info) return Fail(info.error());
  if (!info->isDir) return Fail(base::NewError("{} is not a directory", dir));
  return dir;
}

// An absolute path is returned without a look at the disk, so a missing file shows up only when
// the caller reads it.
Result<std::string> ResolveRepoPath(std::string_view path, const base::Environment& env) {
  if (base::HasPrefix(path, "/")) return std::string(path);
  if (auto root = repoRoot(env)) {
    std::string candidate = base::JoinPath(*root, path);
    if (env.files.Lstat(candidate)) return candidate;
  }
  // The second try matters when the variable points into another checkout, or into a tree without
  // a "VERSION" entry, which `repoRoot` does not accept.
  if (auto dir = CatalogDir(env)) {
    std::string candidate = base::JoinPath(threeUp(*dir), path);
    if (env.files.Lstat(candidate)) return candidate;
  }
  return Fail(base::NewError("path {} not found", path));
}

Result<RegressionFixture> LoadRegressionFixture(const Profile& profile,
                                                const base::Environment& env) {
  auto path = ResolveRepoPath(profile.RegressionFixture, env);
  if (!path) return Fail(path.error());
  auto data = env.files.ReadFile(*path);
  if (!data) return Fail(data.error());
  RegressionFixture fixture;
  auto parsed = base::Parse(*data);
  Error err = parsed ? FromJson(*parsed, fixture) : parsed.error();
  if (err) return Fail(base::Errorf(err, "decode {}: {}", *path, err));
  if (base::TrimSpace(fixture.Tool).empty()) {
    return Fail(base::NewError("fixture {} missing tool", *path));
  }
  return fixture;
}

// A missing checkout and a missing declaration give the same error, so callers cannot tell them
// apart.
Error findEvalTest(std::string_view name, const base::Environment& env) {
  auto root = repoRoot(env);
  if (root && declares(testSources(base::JoinPath({*root, "apps", "server", "internal", "evals"})),
                       name, env)) {
    return {};
  }
  return base::NewError("eval test {} not found", name);
}

Error findBenchmarkFunction(std::string_view package, std::string_view name,
                            const base::Environment& env) {
  // "./internal/mcp" becomes "internal/mcp", searched under apps/server; the error below shows the
  // shortened form.
  if (base::HasPrefix(package, "./")) package.remove_prefix(2);
  auto root = repoRoot(env);
  if (root &&
      declares(testSources(base::JoinPath({*root, "apps", "server", package})), name, env)) {
    return {};
  }
  return base::NewError("benchmark {} not found in {}", name, package);
}

template <typename V, base::RecordOf<RegressionFixture> R>
void Describe(V& v, R& r) {
  v.Str("tool", r.Tool);
  v.Str("project_root", r.ProjectRoot, Empty::omit);
  v.Str("session_token", r.SessionToken, Empty::omit);
  v.Str("grant_project", r.GrantProject, Empty::omit);
  v.Str("grant_secret", r.GrantSecret, Empty::omit);
  v.StrMap("env", r.Env, Empty::omit);
  v.StrMap("files", r.Files, Empty::omit);
  v.StrList("command", r.Command, Empty::omit);
}

base::OrderedJson ToJson(const RegressionFixture& v) { return base::WriteRecord(v); }

Error FromJson(const base::Json& j, RegressionFixture& out) {
  return base::ReadRecord(j, out, "profiles.RegressionFixture");
}

}  // namespace velk::profiles
