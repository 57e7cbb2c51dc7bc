// The three integration targets, the reads over them and the metadata-only doctor.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "integrations/internal.hpp"

namespace velk::integrations {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// One built-in target and what an agent's view under it carries.
struct targetRow {
  std::string_view id;
  std::string_view name;
  std::string_view kind;
  std::string_view scope;
  std::string profiles::Profile::*pattern;  // nullptr: the command line
};

// The rows' order is the order in which `List` shows the targets. The ids must match those
// `targetIDsForProfile` gives, since `buildTargets` skips an id that has no row here.
constexpr targetRow kTargets[] = {
    {"env-injection", "Environment Injection", "env-injection", "process",
     &profiles::Profile::SafeInjectPath},
    {"mcp", "MCP", "mcp", "agent", nullptr},
    {"shell-hook", "Shell Hook", "shell-hook", "shell", &profiles::Profile::WriteEnvPath},
};

constexpr std::string_view kStatusOK = "ok";
constexpr std::string_view kStatusDegraded = "degraded";

// The id follows the error's own text, so a caller that passes a trimmed id gets the trimmed form
// in the message.
Error targetNotFound(std::string_view id) {
  return base::Errorf(ErrTargetNotFound, "{}: {}", ErrTargetNotFound, id);
}

// Stable, so profiles with equal ids keep the order they were added in: `buildTargets` adds the
// shipped ones first, then those of the user's catalog.
void sortByID(std::vector<Profile>& profiles) {
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const Profile& a, const Profile& b) { return a.ID < b.ID; });
}

}  // namespace

base::Time now(const IntegrationOptions& options) { return options.Env.clock.Now(); }

// A schema of 0 counts as not set and becomes 1; any other number passes through unchanged.
std::int64_t schemaOf(const IntegrationOptions& options) {
  return options.Schema == 0 ? 1 : options.Schema;
}

