// `velk check-repo` as git runs it: the installed hooks block commits and pushes that hold a
// stored value, with real git, a real vault and the built executable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "hooks/hooks.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk {
namespace check_repo_e2e {

namespace fs = std::filesystem;

const std::string kPassword = "correct horse battery staple";
const std::string kOpenAI = "sk-live/4f9b+2c7d<1e8a";
const std::string kConfigValue = "https://api.example.com";

struct Outcome {
  int status = -1;
  std::string out, err;
};

class CheckRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = base::EvalSymlinks(testsupport::ScratchDir("velk-check-repo").string());
    ASSERT_TRUE(real);
    tmp_ = *real;
    bin_ = tmp_ + "/bin";
    fs::create_directories(bin_);
    fs::create_symlink(VELK_BINARY, bin_ + "/velk");
    vars_ = {"VELK_HOME=" + tmp_ + "/velk-home",
             "HOME=" + tmp_ + "/home",
             "XDG_CONFIG_HOME=" + tmp_ + "/config",
             "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
             "LANG=C",
             "TMPDIR=" + tmp_,
             "VELK_TELEMETRY_DISABLED=1",
             "GIT_CONFIG_NOSYSTEM=1",
             "GIT_AUTHOR_NAME=Test",
             "GIT_AUTHOR_EMAIL=test@example.com",
             "GIT_COMMITTER_NAME=Test",
             "GIT_COMMITTER_EMAIL=test@example.com",
             "VELK_MASTER_PASSWORD=" + kPassword};
    // The hooks are installed and the vault made in this process, under the same home.
    for (const std::string& kv : vars_) {
      const size_t eq = kv.find('=');
      env_.Set(kv.substr(0, eq), kv.substr(eq + 1));
    }
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_GLOBAL"}) {
      env_.Set(name, std::nullopt);
    }
    fs::create_directories(tmp_ + "/home");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // A vault holding a confidential value and a configuration value.
  void MakeVault() {
    const base::Environment machine = testsupport::CheapKdf(base::Environment::System());
    auto st = store::Store::New(machine);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_FALSE(st->Init(base::Background(), kPassword));
    auto h = st->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->UpsertItem("OPENAI_API_KEY", "kv", kOpenAI, {}));
    ASSERT_TRUE(h->UpsertItem("API_BASE", "kv", kConfigValue, {}));
    ASSERT_TRUE(h->SetItemClassification("API_BASE", "configuration"));
  }

  Outcome Exec(const std::string& dir, std::vector<std::string> argv, std::string_view input = {},
               const std::vector<std::string>& extraEnv = {}) {
    base::SpawnOptions opts;
    auto path = base::LookPath(argv[0] == "velk" ? bin_ + "/velk" : argv[0]);
    EXPECT_TRUE(path) << argv[0];
    opts.path = path ? *path : argv[0];
    opts.argv = std::move(argv);
    opts.env = vars_;
    opts.env.insert(opts.env.end(), extraEnv.begin(), extraEnv.end());
    opts.dir = dir;
    auto res = base::RunCapture(base::Background(), opts, input);
    EXPECT_TRUE(res) << res.error().message();
    Outcome r;
    if (!res) return r;
    r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
    r.out = res->out;
    r.err = res->err;
    return r;
  }
  Outcome Git(const std::string& dir, std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "git");
    return Exec(dir, std::move(args), input);
  }
  void MustGit(const std::string& dir, const std::vector<std::string>& args) {
    Outcome r = Git(dir, args);
    ASSERT_EQ(r.status, 0) << base::Join(args, " ") << "\n" << r.err;
  }
  std::string GitOut(const std::string& dir, const std::vector<std::string>& args) {
    Outcome r = Git(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return base::TrimSpace(r.out);
  }
  Outcome Velk(const std::string& dir, std::vector<std::string> args, std::string_view input = {},
               const std::vector<std::string>& extraEnv = {}) {
    args.insert(args.begin(), "velk");
    return Exec(dir, std::move(args), input, extraEnv);
  }

  // A repository with one clean commit on main and the managed hooks installed.
  std::string NewRepo(const std::string& name) {
    const std::string repo = tmp_ + "/" + name;
    fs::create_directories(repo);
    MustGit(repo, {"init", "-q", "-b", "main"});
    Write(repo + "/README.md", "# project\n");
    MustGit(repo, {"add", "README.md"});
    MustGit(repo, {"commit", "-q", "--no-verify", "-m", "first"});
    EXPECT_FALSE(hooks::Install(repo, base::Environment::System()));
    return repo;
  }
  static void Write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_FALSE(base::WriteFileInPlace(path, data, 0644));
  }
  // The "repo_block" events of the audit log.
  std::vector<base::Json> RepoBlocks() {
    std::vector<base::Json> out;
    auto text = base::ReadFile(tmp_ + "/velk-home/audit.jsonl");
    if (!text) return out;
    for (const std::string& line : base::Split(*text, "\n")) {
      if (line.empty()) continue;
      auto ev = base::Parse(line);
      if (ev && (*ev)["type"] == "repo_block") out.push_back(*ev);
    }
    return out;
  }
  static base::Json ParseJSON(const std::string& text) {
    auto j = base::Parse(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : base::Json();
  }

  std::string tmp_, bin_;
  std::vector<std::string> vars_;
  testsupport::EnvGuard env_;
};

