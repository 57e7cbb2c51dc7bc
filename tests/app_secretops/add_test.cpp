// `velk secret add`: value sources, the checks before the vault is opened, repository exposure,
// names that exist, the result rows and the audit events.
#include <fstream>

#include "family_fixture.hpp"
#include "store/bindings.hpp"

namespace velk::app::secretops {
namespace {

using testing::CommandRun;
using AddTest = testing::SecretFamilyTest;

// A kv value loses its trailing CR and LF characters and nothing else: the leading spaces, the
// inner one and the one before the line end all survive. A file value is kept byte for byte, so
// its "\r\n\n" is part of what is stored.
TEST_F(AddTest, FromStdinStripsLineEndsOfKvValuesOnly) {
  struct Case {
    std::string kind;
    std::string input;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"kv", "  tok en \r\n\n", "  tok en "},
      {"kv", "value", "value"},
      {"file", "line one\r\n\n", "line one\r\n\n"},
  };
  for (const Case& c : cases) {
    // The input length keeps the names apart, giving K_kv12, K_kv5 and K_file11, so no case runs
    // into a name that an earlier one stored.
    std::string name = "K_" + c.kind + std::to_string(c.input.size());
    CommandRun r = run({"add", name, "--kind", c.kind, "--from-stdin"}, c.input);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(storedValue(name), c.stored);
    EXPECT_EQ(stored(name)->Kind, c.kind);
  }
}

// An empty standard input (a producer that failed before the pipe, or a closed one answering the
// value prompt) stores nothing, new name or replaced one; line ends alone count as empty for a
// kv value.
TEST_F(AddTest, FromStdinRefusesAnEmptyValue) {
  // KEPT holds a good value first, so the replacing case and the prompted run below have something
  // they could wrongly overwrite.
  ASSERT_FALSE(run({"add", "KEPT", "--from-stdin"}, "good").err);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"nothing", {"add", "NEW", "--from-stdin"}, ""},
      {"line ends only", {"add", "NEW", "--from-stdin"}, "\r\n\n"},
      {"empty file", {"add", "NEW", "--kind", "file", "--from-stdin"}, ""},
      {"replacing", {"add", "KEPT", "--from-stdin", "--on-conflict", "replace"}, "\n"},
  };
  // NEW is reused by several cases; that works only because none of them may store it, which is
  // checked once at the end.
  for (const Case& c : cases) {
    CommandRun r = run(c.args, c.input);
    EXPECT_EQ(r.err.message(), "empty value: --from-stdin requires a non-empty value on stdin")
        << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  // The value prompt answered by a closed standard input, for the second of two names.
  CommandRun prompted = run({"add", "NEW", "KEPT", "--on-conflict", "replace"}, "new-value\n");
  EXPECT_EQ(prompted.err.message(), R"(secret add: empty value for "KEPT"; nothing was stored)");
  EXPECT_FALSE(stored("NEW"));
  EXPECT_EQ(storedValue("KEPT"), "good");
}

