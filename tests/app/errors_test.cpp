/*
 * Checks how a failure inside velk becomes what its user sees: a code, a message, an optional hint
 * and an exit status. The errors are wrapped sentinels, app errors, plain text or real failures
 * provoked in the test, and classifyAppError and appErrorExitCode must agree on them. Further
 * tests render errors through writeCLIError and decide from the raw words whether JSON was asked
 * for. The last ones rewrite single-dash flag names and feed the result back into the classifier,
 * so that codes, hints and exit statuses are seen to survive the rewriting.
 */
#include "app/cli/errors.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/cli/vault_access.hpp"
#include "base/flags.hpp"
#include "brokerops/authorization_error.hpp"
#include "daemonclient/client.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

// An error's identity is tried first, then its wording, and within the wording user input comes
// before the daemon. "missing daemon; daemon unreachable" fits both wordings and must come out as
// E_USER_INPUT with exit 2, not 4. Text that fits no rule ends as E_INTERNAL with exit 1, as the
// help topic row does.
TEST(ClassifyAppError, IdentityBeforeWording) {
  // The refusal carries fields, not text. The expected message is put together from them: the
  // requirement's wording, the operation after "for", the reason after the colon, then the item
  // name in parentheses.
  brokerops::AuthorizationError lease;
  lease.Reason = "project_lease_required";
  lease.Requirement = "project_lease";
  lease.Operation = "run";
  lease.ItemName = "OPENAI_API_KEY";
  struct Case {
    std::string label;
    base::Error err;
    cli::appError want;
    int exit;
  };
  // Wrapping acts differently by kind: an appError drops the outer "scan" and keeps its own
  // message, while a wrapped sentinel keeps the prefix, as in "open vault: vault not initialized".
  // Errorf takes the identity as its first argument and formats the rest, so "get X: item not
  // found" still exits 6. "connection refused" counts as a daemon failure only when the text also
  // names the daemon: /run/daemon.sock gives 4, "dial tcp" gives 1. A code without an exit of its
  // own, such as E_ODD, is kept and exits 1.
  const std::vector<Case> cases = {
      {"an appError keeps its own message",
       base::Wrap(cli::withHint(cli::newAppError(cli::E_REPO_LEAK, "leak in -prod.env"), "remove it"), "scan"),
       {"E_REPO_LEAK", "leak in -prod.env", "remove it"},
       5},
      {"authorization refusal",
       base::Wrap(brokerops::ToError(lease), "authorize"),
       {"E_GRANT_DENIED",
        R"(project lease required for run: project_lease_required (item "OPENAI_API_KEY"))",
        "retry the same command with --grant-project once after approving this operation"},
       3},
      {"vault not initialised",
       base::Wrap(store::ErrVaultNotInitialized, "open vault"),
       {"E_VAULT_LOCKED", "open vault: vault not initialized",
        "run velk setup or set VELK_MASTER_PASSWORD"},
       3},
      {"wrong password",
       store::ErrInvalidMasterPassword,
       {"E_PASSWORD_WRONG", "invalid master password", ""},
       3},
      {"missing item",
       base::Errorf(store::ErrItemNotFound, "get {}: {}", "X", store::ErrItemNotFound),
       {"E_NOT_FOUND", "get X: item not found", ""},
       6},
      {"missing binding item keeps its own text",
       base::Wrap(store::MissingBindingItemError{"/repo", "secret_01", "OPENAI_KEY"}.AsError(),
                  "resolve binding"),
       {"E_NOT_FOUND",
        "project \"/repo\" references missing secret \"OPENAI_KEY\" as \"secret_01\"; create "
        "it with `velk secret add --vault-only OPENAI_KEY` or remove the reference from "
        ".velk.manifest.json",
        "run `velk secret add --vault-only OPENAI_KEY` to create the vault item, then retry the "
        "command"},
       6},
      {"unknown command",
       base::Error::New("unknown command \"x\""),
       {"E_USER_INPUT", "unknown command \"x\"", ""},
       2},
      {"usage in capitals",
       base::Error::New("Usage: velk version"),
       {"E_USER_INPUT", "Usage: velk version", ""},
       2},
      {"undefined flag",
       base::Error::New("flag provided but not defined: --foo"),
       {"E_USER_INPUT", "flag provided but not defined: --foo", ""},
       2},
      {"user input wins over daemon",
       base::Error::New("missing daemon; daemon unreachable"),
       {"E_USER_INPUT", "missing daemon; daemon unreachable", ""},
       2},
      {"daemon socket refused",
       base::Error::New("dial /run/daemon.sock: connection refused"),
       {"E_DAEMON_UNREACHABLE", "dial /run/daemon.sock: connection refused", ""},
       4},
      {"refused without daemon",
       base::Error::New("dial tcp: connection refused"),
       {"E_INTERNAL", "dial tcp: connection refused", ""},
       1},
      {"help topic",
       base::Error::New("unknown help topic \"x\""),
       {"E_INTERNAL", "unknown help topic \"x\"", ""},
       1},
      {"permission code", cli::newAppError(cli::E_PERMISSION, "no"), {"E_PERMISSION", "no", ""}, 3},
      {"code outside the table", cli::newAppError("E_ODD", "odd"), {"E_ODD", "odd", ""}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<cli::appError> got = cli::classifyAppError(c.err);
    // Stops the test before the reads below, which would dereference an empty optional.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Code, c.want.Code);
    EXPECT_EQ(got->Message, c.want.Message);
    EXPECT_EQ(got->Hint, c.want.Hint);
    // The status is computed from the original error rather than from got, so both functions have
    // to reach the same verdict on their own.
    EXPECT_EQ(cli::appErrorExitCode(c.err), c.exit);
  }
  // An empty base::Error stands for success: there is nothing to classify, and the exit status is
  // 0.
  EXPECT_FALSE(cli::classifyAppError(base::Error{}));
  EXPECT_EQ(cli::appErrorExitCode(base::Error{}), 0);
}

// The errors that `velk help exit-codes` puts in the permission and daemon buckets exit there,
// whatever their wording: a vault that cannot be unlocked, and a daemon that cannot be reached.
TEST(ClassifyAppError, LockedVaultAndUnreachableDaemonBuckets) {
  // The variable has to be absent here, or a password set in the shell that runs the tests would
  // let loadMasterPassword succeed and the first assertion would end the test.
  testsupport::EnvGuard env("VELK_MASTER_PASSWORD", std::nullopt);
  testsupport::TempDir dir("velk-exit-buckets");
  auto noPassword = cli::loadMasterPassword(base::Environment::System());
  ASSERT_FALSE(noPassword);
  // The new directory holds no velk.sock, so this dial fails for real and yields the error as the
  // client builds it, not a copy typed into the test.
  auto noDaemon =
      daemonclient::Client::Dial(base::Context::Background(), dir.path() + "/velk.sock");
  ASSERT_FALSE(noDaemon);
  // A Unix socket address holds its path in a fixed array of little more than a hundred bytes, so
  // 200 characters cannot fit and the dial must fail whatever exists on disk.
  auto badPath = daemonclient::Client::Dial(base::Context::Background(), std::string(200, 'x'));
  ASSERT_FALSE(badPath);
  struct Case {
    std::string label;
    base::Error err;
    std::string code;
    int exit;
  };
  // The daemon rows can't lean on wording. The text for the missing socket holds no word "daemon",
  // and the earlier "dial tcp: connection refused" row shows that such text alone exits 1. Exit 4
  // therefore has to come from the identity that Dial or MarkDaemonUnreachable attaches, and it
  // must also outlast the "connect" wrap.
  const std::vector<Case> cases = {
      {"no master password", noPassword.error(), "E_VAULT_LOCKED", 3},
      // The identity decides before the wording ("requires " reads as user input).
      {"no master password for a rekey",
       base::Wrap(noPassword.error(), "vault rekey requires VELK_MASTER_PASSWORD"),
       "E_VAULT_LOCKED", 3},
      {"no password and no convenience unlock",
       base::Errorf(store::ErrKeyringUnavailable,
                    "VELK_MASTER_PASSWORD is not set and convenience unlock is unavailable: {}",
                    store::ErrKeyringUnavailable),
       "E_VAULT_LOCKED", 3},
      {"nothing listens on a socket path without the word daemon", noDaemon.error(),
       "E_DAEMON_UNREACHABLE", 4},
      {"a socket path too long to connect to", base::Wrap(badPath.error(), "connect"),
       "E_DAEMON_UNREACHABLE", 4},
      {"a daemon that never answered",
       daemonclient::MarkDaemonUnreachable(base::Error::New("timed out waiting for velk daemon")),
       "E_DAEMON_UNREACHABLE", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<cli::appError> got = cli::classifyAppError(c.err);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Code, c.code);
    // Classification by identity keeps the whole text, wraps included, so the user still reads
    // which step failed.
    EXPECT_EQ(got->Message, c.err.message());
    EXPECT_EQ(cli::appErrorExitCode(c.err), c.exit);
  }
  // Looks for the stable part only: what follows "connect: " is the reason for the failure and
  // isn't pinned here.
  EXPECT_NE(noDaemon.error().message().find("dial unix " + dir.path() + "/velk.sock: connect: "),
            std::string::npos)
      << noDaemon.error().message();
}

// The requirement selects both the wording and the hint, and a consumed once grant adds a clause
// to the message. "project_and_convenience" is worded as a project lease and hints at
// --grant-project, while "convenience" has a hint of its own about the used approval.
TEST(ClassifyAppError, AuthorizationHints) {
  struct Case {
    std::string requirement;
    bool consumed;
    bool prompt;
    std::string message;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"secret_grant", false, true, "secret approval required for run: r",
       "retry the same command with --grant-secret once after approving this operation"},
      {"project_and_convenience", true, true,
       "project lease required for run: r; the matching once grant was already consumed",
       "retry the same command with --grant-project once after approving this operation"},
      {"convenience", true, true,
       "convenience approval required for run: r; the matching once grant was already consumed",
       "the once approval for this destination and reference set was used; if another workspace "
       "write is approved, retry with --grant-convenience window --grant-window 15m"},
      {"write_grant", false, true, "capture write grant required for run: r",
       "retry the same command with --grant-write after approving creation of the item"},
      {"unsupported", false, false, "unsupported approval path for run: r",
       "inspect the operation and item policy with `velk secret show <NAME>`"},
      {"", false, true, "unsupported approval path for run: r",
       "inspect the operation and item policy with `velk secret show <NAME>`"},
      {"", false, false, "access denied for run: r",
       "inspect the operation and item policy with `velk secret show <NAME>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement);
    // ItemName stays unset, so the messages end after the reason, without the (item "...") part
    // that the first test expects.
    brokerops::AuthorizationError e;
    e.Reason = "r";
    e.Requirement = c.requirement;
    e.Operation = "run";
    e.OnceConsumed = c.consumed;
    // Decides the wording when the requirement is empty: true gives "unsupported approval path",
    // false gives "access denied". The hint is the same for both.
    e.requiresPrompt = c.prompt;
    auto got = cli::classifyAppError(brokerops::ToError(e));
    EXPECT_EQ(got->Message, c.message);
    EXPECT_EQ(got->Hint, c.hint);
  }
}

TEST(WriteCLIError, EnvelopeAndHumanForms) {
  base::Error err = cli::withHint(cli::newAppError(cli::E_USER_INPUT, "bad <a> & b"), "use `x`");
  std::ostringstream json;
  cli::writeCLIError(&json, base::Wrap(err, "ctx"), true);
  EXPECT_EQ(
      json.str(),
      R"({"error":{"code":"E_USER_INPUT","message":"bad \u003ca\u003e \u0026 b","hint":"use `x`"}})"
      "\n");
  std::ostringstream human;
  cli::writeCLIError(&human, err, false);
  EXPECT_EQ(human.str(), "bad <a> & b\nuse `x`\n");

  std::ostringstream plain;
  // An error without a code is reported as E_INTERNAL, and the hint key is left out altogether
  // rather than written as an empty string.
  cli::writeCLIError(&plain, base::Error::New("boom"), true);
  EXPECT_EQ(plain.str(), R"({"error":{"code":"E_INTERNAL","message":"boom"}})"
                         "\n");
  // A null stream has to be tolerated. There is no expectation to check: the call passes by
  // returning.
  cli::writeCLIError(nullptr, err, true);
  std::ostringstream none;
  // An empty error writes nothing, not even a newline.
  cli::writeCLIError(&none, base::Error{}, false);
  EXPECT_EQ(none.str(), "");
}

// Only velk's own words ask for the JSON error envelope: a child's --json after "--", or among
// the words of `app run|shell <name>`, is the child's.
TEST(ArgsRequestJSON, OnlyVelksOwnWordsInTheExactSpellings) {
  // The accepted spellings are one or two dashes and an optional "=true", so --json=1 and --JSON
  // don't count. Position matters as well: in "app run --json tool" the switch stands before the
  // name and is velk's, in "app run tool --json" it is the tool's. An unknown word such as --bogus
  // doesn't end the search.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"run", "--", "tool", "--json"}, false},
      {{"run", "--env", "X=@X", "--", "tool", "--json"}, false},
      {{"run", "--json", "--", "tool"}, true},
      {{"--json", "run", "--", "tool", "--json"}, true},
      {{"app", "run", "tool", "--json"}, false},
      {{"app", "shell", "tool", "-json=true"}, false},
      {{"app", "run", "--json", "tool"}, true},
      {{"app", "install", "tool", "--json"}, true},
      {{"--bogus", "--json", "status"}, true},
      {{"-json=true"}, true},
      {{"status", "--json=true"}, true},
      {{"status", "--json=1"}, false},
      {{"status", "--JSON"}, false},
      {{}, false},
  };
  for (const auto& [args, json] : cases) {
    EXPECT_EQ(cli::argsRequestJSON(args), json) << ::testing::PrintToString(args);
  }
}

