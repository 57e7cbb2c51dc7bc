// Golden layouts of the command result renderers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/agentops/render.hpp"
#include "app/appops/render.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/output.hpp"
#include "app/cli/render_projects.hpp"
#include "app/execops/render.hpp"
#include "app/runtimeops/render.hpp"
#include "app/secretops/render.hpp"
#include "app/sessionops/render.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "support/support.hpp"
#include "support/terminal_drain.hpp"

// Records are built with designated initializers that leave the other members at their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::app {
namespace {

using testsupport::EnvGuard;

// The expected screens, as a writer without colour (a string stream) shows them.
constexpr std::string_view kImportPreview = R"golden(== Import preview ==
[ok] No changes applied.

Source
  Source           .env
  Format           dotenv
  Capture path     session
  Bind to project  no

Items

)golden";
// The delimiter golden lets quotes, parentheses and backslashes stand unescaped, since the literal
// ends only at the closing parenthesis followed by that word. Comparison is exact, blanks and
// final newline included. In a list, the name is padded to 22 columns and followed by two blanks;
// CREDS has no reference, so its parentheses are missing altogether.
constexpr std::string_view kImportApplied = R"golden(== Import complete ==
[ok] Imported 2 items into the vault.

Source
  Source           /home/ann/app/.env
  Format           dotenv
  Capture path     auto
  Bind to project  yes

Items
  - API_KEY                 kv  (secret_01)
  - CREDS                   file

Notes
  - Values never leave the vault.
)golden";
// Optional parts vanish when empty: TOKEN has neither kind nor reference. DB_URL shows a count for
// its two exposures, while API_KEY with its single one shows alias and project. Names without a
// change get a section of their own.
constexpr std::string_view kMutations = R"golden(== Secret add ==
[ok] Processed 3 secrets.

Results
  - API_KEY                 created  kv  (@API_KEY)  (secret_01)  (~/src/app)
  - DB_URL                  updated  kv  (@DB_URL)  (2 exposures)
  - TOKEN                   skipped

No change
  - GONE                    missing
)golden";
// Paths and references follow the record, but the example is a shell command, hence its inner
// quotes. Headings after "Repo exposures" follow without a blank line, unlike the sections above
// them.
constexpr std::string_view kMetadata = R"golden(== Secret ==
[ok] Metadata only. Use the named ref with brokered execution.

Details
  Name            API_KEY
  Named ref       @API_KEY
  Kind            kv
  Classification  confidential
  Created         2026-01-02T03:04:05Z
  Updated         2026-01-03T03:04:05Z

Repo exposures
  none
Brokered example
  velk run --project-root . --env 'VELK_VALUE=@API_KEY' --grant-project once --grant-secret once -- sh -c 'test -n "$VELK_VALUE"'
Run from a project with this secret exposed. The example checks delivery without printing the value.
For human plaintext inspection: velk secret reveal API_KEY. Agent-safe mode requires an explicit plaintext grant.
)golden";
// What differs from the plain view: the lead speaks of the copy, the rows for named reference and
// times are gone because the record leaves them empty, and the name is quoted in the reveal
// command because it contains a blank. A file gets "velk inject" and a test for a non-empty file.
constexpr std::string_view kMetadataCopied = R"golden(== Secret ==
[ok] Copied the secret value to the clipboard.

Details
  Name            gcp creds
  Kind            file
  Classification  configuration

Repo exposures
  - file_01                 (~/src/app)
Brokered example
  velk inject --project-root . --file 'VELK_FILE=@gcp creds' --grant-project once --grant-secret once -- sh -c 'test -s "$VELK_FILE"'
Run from a project with this secret exposed. The example checks delivery without printing the value.
For human plaintext inspection: velk secret reveal 'gcp creds'. Agent-safe mode requires an explicit plaintext grant.
)golden";
// The badge stands before the padded name and is not part of the 22 columns. An empty named
// reference still prints its parentheses here, whereas the metadata view drops the row. An exposed
// secret gets a second line with alias and shortened project path.
constexpr std::string_view kList = R"golden(== Vault secrets ==
[ok] 2 secrets available in the vault.

Secrets
  - [shared] API_KEY                 kv  (@API_KEY)  (updated 2026-01-03T03:04:05Z)  (1 repo exposure)
    secret_01  ~/src/app
  - [vault-only] NOTES                   file  ()  (updated 2026-01-04T00:00:00Z)
)golden";
// Verbose adds the creation time and writes the project path in full instead of shortening it to
// "~". NOTES has no creation time because the test clears it first.
constexpr std::string_view kListVerbose = R"golden(== Vault secrets ==
[ok] 2 secrets available in the vault.

Secrets
  - [shared] API_KEY                 kv  (@API_KEY)  (updated 2026-01-03T03:04:05Z)  (created 2026-01-02T03:04:05Z)  (1 repo exposure)
    secret_01  /home/ann/src/app
  - [vault-only] NOTES                   file  ()  (updated 2026-01-04T00:00:00Z)
)golden";
// Quiet removes title and lead but keeps the blank line that stood before the section, so the text
// begins with a newline.
constexpr std::string_view kListQuiet = R"golden(
Secrets
  - [vault-only] NOTES                   file  ()  (updated 2026-01-04T00:00:00Z)
)golden";
// Empty lists keep their heading and say "none", so a reader can tell an empty project from a
// cut-off screen.
constexpr std::string_view kProjectStatusEmpty = R"golden(== Project status ==
[ok] Loaded the current project boundary.

Project
  Project root     ~/src/app
  Binding ID       b1
  Default policy   auto
  Hooks installed  no

Aliases
  none

Visible references
  none
)golden";
// /srv/app lies outside the home directory and is shown in full. The reference "x" carries nothing
// but its alias: kind and policy disappear, while named reference and lease status leave empty
// parentheses.
constexpr std::string_view kProjectStatus = R"golden(== Project status ==
[ok] Loaded the current project boundary.

Project
  Project root     /srv/app
  Binding ID       b1
  Default policy   session
  Hooks installed  yes

Aliases
  - file_01                 (CREDS)
  - secret_01               (API_KEY)

Visible references
  - secret_01               (@API_KEY)  kv  access  (active)
  - x                       ()  ()
)golden";
// A preview counts with "1 repo", in the singular, and takes the candidate's reason as its
// outcome.
constexpr std::string_view kAdoptPreview = R"golden(== Project adoption ==
[ok] Previewed 1 repo under ~/src.

Defaults
  Under           ~/src
  Preview         yes
  Default policy  auto
  Install hooks   yes

Candidates
  - ~/src/a                 would_adopt  (hooks yes)
)golden";
// The three candidates cover the possible endings in order: adopted, already managed, and a
// free-text reason.
constexpr std::string_view kAdopt = R"golden(== Project adoption ==
[ok] Scanned 3 repos and adopted 1.

