// The subcommands of the project family and the helpers they share (inside the package).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "store/manifest.hpp"
#include "store/store.hpp"

namespace velk::app::projectops {

using projectHandler = base::Error (*)(const base::Context& ctx,
                                       const std::vector<std::string>& args, std::ostream& out,
                                       const base::Environment& env);

// Binding and hooks.
base::Error projectBindCommand(const base::Context&, const std::vector<std::string>&, std::ostream&,
                               const base::Environment&);
base::Error projectAdoptCommand(const base::Context&, const std::vector<std::string>&,
                                std::ostream&, const base::Environment&);
base::Error projectStatusCommand(const base::Context&, const std::vector<std::string>&,
                                 std::ostream&, const base::Environment&);
base::Error projectUnbindCommand(const base::Context&, const std::vector<std::string>&,
                                 std::ostream&, const base::Environment&);
base::Error projectHooksCommand(const base::Context&, const std::vector<std::string>&,
                                std::ostream&, const base::Environment&);

// The manifest.
base::Error projectManifestInitCommand(const base::Context&, const std::vector<std::string>&,
                                       std::ostream&, const base::Environment&);
base::Error projectTargetCommand(const base::Context&, const std::vector<std::string>&,
                                 std::ostream&, const base::Environment&);
base::Error projectTargetAddCommand(const base::Context&, const std::vector<std::string>&,
                                    std::ostream&, const base::Environment&);
base::Error projectTargetReviewCommand(const base::Context&, const std::vector<std::string>&,
                                       std::ostream&, const base::Environment&);
base::Error projectRequirementsCommand(const base::Context&, const std::vector<std::string>&,
                                       std::ostream&, const base::Environment&);
base::Error projectTargetsCommand(const base::Context&, const std::vector<std::string>&,
                                  std::ostream&, const base::Environment&);
base::Error projectExamplesCommand(const base::Context&, const std::vector<std::string>&,
                                   std::ostream&, const base::Environment&);
base::Error projectManifestDoctorCommand(const base::Context&, const std::vector<std::string>&,
                                         std::ostream&, const base::Environment&);

// The trimmed, home-expanded `--project-root`; its expansion error as "--project-root: %w".
base::Result<std::string> expandProjectRootFlag(std::string_view value,
                                                const base::Environment& env);
// `expandProjectRootFlag`, then an existing directory ("project root %q is not a directory").
base::Result<std::string> prepareManifestProjectRoot(std::string_view value,
                                                     const base::Environment& env);

struct loadedProjectManifest {
  std::string Root;
  store::RepoManifest Manifest;
};
// `expandProjectRootFlag`, then the manifest; a missing file is E_NOT_FOUND "no VELK project
// manifest found" with the hint to create one.
base::Result<loadedProjectManifest> loadProjectManifest(std::string_view value,
                                                        const base::Environment& env);
// The E_NOT_FOUND error of a missing manifest.
base::Error manifestNotFoundError();

// The one target of the trimmed name, or all targets in manifest order for an empty name.
base::Result<std::vector<store::ManifestTarget>> selectedManifestTargets(
    std::string_view name, const store::RepoManifest& manifest);

struct requirementState {
  bool Present = false;
  bool Exposed = false;
};
// Whether the item exists (when its name is known) and the reference resolves in the binding.
requirementState projectRequirementState(const base::Context& ctx, const store::Handle* handle,
                                         std::string_view root, std::string_view ref,
                                         const std::optional<std::string>& itemName);

// The example file's path below the project root.
std::string projectExamplePath(std::string_view root, std::string_view examplePath);
// What the example file at `path` holds now. The repository decides what is there, so only a
// regular file of at most 4 MiB is read (see base::ReadRegularFile); a missing file unwraps to
// base::ErrNotExist.
base::Result<std::string> readProjectExample(const std::string& path);

}  // namespace velk::app::projectops
