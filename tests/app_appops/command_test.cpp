// The app family's handlers and flows over a real vault, with the command line's operations
// replaced where a test watches them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>

#include "../store/vault_fixture.hpp"
#include "app/appops/appops.hpp"
#include "app/appops/launcher.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "runner/runner.hpp"
#include "store/errors.hpp"
#include "support/real_machine.hpp"

namespace velk::app::appops {
namespace {

using testsupport::RealMachine;

class AppFamilyTest : public store::testing::VaultTest {
 protected:
  AppFamilyTest() : home_("VELK_HOME", paths_.HomeDir) {
    // The directory is named but not created, so tests can take its absence as proof that no
    // start-up file was written.
    env_.processes.UserHomeDir = [this]() -> base::Result<std::string> {
      return dir_.file("user");
    };
    InitAndOpen();
    // Each command opens the vault anew, so what one command saved is read back by the next
    // through a fresh handle.
    deps_.OpenVault = [this](const base::Context&) {
      return store_.OpenWithPassword(base::Background(), store::testing::kPassword);
    };
    // The working directory's project, bound in the vault.
    EXPECT_FALSE(RealMachine().files.MkdirAll(project_, 0700));
    // put() binds item aliases to this project, so the project has to be in the vault first.
    EXPECT_TRUE(deps_.OpenVault(base::Background())
                    ->UpsertBinding(base::Background(), project_, {}, "auto", false));
    // Notes the root that was asked for and answers with the same project whatever it was, so a
    // test can check the request apart from the result.
    deps_.ResolveProjectRoot = [this](const base::Context&, std::string_view root) {
      resolvedRoots_.push_back(std::string(root));
      return base::Result<ProjectContext>(ProjectContext{project_, true});
    };
    deps_.ConnectConsumer = [](const base::Context& ctx, store::Handle& h,
                               const AppConnectConfig& config, std::istream& in, std::ostream& out,
                               std::ostream& err) {
      return connectAppConsumerWithHandle(ctx, h, config, &in, out, err, false);
    };
    // Notes the app, the mode ("run" or "shell") and the final words, then reports exitCode_,
    // which a test can set to act out a failing app.
    deps_.AppExecuteConsumer =
        [this](const base::Context&, store::Handle&, const store::AppConsumer& app,
               const std::vector<std::string>& args, std::ostream&, std::ostream&,
               std::string_view mode) -> base::Result<runner::Result> {
      executed_.push_back({app.Name, std::string(mode), args});
      return runner::Result{exitCode_, "", ""};
    };
    // Each call becomes "type action", such as "run consumer.app.connect". A record without an
    // action leaves the second part empty.
    deps_.AppendAudit = [this](std::string_view type, std::string_view, const base::Json& d) {
      audits_.push_back(std::string(type) + " " + d.value("action", std::string()));
    };
    // The flag is ignored and the payload is printed as JSON in each case, without a newline.
    // Tests can thus look at the payload whether or not they pass --json.
    deps_.RenderJSONOrHuman = [](const base::Context&, std::ostream& out, bool,
                                 const base::OrderedJson& payload, const HumanRenderer&) {
      out << base::Encode(payload);
      return base::Error();
    };
  }

  // A vault item, exposed to the project unless `exposed` says otherwise.
  void put(const std::string& name, const std::string& kind = "kv", bool exposed = true) {
    auto h = deps_.OpenVault(base::Background());
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->UpsertItem(name, kind, "value-of-" + name, {}).has_value());
    if (exposed) {
      ASSERT_TRUE(h->BindItemAlias(base::Background(), project_, name));
    }
  }
  // Both streams are cleared, so out_ and err_ hold only the last command's text. The input is
  // always empty.
  base::Error run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    std::istringstream in;
    return AppCommand(base::Background(), args, in, out_, deps_, err_, env_);
  }
  // Reads the record through a new handle, so it shows what was saved. An app that does not exist
  // gives the vault's error.
  base::Result<store::AppConsumer> stored(const std::string& name) {
    auto h = deps_.OpenVault(base::Background());
    return h->GetAppConsumer(name);
  }

  struct execution {
    std::string app, mode;
    std::vector<std::string> args;
    bool operator==(const execution&) const = default;
  };