Defaults
  Under           /work
  Preview         no
  Default policy  session
  Install hooks   no

Candidates
  - /work/a                 adopted  (hooks yes)
  - /work/b                 already managed  (hooks no)
  - /work/c                 not a git repository  (hooks no)
)golden";
// The value column depends on the longest label shown. Without a default policy that row is left
// out, the longest label becomes "Install hooks" with 13 characters, and the values move one
// column to the left compared with the other adoption screens.
constexpr std::string_view kAdoptNone = R"golden(== Project adoption ==
[ok] Scanned 0 repos and adopted 0.

Defaults
  Under          /work
  Preview        no
  Install hooks  no

Candidates
  none
)golden";
// A binding is listed by the name the program sees, then its kind, then the stored item in
// parentheses. The blank line after the last row is part of the expected text.
constexpr std::string_view kAppSummary = R"golden(== App connected ==
[ok] Saved the app configuration.

App
  Name          web
  Project root  ~/src/web
  Command       npm run dev
  Launcher      ~/.velk/bin/web
  Bindings      2

Bindings
  - OPENAI_API_KEY          env  (OPENAI)
  - GOOGLE_CREDS            temp_file  (GCP)

PATH update
  Changed      yes
  Config path  ~/.bashrc

)golden";
// Project root and launcher are empty and lose their rows. The count of 0 stays, but the bindings
// list and the PATH section are left out entirely.
constexpr std::string_view kAppSummaryBare = R"golden(== App installed ==
[ok] Installed or refreshed the launcher for the app.

App
  Name      tool
  Command   tool
  Bindings  0

)golden";
// Empty paths are dropped without a trace, so "tool" ends after its binding count; "1 binding"
// checks the singular.
constexpr std::string_view kAppList = R"golden(== Apps ==
[ok] 2 saved apps.

Apps
  - tool                    (0 bindings)
  - web                     (1 binding)  (~/.velk/bin/web)  (~/src/web)
)golden";
// Unlike the project screens, an empty list here has no heading and no "none"; the lead alone says
// it, followed by a blank line.
constexpr std::string_view kAppListEmpty = R"golden(== Apps ==
[ok] No saved apps.

)golden";
constexpr std::string_view kAgentSummary = R"golden(== Agent configured ==
[ok] Saved the client configuration. Restart the client and call velk_status to verify its MCP connection. Use velk agent launch to protect its shell tools.

Agent
  Name          claude
  Agent ID      claude-code
  Project root  ~/src/app
  Config path   ~/.claude.json
  Changed       yes
  Backup path   ~/.claude.json.bak

)golden";
// The list carries less than the summary: agent ID and configuration path, without backup or
// change state.
constexpr std::string_view kAgentList = R"golden(== Agents ==
[ok] 1 connected agent.

Agents
  - claude                  (claude-code)  (~/.claude.json)
)golden";
constexpr std::string_view kAgentListEmpty = R"golden(== Agents ==
[ok] No connected agents.

)golden";
constexpr std::string_view kWriteEnv = R"golden(== Env file written ==
[ok] Wrote 3 entries to the env file.

Details
  Output path  ~/src/app/.env
  Entries      3

)golden";
// Gaps are gathered from two lists, skipped files first with their size, then read problems with
// their detail. Deleted files are kept apart, since they are not a gap in what was scanned. The
// times are rounded to one decimal.
constexpr std::string_view kRepoScan = R"golden(== Repo check ==
[blocked] Detected 2 managed values in repository content. Scan coverage is incomplete.

Details
  Project root         ~/src/app
  Scan mode            git-ls-files
  Configuration items  1 excluded by explicit classification
  Scanned              10/12 sources, 2048 bytes; 4 items, 56 patterns
  Scan time            3.5 ms (enumerate 0.2, compile 1.0, read 0.8, match 1.5)
  Command time         9.9 ms; vault 4.2 ms
  Complete             no
  Override             no

Matches
  - ~/src/app/config.py     (API_KEY)
  - ~/src/app/notes.md      (DB_URL)
Coverage gaps
  ~/src/app/big.bin: too large (9000000 bytes)
  ~/src/app/locked: unreadable (permission denied)
Deleted from working tree
  ~/src/app/old.env
)golden";
constexpr std::string_view kBackup = R"golden(== Backup exported ==
[ok] Wrote an encrypted VELK backup.

Details
  Path            ~/backups/v.velk-backup
  Audit sequence  42
  Audit hash      abc123

)golden";
// Times on human screens stop at whole seconds; the record behind this one has a fraction.
constexpr std::string_view kPing = R"golden(== Daemon reachable ==
[ok] The local VELK daemon responded.

Daemon
  Name         velk
  Version      1.2.3
  Server time  2026-12-13T17:24:21Z

)golden";
constexpr std::string_view kSessionOpen = R"golden(== Session opened ==
[ok] Opened a new daemon-backed session.

Session
  Session ID    s1
  Host label    human-cli
  Project root  ~/src/app
  Expires       2026-12-13T17:54:21Z

)golden";
// Shows more than the screen for a newly opened session because a resolved record also knows the
// local user and the time of last use.
constexpr std::string_view kSessionResolve = R"golden(== Session ==
[ok] Resolved the requested daemon-backed session.

Session
  Session ID    s1
  Local user    ann
  Host label    human-cli
  Project root  ~/src/app
  Last seen     2026-12-13T17:24:21Z
  Expires       2026-12-13T17:54:21Z

)golden";
// Three lists with different rules: aliases are sorted, imported items drop an empty reference,
// and the next steps are numbered instead of dashed.
constexpr std::string_view kBootstrap = R"golden(== Bootstrap complete ==
[ok] Prepared ~/src/app for Claude Code; no agent configuration file was written.

Profile
  Profile        Claude Code
  Support tier   first-class
  Compatibility  native-mcp
  First class    yes
  Project root   ~/src/app
  Init state     created
  Hooks enabled  no
  Binding ID     b1

Bound aliases
  - file_01                 (CREDS)
  - secret_01               (API_KEY)

Imported items
  - API_KEY                 kv  (secret_01)
  - CREDS                   file

Next steps
  1. velk doctor
  2. velk run -- make test
)golden";
// The line for creds.json ends in blanks: its 10 characters are padded to 22 and no format
// follows. An editor that strips trailing blanks would break this comparison.
constexpr std::string_view kBootstrapDoctor = R"golden(== Bootstrap doctor ==
[ok] Checked bootstrap readiness for ~/src/app.

