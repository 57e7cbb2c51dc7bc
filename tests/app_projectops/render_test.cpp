// The human layouts of the project family on a writer that is not a terminal (no colour).
#include "app/projectops/render.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/support.hpp"

namespace velk::app::projectops {
namespace {

TEST(ProjectRender, NextStepsQuotePathsAndNamesForTheShell) {
  testsupport::EnvGuard env("HOME", "/nonexistent-home");
  projectManifestWriteView view;
  view.Title = "Project target added";
  view.Lead = "Added a value-free VELK manifest target.";
  view.ProjectRoot = "/tmp/it's \"here\" $(x)";
  view.ManifestPath = view.ProjectRoot + "/.velk.manifest.json";
  view.Updated = true;
  view.Target = "api";
  view.Refs = {"@A", "@B"};
  view.Command = true;
  std::ostringstream out;
  ASSERT_FALSE(renderProjectManifestWriteResult(out, view));
  const std::string text = out.str();
  EXPECT_NE(text.find("  Refs     @A, @B\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Next steps\n"
                      "  velk project doctor --project-root '/tmp/it'\\''s \"here\" $(x)'\n"
                      "  velk run --project-root '/tmp/it'\\''s \"here\" $(x)' --target 'api' "
                      "--explain --dry-run\n"),
            std::string::npos)
      << text;
}

TEST(ProjectRender, DoctorBulletsAreHeadedByRefTargetOrCode) {
  std::vector<projectDoctorDiagnostic> diagnostics(3);
  diagnostics[0] = {"vault_unavailable", "warning", "", "", "", "", false, false, true, false};
  diagnostics[1] = {"requirement_ok", "info", "", "@KEY", "kv", "secret", true, true, false, false};
  diagnostics[2] = {"target_drift", "warning", "api", "", "", "", false, false, false, true};
  std::ostringstream out;
  ASSERT_FALSE(renderProjectDoctor(out, "/repo", diagnostics));
  const std::string text = out.str();
  EXPECT_NE(text.find("Collected 3 safe project-target diagnostics."), std::string::npos);
  EXPECT_NE(text.find("- vault_unavailable       vault_unavailable  warning  (ignored true)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- @KEY                    requirement_ok  info  kv  secret  (present "
                      "true)  (exposed true)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- api                     target_drift  warning  (stale true)\n"),
            std::string::npos)
      << text;

  std::ostringstream empty;
  ASSERT_FALSE(renderProjectDoctor(empty, "/repo", {}));
  EXPECT_NE(empty.str().find("Diagnostics\n  none\n"), std::string::npos) << empty.str();
}

}  // namespace
}  // namespace velk::app::projectops
