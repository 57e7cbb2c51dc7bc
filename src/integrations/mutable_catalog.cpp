// The user profile file "integrations.profiles.json" and its lock.
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/path_mutex.hpp"
#include "base/text.hpp"
#include "integrations/internal.hpp"

namespace velk::integrations {
namespace {

using base::Error;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

// The members a version covers, in order; target_id is written even when empty.
OrderedJson versionedMembers(const Profile& profile) {
  // The order of these assignments is part of the version: OrderedJson keeps insertion order, so
  // moving, renaming or adding a member changes each computed version, and an `ifMatch` taken
  // before then fails against it.
  OrderedJson j = OrderedJson::object();
  j["id"] = profile.ID;
  j["target_id"] = profile.TargetID;
  j["name"] = profile.Name;
  j["target_pattern"] = profile.TargetPattern;
  j["scope"] = profile.Scope;
  j["enabled"] = profile.Enabled;
  return j;
}

}  // namespace

// The hash covers content only, so an update that changes nothing keeps its version, and one that
// restores earlier content brings the earlier version back.
std::string profileVersion(const Profile& profile) {
  return base::Sha256Hex(base::Encode(versionedMembers(profile))).substr(0, 16);
}

Result<std::vector<Profile>> loadMutableCatalog(std::string_view path,
                                                const base::Environment& env) {
  std::vector<Profile> out;
  if (base::TrimSpace(path).empty()) return out;
  auto data = env.files.ReadFile(path);
  if (!data) {
    // Only a missing file counts as empty. Another read failure must stop here, or a create would
    // go on to save a list without the existing profiles.
    if (base::Is(data.error(), base::ErrNotExist)) return out;
    return Fail(data.error());
  }
  auto parsed = base::Parse(*data);
  if (!parsed) return Fail(parsed.error());
  base::MemberReader r(*parsed, "integrations.mutableCatalog");
  if (const Json* list = r.FindArray("profiles", "[]integrations.Profile")) {
    for (const Json& item : *list) {
      Profile profile;
      // One unreadable entry fails the whole load; skipping it would drop it from the file at the
      // next save.
      if (Error err = FromJson(item, profile)) return Fail(err);
      out.push_back(std::move(profile));
    }
  }
  if (r.err) return Fail(r.err);
  for (Profile& profile : out) {
    profile.Managed = true;
    // A version found in the file is kept as it stands, not checked against the members.
    if (profile.Version.empty()) profile.Version = profileVersion(profile);
  }
  return out;
}

Error saveMutableCatalog(std::string_view path, const std::vector<Profile>& profiles,
                         const base::Environment& env) {
  if (base::TrimSpace(path).empty()) return Error::New("profile catalog path is required");
  if (Error err = env.files.MkdirAll(base::Dir(path), 0700)) return err;
  OrderedJson list = OrderedJson::array();
  for (const Profile& profile : profiles) {
    // Every member is written, target_id and version included.
    OrderedJson j = versionedMembers(profile);
    // Added here and not in versionedMembers, since a version cannot be part of its own hash.
    j["version"] = profile.Version;
    j["managed"] = profile.Managed;
    list.push_back(std::move(j));
  }
  OrderedJson doc = OrderedJson::object();
  doc["profiles"] = std::move(list);
  return env.files.WriteFile(path, base::EncodeIndent(doc) + "\n", 0600);
}

Result<catalogLock> catalogLock::Acquire(std::string_view path, const base::Environment& env) {
  const std::string file(path);
  if (Error err = env.files.MkdirAll(base::Dir(file), 0700)) return Fail(err);
  std::unique_lock<std::mutex> mu(base::PathMutex(file));
  auto lock = base::FileLock::Acquire(file + ".lock");
  // The lock sits on a separate file because saving replaces the catalog by rename, which would
  // leave a lock on the old file. For "/h/p.json" it is "/h/p.json.lock". Failing here also
  // releases the mutex, as `mu` goes out of scope.
  if (!lock) return Fail(base::Errorf(lock.error(), "lock {}: {}", file, lock.error()));
  return catalogLock(std::move(mu), std::move(*lock));
}

}  // namespace velk::integrations