Context
  Profile          Codex CLI
  Support tier     generic
  Project root     ~/src/app
  Vault status     unlocked
  Hooks requested  yes
  Hooks present    no
  Pre-commit       missing
  Pre-push         ready
  Repo scan        not_run

Checks
  - docs                    pass
  - evals                   warn  (no eval tests found)

Planned imports
  - .env                    (dotenv)
  - creds.json            
)golden";
// The count and the list cover the two usable entries, not the three array elements of the input.
// The generic path is shown in a section of its own, with its two commands as plain lines.
constexpr std::string_view kProfiles = R"golden(== Bootstrap profiles ==
[ok] 2 shipped profiles available.

Profiles
  - claude-code             first-class  (stdio)
  - codex                   generic

Generic-compatible first proof
  - generic                 generic-compatible  (stdio)
  setup: velk setup --agent generic
  first proof: velk proof
)golden";
constexpr std::string_view kProfilesNone = R"golden(== Bootstrap profiles ==
[ok] 0 shipped profiles available.

)golden";
// The name has 32 characters, ten more than the column holds. It is neither cut nor wrapped; the
// two separating blanks simply follow it.
constexpr std::string_view kLongLabel = R"golden(== Agents ==
[ok] 1 connected agent.

Agents
  - a-name-much-longer-than-22-chars  (x)  (/cfg)
)golden";

using Render = std::function<base::Error(std::ostream&)>;

// Renders into a string stream with the home directory /home/ann.
class RendererTest : public ::testing::Test {
 protected:
  // Starts from the system environment and replaces the home directory alone, so
  // "/home/ann/src/app" comes out as "~/src/app" on whatever machine the tests run.
  RendererTest() {
    home_.processes.UserHomeDir = [] { return base::Result<std::string>("/home/ann"); };
  }

  // Renders to a writer bound to the environment whose home is /home/ann.
  std::string render(const Render& fn) {
    std::ostringstream out;
    // Ties the environment to the stream: a renderer that is handed just a stream can still find
    // the home directory. Declared after the stream, so the tie is undone before the stream is
    // destroyed.
    const ttyutil::BindEnvironment bound(out, home_);
    base::Error err = fn(out);
    // Not fatal on purpose of the flow below: the text written so far is still returned, and the
    // caller's comparison then shows how far the renderer got.
    EXPECT_FALSE(err) << err.message();
    return out.str();
  }

  // Each test object has its own copy, so replacing the home directory affects no other test.
  base::Environment home_ = base::Environment::System();
};

// Takes the result without a check, so it is meant for literals that are valid RFC 3339 text.
base::Time at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// --- import ---

TEST_F(RendererTest, Import_PreviewWithoutChangesWritesEmptyItemsSection) {
  // PlannedChanges stays empty and no imported list is passed. The "Items" heading must then
  // appear with nothing under it, without the "none" other screens use.
  secretops::importPreview preview{
      .Source = ".env", .Format = "dotenv", .CaptureModeLabel = "session"};
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderImportCommandResult(out, nullptr, false, preview);
            }),
            kImportPreview);
}

TEST_F(RendererTest, Import_AppliedListsImportedItemsAndNotes) {
  // PLANNED_ONLY is the probe here: it is planned but not in the imported list, so it must not
  // appear once actual results are passed.
  secretops::importPreview preview{.Source = "/home/ann/app/.env",
                                   .Format = "dotenv",
                                   .CaptureModeLabel = "auto",
                                   .BindToProject = true,
                                   .PlannedChanges = {{"PLANNED_ONLY", "kv", ""}},
                                   .Notes = {"Values never leave the vault."}};
  std::vector<store::ImportedItem> imported{{"API_KEY", "kv", "secret_01"}, {"CREDS", "file", ""}};
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderImportCommandResult(out, &imported, true, preview);
            }),
            kImportApplied);
}

// Text from the source that holds terminal controls (or bytes that are not UTF-8) is shown
// quoted with escapes, so a crafted key cannot repaint the preview; other text is unchanged.
TEST_F(RendererTest, Import_EscapesControlsTakenFromTheSource) {
  secretops::importPreview preview{
      .Source = "in\x1b]0;title\a.env",
      .Format = "env",
      .CaptureModeLabel = "local-import-file",
      .BindToProject = true,
      .PlannedChanges = {{"\x1b[31mRED\x1b[0m", "kv", "secret_01"},
                         {"CR\rHIDE", "kv", "secret_\x1b[2K02"},
                         {"C1\xc2\x9b" "2J", "kv", ""},
                         {"RAW\x9b" "2J", "kv", ""},
                         {"TAB\tKEY", "kv", ""},
                         {"PLAIN_KEY", "kv", "secret_03"},
                         {"CAFÉ KEY \"x\" \\", "kv", ""}}};
  const std::string shown = render([&](std::ostream& out) {
    return secretops::renderImportCommandResult(out, nullptr, false, preview);
  });
  // Checked apart from the full comparison so that a raw escape or carriage return is named as the
  // cause of a failure.
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.find('\r'), std::string::npos);
  // Padding is measured on the text as shown, not on the raw key: the escaped RED entry is 20
  // characters long and gets two blanks to fill the column plus two to separate. The accented
  // letter counts as one column although it is two bytes.
  EXPECT_EQ(shown, R"golden(== Import preview ==
[ok] No changes applied.

Source
  Source           "in\x1b]0;title\a.env"
  Format           env
  Capture path     local-import-file
  Bind to project  yes

Items
  - "\x1b[31mRED\x1b[0m"    kv  (secret_01)
  - "CR\rHIDE"              kv  ("secret_\x1b[2K02")
  - "C1\u009b2J"            kv
  - "RAW\x9b2J"             kv
  - "TAB\tKEY"              kv
  - PLAIN_KEY               kv  (secret_03)
  - CAFÉ KEY "x" \          kv

)golden");

  // Imported items come from another list than planned ones, so the escaping has to be proved for
  // that path too.
  std::vector<store::ImportedItem> imported{{"\x1b[8mGONE", "kv", ""}, {"OK_KEY", "kv", ""}};
  const std::string applied = render([&](std::ostream& out) {
    return secretops::renderImportCommandResult(out, &imported, true, preview);
  });
  EXPECT_EQ(applied.find('\x1b'), std::string::npos);
  EXPECT_NE(applied.find(R"(  - "\x1b[8mGONE"  )"), std::string::npos) << applied;
  EXPECT_NE(applied.find("  - OK_KEY  "), std::string::npos) << applied;
}

// --- secrets ---

secretops::MetadataView apiKeyView() {
  // A complete record without exposures. It is returned by value, so a test can add or clear
  // fields without affecting the others.
  return {.Classification = "confidential",
          .Name = "API_KEY",
          .NamedReference = "@API_KEY",
          .Kind = "kv",
          .CreatedAt = "2026-01-02T03:04:05Z",
          .UpdatedAt = "2026-01-03T03:04:05Z"};
}

