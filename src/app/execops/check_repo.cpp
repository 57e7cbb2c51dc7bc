#include "app/execops/check_repo.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/execops/render.hpp"
#include "auditlog/auditlog.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "gitsafe/gitsafe.hpp"
#include "redactor/redactor.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"

namespace velk::app::execops {

namespace {

using steadyClock = std::chrono::steady_clock;

double millisecondsSince(steadyClock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steadyClock::now() - start);
  return static_cast<double>(ns.count()) / 1e6;
}

// Heap memory for what follows the vault's opening (its decrypted state, the items' needles, the
// staged blobs), touched by a helper thread while this thread derives the key, then handed to
// the allocator. A page's first touch is costly on some virtual machines (tens of microseconds,
// and a scan uses thousands of pages); touched ahead, the pages are reused at no cost. So that
// they are reused, freed memory stays with the process (a short-lived command) and larger buffers
// come from the same heap instead of fresh mappings of their own.
class heapWarmup {
 public:
  explicit heapWarmup(size_t bytes) {
    (void)::mallopt(M_MMAP_THRESHOLD, kMaxFromHeap);
    (void)::mallopt(M_TRIM_THRESHOLD, kKeepFree);
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block == nullptr) return;
    helper_ = std::thread([this, block, bytes] {
      volatile char* p = block;
      for (size_t at = 0; at < bytes && !stop_.load(std::memory_order_relaxed); at += kPage) {
        p[at] = 0;
      }
      std::free(block);
    });
  }
  heapWarmup(const heapWarmup&) = delete;
  heapWarmup& operator=(const heapWarmup&) = delete;
  // Stops the helper where it is.
  ~heapWarmup() {
    stop_.store(true, std::memory_order_relaxed);
    if (helper_.joinable()) helper_.join();
  }

 private:
  static constexpr size_t kPage = 4096;
  // Buffers up to this size come from the heap.
  static constexpr int kMaxFromHeap = 32 << 20;
  // Free memory at the top of the heap is given back to the system above this size.
  static constexpr int kKeepFree = 256 << 20;
  std::atomic<bool> stop_{false};
  std::thread helper_;
};

// About what a scan of a few files against a few thousand items uses once the vault is open.
constexpr size_t kWarmHeapBytes = size_t{8} << 20;

// The vault's items, or none with a warning, as check-repo reads the vault.
struct vaultItems {
  std::vector<store::Item> items;
  std::string warning;
  double ms = 0;
};

// What a user types to go ahead on purpose. Under a git hook check-repo runs for `git commit`
// or `git push`, which do not take velk's flags; typed by hand it takes --allow-managed-secrets.
std::string overrideAdvice(bool staged, bool prePush) {
  if (staged) return "run `git commit --no-verify` to bypass the hook";
  if (prePush) return "run `git push --no-verify` to bypass the hook";
  return "re-run with --allow-managed-secrets";
}

base::Result<vaultItems> loadVaultItems(const base::Context& ctx, bool allowManaged,
                                        std::string_view advice, const base::Environment& env) {
  vaultItems v;
  const steadyClock::time_point start = steadyClock::now();
  base::Result<store::Handle> handle = cli::openVaultHandle(ctx, env);
  v.ms = millisecondsSince(start);
  if (handle) {
    v.items = handle->ListItems();
    return v;
  }
  const base::Error& err = handle.error();
  if (base::Is(err, store::ErrVaultNotInitialized)) {
    v.warning = "vault not initialized; managed-value matching was skipped";
    return v;
  }
  if (base::Is(err, store::ErrKeyringUnavailable)) {
    if (!allowManaged) {
      return base::Fail(cli::withHint(
          cli::newAppError(cli::E_VAULT_LOCKED, "vault is locked; cannot scan for managed secrets"),
          fmt::format("set VELK_MASTER_PASSWORD to unlock the vault, or {} "
                      "intentionally",
                      advice)));
    }
    v.warning = "vault locked; managed-value matching was skipped (override)";
    return v;
  }
  return base::Fail(err);
}

bool needsVault(bool prePush, const std::vector<reposcan::RefUpdate>& updates) {
  if (!prePush) return true;
  for (const reposcan::RefUpdate& u : updates) {
    if (!reposcan::zeroObjectID(u.LocalOID)) return true;
  }
  return false;
}

