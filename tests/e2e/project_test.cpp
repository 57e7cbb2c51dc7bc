// `velk project` and `velk template` from outside: the built executable in a fresh home with
// real git repositories, a real vault and the real key derivation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace project_e2e {

namespace fs = std::filesystem;

// The fixture passes this to ProjectSandbox, and the vault commands depend on it. The doctor test
// later removes VELK_MASTER_PASSWORD from the environment to see what happens without it.
constexpr char kPassword[] = "an e2e project password";
constexpr char kManifest[] = ".velk.manifest.json";

using Outcome = testing::VelkRun;
using testing::slurp;

// Creates missing parent directories, then replaces the whole content. Truncating an existing file
// keeps its permission bits, and opening follows a symbolic link, so a test that wants a link or a
// fresh mode at `p` has to remove the old entry first.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Uses lstat, so a symbolic link is judged by itself and not by the file it points to. The mask
// drops the file type bits: a regular file with st_mode 0100644 gives 0644. If lstat fails, the
// expectation is recorded and the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A parse failure is recorded with the offending text but does not stop the test: the caller goes
// on with a default Json, so further expectations may fail after the first one.
base::Json parseJSON(const std::string& text) {
  auto j = base::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : base::Json();
}

// The "code" members of a doctor report, in order.
std::vector<std::string> codesOf(const base::Json& report) {
  // The report's order is kept because callers compare the whole list, which makes a missing,
  // extra or reordered diagnostic fail the test.
  std::vector<std::string> codes;
  for (const auto& d : report["diagnostics"]) codes.push_back(d["code"].get<std::string>());
  return codes;
}

// Shared fixture for the tests below. gtest builds a new object for each TEST_F, so changes to
// members such as cwd_ and env_ end with the test that made them. The base class supplies the
// directories and the velk and run helpers.
class ProjectE2E : public testing::ProjectSandbox {
 protected:
  ProjectE2E() : ProjectSandbox(kPassword) {}

  // run takes the program path apart from the argument list, so the list has to begin with the
  // program's own name: git({"init", "-q", p}) runs with the arguments git, init, -q and p.
  Outcome git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run("/usr/bin/git", argv);
  }

  // A new git repository at `p`.
  void gitInit(const fs::path& p) {
    // The ASSERT below returns from this helper and not from the calling test, which continues
    // after the recorded failure. ASSERT also needs a function returning void, as here and in
    // addSecret.
    fs::create_directories(p);
    Outcome o = git({"init", "-q", p.string()});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  // The value travels through standard input, so it does not appear in the command's arguments.
  // `expose` is passed on as given; the tests use "always" where a secret must reach a run and
  // "never" where it must stay hidden from the project.
  void addSecret(const std::string& name, const std::string& value, const std::string& expose) {
    Outcome o = velk({"secret", "add", name, "--from-stdin", "--expose=" + expose}, value);
    ASSERT_EQ(o.status, 0) << o.err;
  }

  fs::path manifestPath() const { return project_ / kManifest; }
};