std::string urlQueryEscape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST_F(CheckRepoTest, PreCommitHookRefusesAStagedValueInAnyForm) {
  MakeVault();
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"raw", "OPENAI_API_KEY=" + kOpenAI + "\n"},
      {"base64", "token: " + base::Base64Encode(kOpenAI) + "\n"},
      {"hex", base::HexEncode(kOpenAI)},
      {"url", "https://x.test/?k=" + urlQueryEscape(kOpenAI)},
      {"json", "{\"key\":\"sk-live/4f9b+2c7d\\u003c1e8a\"}"},
  };
  const std::string repo = NewRepo("forms");
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  int blocks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(repo + "/settings.env", c.text);
    MustGit(repo, {"add", "settings.env"});
    Outcome commit = Git(repo, {"commit", "-q", "-m", "add settings"});
    EXPECT_NE(commit.status, 0);
    EXPECT_NE(commit.err.find("Detected 1 managed value in repository content."), std::string::npos)
        << commit.err;
    EXPECT_NE(commit.err.find("settings.env"), std::string::npos);
    EXPECT_NE(commit.err.find("OPENAI_API_KEY"), std::string::npos);
    EXPECT_NE(commit.err.find("managed secrets detected in repository content"), std::string::npos);
    EXPECT_EQ(commit.err.find(kOpenAI), std::string::npos) << "the value itself is never shown";
    EXPECT_EQ(GitOut(repo, {"rev-parse", "HEAD"}), head);

    // The hook's own exit status is the command's.
    Outcome hook = Exec(repo, {repo + "/.git/hooks/pre-commit"});
    EXPECT_EQ(hook.status, 5) << hook.err;
    blocks += 2;
  }
  std::vector<base::Json> events = RepoBlocks();
  ASSERT_EQ(static_cast<int>(events.size()), blocks);
  const base::Json& d = events.back()["details"];
  EXPECT_EQ(d["matches"], 1);
  EXPECT_EQ(d["override"], false);
  EXPECT_EQ(d["complete"], true);
  EXPECT_EQ(d["project_root"], repo);
  EXPECT_EQ(events.back()["actor"], "user");
}