  testsupport::EnvGuard home_;
  std::string project_ = dir_.file("project");
  std::vector<std::string> resolvedRoots_;
  Deps deps_;
  std::ostringstream out_, err_;
  std::vector<execution> executed_;
  std::vector<std::string> audits_;
  int exitCode_ = 0;
};

TEST_F(AppFamilyTest, DispatchHelpAndUnknownWords) {
  // The family's own help, for a command line that installed no help printer.
  EXPECT_FALSE(printAppHelp(out_));
  EXPECT_EQ(out_.str(),
            "Usage: velk app <subcommand>\n\nSubcommands: connect, run, shell, install, "
            "disconnect, list\n");
  std::vector<std::vector<std::string>> topics;
  deps_.PrintHelpTopic = [&](std::ostream&, const std::vector<std::string>& words) {
    topics.push_back(words);
    return base::Error();
  };
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(run({"--help"}));
  // The help word is honoured before the subcommand is checked, so an unknown word gives a help
  // topic here and not an error.
  EXPECT_FALSE(run({"bogus", "help"}));
  EXPECT_EQ(topics, (std::vector<std::vector<std::string>>{{"app"}, {"app"}, {"app", "bogus"}}));
  // Subcommand names are matched with their case, and the error quotes the word as typed.
  EXPECT_EQ(run({"Connect"}).message(), "unknown app subcommand \"Connect\"");
}

TEST_F(AppFamilyTest, UsageErrorsComeBeforeTheVault) {
  int opened = 0;
  // The copy is needed because the counting hook replaces deps_.OpenVault; calling the member from
  // inside it would call itself without end.
  auto open = deps_.OpenVault;
  deps_.OpenVault = [&](const base::Context& ctx) {
    ++opened;
    return open(ctx);
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The name must come before any option, so `--json web` and `--cmd x web` give the usage line.
  // With a name in place, connect goes on to name the particular problem: no --cmd, a slash in the
  // name, --dotenv without --dotenv-env, --target mixed with explicit mappings, or a bad --install
  // value.
  const std::vector<Case> cases = {
      {{"disconnect", "--json", "web"}, "usage: velk app disconnect <name>"},
      {{"disconnect", "web", "extra"}, "usage: velk app disconnect <name>"},
      {{"install"}, "usage: velk app install <name> [--add-to-path=always|never|ask]"},
      {{"install", "--json", "web"},
       "usage: velk app install <name> [--add-to-path=always|never|ask]"},
      {{"run"}, "usage: velk app run <name> [args...]"},
      {{"shell", "-c", "env"}, "usage: velk app shell <name> [shell args...]"},
      {{"connect", "--cmd", "x", "web"},
       "usage: velk app connect <name> --cmd <command> [--project-root <path>] [--env "
       "APP_ENV=@REF] [--file APP_ENV=@REF] [--dotenv KEY=@REF --dotenv-env APP_ENV] "
       "[--install]"},
      {{"connect", "web"}, "app connect requires --cmd"},
      {{"connect", "a/b", "--cmd", "x"}, "invalid app name \"a/b\""},
      {{"connect", "web", "--cmd", "x", "--dotenv", "K=@A"},
       "app connect requires --dotenv-env when --dotenv is used"},
      {{"connect", "web", "--target", "t", "--env", "A=@A"},
       "--target cannot be combined with explicit app delivery mappings"},
      {{"connect", "web", "--cmd", "x", "--install=maybe"},
       "invalid value \"maybe\" for flag -install: invalid value \"maybe\"; use always/never"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args).message(), c.err) << base::Join(c.args, " ");
  }
  // Checked once after the loop: not one of these commands may have opened the vault.
  EXPECT_EQ(opened, 0);
}

