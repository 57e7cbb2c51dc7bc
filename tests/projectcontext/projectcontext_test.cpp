/*
 * Checks how a project directory gets bound to the vault, first as a bare decision and then for
 * real. The first half hands Ensure, EnsureExplicit, EnsureBinding, CheckExplicit and Bind a set
 * of fake operations and compares the recorded calls. A full run resolves the project, loads
 * defaults, finds the canonical root, asks about git, installs hooks, upserts the binding and
 * resolves again; a project already bound, a refusal or an error ends it early. The second half
 * takes its operations from commandLineDeps and looks at what real repositories, the saved
 * configuration, the vault and the audit log hold afterwards.
 */
#include "projectcontext/projectcontext.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "../hooks/git_fixture.hpp"
#include "audit/log.hpp"
#include "base/environment.hpp"
#include "hooks/hooks.hpp"
#include "paths/paths.hpp"
#include "support/cheap_kdf.hpp"

namespace velk::projectcontext {
namespace {

// Init sets the vault up with this password and later opens have to give the same one, in SetUp as
// well as in StoredBindings.
constexpr char kPassword[] = "correct horse battery staple";

// A vault under VELK_HOME in the scratch directory, with the cheap key derivation, and the
// saved command-line configuration in the scratch XDG_CONFIG_HOME.
class ProjectContextTest : public testsupport::GitScratchTest {
 protected:
  void SetUp() override {
    GitScratchTest::SetUp();
    // VELK_HOME has to be set before Store::New reads the environment, or the vault would not land
    // in the scratch directory.
    vars_.Set("VELK_HOME", base::JoinPath(tmp_, "velk-home"));
    env_ = testsupport::CheapKdf(env_);
    auto store = store::Store::New(env_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::make_unique<store::Store>(*store);
    // An error converts to true when it holds a failure, so ASSERT_FALSE means success here, while
    // results are checked with ASSERT_TRUE. A fatal failure in SetUp makes gtest skip the test
    // body, so tests may use store_ and handle_ without a null check.
    ASSERT_FALSE(store_->Init(base::Background(), kPassword));
    auto handle = store_->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(handle) << handle.error().message();
    handle_ = std::make_unique<store::Handle>(std::move(*handle));
  }

  void SaveConfig(const std::string& json) {
    WriteFile(base::JoinPath(tmp_, "xdg/velk-cli.json"), json, 0600);
  }
  // Reads the types of the logged events in the order the log returns them. A failed read is
  // reported with EXPECT, since gtest's ASSERT macros need a function returning void, and the list
  // then comes back empty.
  std::vector<std::string> AuditTypes() {
    audit::Log log(store_->paths().AuditPath, env_);
    std::vector<std::string> out;
    auto events = log.Events();
    EXPECT_TRUE(events) << events.error().message();
    if (events) {
      for (const auto& e : *events) out.push_back(e.Type);
    }
    return out;
  }
  // Opens the vault afresh, so the count reflects what was saved and not just what handle_ holds
  // in memory. A failed open gives 999, which cannot pass for the 0 or 1 that the tests expect.
  size_t StoredBindings() {
    auto h = store_->OpenWithPassword(base::Background(), kPassword);
    return h ? h->state().bindings.size() : 999;
  }

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::Handle> handle_;
};

// --- The decision, over recorded operations --------------------------------------------------

// Operations that answer as configured and record each call with its arguments.
struct FakeOps {
  // Each entry is written before the operation answers, so a call that fails is recorded too.
  std::vector<std::string> calls;
  // Each resolution removes the front entry, so a test must queue at least as many views as the
  // code under test asks for; front() on an empty vector is undefined.
  std::vector<base::Result<store::BindingView>> views;  // answered in turn
  base::Result<Defaults> defaults = Defaults{true, true, "session"};
  base::Result<std::string> canonical = std::string("/canon");
  bool git = true;
  base::Error installErr;
  base::Result<store::Binding> upserted = store::Binding{"b1", "/canon", {}, "session", true};