TEST_F(RendererTest, SecretMutations_ResultsAndNamesWithoutChange) {
  // The records shrink from full to nearly empty, to show which parts a row drops. The separate
  // list with GONE holds names for which no result record exists.
  std::vector<secretops::MutationView> results{
      {.Name = "API_KEY",
       .NamedReference = "@API_KEY",
       .Kind = "kv",
       .Outcome = "created",
       .ProjectRoot = "/home/ann/src/app",
       .Reference = "secret_01",
       .Exposures = {{"/home/ann/src/app", "secret_01"}}},
      {.Name = "DB_URL",
       .NamedReference = "@DB_URL",
       .Kind = "kv",
       .Outcome = "updated",
       .Exposures = {{"/a", "secret_01"}, {"/b", "secret_02"}}},
      {.Name = "TOKEN", .Outcome = "skipped"}};
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderSecretMutations(out, "Secret add", "Processed 3 secrets.",
                                                      results, {"GONE"});
            }),
            kMutations);
}

TEST_F(RendererTest, SecretMetadata_WithoutExposuresShowsNoneAndTheRunExample) {
  // The last argument tells whether the value was copied to the clipboard. Here it is false, so
  // the lead speaks of metadata only.
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderSecretMetadata(out, apiKeyView(), false);
            }),
            kMetadata);
}

TEST_F(RendererTest, SecretMetadata_CopiedFileWithExposure) {
  // Named reference and both times are left empty on purpose, to check that their rows disappear
  // and that the example falls back to the plain name.
  secretops::MetadataView view{.Classification = "configuration",
                               .Name = "gcp creds",
                               .Kind = "file",
                               .Exposures = {{"/home/ann/src/app", "file_01"}}};
  EXPECT_EQ(
      render([&](std::ostream& out) { return secretops::renderSecretMetadata(out, view, true); }),
      kMetadataCopied);
}

// Fixes how the reference is chosen: a named one is taken as it stands, otherwise the trimmed name
// gets an "@" in front.
TEST(SecretBrokeredExample, ReferenceAndCommandByKind) {
  struct Case {
    const char* name;
    secretops::MetadataView view;
    std::string want;
  };
  // "  TOKEN \t" becomes "@TOKEN". A blank name gives nothing at all, not a bare "@". The kind
  // picks the command: "file" leads to inject with a file check, while "kv" and even an empty kind
  // lead to run with a variable check.
  std::vector<Case> cases{
      {"named reference wins",
       {.Name = "X", .NamedReference = "@Y", .Kind = "kv"},
       R"(velk run --project-root . --env 'VELK_VALUE=@Y' --grant-project once --grant-secret once -- sh -c 'test -n "$VELK_VALUE"')"},
      {"trimmed name",
       {.Name = "  TOKEN \t", .Kind = "kv"},
       R"(velk run --project-root . --env 'VELK_VALUE=@TOKEN' --grant-project once --grant-secret once -- sh -c 'test -n "$VELK_VALUE"')"},
      {"blank name gives an empty reference",
       {.Name = "  ", .Kind = ""},
       R"(velk run --project-root . --env 'VELK_VALUE=' --grant-project once --grant-secret once -- sh -c 'test -n "$VELK_VALUE"')"},
      {"file kind injects",
       {.Name = "CERT", .Kind = "file"},
       R"(velk inject --project-root . --file 'VELK_FILE=@CERT' --grant-project once --grant-secret once -- sh -c 'test -s "$VELK_FILE"')"},
  };
  for (const Case& c : cases) EXPECT_EQ(secretops::secretBrokeredExample(c.view), c.want) << c.name;
}

// One exposed secret and one that lives in the vault alone, so both badges and both row shapes
// appear in a single list.
std::vector<secretops::MetadataView> twoSecrets() {
  secretops::MetadataView shared = apiKeyView();
  shared.Exposures = {{"/home/ann/src/app", "secret_01"}};
  secretops::MetadataView vaultOnly{.Classification = "confidential",
                                    .Name = "NOTES",
                                    .Kind = "file",
                                    .CreatedAt = "2026-01-04T00:00:00Z",
                                    .UpdatedAt = "2026-01-04T00:00:00Z"};
  return {shared, vaultOnly};
}

TEST_F(RendererTest, SecretList_BadgesExposureLinesAndVerboseDetail) {
  // Both records have a creation time in the first rendering, yet kList shows none, which proves
  // that the default view hides it.
  auto secrets = twoSecrets();
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderSecretListWithColor(out, secrets, ui::ColorOptions{});
            }),
            kList);
  secrets[1].CreatedAt.clear();  // verbose shows a creation time only when it is set
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderSecretListWithColor(out, secrets,
                                                          ui::ColorOptions{.Verbose = true});
            }),
            kListVerbose);
}

TEST_F(RendererTest, SecretList_QuietLeavesOutHeaderAndLead) {
  auto secrets = twoSecrets();
  // Drops the exposed secret, so the expected text consists of the one NOTES row and nothing else.
  secrets.erase(secrets.begin());
  EXPECT_EQ(render([&](std::ostream& out) {
              return secretops::renderSecretListWithColor(out, secrets,
                                                          ui::ColorOptions{.Quiet = true});
            }),
            kListQuiet);
}

TEST_F(RendererTest, SecretSearch_HumanLeads) {
  struct Case {
    const char* name;
    long long total;
    std::vector<secretops::MetadataView> matches;
    std::string want;
  };
  // The query holds a real tab and must be shown quoted, with the tab as a backslash and a t. The
  // total is the number of secrets searched, not of matches; at 0 the message no longer mentions
  // the query.
  std::vector<Case> cases{
      {"no match over three",
       3,
       {},
       "== Vault secrets ==\n[ok] No matches for \"api\\tkey\" in the vault (3 secrets "
       "searched).\n\n"},
      {"no match over one",
       1,
       {},
       "== Vault secrets ==\n[ok] No matches for \"api\\tkey\" in the vault (1 secret "
       "searched).\n\n"},
      {"empty vault", 0, {}, "== Vault secrets ==\n[ok] No secrets stored in the vault.\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render([&](std::ostream& out) {
                return secretops::renderSecretSearchJSONOrHuman(base::Context::Background(), out,
                                                                false, "api\tkey", c.total,
                                                                c.matches, ui::ColorOptions{});
              }),
              c.want)
        << c.name;
  }
}

