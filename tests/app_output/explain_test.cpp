/*
 * Checks how an execution plan is shown for the explain option, as text for people and as JSON for
 * programs. One sample plan goes through writeExplainPayload in both forms, so the same values can
 * be followed from field to output. A second plan fills the optional fields that the sample leaves
 * empty. The remaining tests cover the refusal of an unknown format and the small formatting
 * helpers that the text form's wording matches.
 */
#include "app/cli/explain.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace velk::app {
namespace {

// The checks and the references are entered out of order, while both output forms must list them
// sorted by name. The characters <&> in one reference show the difference between the forms: text
// prints them as they are, JSON escapes them. No secret grant is set, so that line shows the
// default wording.
cli::explainPayload runPlan() {
  cli::explainPayload p;
  p.Phase = "plan";
  p.Checks =
      std::map<std::string, std::string>{{"grant_syntax", "passed"}, {"argument_syntax", "passed"}};
  p.Command = "run";
  p.ProjectRoot = "~/src/app";
  p.ProjectScope = "window";
  // The text form prints this as 15m0s. The JSON form counts nanoseconds: 15 * 60 s = 900 s,
  // written as 900000000000.
  p.GrantWindow = std::chrono::minutes(15);
  p.RedactorPlanned = true;
  p.EnvRefs = {{"B", "@B_KEY"}, {"A", "@A_KEY<&>"}};
  p.ChildCommand = {"npm", "run", "dev"};
  p.DryRun = true;
  return p;
}

TEST(Explain, TextForm) {
  std::ostringstream out;
  // An empty format name selects the text form.
  ASSERT_FALSE(cli::writeExplainPayload(out, "", runPlan()));
  EXPECT_EQ(out.str(),
            "[velk] execution plan: run (dry-run)\n"
            "  project_root:    ~/src/app\n"
            "  requested project_lease: window\n"
            "  requested secret_grant:  (not requested)\n"
            "  grant_window:    15m0s\n"
            "  redactor:        planned for child output\n"
            "  checks:\n"
            "    argument_syntax: passed\n"
            "    grant_syntax: passed\n"
            "  env refs:\n"
            "    A = @A_KEY<&>\n"
            "    B = @B_KEY\n"
            "  child_command:   npm run dev\n");
}

// The counterpart of the sample plan. Fields left empty here drop their whole line or block: there
// are no checks, env refs or child_command and no (dry-run) mark. The lease, grant, window and
// redactor lines stay, and say that nothing was requested or planned.
TEST(Explain, TextFormWithEveryOptionalLine) {
  cli::explainPayload p;
  p.Command = "inject";
  p.ProjectRoot = ".";
  p.Target = "dev";
  p.ManifestHash = "abc";
  p.ConvenienceScope = "once";
  p.LiteralEnvNames = {"MODE", "PORT"};
  p.FileRefs = {{"CREDS", "@GCP"}};
  p.OutputPath = ".env";
  std::ostringstream out;
  ASSERT_FALSE(cli::writeExplainText(out, p));
  EXPECT_EQ(out.str(),
            "[velk] execution plan: inject\n"
            "  project_root:    .\n"
            "  target:          dev\n"
            "  manifest_hash:   abc\n"
            "  requested project_lease: (not requested)\n"
            "  requested secret_grant:  (not requested)\n"
            "  convenience_grant: once\n"
            "  grant_window:    (not requested)\n"
            "  redactor:        not planned\n"
            "  literal env names: MODE, PORT\n"
            "  file refs:\n"
            "    CREDS = @GCP\n"
            "  output_path:     .env\n");
}

TEST(Explain, JSONFormIsIndentedWithoutSchema) {
  std::ostringstream out;
  // The format name is trimmed and matched without regard to case.
  ASSERT_FALSE(cli::writeExplainPayload(out, "  JSON ", runPlan()));
  // An empty scope stays an empty string in JSON, where the text form says "(not requested)", so a
  // program reading it must treat "" as absent.
  EXPECT_EQ(out.str(), R"({
  "phase": "plan",
  "checks": {
    "argument_syntax": "passed",
    "grant_syntax": "passed"
  },
  "command": "run",
  "project_root": "~/src/app",
  "project_lease": "window",
  "secret_grant": "",
  "grant_window": 900000000000,
  "redactor_active": false,
  "redactor_planned": true,
  "env_refs": {
    "A": "@A_KEY\u003c\u0026\u003e",
    "B": "@B_KEY"
  },
  "child_command": [
    "npm",
    "run",
    "dev"
  ],
  "dry_run": true
}
)");
  // A plan whose checks were never set prints null and not an empty object.
  cli::explainPayload bare;
  EXPECT_NE(cli::explainJSON(bare).find("\"checks\": null"), std::string::npos);
}

TEST(Explain, UnknownFormatWritesNothing) {
  std::ostringstream out;
  // The format has to be judged before the first byte is written, as out must still be empty after
  // the error.
  base::Error err = cli::writeExplainPayload(out, "yaml", runPlan());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown --explain-format \"yaml\" (want text or json)");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(cli::writeExplainPayload(out, "Text", runPlan()));
}

// Zero and negative durations both count as not requested. From a minute upwards the smaller units
// are kept even when zero, so 90 minutes reads 1h30m0s; 45 seconds gets no minutes part, and half
// a second is shown in milliseconds.
TEST(Explain, Helpers) {
  EXPECT_EQ(cli::explainDuration(base::Duration(0)), "(not requested)");
  EXPECT_EQ(cli::explainDuration(std::chrono::seconds(-1)), "(not requested)");
  EXPECT_EQ(cli::explainDuration(std::chrono::minutes(90)), "1h30m0s");
  EXPECT_EQ(cli::explainDuration(std::chrono::seconds(45)), "45s");
  EXPECT_EQ(cli::explainDuration(std::chrono::milliseconds(500)), "500ms");
  EXPECT_EQ(cli::sortedMappingLines({{"B", "@b"}, {"A", "@a"}}),
            (std::vector<std::string>{"A = @a", "B = @b"}));
  EXPECT_EQ(cli::explainScope(""), "(not requested)");
  EXPECT_EQ(cli::explainScope("once"), "once");
}

}  // namespace
}  // namespace velk::app