  // The lambdas capture `this`, so the FakeOps object must stay in place and outlive the returned
  // deps. Answers are read at call time, which lets a test change fields such as `git` after
  // calling Deps().
  ProjectContextDeps Deps() {
    ProjectContextDeps d;
    d.ResolveBindingView = [this](store::Handle&, const base::Context&, std::string_view root) {
      calls.push_back("view " + std::string(root));
      auto v = views.front();
      views.erase(views.begin());
      return v;
    };
    d.LoadDefaults = [this] {
      calls.push_back("defaults");
      return defaults;
    };
    d.CanonicalProjectRoot = [this](const base::Context&, std::string_view root) {
      calls.push_back("canonical " + std::string(root));
      return canonical;
    };
    d.LooksLikeGitRepo = [this](std::string_view root) {
      calls.push_back("git " + std::string(root));
      return git;
    };
    d.InstallHooks = [this](std::string_view root) {
      calls.push_back("hooks " + std::string(root));
      return installErr;
    };
    d.UpsertBinding = [this](store::Handle&, const base::Context&, std::string_view root,
                             const AliasMap& aliases, std::string_view policy, bool hook) {
      // Flattens the arguments into one line, such as "upsert /repo weird hooks db=DB_URL". With
      // no aliases the line ends after the hook word, so an exact comparison also proves that none
      // were passed.
      std::string line = "upsert " + std::string(root) + " " + std::string(policy) +
                         (hook ? " hooks" : " nohooks");
      for (const auto& [alias, item] : aliases) line += " " + alias + "=" + item;
      calls.push_back(line);
      return upserted;
    };
    return d;
  }
};

// An empty View.ID is what marks a project as unbound; the canonical root and an alias can be
// present all the same.
store::BindingView unboundView() {
  store::BindingView v;
  v.View.CanonicalRoot = "/canon";
  v.View.Aliases = {{"secret_01", "API_KEY"}};
  return v;
}

// The ID alone makes this view count as bound. It carries a reference row, so a test can tell
// whether rows are passed on or dropped.
store::BindingView boundView() {
  store::BindingView v;
  v.View.ID = "b1";
  v.View.CanonicalRoot = "/canon";
  v.References.push_back(store::VisibleReference{"confidential", "secret_01", "API_KEY", "@API_KEY",
                                                 "kv", "auto", "none"});
  return v;
}

// The expected call list is the heart of each case: it fixes the order, where the run stops, and
// that hooks go in before the binding is written. The upsert lines end without aliases although
// unboundView() has one, so an alias that is merely visible is not written into the vault.
TEST_F(ProjectContextTest, Ensure_DecidesInOrder) {
  struct Case {
    std::string name;
    Defaults defaults;
    bool git;
    bool explicitly;
    std::vector<std::string> wantCalls;
    bool wantBoundNow;
    std::string wantError;
  };
  // The doubled space is intended: "view " is followed by the root " ./proj ", which reaches the
  // resolver and the canonical lookup untrimmed. From the git check on, the calls use "/canon",
  // the canonical root.
  const std::string view = "view  ./proj ";
  const std::vector<Case> cases = {
      {"auto-protect-off", {false, true, "session"}, true, false, {view, "defaults"}, false, ""},
      {"not-git",
       {true, true, "session"},
       false,
       false,
       {view, "defaults", "canonical  ./proj ", "git /canon"},
       false,
       ""},
      {"binds-with-hooks",
       {true, true, "access"},
       true,
       false,
       {view, "defaults", "canonical  ./proj ", "git /canon", "hooks /canon",
        "upsert /canon access hooks", "view /canon"},
       true,
       ""},
      {"binds-without-hooks",
       {true, false, "session"},
       true,
       false,
       {view, "defaults", "canonical  ./proj ", "git /canon",
        "upsert /canon session nohooks", "view /canon"},
       true,
       ""},
      {"explicit-ignores-auto-protect",
       {false, true, "auto"},
       true,
       true,
       {view, "defaults", "canonical  ./proj ", "git /canon", "hooks /canon",
        "upsert /canon auto hooks", "view /canon"},
       true,
       ""},
      {"explicit-not-git",
       {true, true, "session"},
       false,
       true,
       {view, "defaults", "canonical  ./proj ", "git /canon"},
       false,
       "project \" ./proj \" is not a git repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOps ops;
    // The first view answers the opening resolution, the second the one made after the upsert.
    // Cases that stop early leave the second unused.
    ops.views = {unboundView(), boundView()};
    ops.defaults = c.defaults;
    ops.git = c.git;
    auto deps = ops.Deps();
    auto got = c.explicitly ? EnsureExplicit(base::Background(), *handle_, " ./proj ", deps)
                            : Ensure(base::Background(), *handle_, " ./proj ", deps);
    EXPECT_EQ(ops.calls, c.wantCalls);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->BoundNow, c.wantBoundNow);
    // After binding now, the expected answer is the second resolution's view and not the value
    // that the upsert returned. When nothing was bound, the unbound view is handed back without an
    // error.
    store::BindingView want = c.wantBoundNow ? boundView() : unboundView();
    EXPECT_EQ(got->Binding, want.View);
    EXPECT_EQ(got->References, want.References);
  }
}

// For the binding alone, both resolutions (before and after binding now) go through
// `ResolveBinding` when it is set, and the answer is the view's binding without its aliases and
// with no rows; left empty, the whole view is asked for and cut down the same way.
TEST_F(ProjectContextTest, EnsureBinding_ResolvesTheBindingAlone) {
  for (bool alone : {true, false}) {
    for (bool bound : {true, false}) {
      SCOPED_TRACE(std::string(alone ? "ResolveBinding" : "ResolveBindingView") +
                   (bound ? ", bound" : ", bound now"));
      FakeOps ops;
      // A bound project is resolved once, an unbound one twice, and the queue holds just that many
      // views.
      ops.views = bound ? std::vector<base::Result<store::BindingView>>{boundView()}
                        : std::vector<base::Result<store::BindingView>>{unboundView(), boundView()};
      auto deps = ops.Deps();
      if (alone) {
        // The recording fake is copied before the member is emptied, so the new ResolveBinding can
        // still draw on the queued views. With ResolveBindingView left empty, a call to it could
        // not pass unnoticed.
        auto whole = deps.ResolveBindingView;
        deps.ResolveBindingView = nullptr;
        deps.ResolveBinding = [&ops, whole](store::Handle& h, const base::Context& ctx,
                                            std::string_view root) -> base::Result<store::Binding> {
          ops.calls.push_back("alone");
          auto view = whole(h, ctx, root);
          if (!view) return base::Fail(view.error());
          store::Binding b = view->View;
          b.Aliases.clear();
          return b;
        };
      }
      auto got = EnsureBinding(base::Background(), *handle_, " ./proj ", deps);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->BoundNow, !bound);
      store::Binding want = boundView().View;
      want.Aliases.clear();
      EXPECT_EQ(got->Binding, want);
      EXPECT_TRUE(got->References.empty());
      const size_t resolutions = bound ? 1 : 2;
      EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "alone"), alone ? resolutions : 0);
      // The last call is a resolution in both cases: of the root as given when the project was
      // bound, of the canonical root after binding now.
      EXPECT_EQ(ops.calls.back(), bound ? "view  ./proj " : "view /canon");
    }
  }
}