TEST_F(RendererTest, SecretListAndSearch_JSONPayloads) {
  // Compared as exact text below, so the order of the keys is part of the check and not just their
  // values.
  std::vector<secretops::MetadataView> one{apiKeyView()};
  one[0].Exposures = {{"/p", "secret_01"}};
  std::string list = render([&](std::ostream& out) {
    return secretops::renderSecretListJSONOrHumanWithColor(base::Context::Background(), out, true,
                                                           one, ui::ColorOptions{});
  });
  EXPECT_EQ(list, R"({"_schema":1,"secrets":[{"classification":"confidential","name":"API_KEY",)"
                  R"("named_reference":"@API_KEY","kind":"kv","created_at":"2026-01-02T03:04:05Z",)"
                  R"("updated_at":"2026-01-03T03:04:05Z","exposures":[{"project_root":"/p",)"
                  R"("reference":"secret_01"}]}]})"
                  "\n");
  // The global switch chooses JSON too; an unnamed reference is left out.
  base::Context ctx = cli::contextWithGlobalFlags(base::Context::Background(), {.json = true});
  // The json argument of the search is false, so the output can be JSON only because of the
  // context. Empty classification and times are kept as empty strings, while the empty named
  // reference is dropped.
  std::vector<secretops::MetadataView> match{{.Name = "B", .Kind = "kv"}};
  std::string search = render([&](std::ostream& out) {
    return secretops::renderSecretSearchJSONOrHuman(ctx, out, false, "b", 4, match,
                                                    ui::ColorOptions{});
  });
  // match_count is the length of the list passed in, 1, and total is the separate number 4;
  // neither is derived from the other.
  EXPECT_EQ(search, R"({"_schema":1,"match_count":1,"secrets":[{"classification":"","name":"B",)"
                    R"("kind":"kv","created_at":"","updated_at":"","exposures":[]}],"total":4})"
                    "\n");
}

TEST(SecretGetJSONPayload, ValueKeysByRevealAndCopy) {
  secretops::MetadataView view = apiKeyView();
  base::OrderedJson revealed = secretops::secretGetJSONPayload(view, false, true, "s3cret<");
  EXPECT_EQ(base::Encode(revealed),
            R"({"secret":{"classification":"confidential","created_at":"2026-01-02T03:04:05Z",)"
            R"("exposures":[],"kind":"kv","name":"API_KEY","named_reference":"@API_KEY",)"
            R"("updated_at":"2026-01-03T03:04:05Z","value":"s3cret\u003c"}})");

  base::OrderedJson binary =
      secretops::secretGetJSONPayload(view, false, true, std::string_view("\xff\x00", 2));
  EXPECT_EQ(binary["secret"]["value_base64"], "/wA=");
  EXPECT_FALSE(binary["secret"].contains("value"));
  EXPECT_FALSE(binary.contains("brokered_example"));

  // Without a named reference its key has to disappear, and the example must build the reference
  // from the name instead.
  view.NamedReference.clear();
  base::OrderedJson copied = secretops::secretGetJSONPayload(view, true, false, "s3cret");
  // A copied value must not be in the payload in either form, since it went to the clipboard and
  // was not revealed. In its place come the copied mark and the example command.
  EXPECT_EQ(copied["copied"], true);
  EXPECT_EQ(copied["brokered_example"], secretops::secretBrokeredExample(view));
  EXPECT_FALSE(copied["secret"].contains("value"));
  EXPECT_FALSE(copied["secret"].contains("value_base64"));
  EXPECT_FALSE(copied["secret"].contains("named_reference"));
}

// --- projects ---

TEST_F(RendererTest, ProjectStatus_EmptyListsSayNone) {
  // HookInstalled is left at its default and must be shown as "no".
  store::Binding binding{
      .ID = "b1", .CanonicalRoot = "/home/ann/src/app", .DefaultCapturePolicy = "auto"};
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderProjectStatus(out, {}, binding); }),
            kProjectStatusEmpty);
}

TEST_F(RendererTest, ProjectStatus_AliasesSortedAndReferences) {
  // Aliases are given with secret_01 first, while the screen has file_01 first: the order is by
  // alias, not by input.
  store::Binding binding{.ID = "b1",
                         .CanonicalRoot = "/srv/app",
                         .Aliases = {{"secret_01", "API_KEY"}, {"file_01", "CREDS"}},
                         .DefaultCapturePolicy = "session",
                         .HookInstalled = true};
  // The second reference has an alias and nothing else, to show how every other part behaves when
  // empty.
  std::vector<store::VisibleReference> refs{{.Alias = "secret_01",
                                             .NamedReference = "@API_KEY",
                                             .Kind = "kv",
                                             .PolicyLevel = "access",
                                             .LeaseStatus = "active"},
                                            {.Alias = "x"}};
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderProjectStatus(out, refs, binding); }),
            kProjectStatus);
}

// The fields project adoption reads, as the adopt command's records carry them.
struct testDefaults {
  bool AutoProtectRepos = true;
  bool AutoInstallHooks = false;
  std::string DefaultPolicy;
};
// Tests fill this by position, as in {"/work/a", false, true, true, "ignored"}: managed, adopted,
// hooks, reason. Three neighbouring members are bool, so a changed order would still compile and
// silently shift the meaning.
struct testCandidate {
  std::string ProjectRoot;
  bool AlreadyManaged = false;
  bool Adopted = false;
  bool HooksEnabled = false;
  std::string Reason;
};
// The renderer accepts this local type and reads it by member name, so the names have to stay
// those of the adopt command's own record.
struct testAdoptResult {
  std::string Under;
  bool Preview = false;
  testDefaults Defaults;
  std::vector<testCandidate> Candidates;
  int ScannedRoots = 0;
  int AdoptedCount = 0;
};

TEST_F(RendererTest, ProjectAdopt_PreviewScanAndEmpty) {
  // Neither flag of the candidate is set, as a preview changes nothing; its outcome comes from the
  // reason text.
  testAdoptResult preview{.Under = "/home/ann/src",
                          .Preview = true,
                          .Defaults = {.AutoInstallHooks = true, .DefaultPolicy = "auto"},
                          .Candidates = {{"/home/ann/src/a", false, false, true, "would_adopt"}},
                          .ScannedRoots = 1};
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderProjectAdoptResult(out, preview); }),
            kAdoptPreview);

  // The word "ignored" must not show up: a set flag decides the outcome, and the reason is used
  // only for the candidate that is neither adopted nor managed.
  testAdoptResult scan{.Under = "/work",
                       .Defaults = {.DefaultPolicy = "session"},
                       .Candidates = {{"/work/a", false, true, true, "ignored"},
                                      {"/work/b", true, false, false, "ignored"},
                                      {"/work/c", false, false, false, "not a git repository"}},
                       .ScannedRoots = 3,
                       .AdoptedCount = 1};
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderProjectAdoptResult(out, scan); }), kAdopt);

  // Nothing but the root is set, so this checks the defaults: counts of zero, no policy row, and
  // "none" for the candidates.
  testAdoptResult none{.Under = "/work"};
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderProjectAdoptResult(out, none); }),
            kAdoptNone);
}