base::OrderedJson resultPayload(const reposcan::Result& r, bool allowManaged,
                                const std::string& warning) {
  base::OrderedJson deleted = nullptr;
  if (!r.Deleted.empty()) deleted = r.Deleted;
  base::OrderedJson j;
  j["matches"] = reposcan::MatchesJson(r.Matches);
  j["override"] = allowManaged;
  j["complete"] = r.Complete;
  j["skipped"] = reposcan::SkippedJson(r.Skipped);
  j["deleted"] = std::move(deleted);
  j["issues"] = reposcan::IssuesJson(r.Issues);
  j["walker"] = r.Walker;
  j["stats"] = reposcan::ToJson(r.Stats);
  if (!warning.empty()) j["warning"] = warning;
  return j;
}

// The scan result with every path and detail made safe for the terminal.
reposcan::Result forDisplay(reposcan::Result r) {
  for (std::string& path : r.Deleted) path = cli::displayText(path);
  for (reposcan::Issue& i : r.Issues) {
    i.Path = cli::displayText(i.Path);
    i.Detail = cli::displayText(i.Detail);
  }
  for (reposcan::Match& m : r.Matches) {
    m.Path = cli::displayText(m.Path);
    m.ItemName = cli::displayText(m.ItemName);
  }
  for (reposcan::Skipped& k : r.Skipped) k.Path = cli::displayText(k.Path);
  return r;
}

// The context for a staged or outgoing scan of `root` that git runs as a hook. When git names
// the repository in GIT_DIR (a separate git directory, as a bare repository with its work tree
// elsewhere has) and its work tree (GIT_WORK_TREE, else the working directory) is `root`
// itself, the scan's git calls name that repository; otherwise `ctx` as it is, and git finds
// the repository from `root`.
base::Context hookContext(const base::Context& ctx, const std::string& root,
                          const base::Environment& env) {
  base::Result<std::optional<gitsafe::Repository>> repo = gitsafe::HookRepository(env);
  if (!repo || !*repo) return ctx;
  base::Result<std::string> tree =
      store::CanonicalProjectPath((*repo)->workTree.empty() ? "." : (*repo)->workTree, env);
  if (!tree || *tree != root) return ctx;
  return gitsafe::WithRepository(ctx, std::move(**repo));
}

// Whether `root` lies in a git work tree: every scan mode reads what git tracks or records.
// Under a hook that names its repository, `ctx` carries it. Without a git to ask, the scan
// decides for itself.
bool insideWorkTree(const base::Context& ctx, const std::string& root,
                    const base::Environment& env) {
  if (gitsafe::TopLevelCached(ctx, root, env)) return true;
  return !gitsafe::BuildCommand(ctx, root, {"--version"}, env).has_value();
}

}  // namespace

checkRepoDeps defaultCheckRepoDeps() { return checkRepoDeps{}; }