// The explicit request's checks alone: the same calls up to the binding, the same error, and
// neither hooks nor a binding written.
TEST_F(ProjectContextTest, CheckExplicit_ChecksAsBindingWouldAndWritesNothing) {
  const std::vector<std::string> checks = {"view  ./proj ", "defaults", "canonical  ./proj ",
                                           "git /canon"};
  for (bool git : {true, false}) {
    SCOPED_TRACE(git ? "git" : "not git");
    FakeOps ops;
    ops.views = {unboundView(), boundView()};
    // Auto-protect is off here, so reaching the git check shows that the explicit path does not
    // stop on that setting.
    ops.defaults = Defaults{false, true, "auto"};
    ops.git = git;
    base::Error err = CheckExplicit(base::Background(), *handle_, " ./proj ", ops.Deps());
    EXPECT_EQ(ops.calls, checks);
    EXPECT_EQ(err.message(), git ? "" : "project \" ./proj \" is not a git repo");
  }
}

TEST_F(ProjectContextTest, Ensure_BoundProjectConsultsNothingElse) {
  for (bool explicitly : {false, true}) {
    FakeOps ops;
    // One view is queued and one call expected: a bound project needs no defaults, git check,
    // hooks or upsert. BoundNow stays false because it tells whether this very call made the
    // binding.
    ops.views = {boundView()};
    auto deps = ops.Deps();
    auto got = explicitly ? EnsureExplicit(base::Background(), *handle_, "/p", deps)
                          : Ensure(base::Background(), *handle_, "/p", deps);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->BoundNow);
    EXPECT_EQ(got->Binding.ID, "b1");
    EXPECT_EQ(ops.calls, std::vector<std::string>{"view /p"});
  }
}