// Judges the trimmed text, so " mcp " passes while "MCP", "a b" and a blank string fail. The
// caller must trim for itself before comparing, as `findTarget` does.
bool validIdentifier(std::string_view id) {
  const std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return false;
  return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Every agent belongs to the first two targets; "mcp" is added only on evidence in the agent
// itself.
std::vector<std::string> targetIDsForProfile(const profiles::Profile& agent) {
  std::vector<std::string> ids = {"env-injection", "shell-hook"};
  // The transport matches on a substring, the command only on a whole argument: a transport of
  // "stdio-mcp" counts, a command argument of "mcp-server" does not.
  const bool mcp =
      agent.Transport.find("mcp") != std::string::npos ||
      std::find(agent.Command.begin(), agent.Command.end(), "mcp") != agent.Command.end();
  if (mcp) ids.push_back("mcp");
  return ids;
}

// Builds the view of one agent under one target. The scope and pattern set first are the fallback
// for a target id without a row; a matching row replaces both.
Profile profileView(std::string_view targetID, const profiles::Profile& agent) {
  Profile view;
  view.ID = agent.ID;
  view.TargetID = targetID;
  view.Name = agent.Name;
  view.Enabled = true;
  view.TargetPattern = agent.ProjectBindingRecipe;
  view.Scope = "project";
  for (const targetRow& row : kTargets) {
    if (row.id != targetID) continue;
    view.Scope = row.scope;
    // The row holds a pointer to a member, read here from this agent. Without one the pattern is
    // the command joined by spaces, so {"tool", "mcp"} gives "tool mcp".
    view.TargetPattern = row.pattern ? agent.*row.pattern : base::Join(agent.Command, " ");
  }
  // Must come last: the version is taken from the view, so a field set after this would not be
  // reflected in it.
  view.Version = profileVersion(view);
  return view;
}

// Works on a copy, so the caller's options keep their catalog path.
IntegrationOptions shippedOnly(const IntegrationOptions& options) {
  IntegrationOptions out = options;
  out.CatalogPath.clear();
  return out;
}

// Builds all targets anew on each call: an empty target per row, then the shipped profiles, then
// the user's, then a sort by id. If either source fails to load, the whole call fails and no
// partial list is returned.
Result<std::vector<Integration>> buildTargets(const IntegrationOptions& options) {
  // A loader given in the options replaces the default one entirely.
  auto statuses = options.LoadSupportStatuses ? options.LoadSupportStatuses()
                                              : profiles::LoadSupportStatuses(options.Env);
  if (!statuses) return Fail(statuses.error());

  // Read once, so all targets of one listing carry the same time.
  const base::Time checked = now(options);
  std::vector<Integration> targets;
  for (const targetRow& row : kTargets) {
    targets.push_back(Integration{std::string(row.id),
                                  std::string(row.name),
                                  std::string(row.kind),
                                  std::string(kStatusOK),
                                  checked,
                                  {}});
  }
  // Returns a pointer into `targets`, which stays valid because no target is added after this
  // point. An unknown id gives nullptr.
  auto target = [&](std::string_view id) -> Integration* {
    for (Integration& t : targets) {
      if (t.ID == id) return &t;
    }
    return nullptr;
  };

  for (const profiles::SupportStatus& status : *statuses) {
    for (const std::string& id : targetIDsForProfile(status.Profile)) {
      Integration* t = target(id);
      if (t == nullptr) continue;
      t->Profiles.push_back(profileView(id, status.Profile));
      // One profile that is not first-class degrades each target it appears under, and no later
      // profile sets the status back to ok.
      if (!status.FirstClass && t->Status == kStatusOK) t->Status = kStatusDegraded;
    }
  }

  // Loaded after the statuses are settled, so the user's own profiles never change a target's
  // status.
  auto user = loadMutableCatalog(options.CatalogPath, options.Env);
  if (!user) return Fail(user.error());
  for (Profile& profile : *user) {
    // A profile of an unknown target stays in the file but shows nowhere.
    if (Integration* t = target(profile.TargetID)) t->Profiles.push_back(std::move(profile));
  }
  for (Integration& t : targets) sortByID(t.Profiles);
  return targets;
}

// Checks the identifier before building, so a malformed id fails without loading any profiles.
// Malformed and unknown ids give the same error.
Result<Integration> findTarget(std::string_view id, const IntegrationOptions& options) {
  const std::string trimmed = base::TrimSpace(id);
  if (!validIdentifier(trimmed)) return Fail(targetNotFound(trimmed));
  auto targets = buildTargets(options);
  if (!targets) return Fail(targets.error());
  for (Integration& t : *targets) {
    // `t` refers into the local list, so it is moved out explicitly; returning it plainly would
    // copy the target with all its profiles.
    if (t.ID == trimmed) return std::move(t);
  }
  return Fail(targetNotFound(trimmed));
}

Result<ListResponse> List(const IntegrationOptions& options) {
  auto targets = buildTargets(options);
  if (!targets) return Fail(targets.error());
  return ListResponse{schemaOf(options), std::move(*targets)};
}

Result<ProfilesResponse> Profiles(std::string_view targetID, const IntegrationOptions& options) {
  auto target = findTarget(targetID, options);
  if (!target) return Fail(target.error());
  return ProfilesResponse{schemaOf(options), std::move(target->Profiles)};
}

Result<ProfilesResponse> ProfileCatalog(const IntegrationOptions& options) {
  auto targets = buildTargets(options);
  if (!targets) return Fail(targets.error());
  ProfilesResponse out{schemaOf(options), {}};
  for (Integration& t : *targets) {
    for (Profile& p : t.Profiles) out.Profiles.push_back(std::move(p));
  }
  // Orders by target id first, then by profile id. The same agent appears once under each target
  // it belongs to, so the id alone would mix the targets.
  std::stable_sort(out.Profiles.begin(), out.Profiles.end(),
                   [](const Profile& a, const Profile& b) {
                     return a.TargetID != b.TargetID ? a.TargetID < b.TargetID : a.ID < b.ID;
                   });
  return out;
}

Result<DoctorResponse> Doctor(std::string_view targetID, std::string_view profileID,
                              const IntegrationOptions& options) {
  const base::Time start = now(options);
  auto target = findTarget(targetID, options);
  if (!target) return Fail(target.error());
  const std::string profile = base::TrimSpace(profileID);
  std::string scope;
  if (!profile.empty()) {
    // The profile must be listed under this very target; an agent that exists only under another
    // one is reported as not found.
    const bool found = std::any_of(target->Profiles.begin(), target->Profiles.end(),
                                   [&](const Profile& p) { return p.ID == profile; });
    if (!found)
      return Fail(base::Errorf(ErrProfileNotFound, "{}: {}", ErrProfileNotFound, profile));
    scope = fmt::format("profile {} is available for {}", profile, target->ID);
  } else {
    scope = fmt::format("{} profiles available for this target", target->Profiles.size());
  }

  DoctorResponse out;
  out.Schema = schemaOf(options);
  out.TargetID = target->ID;
  out.ProfileID = profile;
  // An unknown target or profile has already returned an error, so a response that gets this far
  // is always OK.
  out.OK = true;
  out.RuntimeProbe = false;
  out.Checks = {
      {"target_catalog", true, fmt::format("{} integration target is available", target->ID), ""},
      {"profile_scope", true, scope, ""},
      {"command_execution", true, "doctor is diagnostic-only and did not execute profile commands",
       ""},
      {"secret_exposure", true, "doctor returned metadata only; no secret values are included", ""},
  };
  const base::Duration took = now(options).Sub(start);
  // A clock that stood still or went backwards gives 0. Otherwise the time is cut to whole
  // milliseconds, so 1.9 ms is reported as 1.
  out.DurationMS =
      took.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(took).count() : 0;
  out.CheckedAt = start;
  return out;
}

}  // namespace velk::integrations
