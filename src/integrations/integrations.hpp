// The integration targets that the daemon reports, and the profiles under each.
//
// Three fixed targets (env-injection, mcp, shell-hook) each list a read-only view of every
// shipped agent profile and the profiles the user adds, which live in one JSON file
// ("integrations.profiles.json" in the home; its path comes in the options). User profiles are
// created, updated and deleted under an optimistic version check; a doctor request gives a
// metadata-only report. Nothing here runs a command or touches a secret.
//
// Every operation rebuilds the targets and re-reads the file; nothing is kept between calls.
// Each change of the file is one read-check-write under the file's lock (a per-path mutex in
// the process and an flock on "<file>.lock"), and the file is replaced atomically (a private
// temporary file, fsync, rename, fsync of the directory; a symbolic link at its path is
// refused), so concurrent changes from any thread or process never lose one another. All
// functions are safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "profiles/profiles.hpp"

namespace velk::integrations {

// The error values; operations return them bare or wrapped as "<text>: <identifier>".
inline const base::Error ErrTargetNotFound = base::Error::Sentinel("integration target not found");
inline const base::Error ErrProfileNotFound =
    base::Error::Sentinel("integration profile not found");
inline const base::Error ErrProfileExists =
    base::Error::Sentinel("integration profile already exists");
inline const base::Error ErrProfileImmutable =
    base::Error::Sentinel("integration profile is immutable");
inline const base::Error ErrProfileInvalid =
    base::Error::Sentinel("integration profile is invalid");
inline const base::Error ErrVersionMismatch =
    base::Error::Sentinel("integration profile version mismatch");
inline const base::Error ErrPreconditionRequired =
    base::Error::Sentinel("integration profile precondition required");

// What every operation is given.
struct IntegrationOptions {
  explicit IntegrationOptions(const base::Environment& env) : Env(env) {}

