// The human layouts of the project family on a writer that is not a terminal (no colour).
#include "app/projectops/render.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "app/cli/render_projects.hpp"
#include "app/projectops/commands.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::app::projectops {
namespace {

// The root holds a single quote, double quotes and a command substitution. Inside single quotes
// the last two are plain text, and each single quote becomes '\'' (close, escaped quote, reopen),
// so it's turns into 'it'\''s. Both suggested commands must carry that form to be pasted
// unchanged.
TEST(ProjectRender, NextStepsQuotePathsAndNamesForTheShell) {
  // A fixed HOME keeps the output from depending on the account that runs the tests.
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

// One diagnostic has a reference, one a target and one neither, which leaves the code as its
// heading. The four booleans are given by position and appear in the output as present, exposed,
// ignored and stale.
TEST(ProjectRender, DoctorBulletsAreHeadedByRefTargetOrCode) {
  std::vector<projectDoctorDiagnostic> diagnostics(3);
  diagnostics[0] = {"vault_unavailable", "warning", "", "", "", "", false, false, true, false};
  diagnostics[1] = {"requirement_ok", "info", "", "@KEY", "kv", "secret", true, true, false, false};
  diagnostics[2] = {"target_drift", "warning", "api", "", "", "", false, false, false, true};
  std::ostringstream out;
  ASSERT_FALSE(renderProjectDoctor(out, "/repo", diagnostics));
  const std::string text = out.str();
  EXPECT_NE(text.find("Collected 3 safe project-target diagnostics."), std::string::npos);
  // The code stands twice because it serves as the heading too. Flags that are false leave no
  // text, so the line ends right after the one that is true.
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

  // An empty list still prints the section, with "none" in place of bullets.
  std::ostringstream empty;
  ASSERT_FALSE(renderProjectDoctor(empty, "/repo", {}));
  EXPECT_NE(empty.str().find("Diagnostics\n  none\n"), std::string::npos) << empty.str();
}

// Text from the repository's manifest that could steer the terminal: an OSC title, a clear
// screen and a carriage return with a line break that would forge a line of its own.
const std::string kHostile = "x\x1b]0;PWNED\x07\x1b[2J\r\nFAKE LINE";
// How it is shown instead: a quoted literal with escapes.
const std::string kHostileShown = R"("x\x1b]0;PWNED\a\x1b[2J\r\nFAKE LINE")";
// Printable text (blank and non-ASCII letters included) is shown byte for byte.
const std::string kPlain = "api.key-01 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87";

// Control bytes in `text` other than line feeds.
std::string controlBytes(const std::string& text) {
  std::string found;
  for (char c : text) {
    // Where char is signed, a byte such as 0xd0 would compare as -48 and count as below 0x20. As
    // unsigned it is 208 and passes, so UTF-8 letters are not reported.
    const auto b = static_cast<unsigned char>(c);
    // Line feeds are let through because the layouts use them. A line forged with a line feed is
    // therefore not caught here but by the comparison with the expected escaped text. 0x7f is DEL,
    // the one ASCII control character above the blank.
    if ((b < 0x20 && b != '\n') || b == 0x7f) found += c;
  }
  return found;
}

// Each case sends one text through one field of one renderer, first hostile and then plain. A new
// field that shows manifest text needs a case of its own, since escaping is checked field by field
// here.
TEST(ProjectRender, ManifestTextWithControlCharactersIsShownEscaped) {
  testsupport::EnvGuard home("HOME", "/nonexistent-home");
  using Render = std::function<std::string(const std::string&)>;
  // Runs a renderer on a fresh stream and returns what it wrote. It uses EXPECT because gtest's
  // fatal assertions cannot be used in a function that returns a value.
  auto write = [](auto&& render) {
    std::ostringstream out;
    EXPECT_FALSE(render(out));
    return out.str();
  };
  // Lists a single requirement. The target is the filter of the listing and stays empty unless the
  // case is about that filter.
  auto requirement = [&](projectRequirementView v, std::string target = "") {
    return write(
        [&](std::ostream& o) { return renderProjectRequirements(o, "/repo", target, {v}); });
  };
  auto doctor = [&](projectDoctorDiagnostic d) {
    return write([&](std::ostream& o) { return renderProjectDoctor(o, "/repo", {d}); });
  };
  // The view is taken by value, so the title and root set here leave the caller's copy alone and
  // the cases fill in only the field they examine.
  auto written = [&](projectManifestWriteView v) {
    v.Title = "Project target reviewed";
    v.ProjectRoot = "/repo";
    return write([&](std::ostream& o) { return renderProjectManifestWriteResult(o, v); });
  };
  // The hostile text is matched together with what follows it. The plain text often ends in a
  // single blank, because a short value is padded to its column and the width of that padding is
  // not the point.
  struct Case {
    const char* name;
    Render render;
    std::string wantHostile;  // the line or part of it that shows kHostile
    std::string wantPlain;    // the same for kPlain
  };
  const Case cases[] = {
      {"requirement reference",
       [&](const std::string& t) {
         // Fields are filled by position: reference, kind, classification.
         return requirement({t, "kv", "secret"});
       },
       "  - " + kHostileShown + "  kv  secret", "  - " + kPlain + " "},
      {"requirement classification",
       [&](const std::string& t) {
         return requirement({"@K", "kv", t});
       },
       "kv  " + kHostileShown + "  (required no)", "kv  " + kPlain + "  (required no)"},
      {"requirement targets",
       [&](const std::string& t) {
         projectRequirementView v{"@K", "kv", "secret"};
         // The entry "api" stays unquoted beside the hostile one, which shows that escaping
         // applies to each list element before joining and not to the joined list.
         v.Targets = {"api", t};
         return requirement(v);
       },
       "(api, " + kHostileShown + ")", "(api, " + kPlain + ")"},
      {"requirement target filter",
       [&](const std::string& t) {
         return requirement({"@K", "kv", "secret"}, t);
       },
       "  Target        " + kHostileShown + "\n", "  Target        " + kPlain + "\n"},
      {"suggested command",
       [&](const std::string& t) {
         projectRequirementView v{"@K", "kv", "secret"};
         // Here the command is escaped as a whole, so the double quotes surround the full line.
         // The expected text takes the escaped form without its own first and last character and
         // puts it between the shell's single quotes.
         v.SuggestedCommand = "velk secret add '" + t + "'";
         return requirement(v);
       },
       "\n    \"velk secret add '" + kHostileShown.substr(1, kHostileShown.size() - 2) + "'\"\n",
       "\n    velk secret add '" + kPlain + "'\n"},
      {"target name",
       [&](const std::string& t) {
         // With no references set the count reads 0, which gives the hostile case a known text
         // after the name.
         projectTargetView v;
         v.Name = t;
         return write([&](std::ostream& o) { return renderProjectTargets(o, "/repo", {v}); });
       },
       "  - " + kHostileShown + "  (refs 0)", "  - " + kPlain + " "},
      {"example target",
       [&](const std::string& t) {
         projectExampleResult r;
         r.Target = t;
         return write(
             [&](std::ostream& o) { return renderProjectExamples(o, "/repo", {r}, false); });
       },
       "  - " + kHostileShown + "  ok\n", "  - " + kPlain + " "},
      {"doctor reference",
       [&](const std::string& t) {
         return doctor({"requirement_missing", "warning", "", t, "kv", "secret"});
       },
       "  - " + kHostileShown + "  requirement_missing", "  - " + kPlain + " "},
      {"doctor target",
       [&](const std::string& t) {
         // The fields left out keep their defaults, so the target is the only text available as a
         // heading.
         return doctor({"target_drift", "warning", t});
       },
       "  - " + kHostileShown + "  target_drift", "  - " + kPlain + " "},
      {"doctor classification",
       [&](const std::string& t) {
         return doctor({"secret_workspace_delivery", "warning", "api", "@K", "kv", t});
       },
       "warning  kv  " + kHostileShown + "\n", "warning  kv  " + kPlain + "\n"},
      {"reviewed target name",
       [&](const std::string& t) {
         projectManifestWriteView v;
         // The same field feeds both the Name row and the suggested run command, which the next
         // case looks at.
         v.Target = t;
         return written(v);
       },
       "  Name     " + kHostileShown + "\n", "  Name     " + kPlain + "\n"},
      {"reviewed target run line",
       [&](const std::string& t) {
         projectManifestWriteView v;
         // As with the suggested secret command, the run line is quoted as one literal once any
         // part of it needs escaping; a plain target leaves the line unquoted.
         v.Target = t;
         return written(v);
       },
       "\n  \"velk run --project-root '/repo' --target '" +
           kHostileShown.substr(1, kHostileShown.size() - 2) + "' --explain --dry-run\"\n",
       "\n  velk run --project-root '/repo' --target '" + kPlain + "' --explain --dry-run\n"},
      {"reviewed target refs",
       [&](const std::string& t) {
         projectManifestWriteView v;
         v.Target = "api";
         // The first reference is harmless and must come out unchanged next to the escaped one.
         v.Refs = {"@A", t};
         return written(v);
       },
       "  Refs     @A, " + kHostileShown + "\n", "  Refs     @A, " + kPlain + "\n"},
      // project status: the binding's aliases include the manifest's.
      {"status alias",
       [&](const std::string& t) {
         // The alias is the key and DB the item shown in brackets, so only the key carries the
         // text under test.
         store::Binding b{.ID = "b1", .CanonicalRoot = "/repo", .Aliases = {{t, "DB"}}};
         return write([&](std::ostream& o) { return cli::renderProjectStatus(o, {}, b); });
       },
       "  - " + kHostileShown + "  (DB)\n", "  - " + kPlain + " "},
      {"status visible reference",
       [&](const std::string& t) {
         store::Binding b{.ID = "b1", .CanonicalRoot = "/repo"};
         std::vector<store::VisibleReference> refs{{.Alias = t, .NamedReference = "@DB"}};
         return write([&](std::ostream& o) { return cli::renderProjectStatus(o, refs, b); });
       },
       "  - " + kHostileShown + "  (@DB)", "  - " + kPlain + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hostile = c.render(kHostile);
    // Catches raw control bytes anywhere in the output, including places the expected fragment
    // does not cover.
    EXPECT_EQ(controlBytes(hostile), "") << hostile;
    EXPECT_NE(hostile.find(c.wantHostile), std::string::npos) << hostile;
    const std::string plain = c.render(kPlain);
    // Guards against escaping too much: blanks and Cyrillic letters must not trigger quoting.
    EXPECT_NE(plain.find(c.wantPlain), std::string::npos) << plain;
  }
}

// The listings read from a manifest file the repository carries, without a vault.
TEST(ProjectRender, ListingsOfAHostileManifestWriteNoControlCharacters) {
  // Home and repository are separate directories, so nothing written for the one can be picked up
  // as part of the other.
  testsupport::TempDir home("velk-projectops-home");
  testsupport::TempDir repo("velk-projectops-repo");
  // Points the home, configuration and data locations at the temporary directory and unsets the
  // master password, so the listings cannot depend on a vault of the person running the tests.
  testsupport::EnvGuard vars({{"HOME", home.path()},
                              {"VELK_HOME", home.file("velk")},
                              {"XDG_CONFIG_HOME", home.file("config")},
                              {"XDG_DATA_HOME", home.file("data")},
                              {"VELK_MASTER_PASSWORD", std::nullopt}});
  // alias "x<ESC>]0;PWNED<BEL><ESC>[2J<CR><LF>FAKE LINE", item "DB<ESC>[5mB", target "\rweb".
  const std::string alias = R"(x\u001b]0;PWNED\u0007\u001b[2J\r\nFAKE LINE)";
  testsupport::WriteAll(
      repo.file(".velk.manifest.json"),
      R"({"version": "v1", "references": [{"alias": ")" + alias +
          R"(", "item": "DB\u001b[5mB"}], "requirements": [{"ref": ")" + alias +
          R"(", "kind": "kv", "classification": "\rsecret"}], "targets": [{"name": "\rweb", "delivery": [{"as": "env", "name": "DB", "ref": ")" +
          alias + R"("}]}]})");
  using Command = base::Error (*)(const base::Context&, const std::vector<std::string>&,
                                  std::ostream&, const base::Environment&);
  // A plain function pointer suffices because the three commands share one signature and nothing
  // is captured.
  struct Case {
    const char* name;
    Command command;
    std::vector<std::string> want;
  };
  // The suggested command names the item DB<ESC>[5mB and not the alias, so the requirements case
  // also covers text reached through the reference. The harmless kind kv stays unquoted between
  // escaped neighbours.
  const Case cases[] = {
      {"requirements",
       projectRequirementsCommand,
       {"  - " + kHostileShown + "  kv  \"\\rsecret\"  (required no)  (\"\\rweb\")",
        R"(    "velk secret add 'DB\x1b[5mB'")"}},
      {"doctor", projectManifestDoctorCommand, {"  - " + kHostileShown + "  requirement_missing"}},
      {"targets", projectTargetsCommand, {"  - \"\\rweb\"  ", "(refs 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // The missing requirement is reported as a diagnostic in the output, so doctor too is expected
    // to return no error.
    ASSERT_FALSE(c.command(base::Context::Background(), {"--project-root", repo.path()}, out,
                           base::Environment::System()));
    EXPECT_EQ(controlBytes(out.str()), "") << out.str();
    for (const std::string& want : c.want) {
      EXPECT_NE(out.str().find(want), std::string::npos) << want << "\n" << out.str();
    }
  }
}

}  // namespace
}  // namespace velk::app::projectops