// Unlike --from-stdin, --from-file keeps the final newline even for the default kind, kv. The JSON
// row has no project_root or reference because nothing is bound outside a repo.
TEST_F(AddTest, FromFileStoresTheFileAsItIs) {
  std::string path = base::JoinPath(dir_.path(), "token.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path) << "file-token\n";
  CommandRun r = run({"add", "--from-file", path, "TOKEN", "--json"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(storedValue("TOKEN"), "file-token\n");
  EXPECT_EQ(r.out,
            "{\"_schema\":1,\"added\":[{\"name\":\"TOKEN\",\"named_reference\":\"@TOKEN\","
            "\"kind\":\"kv\",\"outcome\":\"created\"}]}\n");

  CommandRun missing = run({"add", "--from-file", path + ".gone", "OTHER"});
  EXPECT_EQ(missing.err.message(),
            "read --from-file: open " + path + ".gone: no such file or directory");
}

TEST_F(AddTest, FlagProblemsFailBeforeTheVaultIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The two enumerated flags are matched differently. "KV" is refused, so --kind is
  // case-sensitive, while " ALWAYS " is understood as always and gets as far as the conflict with
  // --vault-only.
  const std::vector<Case> cases = {
      {{"add", "--kind", "KV", "A"}, "unknown --kind \"KV\" (expected kv or file)"},
      {{"add", "--from-file", "f", "--from-stdin", "A"},
       "--from-file and --from-stdin are mutually exclusive"},
      {{"add", "--kind", "file", "A"}, "--kind file requires --from-file <path> or --from-stdin"},
      {{"add", "--expose", "Sometimes", "A"},
       "unknown --expose \"Sometimes\" (expected ask, always, or never)"},
      {{"add", "--vault-only", "--expose", " ALWAYS ", "A"},
       "--vault-only conflicts with --expose=always; pick one"},
      {{"add", "--nosuch"}, "flag provided but not defined: -nosuch"},
      {{"add", "--project-root", "~other/x", "A"},
       "--project-root: ~user expansion not supported (got \"~other/x\"); use an absolute path or "
       "$HOME instead"},
  };
  for (const Case& c : cases) {
    CommandRun r = run(c.args);
    EXPECT_EQ(r.err.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
  // The count covers the whole loop, so a single case that reached the vault would fail here.
  EXPECT_EQ(opens_, 0);
}

// Both sides of the limit are tried: no name at all with --from-stdin, and two names with
// --from-file. The file "f" need not exist, since the count of names is refused before the file is
// read.
TEST_F(AddTest, OneValueSourceTakesExactlyOneName) {
  EXPECT_EQ(run({"add", "--from-stdin"}, "v").err.message(),
            "--from-stdin requires exactly one secret name");
  EXPECT_EQ(run({"add", "A", "B", "--from-file", "f"}).err.message(),
            "--from-file requires exactly one secret name");
  // storedValue reports an absent item as this text, so comparing with it asserts that nothing was
  // stored under the name.
  EXPECT_EQ(storedValue("A"), "<item not found>");
}

TEST_F(AddTest, ValuesAreNeverTakenFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty name is reported ahead of a value in the argument: "=abc" gives "secret name is
  // required", not the argv refusal. A name of blanks only counts as empty too.
  const std::vector<Case> cases = {
      {{"add", "API_KEY=abc"},
       "refusing secret value on argv: use interactive prompt, --from-stdin, or --from-file "
       "(value visible in ps/history)"},
      {{"add", "=abc"}, "secret name is required"},
      {{"add", "   "}, "secret name is required"},
      // The first value was typed before the second name was refused: nothing is stored.
      {{"add", "GOOD", "BAD=x"},
       "refusing secret value on argv: use interactive prompt, --from-stdin, or --from-file "
       "(value visible in ps/history)"},
  };
  for (const Case& c : cases) {
    // Each run has a value waiting on standard input, so a refusal cannot be mistaken for a
    // failure to read one.
    CommandRun r = run(c.args, "typed-value\n");
    EXPECT_EQ(r.err.message(), c.message);
  }
  EXPECT_EQ(storedValue("API_KEY"), "<item not found>");
  EXPECT_EQ(storedValue("GOOD"), "<item not found>");
  EXPECT_TRUE(audits_.empty());
}

// A name that holds a value or terminal controls is refused on every way in, before its value
// is read, and nothing is stored or audited.
TEST_F(AddTest, NamesWithControlsOrAValueAreRefusedOnEveryInputPath) {
  std::string path = base::JoinPath(dir_.path(), "token.txt");
  std::ofstream(path) << "file-token\n";
  const std::string argv =
      "refusing secret value on argv: use interactive prompt, --from-stdin, or --from-file "
      "(value visible in ps/history)";
  const std::string controls = "item name must not contain control characters";
  const std::string equals =
      R"(item name must not contain "=" (NAME=VALUE would store the value in the name))";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  // The controls cover escape sequences, a newline, DEL and a C1 control in UTF-8 (C2 9B). The C1
  // literal is split in two because a hex escape takes every hex digit that follows, so "\x9b2J"
  // would read the 2 as part of the escape. Update and rotate are included since they must apply
  // the same rule.
  const std::vector<Case> cases = {
      {"stdin value in name", {"add", "API_KEY=sk-1", "--from-stdin"}, "v", argv},
      {"file value in name", {"add", "--from-file", path, "API_KEY=sk-1"}, "", argv},
      {"stdin empty name", {"add", "=sk-1", "--from-stdin"}, "v", "secret name is required"},
      {"argv escape", {"add", "A\x1b]0;owned\x07"}, "value-1\n", controls},
      {"stdin newline", {"add", "A\nB", "--from-stdin"}, "v", controls},
      {"file DEL", {"add", "--from-file", path, "A\x7f"}, "", controls},
      {"prompt C1",
       {"add"},
       "A\xc2\x9b"
       "2J\nvalue-1\nno\n",
       controls},
      {"prompt value in name", {"add"}, "API_KEY=sk-1\nvalue-1\nno\n", equals},
      {"update prompt", {"update"}, "A\x1b[2J\nvalue-1\n", controls},
      {"rotate argv", {"rotate", "A\x1b[2J"}, "value-1\n", controls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRun r = run(c.args, c.input);
    EXPECT_EQ(r.err.message(), c.message);
    // The value prompt prints "Value: " on standard error, so its absence shows that the name was
    // refused before a value was asked for.
    EXPECT_EQ(r.err_.find("Value"), std::string::npos) << r.err_;
  }
  EXPECT_TRUE(audits_.empty());
}

// The blank line after value-a accepts the default answer, yes, and starts a second round; "no"
// ends the loop. Spaces around a typed value are kept, as in "  value b  ". The prompts go to
// standard error, which leaves standard output to the result.
TEST_F(AddTest, PromptLoopAsksNamesValuesAndWhetherToAddAnother) {
  CommandRun r = run({"add"}, "A\nvalue-a\n\nB\n  value b  \nno\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(storedValue("A"), "value-a");
  EXPECT_EQ(storedValue("B"), "  value b  ");
  EXPECT_EQ(r.err_, "Key name: Value: Add another? [Y/n]: Key name: Value: Add another? [Y/n]: ");
  EXPECT_EQ(run({"add"}, "\n").err.message(), "key name is required");
}

// With neither a terminal nor a global yes, the command cannot ask about exposure, so it stops
// before storing. The same add then succeeds once a flag declines the binding.
TEST_F(AddTest, InsideARepoWithoutATerminalExposureMustBeChosen) {
  inRepo_ = true;
  CommandRun refused = run({"add", "NEW", "--from-stdin"}, "value-1");
  EXPECT_EQ(refused.err.message(),
            "non-interactive secret add inside a repo refuses to silently auto-bind; pass "
            "--vault-only, --expose=never to skip the bind, or --expose=always to opt in");
  EXPECT_EQ(storedValue("NEW"), "<item not found>");
  EXPECT_TRUE(ensured_.empty());

  // Declining by --expose=never or by --vault-only must have the same effect: the value is stored,
  // the project-root note is printed and no binding is attempted.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", "NEW", "--from-stdin", "--expose=never"},
        std::vector<std::string>{"add", "NEW2", "--from-stdin", "--vault-only"}}) {
    CommandRun r = run(args, "value-2");
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.err_, "[velk] project-root resolved to " + root_ + "\n");
  }
  EXPECT_EQ(storedValue("NEW"), "value-2");
  EXPECT_TRUE(ensured_.empty());
  EXPECT_TRUE(open().ItemExposures("NEW").empty());
}

TEST_F(AddTest, GlobalYesExposesTheNewSecretToTheRepo) {
  inRepo_ = true;
  yes_ = true;
  CommandRun r =
      run({"add", "EXPOSED", "--from-stdin", "--json", "--project-root", root_}, "value-3");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.err_, "");  // --json and an explicit --project-root both silence the note
  // The root is recorded twice because the binding is ensured once as a check before the value is
  // stored and again when the new item is bound.
  EXPECT_EQ(ensured_, (std::vector<std::string>{root_, root_}));
  auto exposures = open().ItemExposures("EXPOSED");
  ASSERT_EQ(exposures.size(), 1u);
  EXPECT_EQ(exposures[0].Reference, "secret_01");
  // The expected row takes the project root from the exposure that the vault recorded, whereas the
  // audit event below is compared with root_ itself.
  EXPECT_EQ(r.out,
            "{\"_schema\":1,\"added\":[{\"name\":\"EXPOSED\",\"named_reference\":"
            "\"@EXPOSED\",\"kind\":\"kv\",\"outcome\":\"created\",\"project_root\":\"" +
                exposures[0].ProjectRoot + "\",\"reference\":\"secret_01\"}]}\n");
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].type, "capture");
  // The details are compared as a whole, so an extra field, such as one carrying the secret's
  // value, would fail the test.
  EXPECT_EQ(audits_[0].details, (base::Json{{"action", "secret.add"},
                                            {"surface", "cli"},
                                            {"actor_label", "tester"},
                                            {"item_name", "EXPOSED"},
                                            {"item_kind", "kv"},
                                            {"project_root", root_},
                                            {"reference", "secret_01"},
                                            {"outcome", "created"}}));
}

// The input "typed\nn\n" answers the value prompt first and the binding question second. Answering
// no skips the binding but still stores the value.
TEST_F(AddTest, AtATerminalTheUserIsAskedAfterTheValues) {
  inRepo_ = true;
  interactive_ = true;
  CommandRun r = run({"add", "ASKED"}, "typed\nn\n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.err_, "Value: [velk] project-root resolved to " + root_ +
                        "\nBind new secrets to this repo automatically? [Y/n]: ");
  EXPECT_TRUE(ensured_.empty());
  EXPECT_EQ(storedValue("ASKED"), "typed");
}

// The injected error is returned on each ensure call and says that an existing binding lacks its
// item WANTED. An unrelated add stops at the check before storing, so its value never reaches the
// vault.
TEST_F(AddTest, AMissingBindingItemIsIgnoredOnlyWhenThisCommandAddsIt) {
  inRepo_ = true;
  yes_ = true;
  ensureErr_ = store::MissingBindingItemError{root_, "secret_01", "WANTED"}.AsError();
  CommandRun other = run({"add", "UNRELATED", "--from-stdin"}, "v1");
  EXPECT_EQ(other.err.message(), ensureErr_.message());
  EXPECT_EQ(storedValue("UNRELATED"), "<item not found>");

  // The add gets past the first check; the binding step after storing still fails here.
  CommandRun wanted = run({"add", " WANTED ", "--from-stdin"}, "v2");
  EXPECT_EQ(wanted.err.message(), ensureErr_.message());
  EXPECT_EQ(storedValue("WANTED"), "v2");
}

TEST_F(AddTest, ExistingNamesAreSettledByOnConflictOrTheMenu) {
  store::Handle h = open();
  store::ItemMetadata meta;
  // The note and the classification differ from the defaults, so the replace step below can show
  // that both are reset.
  meta.Notes = "keep?";
  ASSERT_TRUE(h.UpsertItem("TAKEN", "kv", "old", meta));
  ASSERT_TRUE(h.SetItemClassification("TAKEN", "configuration"));

  // A skipped row has no kind, since nothing was written, and it leaves no audit event.
  CommandRun skipped =
      run({"add", "TAKEN", "--from-stdin", "--on-conflict", "skip", "--json"}, "new");
  ASSERT_FALSE(skipped.err) << skipped.err.message();
  EXPECT_EQ(skipped.out,
            "{\"_schema\":1,\"added\":[{\"name\":\"TAKEN\",\"named_reference\":"
            "\"@TAKEN\",\"outcome\":\"skipped\"}]}\n");
  EXPECT_EQ(storedValue("TAKEN"), "old");
  EXPECT_TRUE(audits_.empty());

  EXPECT_EQ(run({"add", "TAKEN", "--from-stdin", "--on-conflict", "fail"}, "new").err.message(),
            "secret \"TAKEN\" already exists");

  // Replacing starts the item afresh: besides the value, the metadata goes back to empty and the
  // classification to "confidential", so nothing set for the old secret carries over.
  CommandRun replaced = run({"add", "TAKEN", "--from-stdin", "--on-conflict", "replace"}, "new");
  ASSERT_FALSE(replaced.err) << replaced.err.message();
  auto item = stored("TAKEN");
  EXPECT_EQ(*item->Value, "new");
  EXPECT_EQ(item->Metadata, store::ItemMetadata{});
  EXPECT_EQ(item->Classification, "confidential");

  // The menu: rename to another taken name shows the menu again, then cancel.
  ASSERT_TRUE(open().UpsertItem("ALSO", "kv", "x", {}));
  // The input is the value "typed", then 2 to rename, ALSO as the new name, and 4 to cancel when
  // the menu returns because ALSO is taken as well.
  CommandRun cancelled = run({"add", "TAKEN"}, "typed\n2\nALSO\n4\n");
  EXPECT_EQ(cancelled.err.message(), "secret add cancelled");
  // The value is typed once, before the menu, and follows the rename to FRESH without being asked
  // for again.
  CommandRun renamed = run({"add", "TAKEN"}, "typed\n2\nFRESH\n");
  ASSERT_FALSE(renamed.err) << renamed.err.message();
  EXPECT_EQ(storedValue("FRESH"), "typed");
}

// X and W are free and come before the taken names, so a command that stored each name as it went
// would leave them behind. The fail policy gathers every taken name into one message, singular for
// Z alone and plural for Y and Z.
TEST_F(AddTest, EveryNameIsSettledBeforeAnyIsStored) {
  ASSERT_TRUE(open().UpsertItem("Y", "kv", "old-y", {}));
  ASSERT_TRUE(open().UpsertItem("Z", "kv", "old-z", {}));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one taken name", {"add", "X", "W", "Z", "--on-conflict", "fail"}, "x\nw\nz\n",
       "secret \"Z\" already exists"},
      {"every taken name", {"add", "X", "Y", "Z", "--on-conflict", "fail"}, "x\ny\nz\n",
       "secrets \"Y\", \"Z\" already exist"},
      {"menu cancelled on a later name", {"add", "X", "Z"}, "x\nz\n4\n", "secret add cancelled"},
  };
  // In the cancelled case x and z are both read as values before 4 reaches the menu, so all the
  // values are collected before any conflict is settled.
  for (const Case& c : cases) {
    CommandRun r = run(c.args, c.in);
    EXPECT_EQ(r.err.message(), c.want) << c.name;
    EXPECT_EQ(storedValue("X"), "<item not found>") << c.name;
    EXPECT_EQ(storedValue("W"), "<item not found>") << c.name;
    EXPECT_EQ(storedValue("Z"), "old-z") << c.name;
    EXPECT_TRUE(audits_.empty()) << c.name;
  }
}