// wantCalls is the position of the failing step in the full run: view 1, defaults 2, canonical 3,
// git 4, hooks 5, upsert 6, second view 7. A larger count would mean that work went on after the
// failure. The git step has no case, as it answers with a plain bool and cannot fail.
TEST_F(ProjectContextTest, Ensure_PassesErrorsUpUnchanged) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    std::function<void(FakeOps&)> breakIt;
    size_t wantCalls;
  };
  const std::vector<Case> cases = {
      {"view", [&](FakeOps& o) { o.views = {base::Fail(boom)}; }, 1},
      {"defaults", [&](FakeOps& o) { o.defaults = base::Fail(boom); }, 2},
      {"canonical", [&](FakeOps& o) { o.canonical = base::Fail(boom); }, 3},
      {"hooks", [&](FakeOps& o) { o.installErr = boom; }, 5},  // nothing upserted
      {"upsert", [&](FakeOps& o) { o.upserted = base::Fail(boom); }, 6},
      {"second-view",
       [&](FakeOps& o) {
         // The first answer has to be an unbound view, or the run would end there and never reach
         // the second resolution.
         o.views = {unboundView(), base::Fail(boom)};
       },
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOps ops;
    ops.views = {unboundView(), boundView()};
    c.breakIt(ops);
    auto deps = ops.Deps();
    auto got = Ensure(base::Background(), *handle_, "/p", deps);
    ASSERT_FALSE(got);
    // Compares the error itself and not just its text, so callers can still recognise the original
    // error.
    EXPECT_TRUE(got.error().SameAs(boom)) << got.error().message();
    EXPECT_EQ(ops.calls.size(), c.wantCalls);
  }
}

// Unlike Ensure, Bind trims the root itself and goes straight to hooks and upsert, with no
// resolution, defaults or git check. It hands on the policy as given, here "weird", so a caller
// has to choose a valid one.
TEST_F(ProjectContextTest, Bind_TrimsRootAndCopiesAliases) {
  FakeOps ops;
  auto deps = ops.Deps();
  const AliasMap aliases = {{"db", "DB_URL"}};
  auto got =
      Bind(base::Background(), *handle_, "  /repo\n", aliases, "weird", WithHooks::yes, deps);
  ASSERT_TRUE(got);
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"hooks /repo", "upsert /repo weird hooks db=DB_URL"}));
  EXPECT_EQ(CloneAliases({}), AliasMap{});
  EXPECT_EQ(CloneAliases(aliases), aliases);
}

// These keys are the C++ member names, unlike the snake_case keys of the saved configuration file.
// The comparison is on the whole string, so the order of the keys counts too.
TEST(ProjectContextJson, DefaultsUseFieldNames) {
  EXPECT_EQ(base::Encode(ToJson(Defaults{true, false, "session"})),
            R"({"AutoProtectRepos":true,"AutoInstallHooks":false,"DefaultPolicy":"session"})");
}

// A binding with an ID passes; a default one, whose ID is empty, gives the error. The root goes
// into the message as it is, with its apostrophe unescaped.
TEST(RequireProjectBinding, NamesTheRoot) {
  EXPECT_FALSE(requireProjectBinding(store::Binding{"b1", "/r", {}, "auto", false}, "/r"));
  EXPECT_EQ(requireProjectBinding(store::Binding{}, "/tmp/it's").message(),
            "project \"/tmp/it's\" is not managed yet; run inside a git repo with auto-protect "
            "enabled or bind it explicitly");
}

// --- The command line's wiring, with a real vault and real git ------------------------------