// Compares the manifest byte for byte, indentation and final newline included, so a change in the
// writer's formatting fails here even if the JSON means the same.
TEST_F(ProjectE2E, InitWritesTheExactFileOnceWithMode0600) {
  // The trailing slash is deliberate input: the last component of a path such as "x/" is empty in
  // std::filesystem, yet the name written must still be "project".
  Outcome o = velk({"project", "init", "--project-root", project_.string() + "/", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string want =
      "{\n  \"version\": \"v1\",\n  \"project\": {\n    \"name\": \"project\"\n  },\n"
      "  \"references\": []\n}\n";
  EXPECT_EQ(slurp(manifestPath()), want);
  EXPECT_EQ(modeOf(manifestPath()), 0600u);
  base::Json result = parseJSON(o.out);
  EXPECT_EQ(result["_schema"], 1);
  EXPECT_EQ(result["created"], true);
  EXPECT_EQ(result["updated"], false);
  EXPECT_FALSE(result.contains("target"));

  // The second init asks for another name, so an overwrite would change the text. Comparing with
  // `want` again shows that the refusal left the first file as it was.
  Outcome again = velk({"project", "init", "--name", "other"});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("VELK project manifest already exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(manifestPath()), want);

  // Without --project-root the root is "." and so is the project name.
  const fs::path other = dir_ / "other";
  gitInit(other);
  // Commands started from here on run in `other`, which is why the manifest turns up there and not
  // in project_.
  cwd_ = other;
  Outcome dot = velk({"project", "init"});
  ASSERT_EQ(dot.status, 0) << dot.err;
  EXPECT_NE(slurp(other / kManifest).find("\"name\": \".\""), std::string::npos);
  EXPECT_NE(dot.out.find("velk project target add <name> --env NAME=@REF -- <command>"),
            std::string::npos)
      << dot.out;
}

// Follows one manifest through a first target, a second one that shares a reference, and a table
// of refusals that must leave it untouched. The steps build on each other: the refusals need the
// names, kinds and aliases declared by the two successful adds.
TEST_F(ProjectE2E, TargetAddDeclaresReferencesRequirementsAndTheTarget) {
  ASSERT_EQ(velk({"project", "init", "--name", "demo"}).status, 0);
  // The flags are given out of order on purpose: the file mapping comes first and URL before
  // TOKEN. The manifest below must still list the env mappings by name, TOKEN then URL, with the
  // file mapping last.
  Outcome add = velk({"project", "target", "add", "api", "--file", "CERT=@TLS_CERT", "--env",
                      "URL=@API_URL", "--env", "TOKEN=@OPENAI_API_KEY", "--description",
                      "the <api>", "--json", "--", "node", "server.js", "--port", "80"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(slurp(manifestPath()), R"({
  "version": "v1",
  "project": {
    "name": "demo"
  },
  "references": [
    {
      "alias": "secret_01",
      "item": "OPENAI_API_KEY"
    },
    {
      "alias": "secret_02",
      "item": "API_URL"
    },
    {
      "alias": "file_01",
      "item": "TLS_CERT"
    }
  ],
  "requirements": [
    {
      "ref": "@OPENAI_API_KEY",
      "kind": "kv",
      "required": true,
      "classification": "secret"
    },
    {
      "ref": "@API_URL",
      "kind": "kv",
      "required": true,
      "classification": "secret"
    },
    {
      "ref": "@TLS_CERT",
      "kind": "file",
      "required": true,
      "classification": "secret"
    }
  ],
  "targets": [
    {
      "name": "api",
      "description": "the \u003capi\u003e",
      "root": ".",
      "command": [
        "node",
        "server.js",
        "--port",
        "80"
      ],
      "delivery": [
        {
          "as": "env",
          "name": "TOKEN",
          "ref": "@OPENAI_API_KEY"
        },
        {
          "as": "env",
          "name": "URL",
          "ref": "@API_URL"
        },
        {
          "as": "file",
          "name": "CERT",
          "ref": "@TLS_CERT"
        }
      ]
    }
  ]
}
)");
  // Here the references are sorted by their own text, so @API_URL precedes @OPENAI_API_KEY, unlike
  // in the manifest. The command is reported as true, without its words.
  EXPECT_EQ(add.out, "{\"_schema\":1,\"project_root\":\".\",\"manifest_path\":\"" +
                         std::string(kManifest) +
                         "\",\"created\":false,\"updated\":true,\"target\":\"api\",\"refs\":["
                         "\"@API_URL\",\"@OPENAI_API_KEY\",\"@TLS_CERT\"],\"command\":true}\n");

  // A second target reusing a reference adds neither a requirement nor a reference.
  Outcome reuse = velk({"project", "target", "add", "worker", "--env", "KEY=@OPENAI_API_KEY"});
  ASSERT_EQ(reuse.status, 0) << reuse.err;
  EXPECT_NE(reuse.out.find("velk run --project-root '.' --target 'worker' --explain --dry-run"),
            std::string::npos)
      << reuse.out;
  const std::string settled = slurp(manifestPath());
  // Splitting at a text found n times gives n + 1 parts, so 4 means three aliases: secret_01,
  // secret_02 and file_01, with none added for the second target.
  EXPECT_EQ(base::Split(settled, "\"alias\"").size(), 4u);
  // Three hits again: one requirement plus one delivery in each of the two targets. A duplicated
  // requirement would make it 5 parts. The references list stores the item without "@" under
  // another key, so it does not count.
  EXPECT_EQ(base::Split(settled, "\"ref\": \"@OPENAI_API_KEY\"").size(), 4u);

  // One refused `project target add`: `args` follow those three words, and `message` has to occur
  // somewhere in the error output, not match it whole.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string unseen = {};  // text typed where a reference belongs, never repeated
  };
  const std::string typed = "sk-live-e2e-typed-value-4711";
  // Text without a leading "@" might be a secret typed by mistake, so the message names the flag
  // and mapping but holds back the text, even for a harmless alias such as secret_01. "@TWO WORDS"
  // is at least written as a named reference and is quoted back. The cases using @NEW would leave
  // a trace in the manifest if the reference were stored before the refusal.
  const Case refusals[] = {
      {"taken name", {"api", "--env", "K=@NEW"}, 2, "manifest target \"api\" already exists"},
      {"kind conflict",
       {"files", "--file", "K=@OPENAI_API_KEY"},
       1,
       "manifest requirement \"@OPENAI_API_KEY\" is already declared as kv"},
      {"alias reference",
       {"alias", "--env", "K=secret_01"},
       1,
       "manifest authoring refs must be named refs like @OPENAI_API_KEY; the reference of --env "
       "\"K\" is not one (its text is not shown)",
       "secret_01"},
      {"value as reference",
       {"typed", "--file", "CERT=" + typed},
       1,
       "the reference of --file \"CERT\" is not one",
       typed},
      {"value without a name",
       {"typed", "--env", typed},
       2,
       "invalid value for flag --env: expected NAME=REFERENCE",
       typed},
      {"malformed named reference",
       {"spaced", "--env", "K=@TWO WORDS"},
       1,
       "manifest authoring refs must be named refs like @OPENAI_API_KEY, got \"@TWO WORDS\""},
      {"no mapping",
       {"bare", "--", "true"},
       2,
       "project target add requires at least one --env or --file mapping"},
      {"no name", {"--env", "K=@NEW"}, 2, "usage: velk project target add <name>"},
      {"bad mapping", {"odd", "--env", "K"}, 2, "expected NAME=REFERENCE"},
      {"name the validator refuses", {"Bad/Name", "--env", "K=@NEW"}, 1, "Bad/Name"},
  };
  for (const Case& c : refusals) {
    std::vector<std::string> args = {"project", "target", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = velk(args);
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
    // The guard is needed because searching for an empty string succeeds at position 0, which
    // would fail the two checks for cases that set no `unseen`.
    if (!c.unseen.empty()) {
      EXPECT_EQ(o.err.find(c.unseen), std::string::npos) << c.name << ": " << o.err;
      EXPECT_EQ(o.out.find(c.unseen), std::string::npos) << c.name << ": " << o.out;
    }
    // Checked after each case, so a refusal that wrote something is reported under its own name.
    // It also means that the cases do not depend on their order.
    EXPECT_EQ(slurp(manifestPath()), settled) << c.name;
  }

  // The template words reach the same handlers.
  Outcome listed = velk({"template", "ls", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  base::Json targets = parseJSON(listed.out)["targets"];
  // Fatal, because the lines below index into the array.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]["name"], "api");
  EXPECT_EQ(targets[0]["refs"], base::Json::array({"@API_URL", "@OPENAI_API_KEY", "@TLS_CERT"}));
  // The listing shows names and references but must not reveal the words of the command.
  EXPECT_EQ(listed.out.find("server.js"), std::string::npos);
  Outcome unknown = velk({"template", "remove"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown template subcommand \"remove\""), std::string::npos);
}

// Walks one target through its life: refused before review, run after it, refused again once the
// command is edited, and finally unknown or without a manifest. The order matters, since each step
// relies on the state left by the one before.
TEST_F(ProjectE2E, AReviewedTargetRunsUntilItsShapeChanges) {
  const std::string value = "e2e-project-target-value-4711";
  addSecret("API_KEY", value, "always");
  // There is no `project init` before this: adding a target also works when no manifest exists
  // yet.
  ASSERT_EQ(velk({"project", "target", "add", "show", "--env", "KEY=@API_KEY", "--", "sh", "-c",
                  "echo \"got $KEY\""})
                .status,
            0);
  // The same arguments are used for all three runs, so the different results come from the review
  // state and the manifest, not from the call.
  const std::vector<std::string> runTarget = {"run", "--target", "show", "--grant-project", "once"};

  Outcome unreviewed = velk(runTarget);
  EXPECT_NE(unreviewed.status, 0);
  EXPECT_NE(unreviewed.err.find("manifest target \"show\" requires local review"),
            std::string::npos)
      << unreviewed.err;

  Outcome review = velk({"template", "review", "show", "--json"});
  ASSERT_EQ(review.status, 0) << review.err;
  base::Json reviewed = parseJSON(review.out);
  EXPECT_EQ(reviewed["target"], "show");
  EXPECT_EQ(reviewed["refs"], base::Json::array({"@API_KEY"}));
  EXPECT_EQ(reviewed["command"], true);
  EXPECT_EQ(reviewed["created"], false);

  Outcome ran = velk(runTarget);
  ASSERT_EQ(ran.status, 0) << ran.err;
  // "got " proves that the shell ran and printed, and [REDACTED] stands where it printed the
  // variable. The secret therefore reached the child process but was masked on the way out.
  EXPECT_EQ(ran.out, "got [REDACTED]\n");

  Outcome healthy = velk({"project", "doctor", "--json"});
  ASSERT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_EQ(codesOf(parseJSON(healthy.out)), std::vector<std::string>{"requirement_ok"});

  // Another command is another shape: the run asks for a renewed review, the doctor sees drift.
  std::string text = slurp(manifestPath());
  const size_t at = text.find("got $KEY");
  ASSERT_NE(at, std::string::npos) << text;
  // Swaps the three letters "got" for "now", so the command becomes echo "now $KEY". The JSON
  // stays valid, and name, references and delivery are unchanged, which leaves the command as the
  // sole reason for the drift.
  writeFile(manifestPath(), text.replace(at, 3, "now"));
  Outcome drifted = velk(runTarget);
  EXPECT_NE(drifted.status, 0);
  EXPECT_NE(drifted.err.find("requires renewed local review after manifest changes"),
            std::string::npos)
      << drifted.err;
  Outcome doctor = velk({"project", "doctor", "--json"});
  // Drift is a finding in the report, not a failure of the doctor, so the exit status stays 0.
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  base::Json report = parseJSON(doctor.out);
  EXPECT_EQ(codesOf(report), (std::vector<std::string>{"requirement_ok", "target_drift"}));
  EXPECT_EQ(report["diagnostics"][1]["stale"], true);
  // Both streams of each listed run are searched, including the refused ones, because an error
  // message could leak the value as well. A run added to this test belongs in this list too.
  for (const Outcome& o : {unreviewed, review, ran, healthy, drifted, doctor}) {
    EXPECT_EQ(o.out.find(value), std::string::npos);
    EXPECT_EQ(o.err.find(value), std::string::npos);
  }

  Outcome unknown = velk({"project", "target", "review", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown manifest target \"nope\""), std::string::npos);
  // With the manifest gone the exit status is 6, distinct from the 1 given for a target that the
  // manifest does not know.
  fs::remove(manifestPath());
  Outcome missing = velk({"project", "target", "review", "show"});
  EXPECT_EQ(missing.status, 6);
  EXPECT_NE(missing.err.find("no VELK project manifest found"), std::string::npos);
}

// Uses a tree with three repositories, one nested inside another and one already bound, plus a
// directory without git. A preview comes first, then the real adoption, so that the hook file can
// be seen missing before and present after.
TEST_F(ProjectE2E, AdoptBindsTheUnboundRepositoriesAndPreviewChangesNothing) {
  const fs::path tree = dir_ / "tree";
  gitInit(tree / "alpha");
  gitInit(tree / "alpha" / "vendor" / "nested");
  gitInit(tree / "beta");
  fs::create_directories(tree / "plain");
  // Binding beta beforehand is what makes it "already managed" below and leaves two of the three
  // repositories to adopt.
  Outcome bound = velk({"project", "bind", "--project-root", (tree / "beta").string()});
  ASSERT_EQ(bound.status, 0) << bound.err;

  const std::vector<std::string> preview = {"project",     "adopt",     "--under",
                                            tree.string(), "--preview", "--json"};
  // The second round is the real test of the preview: had the first one bound anything, alpha or
  // nested would now be reported as already managed.
  for (int round = 0; round < 2; ++round) {
    Outcome o = velk(preview);
    ASSERT_EQ(o.status, 0) << o.err;
    base::Json r = parseJSON(o.out);
    EXPECT_EQ(r["preview"], true);
    // Counts alpha, alpha/vendor/nested and beta. The scan has to descend into a repository to
    // find the nested one, and `plain` is not counted.
    EXPECT_EQ(r["scanned_roots"], 3);
    EXPECT_EQ(r["adopted_count"], 0);
    ASSERT_EQ(r["candidates"].size(), 3u);
    EXPECT_EQ(r["candidates"][0]["project_root"], (tree / "alpha").string());
    EXPECT_EQ(r["candidates"][0]["reason"], "would adopt");
    EXPECT_EQ(r["candidates"][1]["project_root"], (tree / "alpha/vendor/nested").string());
    EXPECT_EQ(r["candidates"][1]["reason"], "would adopt");
    EXPECT_EQ(r["candidates"][2]["reason"], "already managed");
    EXPECT_EQ(r["candidates"][2]["already_managed"], true);
  }
  EXPECT_FALSE(fs::exists(tree / "alpha" / ".git" / "hooks" / "pre-commit"));

  Outcome adopt = velk({"project", "adopt", "--under", tree.string(), "--json"});
  ASSERT_EQ(adopt.status, 0) << adopt.err;
  base::Json r = parseJSON(adopt.out);
  // Two of the three candidates are adopted; beta stays in the list at index 2 with "adopted"
  // false.
  EXPECT_EQ(r["adopted_count"], 2);
  EXPECT_EQ(r["candidates"][0]["reason"], "adopted");
  EXPECT_EQ(r["candidates"][0]["adopted"], true);
  EXPECT_EQ(r["candidates"][0]["hooks_enabled"], true);
  EXPECT_EQ(r["candidates"][2]["adopted"], false);
  EXPECT_EQ(r["defaults"]["DefaultPolicy"], "session");
  EXPECT_TRUE(fs::exists(tree / "alpha" / ".git" / "hooks" / "pre-commit"));

  Outcome status = velk(
      {"project", "status", "--project-root", (tree / "alpha/vendor/nested").string(), "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_FALSE(parseJSON(status.out)["binding"]["id"].get<std::string>().empty());

  // A tree without repositories is a success with nothing to do. The candidates must be an empty
  // array, since a null would compare unequal.
  Outcome empty = velk({"project", "adopt", "--under", (tree / "plain").string(), "--json"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(parseJSON(empty.out)["candidates"], base::Json::array());
  EXPECT_EQ(parseJSON(empty.out)["scanned_roots"], 0);
}

// Binds the project, tries bindings that must be refused, checks that the first binding survived,
// and unbinds it. The rest covers how subcommand words are routed and which exit status each
// mistake gives.
TEST_F(ProjectE2E, BindStatusUnbindAndTheDispatcher) {
  addSecret("KEY", "e2e-bind-key-value", "never");
  addSecret("OTHER", "e2e-bind-other-value", "never");
  // The alias k is given twice; the later mapping wins, so "OTHER" is expected below.
  Outcome bind = velk({"project", "bind", "--json", "--alias", "k=KEY", "--alias", "k=OTHER"});
  ASSERT_EQ(bind.status, 0) << bind.err;
  // The notice goes to standard error, which keeps standard output pure JSON for the parse that
  // follows.
  EXPECT_NE(bind.err.find("[velk] velk project bind still works; 'velk setup' is the canonical "
                          "setup surface.\n"),
            std::string::npos)
      << bind.err;
  base::Json binding = parseJSON(bind.out);
  EXPECT_EQ(binding["canonical_root"], project_.string());
  EXPECT_EQ(binding["aliases"]["k"], "OTHER");
  EXPECT_EQ(binding["hook_installed"], true);
  EXPECT_EQ(binding["default_capture_policy"], "session");

  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  Outcome refused = velk({"project", "bind", "--project-root", plain.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not a git repository; pass --allow-non-git to bind anyway"),
            std::string::npos)
      << refused.err;
  // Without a repository there is nowhere to install a hook, so the binding succeeds with
  // "hook_installed" false. The capture policy reads "auto" here, while the bind without
  // --default-policy reported "session".
  Outcome plainBound = velk({"project", "bind", "--project-root", plain.string(), "--allow-non-git",
                             "--default-policy", "", "--json"});
  ASSERT_EQ(plainBound.status, 0) << plainBound.err;
  EXPECT_EQ(parseJSON(plainBound.out)["hook_installed"], false);
  EXPECT_EQ(parseJSON(plainBound.out)["default_capture_policy"], "auto");

  // A value with nothing on one side is refused like one without "=", and the binding keeps
  // working: an alias to an empty name would make the project's view fail to resolve.
  for (const char* value : {"nope", "=OTHER", " y = ", "="}) {
    Outcome badAlias = velk({"project", "bind", "--alias", value});
    EXPECT_EQ(badAlias.status, 2) << value;
    EXPECT_NE(badAlias.err.find("aliases must be in alias=item form"), std::string::npos)
        << value << ": " << badAlias.err;
  }

  Outcome status = velk({"project", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The same id as after the first bind shows that none of the refused aliases replaced the
  // binding.
  EXPECT_EQ(parseJSON(status.out)["binding"]["id"], binding["id"]);

  Outcome unbind = velk({"project", "unbind", "--json"});
  ASSERT_EQ(unbind.status, 0) << unbind.err;
  EXPECT_EQ(unbind.out, "{\"_schema\":1,\"outcome\":\"unbound\",\"project_root\":\"" +
                            project_.string() + "\"}\n");
  // Unbinding a directory that was never bound also succeeds, so the command can be repeated
  // without harm to a script.
  Outcome never = velk({"project", "unbind", "--project-root", (dir_ / "home").string()});
  EXPECT_EQ(never.status, 0) << never.err;
  EXPECT_NE(never.out.find("Project unbound"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Subcommands are case-sensitive, hence "Bind" is unknown. An unknown word gives status 1, while
  // a missing or surplus argument gives 2 together with the usage line.
  const Case dispatch[] = {
      {{"project", "Bind"}, 1, "unknown project subcommand \"Bind\""},
      {{"project", "target"}, 2, "usage: velk project target add|review <name> [flags]"},
      {{"project", "target", "drop"}, 1, "unknown project target subcommand \"drop\""},
      {{"project", "hooks", "extra"},
       2,
       "usage: velk project hooks [--install] [--project-root <path>] [--json]"},
      {{"project", "examples", "--check", "--write"},
       1,
       "choose exactly one of --check or --write"},
      {{"project", "doctor", "extra"}, 2, "usage: velk project doctor --project-root <path>"},
  };
  for (const Case& c : dispatch) {
    Outcome o = velk(c.args);
    EXPECT_EQ(o.status, c.status) << base::Join(c.args, " ") << ": " << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << base::Join(c.args, " ") << ": " << o.err;
  }
  for (const std::string word : {"", "help", "-h", "--help"}) {
    std::vector<std::string> args = {"project"};
    // An empty word adds no argument, so that round runs plain `velk project`, which must print
    // help and succeed just like the explicit forms.
    if (!word.empty()) args.push_back(word);
    Outcome help = velk(args);
    EXPECT_EQ(help.status, 0) << word << ": " << help.err;
    EXPECT_FALSE(help.out.empty()) << word;
  }
}

// Takes the hooks through missing, ready, partial, disabled, unsafe_path and not_git by changing
// the repository between calls. The repair is an install command where installing can help, a hint
// to look at the configuration where it cannot, and absent when there is nothing to repair.
TEST_F(ProjectE2E, HooksReportEveryStateWithItsRepair) {
  // The printed repair command wraps the path in single quotes so that it can be pasted into a
  // shell.
  const std::string quoted = "'" + project_.string() + "'";
  Outcome missing = velk({"project", "hooks"});
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_NE(missing.out.find("Pre-commit  missing"), std::string::npos) << missing.out;
  // The line breaks on both sides require the command to stand alone on its line.
  EXPECT_NE(missing.out.find("\nvelk project hooks --project-root " + quoted + " --install\n"),
            std::string::npos)
      << missing.out;

  Outcome install = velk({"project", "hooks", "--install", "--json"});
  ASSERT_EQ(install.status, 0) << install.err;
  base::Json ready = parseJSON(install.out);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["pre_commit"]["state"], "ready");
  EXPECT_FALSE(ready.contains("repair"));

  // Removing one of the installed hooks gives "partial", not "missing", and the repair is again
  // the full install command.
  fs::remove(project_ / ".git" / "hooks" / "pre-push");
  base::Json partial = parseJSON(velk({"project", "hooks", "--json"}).out);
  EXPECT_EQ(partial["state"], "partial");
  EXPECT_EQ(partial["pre_push"]["state"], "missing");
  EXPECT_EQ(partial["repair"], "velk project hooks --project-root " + quoted + " --install");

  const std::string review =
      "review Git's core.hooksPath and directory access; VELK did not change the configuration";
  // Pointing core.hooksPath at /dev/null is a common way to switch git hooks off. VELK must report
  // that and refuse to install, leaving the setting alone.
  ASSERT_EQ(git({"-C", project_.string(), "config", "core.hooksPath", "/dev/null"}).status, 0);
  base::Json disabled = parseJSON(velk({"project", "hooks", "--json"}).out);
  EXPECT_EQ(disabled["state"], "disabled");
  EXPECT_EQ(disabled["repair"], review);
  Outcome refusedInstall = velk({"project", "hooks", "--install"});
  EXPECT_NE(refusedInstall.status, 0);
  EXPECT_NE(refusedInstall.err.find("git hooks are disabled"), std::string::npos)
      << refusedInstall.err;

  // This path lies outside the project, so it is reported as unsafe_path. It gets the same repair
  // text as the disabled state, because in both the cause is the git configuration.
  ASSERT_EQ(
      git({"-C", project_.string(), "config", "core.hooksPath", (dir_ / "elsewhere").string()})
          .status,
      0);
  base::Json unsafe = parseJSON(velk({"project", "hooks", "--json"}).out);
  EXPECT_EQ(unsafe["state"], "unsafe_path");
  EXPECT_EQ(unsafe["repair"], review);

  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  Outcome notGit = velk({"project", "hooks", "--project-root", plain.string(), "--json"});
  ASSERT_EQ(notGit.status, 0) << notGit.err;
  base::Json none = parseJSON(notGit.out);
  EXPECT_EQ(none["state"], "not_git");
  EXPECT_FALSE(none.contains("repair"));
}

// Runs the reports over a hand-written manifest in which each entry has something wrong, first
// with the vault available and then without the password. Findings never turn into a failing exit
// status here, and no report may contain a stored value.
TEST_F(ProjectE2E, DoctorAndRequirementsReportWithoutShowingValues) {
  const std::string hiddenValue = "e2e-hidden-value-90210";
  const std::string otherValue = "e2e-other-value-31337";
  // The stored binding gives secret_01 to OTHER; the manifest gives it to HIDDEN, so the project
  // view cannot resolve HIDDEN's reference.
  addSecret("OTHER", otherValue, "always");
  addSecret("HIDDEN", hiddenValue, "never");
  // Written directly because the add command would not produce this mix: a stored but unexposed
  // item, two items that do not exist, a command that cannot be found and an example file that was
  // not generated.
  writeFile(manifestPath(), R"({
  "version": "v1",
  "project": {"name": "demo"},
  "references": [
    {"alias": "secret_01", "item": "HIDDEN"},
    {"alias": "secret_02", "item": "MISSING"},
    {"alias": "file_01", "item": "CERT"}
  ],
  "requirements": [
    {"ref": "@HIDDEN", "kind": "kv", "required": true, "classification": "secret"},
    {"ref": "@MISSING", "kind": "kv", "required": true, "classification": "secret"},
    {"ref": "@CERT", "kind": "file", "required": false, "classification": "secret"}
  ],
  "targets": [
    {"name": "api", "command": ["no-such-velk-command", "--serve"],
     "delivery": [{"as": "env", "name": "H", "ref": "@HIDDEN"},
                  {"as": "env", "name": "M", "ref": "@MISSING"}],
     "examples": [{"format": "env", "path": "config/.env.example"}]}
  ]
}
)");

  Outcome doctor = velk({"project", "doctor", "--json"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  base::Json report = parseJSON(doctor.out);
  // In manifest order, HIDDEN is stored but unexposed, MISSING and CERT are absent, and then the
  // target's command and example file follow. CERT is reported although it is marked as not
  // required.
  EXPECT_EQ(codesOf(report),
            (std::vector<std::string>{"requirement_unexposed", "requirement_missing",
                                      "requirement_missing", "target_command_unavailable",
                                      "example_missing"}));
  EXPECT_EQ(report["diagnostics"][0]["ref"], "@HIDDEN");
  EXPECT_EQ(report["diagnostics"][0]["present"], true);
  // The field is left out when the item is not exposed, so a reader must treat its absence as
  // false.
  EXPECT_FALSE(report["diagnostics"][0].contains("exposed"));
  EXPECT_EQ(report["diagnostics"][3]["target"], "api");

  Outcome human = velk({"project", "doctor"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("Collected 5 safe project-target diagnostics."), std::string::npos)
      << human.out;

  Outcome requirements = velk({"project", "requirements", "--json"});
  ASSERT_EQ(requirements.status, 0) << requirements.err;
  base::Json listed = parseJSON(requirements.out)["requirements"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["present"], true);
  // HIDDEN is already stored, so adding it again is not suggested, even though the project cannot
  // use it.
  EXPECT_FALSE(listed[0].contains("suggested_command"));
  EXPECT_EQ(listed[1]["suggested_command"], "velk secret add MISSING");
  EXPECT_EQ(listed[1]["targets"], base::Json::array({"api"}));
  // The suggestion follows the declared kind: a file requirement adds --kind file, while the kv
  // one above needs no flag.
  EXPECT_EQ(listed[2]["suggested_command"], "velk secret add --kind file CERT");
  // No target delivers @CERT, so its "targets" field is left out, not written as an empty array.
  EXPECT_FALSE(listed[2].contains("targets"));
  Outcome filtered = velk({"project", "requirements", "--target", "api", "--json"});
  // The target delivers @HIDDEN and @MISSING, so filtering by it drops CERT and leaves two of the
  // three.
  EXPECT_EQ(parseJSON(filtered.out)["requirements"].size(), 2u);
  Outcome unknown = velk({"project", "requirements", "--target", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("unknown manifest target \"nope\""), std::string::npos);

  // Without the master password the vault is unavailable and the report still succeeds.
  env_.erase("VELK_MASTER_PASSWORD");
  Outcome locked = velk({"project", "doctor", "--json"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  base::Json lockedReport = parseJSON(locked.out);
  // The vault's own entry comes first and is marked as ignored. The entry after it is
  // requirement_missing, where the report with the vault open began with requirement_unexposed.
  EXPECT_EQ(codesOf(lockedReport).front(), "vault_unavailable");
  EXPECT_EQ(lockedReport["diagnostics"][0]["ignored"], true);
  EXPECT_EQ(lockedReport["diagnostics"][1]["code"], "requirement_missing");
  Outcome lockedList = velk({"project", "requirements"});
  ASSERT_EQ(lockedList.status, 0) << lockedList.err;
  EXPECT_NE(lockedList.out.find("(vault unavailable)"), std::string::npos) << lockedList.out;

  // Searches both streams of the six reports for both values, including HIDDEN's, which the
  // earlier reports did say was present.
  for (const Outcome& o : {doctor, human, requirements, filtered, locked, lockedList}) {
    for (const std::string& value : {hiddenValue, otherValue}) {
      EXPECT_EQ(o.out.find(value), std::string::npos);
      EXPECT_EQ(o.err.find(value), std::string::npos);
    }
  }
}

// Follows a generated example file from missing to written, unchanged, repaired and refused, then
// puts symbolic links in its place and in the manifest's. The tests for existence on the link
// targets show whether anything was written through.
TEST_F(ProjectE2E, ExamplesAreCheckedWrittenAndNeverWrittenThroughLinks) {
  ASSERT_EQ(velk({"project", "target", "add", "app", "--env", "TOKEN=@TOKEN", "--file",
                  "CERT=@CERT", "--env-example", "config/.env.example"})
                .status,
            0);
  const fs::path example = project_ / "config" / ".env.example";
  // CERT is missing here because a file mapping is not an environment variable. TOKEN gets a fixed
  // placeholder, so the vault needs no such secret for this test.
  const std::string content =
      "# velk-generated by velk project examples\n# placeholder values only\n"
      "TOKEN=\"__VELK_SECRET__\"\n";

  // A missing example is reported with exit status 0, and --check must not create it.
  Outcome check = velk({"project", "examples", "--check", "--json"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "{\"_schema\":1,\"results\":[{\"target\":\"app\",\"missing\":true,\"stale\":false,"
            "\"written\":false}]}\n");
  EXPECT_FALSE(fs::exists(example));

  Outcome write = velk({"project", "examples", "--write", "--json"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_NE(write.out.find("\"written\":true"), std::string::npos);
  EXPECT_EQ(slurp(example), content);
  EXPECT_EQ(modeOf(example), 0600u);
  // When the content already matches, nothing is written, so repeating --write is harmless.
  Outcome again = velk({"project", "examples", "--write", "--json"});
  EXPECT_NE(again.out.find("\"missing\":false,\"stale\":false,\"written\":false"),
            std::string::npos)
      << again.out;

  // A hand-edited generated file is replaced with its mode kept; a foreign one is not.
  writeFile(example, content + "EXTRA=1\n");
  // Set explicitly to differ from the 0600 a new example gets; otherwise a rewrite that reset the
  // mode would go unnoticed.
  ASSERT_EQ(::chmod(example.c_str(), 0644), 0);
  ASSERT_EQ(velk({"project", "examples", "--write"}).status, 0);
  EXPECT_EQ(slurp(example), content);
  EXPECT_EQ(modeOf(example), 0644u);
  // This text lacks the generated header, which marks the file as somebody's own. --check still
  // calls it stale, but --write refuses with status 2.
  writeFile(example, "TOKEN=mine\n");
  Outcome stale = velk({"project", "examples", "--check", "--json"});
  EXPECT_NE(stale.out.find("\"stale\":true"), std::string::npos) << stale.out;
  Outcome foreign = velk({"project", "examples", "--write"});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_NE(foreign.err.find("refusing to overwrite unmanaged example file"), std::string::npos)
      << foreign.err;
  EXPECT_EQ(slurp(example), "TOKEN=mine\n");

  // A link in the example's place is never written through, even one that points nowhere yet:
  // the manifest check refuses one that leads outside the project, the writer any other.
  fs::remove(example);
  const fs::path outside = dir_ / "outside.env";
  // The target does not exist, so the link dangles. A check that merely asks whether the example
  // exists would follow the link, see nothing and go on to create outside.env.
  fs::create_symlink(outside, example);
  Outcome escaping = velk({"project", "examples", "--write"});
  EXPECT_NE(escaping.status, 0);
  EXPECT_NE(escaping.err.find("escapes the project root"), std::string::npos) << escaping.err;
  EXPECT_FALSE(fs::exists(outside));
  // The old link has to go first, since create_symlink fails when the name is taken.
  fs::remove(example);
  const fs::path inside = project_ / "notes.txt";
  fs::create_symlink(inside, example);
  Outcome linked = velk({"project", "examples", "--write"});
  EXPECT_EQ(linked.status, 2);
  EXPECT_NE(linked.err.find("refusing to overwrite symbolic link"), std::string::npos)
      << linked.err;
  EXPECT_FALSE(fs::exists(inside));
  // The link must still be there too: replacing it with a regular file would leave notes.txt
  // absent and pass the check above.
  EXPECT_TRUE(fs::is_symlink(example));
  fs::remove(example);

  // So is a link in the manifest's place: the file it points to stays as it was.
  const fs::path elsewhere = dir_ / "elsewhere.json";
  // The copy is a valid manifest, so reading it through the link works and the command gets as far
  // as refusing the write.
  fs::copy_file(manifestPath(), elsewhere);
  const std::string before = slurp(elsewhere);
  fs::remove(manifestPath());
  fs::create_symlink(elsewhere, manifestPath());
  Outcome add = velk({"project", "target", "add", "more", "--env", "K=@TOKEN"});
  EXPECT_EQ(add.status, 2);
  EXPECT_NE(add.err.find("refusing to overwrite symbolic link"), std::string::npos) << add.err;
  EXPECT_TRUE(fs::is_symlink(manifestPath()));
  // Compared by content, since a write through the link would keep the link itself in place.
  EXPECT_EQ(slurp(elsewhere), before);
}

}  // namespace project_e2e
}  // namespace velk