// --- apps and agents ---

TEST_F(RendererTest, AppSummary_BindingsAndPathUpdate) {
  // A binding is written as item, kind, target, but the screen starts with the target. The
  // command's words are joined with blanks to "npm run dev".
  store::AppConsumer app{
      .Name = "web",
      .ProjectRoot = "/home/ann/src/web",
      .Command = {"npm", "run", "dev"},
      .Bindings = std::vector<store::AppBinding>{{"OPENAI", "env", "OPENAI_API_KEY"},
                                                 {"GCP", "temp_file", "GOOGLE_CREDS"}},
      .LauncherPath = "/home/ann/.velk/bin/web"};
  EXPECT_EQ(render([&](std::ostream& out) {
              return appops::renderAppConsumerSummary(
                  out, "App connected", "Saved the app configuration.", app,
                  {.ConfigPath = "/home/ann/.bashrc", .Changed = true});
            }),
            kAppSummary);
}

TEST_F(RendererTest, AppSummary_WithoutBindingsOrPathChange) {
  // The last argument below is an empty PATH result; that is what suppresses the section, not a
  // missing launcher.
  store::AppConsumer app{.Name = "tool", .Command = {"tool"}};
  EXPECT_EQ(render([&](std::ostream& out) {
              return appops::renderAppConsumerSummary(
                  out, "App installed", "Installed or refreshed the launcher for the app.", app,
                  {});
            }),
            kAppSummaryBare);
}

TEST_F(RendererTest, AppList_EmptyAndFilled) {
  EXPECT_EQ(render([&](std::ostream& out) { return appops::renderAppConsumerList(out, {}); }),
            kAppListEmpty);
  // The first app lacks root, bindings and launcher, the second has them, so one list shows both
  // the short and the full row.
  std::vector<store::AppConsumer> apps{
      {.Name = "tool", .Command = {"tool"}},
      {.Name = "web",
       .ProjectRoot = "/home/ann/src/web",
       .Bindings = std::vector<store::AppBinding>{{"OPENAI", "env", "OPENAI_API_KEY"}},
       .LauncherPath = "/home/ann/.velk/bin/web"}};
  EXPECT_EQ(render([&](std::ostream& out) { return appops::renderAppConsumerList(out, apps); }),
            kAppList);
}

TEST_F(RendererTest, AgentSummaryAndLists) {
  // The same record serves the summary and the list, so the shorter list row is due to the
  // renderer and the cleared root, not to other data.
  store::AgentConsumer agent{.Name = "claude",
                             .AgentID = "claude-code",
                             .ProjectRoot = "/home/ann/src/app",
                             .ConfigPath = "/home/ann/.claude.json"};
  EXPECT_EQ(render([&](std::ostream& out) {
              return agentops::renderAgentConsumerSummary(
                  out, "Agent configured",
                  "Saved the client configuration. Restart the client and call velk_status to "
                  "verify its MCP connection. Use velk agent launch to protect its shell tools.",
                  agent, {.BackupPath = "/home/ann/.claude.json.bak", .Changed = true});
            }),
            kAgentSummary);
  // The expected list row has no project path, so the root is emptied before the list is rendered.
  agent.ProjectRoot.clear();
  EXPECT_EQ(
      render([&](std::ostream& out) { return agentops::renderAgentConsumerList(out, {agent}); }),
      kAgentList);
  EXPECT_EQ(render([&](std::ostream& out) { return agentops::renderAgentConsumerList(out, {}); }),
            kAgentListEmpty);
}

TEST_F(RendererTest, LongLabelPushesExtrasTwoBlanksAfterIt) {
  // Pairs with the padding seen elsewhere: names of up to 22 characters are filled up to the
  // column, and this one of 32 is followed by the separator alone.
  store::AgentConsumer agent{
      .Name = "a-name-much-longer-than-22-chars", .AgentID = "x", .ConfigPath = "/cfg"};
  EXPECT_EQ(
      render([&](std::ostream& out) { return agentops::renderAgentConsumerList(out, {agent}); }),
      kLongLabel);
}

// --- brokered execution ---

TEST_F(RendererTest, WriteEnv_DropsBlankWarning) {
  // The empty last argument is the warning. It must leave no row and no empty line beyond the one
  // that ends the details.
  EXPECT_EQ(render([&](std::ostream& out) {
              return execops::renderWriteEnvResult(out, "/home/ann/src/app/.env", 3, "");
            }),
            kWriteEnv);
}

// The full-layout test fills the thirteen members by position, so a new or moved member shifts the
// values after it. Enumerated comes before scanned here, while the screen prints scanned first, as
// 10/12.
struct testStats {
  int SourcesEnumerated = 0, SourcesScanned = 0;
  std::int64_t BytesScanned = 0;
  int Items = 0, ConfigurationItems = 0, Patterns = 0;
  double EnumerationMS = 0, CompileMS = 0, ReadMS = 0, MatchMS = 0, TotalMS = 0, VaultMS = 0,
         CommandMS = 0;
};
struct testMatch {
  std::string Path, ItemName;
};
struct testIssue {
  std::string Path, Reason, Detail;
};
struct testSkipped {
  std::string Path;
  std::int64_t Size = 0;
  std::string Reason;
};
// Complete starts as true, so a scan built with no fields counts as a full one without findings;
// tests that want a gap have to say so.
struct testScan {
  testStats Stats;
  bool Complete = true;
  std::vector<std::string> Deleted;
  std::vector<testIssue> Issues;
  std::vector<testMatch> Matches;
  std::vector<testSkipped> Skipped;
  std::string Walker;
};

TEST_F(RendererTest, RepoScan_FullLayout) {
  // The times are chosen to test rounding to one decimal. 0.75 and 4.25 are exact halves in binary
  // and go to the even digit, giving 0.8 and 4.2. 3.45 is stored slightly above its written value
  // and becomes 3.5, and 9.94 becomes 9.9.
  testScan scan{.Stats = {12, 10, 2048, 4, 1, 56, 0.2, 1.0, 0.75, 1.5, 3.45, 4.25, 9.94},
                .Complete = false,
                .Deleted = {"/home/ann/src/app/old.env"},
                .Issues = {{"/home/ann/src/app/locked", "unreadable", "permission denied"}},
                .Matches = {{"/home/ann/src/app/config.py", "API_KEY"},
                            {"/home/ann/src/app/notes.md", "DB_URL"}},
                .Skipped = {{"/home/ann/src/app/big.bin", 9000000, "too large"}},
                .Walker = "git-ls-files"};
  EXPECT_EQ(render([&](std::ostream& out) {
              return execops::renderRepoScanResult(out, "/home/ann/src/app", false, "", scan);
            }),
            kRepoScan);
}