TEST_F(CheckRepoTest, PreCommitHookLetsACleanCommitThrough) {
  MakeVault();
  const std::string repo = NewRepo("clean");
  // A configuration value is not a secret, and a value only in the working tree is not staged.
  Write(repo + "/app.env", "API_BASE=" + kConfigValue + "\n");
  Write(repo + "/local.env", "OPENAI_API_KEY=" + kOpenAI + "\n");
  MustGit(repo, {"add", "app.env"});
  Outcome commit = Git(repo, {"commit", "-q", "-m", "config"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_NE(commit.err.find("No managed values were detected"), std::string::npos) << commit.err;
  EXPECT_EQ(GitOut(repo, {"log", "-1", "--format=%s"}), "config");
  EXPECT_TRUE(RepoBlocks().empty());
}

// `commit -a` and `commit <path>` record a temporary index that git names in GIT_INDEX_FILE;
// that is what the hook must scan.
TEST_F(CheckRepoTest, PreCommitHookScansTheIndexTheCommitRecords) {
  MakeVault();
  const std::string repo = NewRepo("temporary-index");
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  Write(repo + "/README.md", "# project\nkey: " + base::Base64Encode(kOpenAI) + "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"commit", "-q", "-a", "-m", "all"},
        std::vector<std::string>{"commit", "-q", "-m", "only", "README.md"}}) {
    SCOPED_TRACE(args[2]);
    Outcome commit = Git(repo, args);
    EXPECT_NE(commit.status, 0);
    EXPECT_NE(commit.err.find("README.md"), std::string::npos) << commit.err;
    EXPECT_EQ(GitOut(repo, {"rev-parse", "HEAD"}), head);
  }
}

// A stored value of several lines (a key file) is refused in whichever line ends the file has:
// as stored, and with CR LF as a checkout on Windows or a copy from one writes it.
TEST_F(CheckRepoTest, PreCommitHookRefusesAValueOfSeveralLinesInEitherLineEnd) {
  MakeVault();
  const std::string pem =
      "-----BEGIN TEST KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLI\nnFEX6Ppy1tPf9Cnzj4p4WGeK\n"
      "-----END TEST KEY-----\n";
  {
    const base::Environment machine = testsupport::CheapKdf(base::Environment::System());
    auto st = store::Store::New(machine);
    ASSERT_TRUE(st);
    auto h = st->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->UpsertItem("DEPLOY_KEY", "file", pem, {}));
  }
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string repo = NewRepo("line-ends");
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  for (const auto& [name, text] : {std::pair{"LF", pem}, std::pair{"CR LF", crlf}}) {
    SCOPED_TRACE(name);
    Write(repo + "/deploy.pem", text);
    MustGit(repo, {"add", "deploy.pem"});
    Outcome hook = Exec(repo, {repo + "/.git/hooks/pre-commit"});
    EXPECT_EQ(hook.status, 5) << hook.out << hook.err;
    EXPECT_NE(hook.out.find("DEPLOY_KEY"), std::string::npos) << hook.out;
    EXPECT_EQ(hook.out.find("MIIBOgIBAAJBAKj34GkxFhD90vcNLYLI"), std::string::npos);
    Outcome commit = Git(repo, {"commit", "-q", "-m", "key"});
    EXPECT_NE(commit.status, 0);
    EXPECT_EQ(GitOut(repo, {"rev-parse", "HEAD"}), head);
  }
}