base::Error checkRepoCommandWithInput(const base::Context& ctx,
                                      const std::vector<std::string>& args, std::istream& in,
                                      std::ostream& out, const checkRepoDeps& deps,
                                      const base::Environment& env) {
  const steadyClock::time_point start = steadyClock::now();

  base::FlagSet flags("check-repo");
  bool* jsonFlag = flags.Bool("json", false, "print the result as JSON");
  std::string* projectRoot = flags.String("project-root", ".", "directory to scan");
  bool* allowManaged =
      flags.Bool("allow-managed-secrets", false,
                 "report matches and skipped sources without failing; scan without a locked vault");
  bool* staged = flags.Bool("staged", false, "scan the staged changes");
  bool* prePush =
      flags.Bool("pre-push", false, "scan the objects of a push; ref updates are read from stdin");
  bool* failOnSkipped =
      flags.Bool("fail-on-skipped", false, "fail when sources were skipped without being scanned");
  std::string* remote =
      flags.String("remote", "",
                   "with --pre-push: the remote pushed to; what its tracked refs reach is skipped");
  if (base::Error err = flags.Parse(args)) return err;

  if (*staged && *prePush) return base::Error::New("--staged and --pre-push cannot be combined");

  std::vector<reposcan::RefUpdate> updates;
  if (*prePush) {
    base::Result<std::vector<reposcan::RefUpdate>> read = reposcan::ReadRefUpdates(in);
    if (!read) return read.error();
    updates = std::move(*read);
  }

  base::Result<std::string> expanded = cli::expandUserPath(base::TrimSpace(*projectRoot), env);
  if (!expanded) return base::Errorf(expanded.error(), "--project-root: {}", expanded.error());

  // Git is asked for the project's root and, for a commit, the staged entries while the vault
  // opens, which keeps a processor busy with the key derivation for a while.
  struct gitSide {
    base::Result<std::string> root;
    base::Context scanCtx;
    std::optional<reposcan::StagedReadAhead> staged;
    bool workTree = false;
  };
  std::future<gitSide> ahead = std::async(std::launch::async, [&]() -> gitSide {
    gitSide g{store::CanonicalProjectRoot(ctx, *expanded, env), ctx, std::nullopt, false};
    if (!g.root) return g;
    if (*prePush || *staged) g.scanCtx = hookContext(ctx, *g.root, env);
    g.workTree = insideWorkTree(g.scanCtx, *g.root, env);
    if (g.workTree && *staged) g.staged = reposcan::ReadStagedAhead(g.scanCtx, *g.root, env);
    return g;
  });

  vaultItems vault;
  base::Error vaultErr;
  if (needsVault(*prePush, updates)) {
    const heapWarmup warm(kWarmHeapBytes);
    base::Result<vaultItems> loaded =
        loadVaultItems(ctx, *allowManaged, overrideAdvice(*staged, *prePush), env);
    if (loaded) {
      vault = std::move(*loaded);
    } else {
      vaultErr = loaded.error();
    }
  }

  gitSide git = ahead.get();
  const base::Result<std::string>& root = git.root;
  // A folder outside any repository is the caller's mistake, whatever the vault said.
  if (root && !git.workTree) {
    return cli::newAppError(cli::E_NOT_IN_REPO, "not a git repository: " + *root);
  }
  if (vaultErr) return vaultErr;
  if (!root) return root.error();

  const bool jsonOut = *jsonFlag || cli::globalFlagsFromContext(ctx).json;
  cli::noteResolvedProjectRootIfImplicit(ctx, &flags, jsonOut, *root, deps.Stderr);

  // The operating system's file status, whole-file reading, directory walk and the scanner's
  // repository listing.
  const reposcan::ScanDeps defaults = reposcan::DefaultDeps(env);
  reposcan::ScanDeps scanDeps;
  scanDeps.Stat = defaults.Stat;
  scanDeps.ReadFile = defaults.ReadFile;
  scanDeps.WalkDir = defaults.WalkDir;
  scanDeps.GitLsFiles = defaults.GitLsFiles;
  scanDeps.Index = reposcan::ByteIndex;  // the byte-exact search, one multi-literal match
  reposcan::ScanOutcome scan;
  const base::Context& scanCtx = git.scanCtx;
  const std::vector<redactor::Secret> secrets = redactor::Secrets(vault.items);
  if (*prePush) {
    scan =
        reposcan::ScanOutgoing(scanCtx, *root, secrets, kCheckRepoMaxBytes, updates, *remote, env);
  } else if (*staged) {
    scan = reposcan::ScanStagedAhead(scanCtx, secrets, kCheckRepoMaxBytes, scanDeps.Index,
                                     std::move(*git.staged));
  } else {
    scan = reposcan::Scan(ctx, *root, secrets, kCheckRepoMaxBytes, scanDeps, env);
  }
  reposcan::Result& result = scan.result;

  result.Stats.VaultMS = vault.ms;
  result.Stats.CommandMS = millisecondsSince(start);
  if (!vault.warning.empty()) result.Complete = false;

  const base::OrderedJson payload = resultPayload(result, *allowManaged, vault.warning);
  if (!vault.warning.empty() && !jsonOut && deps.Stderr != nullptr) {
    *deps.Stderr << "warning: " << vault.warning << "\n";
    deps.Stderr->flush();
  }

  if (!result.Matches.empty()) {
    base::Json details;
    details["project_root"] = *root;
    details["matches"] = result.Matches.size();
    details["override"] = *allowManaged;
    details["complete"] = result.Complete;
    auditlog::Append("repo_block", "user", details, env);
  }

  if (base::Error err = cli::renderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
        return renderRepoScanResult(w, cli::displayText(*root), *allowManaged, vault.warning,
                                    forDisplay(result));
      })) {
    return err;
  }

  if (scan.err) {
    return cli::withHint(
        cli::newAppError(cli::E_SCAN_INCOMPLETE,
                         "repository scan incomplete: " + scan.err.message()),
        "resolve the reported read errors and retry the same scan; --allow-managed-secrets does "
        "not bypass I/O failures");
  }
  if (!result.Matches.empty() && !*allowManaged) {
    return cli::withHint(
        cli::newAppError(cli::E_REPO_LEAK, "managed secrets detected in repository content"),
        overrideAdvice(*staged, *prePush) + " if the override is intentional");
  }
  if (*failOnSkipped && !result.Skipped.empty() && !*allowManaged) {
    return cli::withHint(cli::newAppError(cli::E_SCAN_INCOMPLETE,
                                          fmt::format("{} source(s) skipped without being scanned",
                                                      result.Skipped.size())),
                         "inspect the skipped content, or " + overrideAdvice(*staged, *prePush) +
                             " if the override is intentional");
  }
  return {};
}

}  // namespace velk::app::execops