// Covers the order in which the lead is decided, from the strongest situation to the plainest.
TEST_F(RendererTest, RepoScan_LeadBySituation) {
  struct Case {
    const char* name;
    bool override;
    std::string warning;
    bool complete;
    int matches;
    std::string lead;
  };
  // An override wins over the block although there is a match. Findings block even when coverage
  // is incomplete, and the lead then mentions both. A warning replaces the statement about
  // findings, and completeness decides between ok and warn. Counts of 1 and 2 check singular and
  // plural.
  std::vector<Case> cases{
      {"override", true, "", true, 1, "[override] Detected 1 managed value in repository content."},
      {"blocked, incomplete", false, "", false, 2,
       "[blocked] Detected 2 managed values in repository content. Scan coverage is "
       "incomplete."},
      {"warning, complete", false, "vault locked", true, 0,
       "[ok] Repository content was inspected, but managed-value matching was skipped."},
      {"warning, incomplete", false, "vault locked", false, 0,
       "[warn] Repository content was inspected, but managed-value matching was skipped."},
      {"incomplete", false, "", false, 0,
       "[warn] Scan incomplete; no managed values detected in the content that was read."},
      {"clean", false, "", true, 0,
       "[ok] No managed values were detected in scanned repository content."},
  };
  for (const Case& c : cases) {
    testScan scan{.Complete = c.complete};
    // Path and name do not matter here, because the lead uses nothing but the number of matches.
    for (int i = 0; i < c.matches; ++i) scan.Matches.push_back({"/f", "X"});
    std::string text = render([&](std::ostream& out) {
      return execops::renderRepoScanResult(out, "/r", c.override, c.warning, scan);
    });
    // Title and lead end at the first blank line, so cutting there keeps the table free of the
    // details and lists that follow.
    EXPECT_EQ(text.substr(0, text.find("\n\n")), "== Repo check ==\n" + c.lead) << c.name;
  }
}

// --- administration ---

TEST_F(RendererTest, BackupPingAndSessions) {
  EXPECT_EQ(render([&](std::ostream& out) {
              return runtimeops::renderBackupResult(
                  out, "Backup exported", "Wrote an encrypted VELK backup.",
                  "/home/ann/backups/v.velk-backup", {42, "abc123"});
            }),
            kBackup);
  // The fraction of .123456 must be gone on the screen, which ends at 17:24:21Z.
  daemonclient::PingResponse ping{"velk", "1.2.3", at("2026-12-13T17:24:21.123456Z")};
  EXPECT_EQ(render([&](std::ostream& out) { return runtimeops::renderPingResult(out, ping); }),
            kPing);
  EXPECT_EQ(render([&](std::ostream& out) {
              return sessionops::renderSessionOpenResult(
                  out, "s1", "human-cli", "/home/ann/src/app", "2026-12-13T17:54:21Z");
            }),
            kSessionOpen);
  daemonclient::ResolveSessionResponse resolved;
  // The expiry ends in 21.9 seconds and is still shown as 21: fractions are cut off, not rounded
  // up. The screen for an opened session gets its expiry as ready-made text, so this is the place
  // that checks the conversion.
  resolved.Session = {.ID = "s1",
                      .LocalUser = "ann",
                      .HostLabel = "human-cli",
                      .ProjectRoot = "/home/ann/src/app",
                      .ExpiresAt = at("2026-12-13T17:54:21.9Z"),
                      .LastSeenAt = at("2026-12-13T17:24:21Z")};
  EXPECT_EQ(render([&](std::ostream& out) {
              return sessionops::renderSessionResolveResult(out, resolved);
            }),
            kSessionResolve);
}

TEST_F(RendererTest, PingJSONIsTheRecordItself) {
  // Half a second is kept in JSON, in contrast to the human screen that cuts it: scripts get the
  // record's own precision.
  daemonclient::PingResponse ping{"velk", "1.2.3", at("2026-12-13T17:24:21.5Z")};
  EXPECT_EQ(
      render([&](std::ostream& out) {
        return runtimeops::renderPingJSONOrHuman(base::Context::Background(), out, true, ping);
      }),
      R"({"_schema":1,"name":"velk","version":"1.2.3","server_time":"2026-12-13T17:24:21.5Z"})"
      "\n");
}

// --- bootstrap ---

struct testProfile {
  std::string Name;
};
struct testBinding {
  std::string ID;
};
// Like the other local records, this is read by member name, so the members must match the
// bootstrap command's result. Nested records for profile and binding keep the access paths the
// same.
struct testBootstrap {
  std::string SupportTier, CompatibilityLabel;
  bool FirstClass = false;
  testProfile Profile;
  std::string ProjectRoot, InitState;
  bool HooksEnabled = false;
  testBinding Binding;
  std::map<std::string, std::string> BoundAliases;
  std::vector<store::ImportedItem> Imported;
  std::vector<std::string> NextSteps;
};
struct testCheck {
  std::string Status, Detail;
};
// Checks is a std::map, so the screen lists checks by name whatever order they were added in.
// Hooks uses the real diagnostics type instead of a local one.
struct testDoctor {
  std::string SupportTier;
  testProfile Profile;
  std::map<std::string, testCheck> Checks;
  std::string ProjectCanonicalRoot, VaultStatus;
  bool HooksRequested = false, HooksPresent = false;
  hooks::Diagnostics Hooks;
  std::vector<base::Json> PlannedImportSummary;
};

TEST_F(RendererTest, BootstrapSummary) {
  // HooksEnabled is not set and has to be shown as "no". The aliases are given unsorted, and the
  // second import lacks a reference.
  testBootstrap r{.SupportTier = "first-class",
                  .CompatibilityLabel = "native-mcp",
                  .FirstClass = true,
                  .Profile = {"Claude Code"},
                  .ProjectRoot = "/home/ann/src/app",
                  .InitState = "created",
                  .Binding = {"b1"},
                  .BoundAliases = {{"secret_01", "API_KEY"}, {"file_01", "CREDS"}},
                  .Imported = {{"API_KEY", "kv", "secret_01"}, {"CREDS", "file", ""}},
                  .NextSteps = {"velk doctor", "velk run -- make test"}};
  // This renderer is also handed the environment directly, in addition to the one bound to the
  // stream; both are the same, so paths shorten in the same way.
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderBootstrapSummary(out, r, home_); }),
            kBootstrap);
}