TEST_F(AppFamilyTest, ConnectSavesTheCommandAndItsDeliveries) {
  // One item of each kind, since a kv item is delivered as an environment variable and a file item
  // as a temporary file.
  put("OPENAI_API_KEY");
  put("GCP_SA", "file");
  ASSERT_FALSE(run({"connect", "web", "--cmd", "python app.py", "--env",
                    "OPENAI_API_KEY=@OPENAI_API_KEY", "--file", "CREDS=@GCP_SA", "--json"}))
      << err_.str();
  auto app = stored("web");
  ASSERT_TRUE(app);
  // The command text is wrapped in a shell script. "velk-app" takes the place of $0, so words
  // added at run time become "$@": adding --help runs `exec python app.py --help`. The exec
  // replaces the shell with the app.
  EXPECT_EQ(app->Command,
            (std::vector<std::string>{"sh", "-lc", "exec python app.py \"$@\"", "velk-app"}));
  // Each binding holds the item, the way it is delivered and the app's variable name, in that
  // order. GCP_SA therefore reaches the app as a temporary file under the name CREDS.
  EXPECT_EQ(*app->Bindings,
            (std::vector<store::AppBinding>{{"OPENAI_API_KEY", "env", "OPENAI_API_KEY"},
                                            {"GCP_SA", "temp_file", "CREDS"}}));
  EXPECT_EQ(audits_, std::vector<std::string>{"run consumer.app.connect"});
  // No --install was given, so the PATH is left alone and the payload says so.
  EXPECT_NE(out_.str().find("\"path_update\":{\"changed\":false}"), std::string::npos)
      << out_.str();

  // A file item cannot be an environment variable; an unknown reference is the vault's error.
  EXPECT_EQ(run({"connect", "web", "--cmd", "x", "--env", "A=@GCP_SA"}).message(),
            "env delivery requires kv secret \"GCP_SA\"");
  EXPECT_TRUE(
      base::Is(run({"connect", "web", "--cmd", "x", "--env", "A=@NOPE"}), store::ErrItemNotFound));
  // Element 2 is the script passed to sh -lc, the part that carries the --cmd text. Had either
  // refused connect been saved, it would read "exec x".
  EXPECT_EQ(stored("web")->Command[2], "exec python app.py \"$@\"") << "left as it was";
  // Secret mappings without --project-root belong to the working directory's project.
  EXPECT_EQ(resolvedRoots_.front(), ".");
  EXPECT_EQ(stored("web")->ProjectRoot, project_);
}

// An app is given only what `velk run` in its project would deliver: an item the project does
// not see is refused with the same message and status, also for a record saved without a project.
TEST_F(AppFamilyTest, ConnectRefusesItemsNotExposedToTheProject) {
  // HIDDEN is in the vault without an alias in the project, so the refusal is about exposure and
  // not about a missing item.
  put("HIDDEN", "kv", false);
  put("SHOWN");
  const std::string notExposed =
      "reference not found: not exposed to project: reference \"@HIDDEN\"";
  // A reference may be written with or without the '@'; both are refused, and the message shows it
  // with the '@' either way.
  for (const std::string ref : {"@HIDDEN", "HIDDEN"}) {
    base::Error err = run({"connect", "leak", "--cmd", "sh /tmp/x.sh", "--env", "X=" + ref});
    EXPECT_EQ(err.message(), notExposed) << ref;
    EXPECT_TRUE(base::Is(err, store::ErrReferenceNotExposed)) << ref;
  }
  EXPECT_FALSE(stored("leak"));

  // The connect flow is called directly because the command would fill in the working directory's
  // project. Here ProjectRoot stays empty, so even SHOWN, which the project does see, is refused:
  // there is no project it could be exposed to.
  AppConnectConfig config;
  config.Name = "noproject";
  config.Command = "x";
  config.EnvMappings = {{"X", "@SHOWN"}};
  std::istringstream in;
  auto h = deps_.OpenVault(base::Background());
  auto saved = connectAppConsumerWithHandle(base::Background(), *h, config, &in, out_, err_, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "reference not found: not exposed to project: reference \"@SHOWN\"");
}

TEST_F(AppFamilyTest, ReconnectKeepsTheFirstSaveAndTheLauncher) {
  put("A");
  ASSERT_FALSE(run({"connect", "web", "--cmd", "one", "--install"})) << err_.str();
  auto first = stored("web");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LauncherPath, base::JoinPath(paths_.HomeDir, "bin/web"));
  // This connect has no --install, so the launcher path checked below can only have been carried
  // over from the first record.
  ASSERT_FALSE(run({"connect", "web", "--cmd", "two", "--env", "A=A"}));
  auto second = stored("web");
  // The command is replaced while the creation time and the launcher path stay, so reconnecting
  // updates a record instead of starting a new one.
  EXPECT_EQ(second->Command[2], "exec two \"$@\"");
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(second->LauncherPath, first->LauncherPath);
}