TEST(RewriteFlagDashForm, RewritesOnlyTheParsersFlagNames) {
  // Only a name that follows one of the parser's phrases gains a dash, and one-letter names such
  // as -v keep theirs. Quoted values are skipped with their escapes: in "x \" for -y" the escaped
  // quote doesn't close the value, so -y stays and only the real flag, -json, becomes --json.
  // Numbers and file names like -prod.env are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"flag provided but not defined: -foo", "flag provided but not defined: --foo"},
      {"secret add: flag provided but not defined: -project-root",
       "secret add: flag provided but not defined: --project-root"},
      {"flag provided but not defined: -v", "flag provided but not defined: -v"},
      {"flag provided but not defined: --json", "flag provided but not defined: --json"},
      {"flag needs an argument: -ttl", "flag needs an argument: --ttl"},
      {R"(invalid value "-10" for flag -limit: parse error)",
       R"(invalid value "-10" for flag --limit: parse error)"},
      {"invalid value for flag -env: expected NAME=REFERENCE",
       "invalid value for flag --env: expected NAME=REFERENCE"},
      {R"(invalid boolean value "x \" for -y" for -json: parse error)",
       R"(invalid boolean value "x \" for -y" for --json: parse error)"},
      {"limit must be at least -10 (got -20)", "limit must be at least -10 (got -20)"},
      {"leak found in -prod.env", "leak found in -prod.env"},
      {"a well-known self-test", "a well-known self-test"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cli::rewriteFlagDashFormString(in), want) << in;
  }
}