TEST_F(ProjectContextTest, LoadProjectDefaults) {
  struct Case {
    std::string config;  // "" means no file
    Defaults want;
  };
  // A missing file or key falls back to true, true and "session". The policy is trimmed, so "
  // access " becomes "access", but it is matched by case: "ACCESS" and the unknown "strict" turn
  // into "session" without an error.
  const std::vector<Case> cases = {
      {"", {true, true, "session"}},
      {R"({"auto_protect_repos":false,"auto_install_hooks":false})", {false, false, "session"}},
      {R"({"default_capture_policy":" access "})", {true, true, "access"}},
      {R"({"default_capture_policy":"auto"})", {true, true, "auto"}},
      {R"({"default_capture_policy":"ACCESS"})", {true, true, "session"}},
      {R"({"default_capture_policy":"strict"})", {true, true, "session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Clears the file left by the case before, so that an empty config really means no file.
    // Removing a file that does not exist is no error here.
    std::filesystem::remove(base::JoinPath(tmp_, "xdg/velk-cli.json"));
    if (!c.config.empty()) SaveConfig(c.config);
    auto got = loadProjectDefaults(env_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Malformed JSON is reported as an error and does not fall back to the defaults.
  SaveConfig("{not json");
  EXPECT_FALSE(loadProjectDefaults(env_));
}

TEST_F(ProjectContextTest, PathLooksLikeGitRepo) {
  std::string repo = NewRepo("repo");
  std::string plain = base::JoinPath(tmp_, "plain");
  ASSERT_FALSE(base::MkdirAll(plain));
  std::string linked = base::JoinPath(tmp_, "linked");
  ASSERT_FALSE(base::MkdirAll(linked));
  ASSERT_EQ(::symlink((repo + "/.git").c_str(), (linked + "/.git").c_str()), 0);
  std::string wt = base::JoinPath(tmp_, "wt");
  // A linked worktree has a regular .git file with a gitdir line in place of a directory, and it
  // must count as a repository too.
  Git(repo, {"worktree", "add", "-q", wt});
  std::string fifo = base::JoinPath(tmp_, "fifo");
  ASSERT_FALSE(base::MkdirAll(fifo));
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
  // opened .git would hang this test.
  ASSERT_EQ(::mkfifo((fifo + "/.git").c_str(), 0600), 0);
  std::string fakeFile = base::JoinPath(tmp_, "fakefile");
  WriteFile(fakeFile + "/.git", "not a gitdir line\n");

  EXPECT_TRUE(pathLooksLikeGitRepo(repo, env_));
  EXPECT_TRUE(pathLooksLikeGitRepo(" " + repo + "\n", env_));
  EXPECT_TRUE(pathLooksLikeGitRepo(linked, env_));
  EXPECT_TRUE(pathLooksLikeGitRepo(wt, env_));
  EXPECT_FALSE(pathLooksLikeGitRepo("", env_));
  EXPECT_FALSE(pathLooksLikeGitRepo("   ", env_));
  EXPECT_FALSE(pathLooksLikeGitRepo(plain, env_));
  // The .git directory itself has no .git entry inside, so it is not taken for a working tree.
  EXPECT_FALSE(pathLooksLikeGitRepo(repo + "/.git", env_));
  EXPECT_FALSE(pathLooksLikeGitRepo(fifo, env_));
  EXPECT_FALSE(pathLooksLikeGitRepo(fakeFile, env_));
}

TEST_F(ProjectContextTest, FirstUse_BindsTheWorkingTreeOnceWithHooks) {
  std::string repo = NewRepo("app");
  ASSERT_FALSE(base::MkdirAll(repo + "/src/deep"));
  ASSERT_TRUE(handle_->UpsertItem("DB_URL", "kv", "postgres://x", {}));
  WriteFile(repo + "/.velk.manifest.json",
            R"({"version":"v1","references":[{"alias":"db","item":"DB_URL"}]})");
  const auto deps = commandLineDeps(env_);

  // Starts two levels below the top, while the binding is expected at the repository root.
  auto first = Ensure(base::Background(), *handle_, repo + "/src/deep", deps);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->BoundNow);
  EXPECT_EQ(first->Binding.ID.size(), 24u);
  EXPECT_EQ(first->Binding.CanonicalRoot, repo);
  EXPECT_EQ(first->Binding.DefaultCapturePolicy, "session");
  EXPECT_TRUE(first->Binding.HookInstalled);
  // The alias comes from the manifest and shows in the resolved view, whereas the binding stored
  // in the vault, checked below, has no aliases.
  EXPECT_EQ(first->Binding.Aliases, (AliasMap{{"db", "DB_URL"}}));
  ASSERT_EQ(first->References.size(), 1u);
  EXPECT_EQ(first->References[0].Alias, "db");
  EXPECT_EQ(hooks::Inspect(repo, env_).State, "ready");
  // Binding on first use exposes nothing that the manifest names: the vault never granted it.
  EXPECT_TRUE(handle_->state().bindings.at(repo).Aliases.empty());
  EXPECT_TRUE(base::Is(handle_->ResolveReference(base::Background(), repo, "db").error(),
                       store::ErrReferenceNotExposed));

  // A different subdirectory leads to the same canonical root, so the existing binding is found by
  // its ID and nothing is written again.
  auto again = Ensure(base::Background(), *handle_, repo + "/src", deps);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->BoundNow);
  EXPECT_EQ(again->Binding.ID, first->Binding.ID);
  EXPECT_FALSE(requireProjectBinding(again->Binding, repo));

  EXPECT_EQ(StoredBindings(), 1u);
  const auto types = AuditTypes();
  // A second upsert could leave the number of bindings at one, so the audit log is what proves
  // that a single write took place.
  EXPECT_EQ(std::count(types.begin(), types.end(), "binding.upsert"), 1);
}

TEST_F(ProjectContextTest, FirstUse_FollowsTheSavedDefaults) {
  // Built before either configuration is saved, and used for both, so the defaults have to be read
  // at each call and not when the deps are made.
  const auto deps = commandLineDeps(env_);
  {
    SCOPED_TRACE("auto-protect off");
    SaveConfig(R"({"auto_protect_repos":false})");
    std::string repo = NewRepo("off");
    auto got = Ensure(base::Background(), *handle_, repo, deps);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->BoundNow);
    EXPECT_EQ(got->Binding.ID, "");
    EXPECT_EQ(hooks::Inspect(repo, env_).State, "missing");
    EXPECT_EQ(requireProjectBinding(got->Binding, repo).message(),
              "project \"" + repo +
                  "\" is not managed yet; run inside a git repo with auto-protect enabled or "
                  "bind it explicitly");
    // Has to come before the explicit request below, which binds this same repository although
    // auto-protect is still off.
    EXPECT_EQ(StoredBindings(), 0u);

    auto explicitly = EnsureExplicit(base::Background(), *handle_, repo, deps);
    ASSERT_TRUE(explicitly) << explicitly.error().message();
    EXPECT_TRUE(explicitly->BoundNow);
  }
  {
    SCOPED_TRACE("no hooks, access policy");
    SaveConfig(R"({"auto_install_hooks":false,"default_capture_policy":" access "})");
    std::string repo = NewRepo("nohooks");
    auto got = Ensure(base::Background(), *handle_, repo, deps);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->BoundNow);
    EXPECT_FALSE(got->Binding.HookInstalled);
    EXPECT_EQ(got->Binding.DefaultCapturePolicy, "access");
    EXPECT_FALSE(base::Exists(repo + "/.git/hooks/pre-commit"));
  }
}