// What can refuse the PATH step is looked at before anything is written: the record, the
// launcher and the vault's audit log stay as they were.
TEST_F(AppFamilyTest, ARefusedPathStepWritesNothing) {
  ASSERT_FALSE(run({"connect", "web", "--cmd", "one"}));
  const store::AppConsumer before = *stored("web");
  // This counts the events in the vault's own audit log, which is separate from audits_, the calls
  // noted by the fixture's hook.
  const size_t events = AuditEvents().size();
  // The PATH step needs the user's home directory to find the start-up file, so this failure stops
  // it. The commands below pass --add-to-path=always so that the step is wanted at all.
  env_.processes.UserHomeDir = []() -> base::Result<std::string> {
    return base::Fail(base::Error::New("$HOME is not defined"));
  };
  // Connect of an existing app, and of a new one, and install.
  EXPECT_EQ(run({"connect", "web", "--cmd", "two", "--install", "--add-to-path=always"}).message(),
            "$HOME is not defined");
  EXPECT_EQ(run({"connect", "new", "--cmd", "two", "--install", "--add-to-path=always"}).message(),
            "$HOME is not defined");
  EXPECT_TRUE(base::Is(stored("new").error(), store::ErrConsumerNotFound));
  EXPECT_EQ(run({"install", "web", "--add-to-path=always"}).message(), "$HOME is not defined");
  EXPECT_EQ(*stored("web"), before);
  EXPECT_EQ(AuditEvents().size(), events);
  // Not even the directory for launchers may be there. Lstat does not follow links, so a dangling
  // link would be noticed too.
  EXPECT_FALSE(RealMachine().files.Lstat(base::JoinPath(paths_.HomeDir, "bin")).has_value());
  EXPECT_TRUE(audits_.size() == 1) << "only the first connect is audited";
}