TEST_F(CheckRepoTest, PrePushHookRefusesAPushThatCarriesAValue) {
  MakeVault();
  const std::string remote = tmp_ + "/remote.git";
  fs::create_directories(remote);
  MustGit(remote, {"init", "-q", "--bare", "-b", "main"});
  const std::string repo = NewRepo("push");
  MustGit(repo, {"remote", "add", "origin", remote});
  Outcome first = Git(repo, {"push", "-q", "origin", "main"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string pushed = GitOut(repo, {"rev-parse", "HEAD"});

  // A value committed past the pre-commit hook, then removed again: the push still carries it.
  Write(repo + "/deploy.sh", "export KEY=" + kOpenAI + "\n");
  MustGit(repo, {"add", "deploy.sh"});
  MustGit(repo, {"commit", "-q", "--no-verify", "-m", "deploy"});
  Write(repo + "/deploy.sh", "export KEY=$KEY\n");
  MustGit(repo, {"commit", "-q", "-a", "-m", "use env"});
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  const std::string leakedBlob = GitOut(repo, {"rev-parse", "HEAD~1:deploy.sh"});

  Outcome push = Git(repo, {"push", "origin", "main"});
  EXPECT_NE(push.status, 0);
  const std::string shown = push.out + push.err;  // git passes the hook's output through
  EXPECT_NE(shown.find("git:blob:" + leakedBlob), std::string::npos) << shown;
  EXPECT_NE(push.err.find("managed secrets detected in repository content"), std::string::npos);
  EXPECT_EQ(GitOut(remote, {"rev-parse", "main"}), pushed);

  // The hook with git's input: exit status 5, and the JSON report names the object.
  const std::string updates = "refs/heads/main " + head + " refs/heads/main " + pushed + "\n";
  Outcome hook = Exec(repo, {repo + "/.git/hooks/pre-push", "origin", remote}, updates);
  EXPECT_EQ(hook.status, 5);
  Outcome json = Velk(repo, {"check-repo", "--pre-push", "--json"}, updates);
  EXPECT_EQ(json.status, 5);
  base::Json j = ParseJSON(base::Split(json.out, "\n")[0]);
  EXPECT_EQ(j["walker"], "git-outgoing");
  EXPECT_EQ(j["matches"], base::Json::parse("[{\"path\":\"git:blob:" + leakedBlob +
                                            "\",\"item_name\":\"OPENAI_API_KEY\"}]"));
  EXPECT_EQ(j["stats"]["sources_enumerated"], 6);  // two commits, two trees, two blobs

  // A clean branch goes through.
  MustGit(repo, {"checkout", "-q", "-b", "docs", pushed});
  Write(repo + "/docs.md", "how to deploy\n");
  MustGit(repo, {"add", "docs.md"});
  MustGit(repo, {"commit", "-q", "-m", "docs"});
  Outcome clean = Git(repo, {"push", "-q", "origin", "docs"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(GitOut(remote, {"rev-parse", "docs"}), GitOut(repo, {"rev-parse", "HEAD"}));

  // Deleting a remote branch opens no vault.
  Outcome del = Git(repo, {"push", "-q", "origin", "--delete", "docs"}, {});
  EXPECT_EQ(del.status, 0) << del.err;
}

TEST_F(CheckRepoTest, SourcesOverTheSizeLimitAreReportedAsSkipped) {
  MakeVault();
  const std::string repo = NewRepo("large");
  const std::string big(4194304 + 1, 'z');
  Write(repo + "/blob.bin", big);
  Write(repo + "/exact.bin", std::string(4194304 - kOpenAI.size(), 'y') + kOpenAI);
  MustGit(repo, {"add", "blob.bin"});

  Outcome staged = Velk(repo, {"check-repo", "--staged", "--json"});
  EXPECT_EQ(staged.status, 0) << staged.err;
  base::Json j = ParseJSON(staged.out);
  EXPECT_EQ(j["skipped"],
            base::Json::parse(
                "[{\"path\":\"blob.bin\",\"size\":4194305,\"reason\":\"over_max_bytes\"}]"));
  EXPECT_EQ(j["complete"], false);
  EXPECT_TRUE(j["matches"].is_null());

  Outcome strict = Velk(repo, {"check-repo", "--staged", "--fail-on-skipped"});
  EXPECT_EQ(strict.status, 4);
  EXPECT_NE(strict.err.find("1 source(s) skipped without being scanned"), std::string::npos)
      << strict.err;
  EXPECT_NE(strict.out.find("blob.bin: over_max_bytes (4194305 bytes)"), std::string::npos)
      << strict.out;
  // Under the pre-commit hook git runs this, and git commit takes no velk flags.
  EXPECT_NE(strict.err.find("run `git commit --no-verify` to bypass the hook"), std::string::npos)
      << strict.err;
  Outcome allowed =
      Velk(repo, {"check-repo", "--staged", "--fail-on-skipped", "--allow-managed-secrets"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;

  // A file of exactly the limit is read in the working tree.
  Outcome tree = Velk(repo, {"check-repo", "--json"});
  EXPECT_EQ(tree.status, 5);
  j = ParseJSON(base::Split(tree.out, "\n")[0]);
  EXPECT_EQ(j["matches"],
            base::Json::parse("[{\"path\":\"exact.bin\",\"item_name\":\"OPENAI_API_KEY\"}]"));
  EXPECT_EQ(j["skipped"].size(), 1u);

  // The pre-push hook fails on a skipped object.
  MustGit(repo, {"commit", "-q", "-m", "large"});
  const std::string remote = tmp_ + "/remote.git";
  fs::create_directories(remote);
  MustGit(remote, {"init", "-q", "--bare", "-b", "main"});
  MustGit(repo, {"remote", "add", "origin", remote});
  Outcome push = Git(repo, {"push", "origin", "main"});
  EXPECT_NE(push.status, 0);
  EXPECT_NE(push.err.find("1 source(s) skipped without being scanned"), std::string::npos)
      << push.err;
}

TEST_F(CheckRepoTest, ExitStatusesOfEachOutcome) {
  const std::string repo = NewRepo("statuses");
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  const std::string zero(40, '0');

  // Without a vault: nothing to match, a warning, incomplete, and a pass.
  Outcome none = Velk(repo, {"check-repo"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.err.find("warning: vault not initialized; managed-value matching was skipped\n"),
            std::string::npos)
      << none.err;
  Outcome noneJSON = Velk(repo, {"check-repo", "--json"});
  EXPECT_EQ(noneJSON.status, 0);
  EXPECT_EQ(noneJSON.err, "");
  base::Json j = ParseJSON(noneJSON.out);
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["warning"], "vault not initialized; managed-value matching was skipped");
  EXPECT_TRUE(j["matches"].is_null());
  EXPECT_EQ(j["override"], false);
  EXPECT_EQ(j["walker"], "git-ls-files");

  MakeVault();
  Write(repo + "/leak.txt", kOpenAI);
  const std::vector<std::string> noPassword = {"VELK_MASTER_PASSWORD="};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
    int status;
    std::string errText;
  };
  const std::vector<Case> cases = {
      {"both modes",
       {"--staged", "--pre-push"},
       "",
       {},
       1,
       "--staged and --pre-push cannot be combined"},
      {"bad pre-push input",
       {"--pre-push"},
       "refs/heads/main " + head + "\n",
       {},
       1,
       "invalid pre-push ref update on line 1; expected local-ref local-oid remote-ref "
       "remote-oid"},
      {"locked vault", {}, "", noPassword, 3, "vault is locked; cannot scan for managed secrets"},
      {"locked vault, override",
       {"--allow-managed-secrets"},
       "",
       noPassword,
       0,
       "warning: vault locked; managed-value matching was skipped (override)"},
      {"wrong password",
       {},
       "",
       {"VELK_MASTER_PASSWORD=wrong password!"},
       3,
       "invalid master password"},
      {"leak in the working tree", {}, "", {}, 5, "managed secrets detected in repository content"},
      {"leak with override", {"--allow-managed-secrets"}, "", {}, 0, ""},
      {"nothing staged", {"--staged"}, "", {}, 0, ""},
      {"deleting a branch needs no vault",
       {"--pre-push"},
       "refs/heads/old " + zero + " refs/heads/old " + head + "\n",
       noPassword,
       0,
       ""},
      {"unknown flag", {"--bogus"}, "", {}, 2, "flag provided but not defined: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check-repo", "--project-root", repo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Velk(tmp_, args, c.input, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.errText.empty()) {
      EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
    }
  }
  std::vector<base::Json> events = RepoBlocks();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["details"]["override"], false);
  EXPECT_EQ(events[1]["details"]["override"], true);

  // An implicit project root is announced on standard error.
  Outcome implicit = Velk(repo, {"check-repo", "--allow-managed-secrets"});
  EXPECT_NE(implicit.err.find("[velk] project-root resolved to " + repo + "\n"), std::string::npos)
      << implicit.err;
}

// A source that cannot be read fails the check even with the override, after the report.
TEST_F(CheckRepoTest, ReadFailuresAreIncompleteScansEvenWithTheOverride) {
  MakeVault();
  const std::string dir = tmp_ + "/plain";
  Write(dir + "/a.txt", "KEY=" + kOpenAI);
  // A tracked file that became a named pipe in the working tree.
  MustGit(dir.substr(0, dir.rfind('/')), {"init", "-q", dir});
  Write(dir + "/pipe", "tracked\n");
  MustGit(dir, {"add", "pipe"});
  MustGit(dir, {"commit", "-q", "--no-verify", "-m", "pipe"});
  ASSERT_EQ(::unlink((dir + "/pipe").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    std::vector<std::string> args = {"check-repo", "--project-root", dir};
    if (allow) args.push_back("--allow-managed-secrets");
    Outcome r = Velk(tmp_, args);
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("Coverage gaps"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pipe: read_failed (read " + dir + "/pipe: not a regular file)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.err.find("repository scan incomplete: pipe: read " + dir + "/pipe: not a regular file"),
        std::string::npos)
        << r.err;
  }
}

// Every scan reads what git tracks or records: a folder outside any git work tree is named as
// such, whatever the mode, with the status of misuse and nothing scanned or opened.
TEST_F(CheckRepoTest, AFolderOutsideGitIsNamedWhateverTheMode) {
  const std::string dir = tmp_ + "/empty";
  fs::create_directories(dir);
  const std::string zero(40, '0');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"working tree", {}, "", {}},
      {"staged", {"--staged"}, "", {}},
      {"outgoing",
       {"--pre-push"},
       "refs/heads/main " + std::string(40, '1') + " refs/heads/main " + zero + "\n",
       {}},
      {"outgoing, deletions only", {"--pre-push"}, "", {}},
      {"staged, override", {"--staged", "--allow-managed-secrets"}, "", {}},
      {"staged, locked vault", {"--staged"}, "", {"VELK_MASTER_PASSWORD="}},
  };
  for (bool vault : {false, true}) {
    if (vault) MakeVault();
    for (const Case& c : cases) {
      for (bool json : {false, true}) {
        SCOPED_TRACE(c.name + (vault ? ", with a vault" : "") + (json ? ", json" : ""));
        for (bool explicitRoot : {false, true}) {
          std::vector<std::string> args = {"check-repo"};
          if (explicitRoot) args.insert(args.end(), {"--project-root", dir});
          args.insert(args.end(), c.args.begin(), c.args.end());
          if (json) args.push_back("--json");
          Outcome r = Velk(explicitRoot ? tmp_ : dir, args, c.input, c.env);
          EXPECT_EQ(r.status, 2) << r.err;
          EXPECT_EQ(r.out, "");
          const std::string want =
              json ? R"({"error":{"code":"E_NOT_IN_REPO","message":"not a git repository: )" + dir +
                         "\"}}\n"
                   : "not a git repository: " + dir + "\n";
          EXPECT_EQ(r.err, want);
        }
      }
    }
  }
  EXPECT_TRUE(RepoBlocks().empty());
}

// A commit that adds a submodule records a link to another repository's commit, which holds
// nothing to scan: the hook lets it through and still scans the files beside it.
TEST_F(CheckRepoTest, PreCommitHookPassesASubmoduleCommit) {
  MakeVault();
  const std::string lib = NewRepo("lib");
  const std::string repo = NewRepo("super");
  MustGit(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib, "vendor/lib"});
  Outcome commit = Git(repo, {"commit", "-q", "-m", "add submodule"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_NE(commit.err.find("No managed values were detected"), std::string::npos) << commit.err;

  Write(repo + "/vendor.env", "KEY=" + kOpenAI + "\n");
  MustGit(repo, {"add", "vendor.env"});
  MustGit(lib, {"commit", "-q", "--allow-empty", "--no-verify", "-m", "lib update"});
  MustGit(repo + "/vendor/lib", {"pull", "-q", "--no-rebase", lib, "main"});
  MustGit(repo, {"add", "vendor/lib"});
  Outcome leak = Git(repo, {"commit", "-q", "-m", "update submodule"});
  EXPECT_NE(leak.status, 0);
  EXPECT_NE(leak.err.find("vendor.env"), std::string::npos) << leak.err;
  EXPECT_EQ(leak.err.find("no scannable stage-0 blob"), std::string::npos) << leak.err;
}

// What the remote has already, by the refs the push names and by the remote-tracking refs, is
// not sent again and not scanned: a new branch on top of a pushed history that holds a blob
// over the size limit pushes, and only its own objects are read.
TEST_F(CheckRepoTest, PrePushHookScansOnlyWhatTheRemoteLacks) {
  MakeVault();
  const std::string remote = tmp_ + "/remote.git";
  fs::create_directories(remote);
  MustGit(remote, {"init", "-q", "--bare", "-b", "main"});
  const std::string repo = NewRepo("history");
  MustGit(repo, {"remote", "add", "origin", remote});
  Write(repo + "/assets/video.bin", std::string(5 << 20, 'v'));
  MustGit(repo, {"add", "assets/video.bin"});
  MustGit(repo, {"commit", "-q", "--no-verify", "-m", "large asset"});
  MustGit(repo, {"push", "-q", "--no-verify", "origin", "main"});

  MustGit(repo, {"checkout", "-q", "-b", "feature"});
  Write(repo + "/notes.md", "notes\n");
  MustGit(repo, {"add", "notes.md"});
  MustGit(repo, {"commit", "-q", "-m", "notes"});
  Outcome push = Git(repo, {"push", "-q", "origin", "feature"});
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(GitOut(remote, {"rev-parse", "feature"}), GitOut(repo, {"rev-parse", "HEAD"}));

  // Pushing the same commit under another name: the remote has every object already (its
  // feature branch), so nothing is read; without the remote's name the whole history is read
  // again, the large blob included.
  const std::string head = GitOut(repo, {"rev-parse", "HEAD"});
  const std::string updates =
      "refs/heads/topic " + head + " refs/heads/topic " + std::string(40, '0') + "\n";
  Outcome named = Velk(repo, {"check-repo", "--pre-push", "--remote", "origin", "--json"}, updates);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(ParseJSON(base::Split(named.out, "\n")[0])["stats"]["sources_enumerated"], 0);
  Outcome unnamed = Velk(repo, {"check-repo", "--pre-push", "--fail-on-skipped"}, updates);
  EXPECT_EQ(unnamed.status, 4) << unnamed.err;
  // The same remote named by a path relative to the repository.
  MustGit(repo, {"remote", "set-url", "origin", fs::relative(remote, repo).string()});
  Outcome relative =
      Velk(repo, {"check-repo", "--pre-push", "--remote", "origin", "--json"}, updates);
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(ParseJSON(base::Split(relative.out, "\n")[0])["stats"]["sources_enumerated"], 0);
  MustGit(repo, {"remote", "set-url", "origin", remote});

  // A value on the new branch is still found.
  Write(repo + "/deploy.sh", "KEY=" + kOpenAI + "\n");
  MustGit(repo, {"add", "deploy.sh"});
  MustGit(repo, {"commit", "-q", "--no-verify", "-m", "deploy"});
  Outcome leak = Git(repo, {"push", "origin", "feature"});
  EXPECT_NE(leak.status, 0);
  EXPECT_NE(leak.err.find("managed secrets detected in repository content"), std::string::npos)
      << leak.err;
}

// What the remote-tracking refs saw at the fetch URL is not what a push elsewhere finds: a
// history holding a value, once pushed to a private remote, is scanned again when it goes to
// a new remote (the URL changed since the last fetch, or a push URL of its own).
TEST_F(CheckRepoTest, PrePushHookScansWhatANewPushDestinationLacks) {
  MakeVault();
  for (bool pushURL : {false, true}) {
    SCOPED_TRACE(pushURL ? "push URL of its own" : "URL changed");
    const std::string tag = pushURL ? "pushurl" : "seturl";
    const std::string privateRemote = tmp_ + "/private-" + tag + ".git";
    const std::string publicRemote = tmp_ + "/public-" + tag + ".git";
    for (const std::string& bare : {privateRemote, publicRemote}) {
      fs::create_directories(bare);
      MustGit(bare, {"init", "-q", "--bare", "-b", "main"});
    }
    const std::string repo = NewRepo("moving-" + tag);
    MustGit(repo, {"remote", "add", "origin", privateRemote});
    Write(repo + "/deploy.sh", "KEY=" + kOpenAI + "\n");
    MustGit(repo, {"add", "deploy.sh"});
    MustGit(repo, {"commit", "-q", "--no-verify", "-m", "deploy"});
    MustGit(repo, {"push", "-q", "--no-verify", "origin", "main"});
    MustGit(repo, {"fetch", "-q", "origin"});

    if (pushURL) {
      MustGit(repo, {"remote", "set-url", "--push", "origin", publicRemote});
    } else {
      MustGit(repo, {"remote", "set-url", "origin", publicRemote});
    }
    Outcome leak = Git(repo, {"push", "origin", "main"});
    EXPECT_NE(leak.status, 0) << leak.err;
    EXPECT_NE(leak.err.find("managed secrets detected in repository content"), std::string::npos)
        << leak.err;
    EXPECT_NE(Git(publicRemote, {"rev-parse", "--verify", "-q", "main"}).status, 0)
        << "the new remote received the history";
  }
}

// A work tree whose git directory lives elsewhere (a bare repository used with --git-dir and
// --work-tree, as dotfiles are kept): the hook scans the index git names for it.
TEST_F(CheckRepoTest, PreCommitHookScansARepositoryWithASeparateGitDir) {
  MakeVault();
  const std::string gitDir = tmp_ + "/dotfiles.git";
  const std::string home = tmp_ + "/home";
  fs::create_directories(gitDir);
  MustGit(gitDir, {"init", "-q", "--bare", "-b", "main"});
  const std::string donor = NewRepo("donor");
  fs::copy_file(donor + "/.git/hooks/pre-commit", gitDir + "/hooks/pre-commit");
  const std::vector<std::string> dot = {"--git-dir=" + gitDir, "--work-tree=" + home};
  auto dotGit = [&](std::vector<std::string> args) {
    args.insert(args.begin(), dot.begin(), dot.end());
    return Git(home, args);
  };

  Write(home + "/.bashrc", "alias ll='ls -l'\n");
  ASSERT_EQ(dotGit({"add", ".bashrc"}).status, 0);
  Outcome clean = dotGit({"commit", "-q", "-m", "bashrc"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.err.find("No managed values were detected"), std::string::npos) << clean.err;
  EXPECT_NE(clean.err.find("1/1 sources"), std::string::npos) << clean.err;

  Write(home + "/.netrc", "password " + kOpenAI + "\n");
  ASSERT_EQ(dotGit({"add", ".netrc"}).status, 0);
  Outcome leak = dotGit({"commit", "-q", "-m", "netrc"});
  EXPECT_NE(leak.status, 0);
  EXPECT_NE(leak.err.find(".netrc"), std::string::npos) << leak.err;
  EXPECT_NE(leak.err.find("managed secrets detected in repository content"), std::string::npos)
      << leak.err;
}

// A staged file whose name holds terminal escapes is shown escaped in the human report.
TEST_F(CheckRepoTest, FileNamesWithControlCharactersAreShownEscaped) {
  MakeVault();
  const std::string repo = NewRepo("names");
  const std::string name = "evil\x1b]0;owned\x07\x1b[2J.env";
  Write(repo + "/" + name, "KEY=" + kOpenAI + "\n");
  MustGit(repo, {"add", "--", name});
  Outcome human = Velk(repo, {"check-repo", "--staged"});
  EXPECT_EQ(human.status, 5);
  EXPECT_NE(human.err.find("run `git commit --no-verify` to bypass the hook if the override is "
                           "intentional"),
            std::string::npos)
      << human.err;
  EXPECT_EQ(human.err.find("--allow-managed-secrets"), std::string::npos) << human.err;
  EXPECT_NE(human.out.find("\"evil\\x1b]0;owned\\a\\x1b[2J.env\""), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos);
  Outcome json = Velk(repo, {"check-repo", "--staged", "--json"});
  EXPECT_EQ(ParseJSON(json.out)["matches"][0]["path"], name);
}

}  // namespace check_repo_e2e
}  // namespace velk