TEST_F(ProjectContextTest, FirstUse_DisabledHooksLeaveTheProjectUnbound) {
  std::string repo = NewRepo("disabled");
  // Pointing core.hooksPath at /dev/null is a common way to switch off git hooks. Hook
  // installation then fails, and since it runs before the upsert, no binding is left that would
  // claim hooks it does not have.
  Git(repo, {"config", "core.hooksPath", "/dev/null"});
  auto got = Ensure(base::Background(), *handle_, repo, commandLineDeps(env_));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "git hooks are disabled"))
      << got.error().message();
  EXPECT_EQ(StoredBindings(), 0u);
}

// Outside git, the automatic path declines quietly with an empty ID, while the explicit request is
// an error. That message quotes the root as the caller gave it, trailing slash included, and
// neither path stores a binding.
TEST_F(ProjectContextTest, OutsideGit) {
  std::string plain = base::JoinPath(tmp_, "plain");
  ASSERT_FALSE(base::MkdirAll(plain));
  const auto deps = commandLineDeps(env_);
  auto got = Ensure(base::Background(), *handle_, plain, deps);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->BoundNow);
  EXPECT_EQ(got->Binding.ID, "");

  auto explicitly = EnsureExplicit(base::Background(), *handle_, plain + "/", deps);
  ASSERT_FALSE(explicitly);
  EXPECT_EQ(explicitly.error().message(), "project \"" + plain + "/\" is not a git repo");
  EXPECT_EQ(StoredBindings(), 0u);
}

}  // namespace
}  // namespace velk::projectcontext