// A write that fails after others went through takes them back: the launcher as it was (or gone
// with the directory made for it), the start-up file as it was (or gone). The record is saved
// last, so a failed write leaves it, its update time and the vault's audit log untouched.
TEST_F(AppFamilyTest, AWriteThatFailsLateTakesBackTheEarlierOnes) {
  ASSERT_FALSE(run({"connect", "web", "--cmd", "one"}));
  const std::string bin = base::JoinPath(paths_.HomeDir, "bin");
  const std::string launcher = base::JoinPath(bin, "web");
  const std::string startup = base::JoinPath(dir_.file("user"), ".profile");
  // Built for the same home and app but with another velk path, so it counts as velk's own
  // launcher and yet differs from what an install writes now. A rollback that left the new text in
  // place would show.
  const std::string older = appLauncherContent(paths_.HomeDir, "/old/velk", "web");
  // The working functions are kept so that the failing ones can pass other paths through, and so
  // that they can be put back after each command.
  const auto writeFile = env_.files.WriteFile;
  const auto writeNew = env_.files.WriteNew;
  // With SHELL empty the start-up file is .profile, the path held in `startup`.
  home_.Set("SHELL", "");
  // The two points of failure lie at different depths. A start-up file that fails has only the
  // launcher before it; a vault write that fails may have both files to take back.
  enum class Failing { startupFile, vault };
  struct Case {
    std::string name;
    Failing failing;
    bool refresh;  // a launcher of an earlier install is there
    std::vector<std::string> args;
    std::optional<std::string> startupBefore = std::nullopt;  // the start-up file's text, if any
  };
  // The start-up file cases need --add-to-path=always, as otherwise that file is never written and
  // nothing fails. Between them the cases cover a launcher that is new or refreshed, a record that
  // is new or already there, and a start-up file that is absent or the user's own.
  const std::vector<Case> cases = {
      {"start-up file, new launcher",
       Failing::startupFile,
       false,
       {"install", "web", "--add-to-path=always"}},
      {"start-up file, refreshed launcher",
       Failing::startupFile,
       true,
       {"install", "web", "--add-to-path=always"}},
      {"vault, new launcher", Failing::vault, false, {"install", "web", "--add-to-path=never"}},
      {"vault, refreshed launcher",
       Failing::vault,
       true,
       {"install", "web", "--add-to-path=always"}},
      {"start-up file, new app",
       Failing::startupFile,
       false,
       {"connect", "new", "--cmd", "x", "--install", "--add-to-path=always"}},
      {"start-up file, reconnected app",
       Failing::startupFile,
       true,
       {"connect", "web", "--cmd", "two", "--install", "--add-to-path=always"}},
      {"vault, new app", Failing::vault, false, {"connect", "new", "--cmd", "x", "--install"}},
      {"vault, start-up file of the user's",
       Failing::vault,
       false,
       {"connect", "new", "--cmd", "x", "--install", "--add-to-path=always"},
       "alias ll='ls -l'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither directory, so anything found afterwards was left by this
    // case's command or put there by its set-up.
    std::filesystem::remove_all(bin);
    std::filesystem::remove_all(dir_.file("user"));
    if (c.startupBefore) {
      std::filesystem::create_directories(dir_.file("user"));
      testsupport::WriteAll(startup, *c.startupBefore);
      // 0640 is set explicitly so that the check below covers the permissions as well as the text;
      // a file written again with other permissions would fail it.
      ASSERT_EQ(::chmod(startup.c_str(), 0640), 0);
    }
    if (c.refresh) {
      std::filesystem::create_directories(bin);
      testsupport::WriteAll(launcher, older);
      // The launcher gets 0750 for the same reason: its mode must come back along with its
      // content.
      ASSERT_EQ(::chmod(launcher.c_str(), 0750), 0);
    }
    const store::AppConsumer before = *stored("web");
    const size_t events = AuditEvents().size();
    auto eio = [](std::string_view p) { return base::PathError("write", p, EIO); };
    if (c.failing == Failing::startupFile) {
      // Only the start-up file fails; the launcher written before it goes through, which leaves
      // something to roll back.
      env_.files.WriteFile = [&](std::string_view p, std::string_view d, mode_t m) {
        return p == startup ? eio(p) : writeFile(p, d, m);
      };
    } else {
      env_.files.WriteNew = [&](std::string_view p, std::string_view d, mode_t m) {
        // Matching on the start of the file name also catches a name with more after
        // vault.json.enc. Other new files are written as usual.
        return base::HasPrefix(base::Base(p), "vault.json.enc") ? eio(p) : writeNew(p, d, m);
      };
    }
    const base::Error e = run(c.args);
    // The real functions go back before the checks and the next case. The failing ones hold this
    // iteration's locals by reference and must not outlive it.
    env_.files.WriteFile = writeFile;
    env_.files.WriteNew = writeNew;
    // The caller must see the write error that started it all, and no word of a failed rollback,
    // which would mean that an earlier write could not be undone.
    EXPECT_NE(e.message().find("input/output error"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("rollback failed"), std::string::npos) << e.message();
    if (c.startupBefore) {
      EXPECT_EQ(testsupport::ReadAll(startup), *c.startupBefore);
      auto info = RealMachine().files.Stat(startup);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->mode, 0640u);
    } else {
      // Without a start-up file beforehand, the directory made to hold it must be gone as well,
      // not just the file.
      EXPECT_FALSE(RealMachine().files.Lstat(dir_.file("user")).has_value());
    }
    // Holds for every case: "new" is either never saved or not part of the command.
    EXPECT_TRUE(base::Is(stored("new").error(), store::ErrConsumerNotFound));
    EXPECT_EQ(*stored("web"), before);
    EXPECT_EQ(AuditEvents().size(), events);
    if (c.refresh) {
      // The old text and mode are both back, so the user's earlier launcher still works as it did
      // before the failed command.
      EXPECT_EQ(testsupport::ReadAll(launcher), older);
      auto info = RealMachine().files.Stat(launcher);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->mode, 0750u);
    } else {
      EXPECT_FALSE(RealMachine().files.Lstat(bin).has_value());
    }
  }
  EXPECT_TRUE(audits_.size() == 1) << "only the first connect is audited";
}