  // The environment every operation works in: the clock of its check times, the user profile
  // file and the default support statuses. It must outlive the options.
  const base::Environment& Env;
  // The agents' support statuses; profiles::LoadSupportStatuses over `Env` when empty.
  std::function<base::Result<std::vector<profiles::SupportStatus>>()> LoadSupportStatuses;
  std::int64_t Schema = 0;  // "_schema" of every response; 0 means 1
  std::string CatalogPath;  // the user profile file; empty: there is none
};

// One integration profile.
struct Profile {
  std::string ID;             // "id"
  std::string TargetID;       // "target_id", omitted when empty
  std::string Name;           // "name"
  std::string TargetPattern;  // "target_pattern"
  std::string Scope;          // "scope"
  bool Enabled = false;       // "enabled"
  std::string Version;        // "version", omitted when empty
  bool Managed = false;       // "managed", omitted when false: true for the user's own
};

// One target.
struct Integration {
  std::string ID;                 // "id"
  std::string Name;               // "name"
  std::string Kind;               // "kind"
  std::string Status;             // "status": "ok" or "degraded"
  base::Time LastCheckedAt;       // "last_checked_at"
  std::vector<Profile> Profiles;  // "profiles"
};

// The body of a create or update.
struct ProfileMutationRequest {
  std::string TargetID;         // "target_id", omitted when empty
  std::string ID;               // "id", omitted when empty
  std::string Name;             // "name"
  std::string TargetPattern;    // "target_pattern"
  std::string Scope;            // "scope"
  std::optional<bool> Enabled;  // "enabled": absent means true
};

struct ProfileMutationResponse {
  std::int64_t Schema = 0;        // "_schema"
  integrations::Profile Profile;  // "profile"
};

struct ListResponse {
  std::int64_t Schema = 0;                // "_schema"
  std::vector<Integration> Integrations;  // "integrations"
};

struct ProfilesResponse {
  std::int64_t Schema = 0;        // "_schema"
  std::vector<Profile> Profiles;  // "profiles"
};

// The body that the HTTP side decodes for a doctor call.
struct DoctorRequest {
  std::string ProfileID;  // "profile_id", omitted when empty
};

struct DoctorCheck {
  std::string Name;     // "name"
  bool OK = false;      // "ok"
  std::string Message;  // "message", omitted when empty
  std::string FixHint;  // "fix_hint", omitted when empty
};

struct DoctorResponse {
  std::int64_t Schema = 0;          // "_schema"
  std::string TargetID;             // "target_id"
  std::string ProfileID;            // "profile_id", omitted when empty
  bool OK = false;                  // "ok"
  bool RuntimeProbe = false;        // "runtime_probe"
  std::vector<DoctorCheck> Checks;  // "checks"
  std::int64_t DurationMS = 0;      // "duration_ms"
  base::Time CheckedAt;             // "checked_at"
};

base::OrderedJson ToJson(const Profile& v);
base::OrderedJson ToJson(const Integration& v);
base::OrderedJson ToJson(const ProfileMutationRequest& v);
base::OrderedJson ToJson(const ProfileMutationResponse& v);
base::OrderedJson ToJson(const ListResponse& v);
base::OrderedJson ToJson(const ProfilesResponse& v);
base::OrderedJson ToJson(const DoctorRequest& v);
base::OrderedJson ToJson(const DoctorCheck& v);
base::OrderedJson ToJson(const DoctorResponse& v);
base::Error FromJson(const base::Json& j, Profile& out);
base::Error FromJson(const base::Json& j, Integration& out);
base::Error FromJson(const base::Json& j, ProfileMutationRequest& out);
base::Error FromJson(const base::Json& j, ProfileMutationResponse& out);
base::Error FromJson(const base::Json& j, ListResponse& out);
base::Error FromJson(const base::Json& j, ProfilesResponse& out);
base::Error FromJson(const base::Json& j, DoctorRequest& out);
base::Error FromJson(const base::Json& j, DoctorCheck& out);
base::Error FromJson(const base::Json& j, DoctorResponse& out);

// The three targets with their profiles.
base::Result<ListResponse> List(const IntegrationOptions& options);
// The profiles of one target. Error: ErrTargetNotFound wrapped with the trimmed id.
base::Result<ProfilesResponse> Profiles(std::string_view targetID,
                                        const IntegrationOptions& options);
// Every profile of every target, ordered by target id, then id.
base::Result<ProfilesResponse> ProfileCatalog(const IntegrationOptions& options);

// Adds a user profile. Errors: ErrProfileInvalid wrapped with the field, ErrTargetNotFound,
// ErrProfileExists wrapped with the id, "profile catalog path is required", the file's errors.
base::Result<ProfileMutationResponse> CreateProfile(const IntegrationOptions& options,
                                                    const ProfileMutationRequest& request);
// Replaces a user profile whose version is `ifMatch`. Errors: ErrPreconditionRequired,
// ErrTargetNotFound, ErrProfileNotFound, ErrProfileImmutable, ErrVersionMismatch,
// ErrProfileInvalid, the file's errors.
base::Result<ProfileMutationResponse> UpdateProfile(std::string_view targetID,
                                                    std::string_view profileID,
                                                    std::string_view ifMatch,
                                                    const ProfileMutationRequest& request,
                                                    const IntegrationOptions& options);
// Removes a user profile whose version is `ifMatch`; gives the removed profile.
base::Result<ProfileMutationResponse> DeleteProfile(std::string_view targetID,
                                                    std::string_view profileID,
                                                    std::string_view ifMatch,
                                                    const IntegrationOptions& options);
// A metadata-only report on a target or one of its profiles. Errors: ErrTargetNotFound,
// ErrProfileNotFound wrapped with the trimmed profile id.
base::Result<DoctorResponse> Doctor(std::string_view targetID, std::string_view profileID,
                                    const IntegrationOptions& options);

// The version of a profile: the first 16 hex digits of the SHA-256 of its compact JSON form
// {"id","target_id","name","target_pattern","scope","enabled"}.
std::string profileVersion(const Profile& profile);
// Whether `id`, trimmed, is one or more of a-z, 0-9, "-" and "_".
bool validIdentifier(std::string_view id);

}  // namespace velk::integrations
