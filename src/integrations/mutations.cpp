// Creating, updating and deleting the user's own integration profiles.
//
// Every change reads the file, checks and rewrites it under the file's lock, so two changes at
// once (threads or processes) are applied one after the other and neither is lost.
#include <algorithm>

#include "base/text.hpp"
#include "integrations/internal.hpp"

namespace velk::integrations {
namespace {

using base::Error;
using base::Fail;
using base::Result;

Error wrapped(const Error& value, std::string_view what) {
  return base::Errorf(value, "{}: {}", value, what);
}

// The body as a profile: texts trimmed, "enabled" absent meaning true. Error: ErrProfileInvalid
// wrapped with the first bad field.
Result<Profile> normalizeProfileRequest(const ProfileMutationRequest& request) {
  Profile p;
  p.TargetID = base::TrimSpace(request.TargetID);
  p.ID = base::TrimSpace(request.ID);
  p.Name = base::TrimSpace(request.Name);
  p.TargetPattern = base::TrimSpace(request.TargetPattern);
  p.Scope = base::TrimSpace(request.Scope);
  p.Enabled = request.Enabled.value_or(true);
  if (!validIdentifier(p.TargetID)) return Fail(wrapped(ErrProfileInvalid, "target_id"));
  if (!validIdentifier(p.ID)) return Fail(wrapped(ErrProfileInvalid, "id"));
  if (p.Name.empty()) return Fail(wrapped(ErrProfileInvalid, "name"));
  if (p.TargetPattern.empty()) return Fail(wrapped(ErrProfileInvalid, "target_pattern"));
  if (p.Scope.empty()) return Fail(wrapped(ErrProfileInvalid, "scope"));
  return p;
}

bool hasID(const std::vector<Profile>& profiles, std::string_view id) {
  return std::any_of(profiles.begin(), profiles.end(),
                     [&](const Profile& p) { return p.ID == id; });
}

// The lock of the options' file, held while the result lives; nothing without a file.
Result<std::optional<catalogLock>> lockCatalog(const IntegrationOptions& options) {
  std::optional<catalogLock> out;
  if (base::TrimSpace(options.CatalogPath).empty()) return out;
  auto lock = catalogLock::Acquire(options.CatalogPath, options.Env);
  if (!lock) return Fail(lock.error());
  out.emplace(std::move(*lock));
  return out;
}

// The user's file read under its lock, and the index of the entry a change names.
struct lockedEntry {
  std::optional<catalogLock> lock;
  std::vector<Profile> profiles;
  std::size_t index = 0;
};

// Takes the file's lock (when there is a file), reads it and finds the user profile
// `profileID` under `targetID`. Errors: ErrTargetNotFound, ErrProfileImmutable for a shipped
// view, ErrProfileNotFound, the lock's and the read's.
Result<lockedEntry> mutableProfile(std::string_view targetID, std::string_view profileID,
                                   const IntegrationOptions& options) {
  auto target = findTarget(targetID, shippedOnly(options));
  if (!target) return Fail(target.error());
  lockedEntry out;
  auto lock = lockCatalog(options);
  if (!lock) return Fail(lock.error());
  out.lock = std::move(*lock);
  auto profiles = loadMutableCatalog(options.CatalogPath, options.Env);
  if (!profiles) return Fail(profiles.error());
  out.profiles = std::move(*profiles);
  for (std::size_t i = 0; i < out.profiles.size(); ++i) {
    if (out.profiles[i].TargetID == target->ID && out.profiles[i].ID == profileID) {
      out.index = i;
      return out;
    }
  }
  if (hasID(target->Profiles, profileID)) return Fail(wrapped(ErrProfileImmutable, profileID));
  return Fail(wrapped(ErrProfileNotFound, profileID));
}

}  // namespace

Result<ProfileMutationResponse> CreateProfile(const IntegrationOptions& options,
                                              const ProfileMutationRequest& request) {
  auto profile = normalizeProfileRequest(request);
  if (!profile) return Fail(profile.error());
  auto target = findTarget(profile->TargetID, shippedOnly(options));
  if (!target) return Fail(target.error());
  if (hasID(target->Profiles, profile->ID)) return Fail(wrapped(ErrProfileExists, profile->ID));

  auto lock = lockCatalog(options);
  if (!lock) return Fail(lock.error());
  auto profiles = loadMutableCatalog(options.CatalogPath, options.Env);
  if (!profiles) return Fail(profiles.error());
  for (const Profile& p : *profiles) {
    if (p.TargetID == profile->TargetID && p.ID == profile->ID) {
      return Fail(wrapped(ErrProfileExists, profile->ID));
    }
  }
  profile->Managed = true;
  profile->Version = profileVersion(*profile);
  profiles->push_back(*profile);
  if (Error err = saveMutableCatalog(options.CatalogPath, *profiles, options.Env)) return Fail(err);
  return ProfileMutationResponse{schemaOf(options), std::move(*profile)};
}

Result<ProfileMutationResponse> UpdateProfile(std::string_view targetID, std::string_view profileID,
                                              std::string_view ifMatch,
                                              const ProfileMutationRequest& request,
                                              const IntegrationOptions& options) {
  const std::string version = base::TrimSpace(ifMatch);
  if (version.empty()) return Fail(ErrPreconditionRequired);
  const std::string target = base::TrimSpace(targetID);
  if (!validIdentifier(target)) return Fail(wrapped(ErrTargetNotFound, target));
  const std::string id = base::TrimSpace(profileID);
  if (!validIdentifier(id)) return Fail(wrapped(ErrProfileNotFound, id));

  auto entry = mutableProfile(target, id, options);
  if (!entry) return Fail(entry.error());
  if (entry->profiles[entry->index].Version != version) return Fail(ErrVersionMismatch);

  ProfileMutationRequest body = request;
  body.TargetID = target;
  body.ID = id;
  auto profile = normalizeProfileRequest(body);
  if (!profile) return Fail(profile.error());
  profile->Managed = true;
  profile->Version = profileVersion(*profile);
  entry->profiles[entry->index] = *profile;
  if (Error err = saveMutableCatalog(options.CatalogPath, entry->profiles, options.Env))
    return Fail(err);
  return ProfileMutationResponse{schemaOf(options), std::move(*profile)};
}

Result<ProfileMutationResponse> DeleteProfile(std::string_view targetID, std::string_view profileID,
                                              std::string_view ifMatch,
                                              const IntegrationOptions& options) {
  const std::string version = base::TrimSpace(ifMatch);
  if (version.empty()) return Fail(ErrPreconditionRequired);
  auto entry = mutableProfile(base::TrimSpace(targetID), base::TrimSpace(profileID), options);
  if (!entry) return Fail(entry.error());
  if (entry->profiles[entry->index].Version != version) return Fail(ErrVersionMismatch);

  Profile removed = entry->profiles[entry->index];
  entry->profiles.erase(entry->profiles.begin() + static_cast<std::ptrdiff_t>(entry->index));
  if (Error err = saveMutableCatalog(options.CatalogPath, entry->profiles, options.Env))
    return Fail(err);
  return ProfileMutationResponse{schemaOf(options), std::move(removed)};
}

}  // namespace velk::integrations
