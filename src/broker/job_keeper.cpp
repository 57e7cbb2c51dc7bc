#include "broker/job_keeper.hpp"

#include <signal.h>

#include <cstdint>

namespace velk::broker {
namespace {

// The groups the keeper holds, in the keeper's own copy: a positive record registers a group,
// a negative one withdraws it. No allocation (it runs in the forked keeper).
struct keeperGroups {
  pid_t groups[jobGroupKeeper::kCapacity] = {};
};

keeperGroups g_keeperGroups;

void onGroupRecord(void* state, std::int32_t value) {
  auto& groups = static_cast<keeperGroups*>(state)->groups;
  if (value > 0) {
    for (pid_t& slot : groups) {
      if (slot == 0) {
        slot = value;
        break;
      }
    }
  } else if (value < 0) {
    for (pid_t& slot : groups) {
      if (slot == -value) {
        slot = 0;
        break;
      }
    }
  }
}

void killGroups(void* state) {
  for (pid_t group : static_cast<keeperGroups*>(state)->groups) {
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

constexpr base::Keeper::Actions kActions = {.name = "velk-jobkeeper",
                                            .onRecord = onGroupRecord,
                                            .atEnd = killGroups,
                                            .state = &g_keeperGroups,
                                            .mode = "--velk-job-keeper"};

}  // namespace

void jobGroupKeeper::RunIfAsked(int argc, char** argv) {
  base::Keeper::RunIfAsked(argc, argv, kActions);
}

base::Result<std::unique_ptr<jobGroupKeeper>> jobGroupKeeper::Start() {
  // The keeper starts from an empty table: the fresh image's own, or (where this program cannot
  // be run as the keeper) its copy of this one, taken at the fork.
  auto keeper = base::Keeper::Start(kActions);
  if (!keeper) return base::Fail(keeper.error());
  return std::unique_ptr<jobGroupKeeper>(new jobGroupKeeper(std::move(*keeper)));
}

void jobGroupKeeper::forget(pid_t group) {
  if (group > 0) keeper_->Send(-group);
}

}  // namespace velk::broker