TEST_F(AppFamilyTest, InstallWritesAndRecordsTheLauncher) {
  // An unknown app is refused before the launcher directory is made, as the next check shows.
  EXPECT_TRUE(base::Is(run({"install", "ghost"}), store::ErrConsumerNotFound));
  EXPECT_FALSE(RealMachine().files.Lstat(base::JoinPath(paths_.HomeDir, "bin")).has_value());

  ASSERT_FALSE(run({"connect", "web", "--cmd", "one"}));
  ASSERT_FALSE(run({"install", "web", "--add-to-path=never", "--json"}));
  EXPECT_NE(out_.str().find("\"path_update\":{\"changed\":false}"), std::string::npos);
  EXPECT_EQ(stored("web")->LauncherPath, base::JoinPath(paths_.HomeDir, "bin/web"));
  // With --add-to-path=never the user's home is not touched at all, not even to create it.
  EXPECT_FALSE(RealMachine().files.Lstat(dir_.file("user")).has_value());
  EXPECT_EQ(audits_.back(), "run consumer.app.install");

  // A file of the user's at the launcher path stops install before the record changes.
  ASSERT_FALSE(run({"connect", "mine", "--cmd", "one"}));
  // A plain script without the content velk writes into its launchers. Install must refuse to
  // overwrite it.
  testsupport::WriteAll(base::JoinPath(paths_.HomeDir, "bin/mine"), "#!/bin/sh\n");
  EXPECT_NE(run({"install", "mine"}).message().find("is not managed by velk"), std::string::npos);
  // The path stays empty, so a later disconnect has no reason to look at the user's file.
  EXPECT_EQ(stored("mine")->LauncherPath, "");
}

TEST_F(AppFamilyTest, RunForwardsEveryWordAfterTheName) {
  ASSERT_FALSE(run({"connect", "web", "--cmd", "serve"}));
  // After the name, --help belongs to the app, so velk shows no help, and a "--" further along is
  // passed on unchanged.
  ASSERT_FALSE(run({"run", "web", "--help", "--", "-x"}));
  // One "--" right after the name only ends velk's words (launchers write it); a second is the
  // app's.
  ASSERT_FALSE(run({"run", "web", "--", "--help"}));
  ASSERT_FALSE(run({"run", "web", "--", "--", "x"}));
  // A blank SHELL counts as unset, and /bin/sh is used instead.
  home_.Set("SHELL", " ");
  ASSERT_FALSE(run({"shell", "web", "-c", "env"}));
  ASSERT_FALSE(run({"shell", "web", "--", "-c", "env"}));
  home_.Set("SHELL", "/bin/zsh");
  // An app that ends with a code other than zero becomes an error of the command, with the code in
  // its message.
  exitCode_ = 3;
  EXPECT_EQ(run({"shell", "web"}).message(), "command exited with code 3");
  // `run` puts the extra words after the stored command, so they arrive in the script's "$@".
  // `shell` leaves the stored command out and starts the user's shell with -l and the words. For
  // example, `shell web -- -c env` gives /bin/sh -l -c env.
  const std::vector<execution> want = {
      {"web", "run", {"sh", "-lc", "exec serve \"$@\"", "velk-app", "--help", "--", "-x"}},
      {"web", "run", {"sh", "-lc", "exec serve \"$@\"", "velk-app", "--help"}},
      {"web", "run", {"sh", "-lc", "exec serve \"$@\"", "velk-app", "--", "x"}},
      {"web", "shell", {"/bin/sh", "-l", "-c", "env"}},
      {"web", "shell", {"/bin/sh", "-l", "-c", "env"}},
      {"web", "shell", {"/bin/zsh", "-l"}},
  };
  EXPECT_EQ(executed_, want);
  EXPECT_TRUE(base::Is(run({"run", "ghost"}), store::ErrConsumerNotFound));
}

TEST_F(AppFamilyTest, AProtectedContextCannotConnectInstallOrRun) {
  ASSERT_FALSE(run({"connect", "web", "--cmd", "serve"}));
  // Connecting web above left one audit entry. Clearing it makes the empty check below speak only
  // for the refused commands.
  audits_.clear();
  deps_.RefuseProtectedContext = [](const base::Context&, store::Handle&) {
    return base::Error::New("refused: agent-protected");
  };
  // The first element spells out its type because a nested braced list alone gives the compiler
  // nothing to deduce the element type from.
  for (std::vector<std::string> args : {std::vector<std::string>{"connect", "other", "--cmd", "x"},
                                        {"install", "web", "--add-to-path=never"},
                                        {"run", "web"},
                                        {"shell", "web"}}) {
    EXPECT_EQ(run(args).message(), "refused: agent-protected") << args[0];
  }
  // The refusal comes before any effect: nothing was run or audited, no record was added and web
  // got no launcher.
  EXPECT_TRUE(executed_.empty());
  EXPECT_TRUE(audits_.empty());
  EXPECT_TRUE(base::Is(stored("other").error(), store::ErrConsumerNotFound));
  EXPECT_EQ(stored("web")->LauncherPath, "");
  // Listing stays open too; the hook is still set here and does not stop either command.
  EXPECT_FALSE(run({"list"}));
  EXPECT_FALSE(run({"disconnect", "web"})) << "removing an app gives nothing away";
}

