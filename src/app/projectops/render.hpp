// The result screens of the project family: the manifest write result, the git hooks block, the
// requirement and target listings, the example files and the project doctor.
//
// See app/cli/render_parts.hpp for what every renderer promises. Command lines shown for
// copy-paste quote paths and names in POSIX single quotes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "hooks/hooks.hpp"

namespace velk::app::projectops {

// What a manifest write (init, target add, target review) reports.
struct projectManifestWriteView {
  std::string Title;
  std::string Lead;
  std::string ProjectRoot;
  std::string ManifestPath;
  bool Created = false;
  bool Updated = false;
  std::string Target;
  std::vector<std::string> Refs;
  bool Command = false;
};
base::Error renderProjectManifestWriteResult(std::ostream& out,
                                             const projectManifestWriteView& view);

// The "Git hooks" block and the repair command.
base::Error renderProjectHooks(std::ostream& out, const hooks::Diagnostics& diag);

// One requirement of `project requirements`.
struct projectRequirementView {
  std::string Ref;
  std::string Kind;
  std::string Classification;
  bool Required = false;
  bool Present = false;
  bool Exposed = false;
  bool VaultAvailable = false;
  std::vector<std::string> Targets;
  std::string SuggestedCommand;
};
base::Error renderProjectRequirements(std::ostream& out, std::string_view root,
                                      std::string_view target,
                                      const std::vector<projectRequirementView>& views);

// One target of `project targets`.
struct projectTargetView {
  std::string Name;
  std::vector<std::string> Refs;
  std::vector<std::string> CredentialSets;
  bool HasCommand = false;
  bool HasEnv = false;
  bool HasFiles = false;
  bool HasXCConfig = false;
  bool HasExamples = false;
  bool HasEnvExample = false;
  bool HasXCConfigExample = false;
};
base::Error renderProjectTargets(std::ostream& out, std::string_view root,
                                 const std::vector<projectTargetView>& views);

// One example file handled by `project examples`.
struct projectExampleResult {
  std::string Target;
  bool Missing = false;
  bool Stale = false;
  bool Written = false;
};
base::Error renderProjectExamples(std::ostream& out, std::string_view root,
                                  const std::vector<projectExampleResult>& results, bool write);

// One finding of the project doctor.
struct projectDoctorDiagnostic {
  std::string Code;
  std::string Severity;
  std::string Target;
  std::string Ref;
  std::string Kind;
  std::string Classification;
  bool Present = false;
  bool Exposed = false;
  bool Ignored = false;
  bool Stale = false;
};
base::Error renderProjectDoctor(std::ostream& out, std::string_view root,
                                const std::vector<projectDoctorDiagnostic>& diagnostics);

}  // namespace velk::app::projectops