TEST(RewriteFlagDashForm, KeepsCodesHintsAndChains) {
  base::FlagSet fs("status");
  fs.Bool("json", false, "");
  // Only json is defined, so -deep makes the real parser fail. That ties the rewriting to the text
  // the parser actually produces.
  base::Error parseErr = fs.Parse({"-deep"});
  base::Error rewritten = cli::rewriteFlagDashForm(base::Wrap(parseErr, "status"));
  EXPECT_EQ(rewritten.message(), "status: flag provided but not defined: --deep");
  EXPECT_EQ(cli::appErrorExitCode(rewritten), 2);

  base::Error leak = cli::withHint(cli::newAppError(cli::E_REPO_LEAK, "leak found in -prod.env"), "rotate it");
  base::Error same = cli::rewriteFlagDashForm(leak);
  // Without a parser phrase there is nothing to rewrite, and the very same error must come back,
  // not merely one with equal text. Its code therefore still exits 5.
  EXPECT_TRUE(same.SameAs(leak));
  EXPECT_EQ(cli::appErrorExitCode(same), 5);

  // The flag name sits in the message of an appError under a wrap. The rewriting has to reach it
  // there and leave the code and hint in place.
  base::Error coded = cli::withHint(cli::newAppError(cli::E_USER_INPUT, "flag needs an argument: -ttl"), "h");
  auto got = cli::classifyAppError(cli::rewriteFlagDashForm(base::Wrap(coded, "ctx")));
  EXPECT_EQ(got->Code, "E_USER_INPUT");
  EXPECT_EQ(got->Message, "flag needs an argument: --ttl");
  EXPECT_EQ(got->Hint, "h");

  // A joined error has one line per member. The flag line is rewritten, yet the missing item must
  // remain recognisable: the exit is 6 by identity, where the flag wording alone would give 2.
  base::Error joined = base::Error::Join({store::ErrItemNotFound, parseErr});
  base::Error kept = cli::rewriteFlagDashForm(joined);
  EXPECT_EQ(kept.message(), "item not found\nflag provided but not defined: --deep");
  EXPECT_EQ(cli::appErrorExitCode(kept), 6);
  EXPECT_FALSE(cli::rewriteFlagDashForm(base::Error{}));
}

}  // namespace
}  // namespace velk::app