TEST_F(RendererTest, BootstrapDoctorSummary) {
  // The checks are given with evals first, but docs comes first on the screen. The second planned
  // import has the number 3 as its format; since that is not a string, the row shows the source
  // alone.
  testDoctor r{.SupportTier = "generic",
               .Profile = {"Codex CLI"},
               .Checks = {{"evals", {"warn", "no eval tests found"}}, {"docs", {"pass", ""}}},
               .ProjectCanonicalRoot = "/home/ann/src/app",
               .VaultStatus = "unlocked",
               .HooksRequested = true,
               .PlannedImportSummary = {{{"source", ".env"}, {"format", "dotenv"}},
                                        {{"source", "creds.json"}, {"format", 3}}}};
  // Set after construction because these states lie inside the nested diagnostics record. Each
  // feeds a different row: the repo scan, the pre-commit and the pre-push state.
  r.Hooks.ScanState = "not_run";
  r.Hooks.PreCommit.State = "missing";
  r.Hooks.PrePush.State = "ready";
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderBootstrapDoctorSummary(out, r); }),
            kBootstrapDoctor);
}

TEST_F(RendererTest, BootstrapProfiles_ListAndGenericPath) {
  // Holds two irregular entries on purpose. The string in the array is skipped and not counted,
  // which gives 2 profiles. The number 7 as transport is left out, so codex ends after its support
  // tier.
  base::Json listing = base::Json::parse(R"({
    "profiles": [
      {"id": "claude-code", "support_tier": "first-class", "transport": "stdio"},
      "not a table",
      {"id": "codex", "support_tier": "generic", "transport": 7}
    ],
    "generic_path": {"id": "generic", "support_tier": "generic-compatible", "transport": "stdio",
                     "setup_command": "velk setup --agent generic",
                     "first_proof_command": "velk proof"}
  })");
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderBootstrapProfilesSummary(out, listing); }),
            kProfiles);
}

TEST_F(RendererTest, BootstrapProfiles_WithoutAListIgnoresTheGenericPath) {
  // Here "profiles" is an object and not an array, so the human screen counts 0 profiles and does
  // not get as far as the generic path.
  base::Json listing =
      base::Json::parse(R"({"profiles": {"id": "x"}, "generic_path": {"id": "g"}})");
  EXPECT_EQ(render([&](std::ostream& out) { return cli::renderBootstrapProfilesSummary(out, listing); }),
            kProfilesNone);
  // The same listing as JSON is passed through unjudged: the odd object and the generic path both
  // survive, with the schema number added.
  EXPECT_EQ(render([&](std::ostream& out) {
              return cli::renderBootstrapProfileListingMaybeHuman(base::Context::Background(), out, true,
                                                             listing);
            }),
            R"({"_schema":1,"generic_path":{"id":"g"},"profiles":{"id":"x"}})"
            "\n");
}

// --- failures and colour ---

TEST(RendererWrite, FirstWriteErrorIsReturned) {
  std::ostringstream out;
  // From here on every insertion into the stream fails. A renderer that dropped the stream's state
  // would report success for output nobody received; EXPECT_TRUE demands an error.
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(execops::renderWriteEnvResult(out, "/x", 1, ""));
  EXPECT_TRUE(execops::renderRepoScanView(out, "/r", false, "", {}));
}

// A pseudo-terminal whose secondary side is the renderer's writer.
class Terminal {
 public:
  // The order matters: the secondary side cannot be opened until access has been granted and the
  // lock removed. O_NOCTTY keeps the test process from taking this terminal as its controlling
  // one.
  Terminal() {
    primary_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(primary_, 0);
    EXPECT_EQ(::grantpt(primary_), 0);
    EXPECT_EQ(::unlockpt(primary_), 0);
    // ptsname returns a buffer that later calls may overwrite, so the name is used at once and not
    // kept.
    secondary_ = ::open(::ptsname(primary_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(secondary_, 0);
  }
  // Both descriptors belong to this object. A stream built on secondary() has to be gone by then,
  // which holds when it is declared after the Terminal.
  ~Terminal() {
    ::close(secondary_);
    ::close(primary_);
  }
  // Lends the descriptor without giving it away; the caller must not close it.
  int secondary() const { return secondary_; }
  // Everything written so far.
  std::string drain() { return testsupport::DrainTerminal(primary_, secondary_); }

 private:
  int primary_ = -1;
  int secondary_ = -1;
};

TEST(RendererColour, RepoScanMarksAndSecretBadgesOnATerminal) {
  EnvGuard env;
  // The bound environment is the system's own, so the variables of the shell that runs the tests
  // would count. A set NO_COLOR or an unsuitable TERM could switch colours off, so both are fixed
  // here before anything is rendered.
  env.Set("NO_COLOR", std::nullopt);
  env.Set("TERM", "xterm");
  env.Set("LC_ALL", "C");
  Terminal term;
  // Colours need a writer that is a terminal. The string streams of the other tests are not, which
  // is why the expected screens above are free of escape codes.
  ttyutil::FdOStream out(term.secondary());
  const base::Environment machine = base::Environment::System();
  const ttyutil::BindEnvironment bound(out, machine);
  // One scan for both calls. With the match unchanged, the override flag alone turns the mark from
  // blocked to override.
  testScan scan{.Matches = {{"/f", "X"}}};
  ASSERT_FALSE(execops::renderRepoScanResult(out, "/r", true, "", scan));
  ASSERT_FALSE(execops::renderRepoScanResult(out, "/r", false, "", scan));
  // The stream may still hold text in its buffer, and drain sees only what has reached the
  // terminal.
  out.flush();
  std::string text = term.drain();
  // 1;33 is bold yellow and 1;31 bold red. The reset stands directly after the bracket, so the
  // word "Detected" keeps the normal colour.
  EXPECT_NE(text.find("\x1b[1;33m[override]\x1b[0m Detected"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[1;31m[blocked]\x1b[0m Detected"), std::string::npos) << text;

  ui::ColorOptions opts{.Interactive = true};
  secretops::MetadataView shared{.Name = "A", .Exposures = {{"/p", "secret_01"}}};
  // An exposed secret is marked in the warning style and one kept in the vault alone in the ok
  // style, so the badge colour tells how far a secret reaches.
  EXPECT_EQ(secretops::secretStateBadge(opts, shared), ui::Colorize("[shared]", "warn", opts));
  // Guards the comparison above: if Colorize returned its text unchanged, both sides would be
  // plain and still equal.
  EXPECT_NE(secretops::secretStateBadge(opts, shared), "[shared]");
  EXPECT_EQ(secretops::secretStateBadge(opts, secretops::MetadataView{.Name = "B"}),
            ui::Colorize("[vault-only]", "ok", opts));
}

}  // namespace
}  // namespace velk::app