// Another writer that stores the name after this add settled it as new, but before its write:
// the add decides again on the vault as it is under the lock, as if it had come second.
TEST_F(AddTest, ANameTakenMeanwhileIsSettledAsIfTheAddCameSecond) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string wantError;  // empty: succeeds with `wantOutcome`
    std::string wantOutcome;
    std::string wantValue;
  };
  const std::vector<Case> cases = {
      {"no policy", {}, "secret \"RACED\" already exists", "", "other writer"},
      {"skip", {"--on-conflict", "skip"}, "", "skipped", "other writer"},
      {"replace", {"--on-conflict", "replace"}, "", "updated", "this add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name left by the previous case would be settled as taken at once and the race would not be
    // exercised, so it is deleted first. DeleteItem returns an error, hence ASSERT_FALSE for
    // success.
    if (auto h = open(); h.GetItem("RACED")) {
      ASSERT_FALSE(h.DeleteItem("RACED"));
    }
    auto settle = deps_.ResolveSecretAddCollision;
    // The wrapper lets the real function decide while RACED is still free, and only then writes it
    // through a second handle. The decision it returns is therefore already stale, which puts the
    // other write exactly between settling and storing.
    deps_.ResolveSecretAddCollision = [&, settle](store::Handle& handle, std::string_view name,
                                                  base::ByteView value, std::string_view policy,
                                                  const PromptPtr& prompt) {
      auto settled = settle(handle, name, value, policy, prompt);
      EXPECT_TRUE(open().UpsertItem("RACED", "kv", "other writer", {}));
      return settled;
    };
    std::vector<std::string> args = {"add", "RACED", "--from-stdin", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CommandRun r = run(args, "this add");
    // Restored before the assertions, because a failing ASSERT leaves the test at once. Without
    // it, the next round would wrap the wrapper and RACED would be taken during settling.
    deps_.ResolveSecretAddCollision = settle;
    if (c.wantError.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_NE(r.out.find("\"outcome\":\"" + c.wantOutcome + "\""), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err.message(), c.wantError);
    }
    // Only replace may overwrite the other writer's value; its outcome is "updated" rather than
    // "created", because the name exists by the time of the write.
    EXPECT_EQ(storedValue("RACED"), c.wantValue);
  }
}

// A deleted item's identity is kept: adding the name again reports "created", yet the item has its
// earlier ID and creation time, with only the new value.
TEST_F(AddTest, ADeletedNameComesBackAsCreated) {
  store::Handle h = open();
  auto first = h.UpsertItem("GONE", "kv", "old", {});
  ASSERT_TRUE(first);
  ASSERT_FALSE(h.DeleteItem("GONE"));
  CommandRun r = run({"add", "GONE", "--from-stdin", "--json"}, "again");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("\"outcome\":\"created\""), std::string::npos) << r.out;
  auto item = stored("GONE");
  EXPECT_EQ(item->ID, first->ID);
  EXPECT_EQ(item->CreatedAt, first->CreatedAt);
  EXPECT_EQ(*item->Value, "again");
}

// Only fragments are matched, so the layout around them may change; "1 secret." also pins the
// singular form.
TEST_F(AddTest, HumanOutputSummarisesTheRows) {
  CommandRun r = run({"add", "ONE", "--from-stdin"}, "v");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_NE(r.out.find("== Secret add =="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Processed 1 secret."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velk::app::secretops
