// The shipped agent profiles: their JSON form, their validation and the loading of the
// embedded files.
#include <errno.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "profiles/internal.hpp"

namespace velk::profiles {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Turns the JSON files compiled into the executable into validated profiles, and finds the
// release-gate file lying beside them. `loadProfilesFS` picks the files of one directory, decodes
// each through the field list in `Describe` and checks it with `Profile::Validate`; one bad file
// fails the whole load. The public loaders run the same steps on the top of the embedded tree.
// Nothing is cached here, so each call decodes afresh.
constexpr std::string_view kReleaseGatesFile = "release-gates.json";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Error required(std::string_view key) { return base::NewError("{} is required", key); }

// The extension of a name: the text from its last ".", or nothing.
std::string_view extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

// Stops at the first missing field, and white space alone counts as missing. `Command` is a list,
// so it gets its own test between the two tables; that keeps the checking order equal to the key
// order in `Describe`.
Error Profile::Validate() const {
  // The fields in the order they are checked, with the text each must hold.
  const std::pair<std::string_view, const std::string*> before[] = {
      {"id", &ID}, {"name", &Name}, {"transport", &Transport}};
  for (const auto& [key, value] : before) {
    if (blank(*value)) return required(key);
  }
  if (Command.empty()) return required("command");
  const std::pair<std::string_view, const std::string*> after[] = {
      {"project_binding_recipe", &ProjectBindingRecipe},
      {"approval_path", &ApprovalPath},
      {"safe_inject_path", &SafeInjectPath},
      {"write_env_path", &WriteEnvPath},
      {"regression_fixture", &RegressionFixture},
      {"docs_path", &DocsPath}};
  for (const auto& [key, value] : after) {
    if (blank(*value)) return required(key);
  }
  return {};
}

// One field list serves both `WriteRecord` and `ReadRecord`, so a key changed here changes in both
// directions.
template <typename V, base::RecordOf<Profile> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("name", r.Name);
  v.Str("transport", r.Transport);
  v.StrList("command", r.Command);
  v.Str("project_binding_recipe", r.ProjectBindingRecipe);
  v.Str("approval_path", r.ApprovalPath);
  v.Str("safe_inject_path", r.SafeInjectPath);
  v.Str("write_env_path", r.WriteEnvPath);
  v.Str("regression_fixture", r.RegressionFixture);
  v.Str("docs_path", r.DocsPath);
}

base::OrderedJson ToJson(const Profile& v) { return base::WriteRecord(v); }

Error FromJson(const base::Json& j, Profile& out) {
  return base::ReadRecord(j, out, "profiles.Profile");
}

Result<std::vector<Profile>> loadProfilesFS(std::span<const EmbeddedFile> tree,
                                            std::string_view dir) {
  std::vector<const EmbeddedFile*> entries;
  for (const EmbeddedFile& file : tree) {
    // Only direct entries match: for ".", "a.json" lies in "." and is taken, while "sub/a.json"
    // lies in "sub" and is not.
    if (base::Dir(file.name) == base::Clean(dir)) entries.push_back(&file);
  }
  // Name order decides which of several bad files is reported.
  std::sort(entries.begin(), entries.end(),
            [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->name < b->name; });

  std::vector<Profile> out;
  for (const EmbeddedFile* file : entries) {
    const std::string name = base::Base(file->name);
    // The gate file also ends in ".json" but holds a different record, so it must be skipped by
    // name.
    if (extension(name) != ".json" || name == kReleaseGatesFile) continue;
    const std::string path = base::JoinPath(dir, name);
    Profile profile;
    auto parsed = base::Parse(file->data);
    Error err = parsed ? FromJson(*parsed, profile) : parsed.error();
    if (err) return Fail(base::Errorf(err, "decode {}: {}", path, err));
    if (Error invalid = profile.Validate()) {
      return Fail(base::Errorf(invalid, "{}: {}", path, invalid));
    }
    out.push_back(std::move(profile));
  }
  // Duplicate ids are kept; the stable sort leaves them in file-name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Profile& a, const Profile& b) { return a.ID < b.ID; });
  return out;
}

Result<std::vector<Profile>> LoadCatalog() { return loadProfilesFS(embeddedProfileFiles(), "."); }

Result<ReleaseGateManifest> loadReleaseGatesFS(std::span<const EmbeddedFile> tree,
                                               std::string_view dir) {
  const std::string path = base::JoinPath(dir, kReleaseGatesFile);
  for (const EmbeddedFile& file : tree) {
    // The bare file name is passed on, so a decoding error names "release-gates.json" whatever
    // `dir` is.
    if (base::Clean(file.name) == path) return decodeReleaseGates(kReleaseGatesFile, file.data);
  }
  return Fail(base::PathError("open", path, ENOENT));
}

Result<ReleaseGateManifest> LoadReleaseGates() {
  return loadReleaseGatesFS(embeddedProfileFiles(), ".");
}

}  // namespace velk::profiles