TEST_F(AppFamilyTest, DisconnectKeepsTheAppWhenTheLauncherCannotGo) {
  ASSERT_FALSE(run({"connect", "web", "--cmd", "serve", "--install"}));
  const store::AppConsumer before = *stored("web");
  const std::string launcher = before.LauncherPath;
  const auto remove = env_.files.Remove;
  // The launcher cannot be removed, and the command fails with that error. Had the record gone
  // first, a launcher would be left for an app that no longer exists.
  env_.files.Remove = [](std::string_view p) { return base::PathError("remove", p, EACCES); };
  EXPECT_EQ(run({"disconnect", "web"}).message(), "remove " + launcher + ": permission denied");
  EXPECT_EQ(*stored("web"), before) << "the record is never touched";

  // A record that cannot be deleted gets its launcher back, as it was.
  env_.files.Remove = remove;
  const std::string content = testsupport::ReadAll(launcher);
  // A mode set by hand, so that restoring the text alone is not enough to pass.
  ASSERT_EQ(::chmod(launcher.c_str(), 0750), 0);
  const auto writeNew = env_.files.WriteNew;
  // Removal works again, so the launcher is already gone when saving the vault fails. The command
  // then has to write it anew from what it read before.
  env_.files.WriteNew = [&](std::string_view p, std::string_view d, mode_t m) {
    if (base::HasPrefix(base::Base(p), "vault.json.enc")) return base::PathError("write", p, EIO);
    return writeNew(p, d, m);
  };
  EXPECT_NE(run({"disconnect", "web"}).message().find("input/output error"), std::string::npos);
  // Put back at once, since the successful disconnect further down has to save the vault.
  env_.files.WriteNew = writeNew;
  EXPECT_EQ(*stored("web"), before);
  EXPECT_EQ(testsupport::ReadAll(launcher), content);
  auto info = RealMachine().files.Stat(launcher);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0750u);

  env_.files.Remove = remove;
  ASSERT_FALSE(run({"disconnect", "web", "--json"}));
  EXPECT_EQ(out_.str(), "{\"consumer_name\":\"web\",\"outcome\":\"disconnected\"}");
  EXPECT_FALSE(RealMachine().files.Lstat(launcher).has_value());
  EXPECT_TRUE(base::Is(stored("web").error(), store::ErrConsumerNotFound));

  // A file the user put at the stored path is left, and they are told.
  ASSERT_FALSE(run({"connect", "mine", "--cmd", "serve", "--install"}));
  testsupport::WriteAll(launcher + "-unused", "");
  // The record still points at this path, but the file there is now the user's. Disconnect must
  // look at the content before it removes anything.
  testsupport::WriteAll(stored("mine")->LauncherPath, "#!/bin/sh\necho mine\n");
  ASSERT_FALSE(run({"disconnect", "mine"}));
  EXPECT_EQ(testsupport::ReadAll(base::JoinPath(paths_.HomeDir, "bin/mine")),
            "#!/bin/sh\necho mine\n");
  // The notice goes to the error stream and the command still succeeds, so the result on the
  // output stream is not mixed with it.
  EXPECT_NE(err_.str().find("it is not a velk-managed launcher"), std::string::npos) << err_.str();
}

TEST_F(AppFamilyTest, ListShowsEverySavedApp) {
  // Extra words are a usage error that is only returned; the next check shows that nothing was
  // printed.
  EXPECT_EQ(run({"list", "extra", "words"}).message(), "usage: velk app list [--json]");
  EXPECT_EQ(out_.str(), "");
  ASSERT_FALSE(run({"list"}));
  // With no apps saved the list is an empty array, not null, so a reader can loop over it without
  // a special case.
  EXPECT_EQ(out_.str(), "{\"consumers\":[]}");
  ASSERT_FALSE(run({"connect", "b", "--cmd", "x"}));
  ASSERT_FALSE(run({"connect", "a", "--cmd", "x"}));
  ASSERT_FALSE(run({"list"}));
  // b was saved before a and yet a is listed first, so the order follows the names and not the
  // time of saving.
  EXPECT_LT(out_.str().find("\"name\":\"a\""), out_.str().find("\"name\":\"b\""));
}

}  // namespace
}  // namespace velk::app::appops
