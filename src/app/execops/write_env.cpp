/*
 * Writes the values behind a project's references into a line-based env or xcconfig file. The
 * command turns flags or a manifest target into a plan, checks the destination, obtains a session,
 * the vault and the binding, and has every entry authorized before it assembles lines and touches
 * the file. Merging replaces only a marked block and keeps the text around it. Everything that can
 * refuse the write comes before it; the audit event, the review record and the result follow it.
 */
#include "app/execops/write_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app/cli/command_helpers.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/execops/render.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "auditlog/auditlog.hpp"
#include "base/crypto.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/secret_flag.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "brokerops/authorize.hpp"
#include "brokerops/execute.hpp"
#include "brokerops/grant_flags.hpp"
#include "brokerops/session.hpp"
#include "envmap/envmap.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/bindings.hpp"

namespace velk::app::execops {
namespace {

using base::Error;

// Returned as the error when no destination or no mapping is left once the target has been
// applied.
constexpr std::string_view kWriteEnvUsage =
    "usage: velk write-env --project-root <path> [--target <name>|--env NAME=REF] "
    "[--session-token <token>] --output <file> [--append] [--force] [--grant-project "
    "once|session|window|<duration>] [--grant-secret once|session|window|<duration>] "
    "[--grant-convenience once|window|<duration>]";

// This one text goes to the error stream, the audit event, the JSON payload and the result screen.
constexpr std::string_view kInsideProjectWarning =
    "destination is inside the bound project and outside the agent-safe guarantee";

// The pointers lead to values registered in set, and set in turn holds the addresses of
// sessionToken and env. A record must therefore stay where it was built and not be copied or
// moved.
struct writeEnvFlags {
  base::FlagSet set{"write-env"};
  bool* json;
  std::string* projectRoot;
  std::string* target;
  // Held as a secret flag rather than a plain string, since a session token authorizes uses of the
  // vault.
  base::SecretFlag sessionToken;
  std::string* output;
  bool* append;
  bool* force;
  std::string* grantProject;
  std::string* grantSecret;
  std::string* grantConvenience;
  // The length given to grants whose scope is a window; it is resolved together with the three
  // scope flags.
  base::Duration* grantWindow;
  mappingFlag env;

  writeEnvFlags() {
    json = set.Bool("json", false, "print the result as JSON");
    projectRoot = set.String("project-root", ".", "project directory");
    target =
        set.String("target", "", "manifest target whose env or xcconfig deliveries are written");
    set.Var(&sessionToken, "session-token", "reuse this daemon session");
    output = set.String("output", "", "destination file");
    append = set.Bool("append", false, "merge into the marked block of an existing file");
    force = set.Bool("force", false, "overwrite an existing file");
    grantProject = set.String("grant-project", "",
                              "project lease to mint when missing: once|session|window|<duration>");
    grantSecret =
        set.String("grant-secret", "",
                   "secret-use grant to mint when missing: once|session|window|<duration>");
    grantConvenience =
        set.String("grant-convenience", "", "convenience approval to mint: once|window|<duration>");
    grantWindow = set.Duration("grant-window", base::Duration{0}, "length of window grants");
    set.Var(&env, "env", "NAME=REFERENCE line to write (repeatable)");
  }
};

// What the flags and the target decided.
struct writeEnvPlan {
  std::string projectRoot;
  // As given at first; the command replaces it with the expanded path before any check of the
  // destination.
  std::string output;
  std::map<std::string, std::string> mapping;
  // Stands between name and value on each line: "=" for env files, " = " for xcconfig files.
  std::string separator = "=";
  store::ManifestTargetExpansion target;  // empty without --target
};

// Steps 3 to 5 of the command: the mapping, separator and output of a target or of --env.
Error planTarget(const writeEnvFlags& f, writeEnvPlan& plan, const base::Environment& env) {
  // An explicit --output always wins; a target's own output is considered only while this is
  // empty.
  plan.output = *f.output;
  // A target name made of blanks counts as no target.
  const std::string targetName = base::TrimSpace(*f.target);
  if (targetName.empty()) {
    plan.mapping = f.env.Values();
    return {};
  }
  // The mapping has a single source, so there is no rule for which side would win on a shared
  // name.
  if (!f.env.Values().empty()) {
    return Error::New("--target cannot be combined with explicit --env mappings");
  }
  auto t = store::ExpandManifestTarget(plan.projectRoot, *f.target, env);
  if (!t) return t.error();
  const std::string quoted = base::Quote(t->Name);
  // Literal values and file deliveries have no place in the lines written here. The target is
  // refused as a whole, because leaving those parts out would produce an incomplete file without
  // notice.
  if (!t->LiteralEnv.empty()) {
    return base::NewError(
        "target {} contains literal_env; use velk run --target for runtime configuration", quoted);
  }
  if (!t->Files.empty()) {
    return base::NewError("target {} contains safe file delivery; use velk inject --target",
                          quoted);
  }
  // A file is written with one separator, so a target that needs both forms cannot be served by
  // one write.
  if (!t->Env.empty() && !t->XCConfig.empty()) {
    return base::NewError("target {} mixes env and xcconfig delivery for write-env", quoted);
  }
  // A target with neither kind leaves the mapping empty, which the caller answers with the usage
  // text.
  if (t->XCConfig.empty()) {
    plan.mapping = t->Env;
  } else {
    plan.mapping = t->XCConfig;
    plan.separator = " = ";
    // Only an xcconfig target can supply the destination. An env target without --output keeps it
    // empty and ends in the usage error.
    if (plan.output.empty()) {
      auto single = singleTargetOutput(*t);
      if (!single) return single.error();
      // A relative output is taken from the project root, not the working directory: root
      // /work/app and output Config/a.xcconfig give /work/app/Config/a.xcconfig.
      plan.output =
          base::HasPrefix(*single, "/") ? *single : base::JoinPath(plan.projectRoot, *single);
    }
  }
  // Moved last, after the final read of t; on every error above, plan.target stays empty.
  plan.target = std::move(*t);
  return {};
}

// The joined lines with a final line feed.
base::SecretString joinLines(const std::vector<base::SecretString>& lines) {
  // Every line gets its own line feed, the last one too: A=1 and B=2 become "A=1\nB=2\n".
  base::SecretString out;
  for (const base::SecretString& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Writes the file (a block rewrite with `append`). The old file, when replaced, is replaced as a
// whole: a crash never leaves it half-written.
Error writeOutput(std::string_view path, const std::vector<base::SecretString>& lines, bool append,
                  const base::Environment& env) {
  base::SecretString content;
  if (append) {
    auto read = env.files.ReadFile(path);
    // A missing file is merged into as if it were empty. Any other read error must stop here, or
    // the write below would replace content that could not be read with the block alone.
    if (!read && !base::Is(read.error(), base::ErrNotExist)) return read.error();
    const base::SecretString existing = read ? std::move(*read) : std::string();
    // An ambiguous file is refused at this point, before anything is written.
    auto rewritten = rewriteWriteEnvBlock(existing.view(), lines, path);
    if (!rewritten) return rewritten.error();
    content = std::move(*rewritten);
  } else {
    content = joinLines(lines);
  }
  // Mode 0600 lets only the owner read and write the file, which holds values in plain text.
  return env.files.WriteFile(path, content.view(), 0600);
}

// Counts occurrences that do not overlap. The needle must not be empty: stepping over its length
// is what moves the search forward and ends the loop.
size_t countOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Compares text only, so both paths should be absolute and resolved. The added "/" keeps
// /work/app2 from counting as inside /work/app.
bool insideRoot(const std::string& path, const std::string& root) {
  return path == root || base::HasPrefix(path, root + "/");
}

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist yet.
std::string resolvedOr(const std::string& path, const base::Environment& env) {
  auto r = env.files.EvalSymlinks(path);
  return r ? *r : path;
}

// The plaintext gate for every item of the write: in an agent-protected context each needs a
// one-time plaintext grant (action "reveal"), as for showing it. Items without an active grant
// are tried first, so a blocked write spends no other item's grant.
Error enforceWriteEnvPlaintextGate(const base::Context& ctx, store::Handle& handle,
                                   const std::vector<std::pair<std::string, store::Item>>& entries,
                                   const execDeps& deps) {
  auto policy = secretops::secretPlaintextPolicyForContext(ctx, handle, deps.PlaintextGate);
  if (!policy) return policy.error();
  // Outside a protected context no plaintext grant is asked for; the other authorizations still
  // apply.
  if (!policy->Protected) return {};
  const store::PlaintextAction action = "reveal";
  std::vector<std::string> names;
  for (const auto& [name, item] : entries) {
    // Several destination names may refer to one item; it is listed once, so it passes the gate
    // and uses a grant once.
    if (std::find(names.begin(), names.end(), item.Name) == names.end()) names.push_back(item.Name);
  }
  // With grants active for A and C but not for B, the order A, B, C becomes B, A, C, and a refusal
  // of B comes before A or C is tried. Without a session token every item counts as ungranted and
  // the order stays.
  std::stable_partition(names.begin(), names.end(), [&](const std::string& name) {
    return policy->SessionToken.empty() ||
           !handle.PlaintextGrantActive(policy->SessionToken.view(), name, action);
  });
  for (const std::string& name : names) {
    if (Error e = secretops::enforceSecretPlaintextPolicy(ctx, handle, name, action,
                                                          deps.PlaintextGate)) {
      return e;
    }
  }
  return {};
}

}  // namespace

// --- Destination checks --------------------------------------------------------------------------

Error rejectWriteEnvSymlink(std::string_view path, std::string_view label,
                            const base::Environment& env) {
  // Lstat examines the link itself, so a symlink is noticed even when its target is missing. A
  // path that does not exist passes, as the write will create it; any other failure refuses, since
  // the kind of file is then unknown.
  auto info = env.files.Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return {};
    return base::Errorf(info.error(), "inspect {} {}: {}", label, path, info.error());
  }
  if (info->isSymlink) {
    return base::NewError(
        "refusing to write {} {} because it is a symlink; choose a regular file path", label, path);
  }
  return {};
}

// Decides on resolved paths, so a link that leads into the project counts as inside. False also
// covers an empty root and paths that cannot be made absolute.
bool pathInsideProject(std::string_view path, std::string_view root, const base::Environment& env) {
  if (root.empty()) return false;
  auto absPath = env.files.Abs(path);
  auto absRoot = env.files.Abs(root);
  if (!absPath || !absRoot) return false;
  return insideRoot(resolvedOr(*absPath, env), resolvedOr(*absRoot, env));
}

// Also covers a destination that does not exist yet and so cannot be resolved itself. It climbs to
// the nearest ancestor that resolves and puts the missing names back. If /link leads to /work/app,
// /link/new/.env collects ".env" and "new", resolves /link, and is judged as /work/app/new/.env.
bool pathInsideProjectForWrite(std::string_view path, std::string_view root,
                               const base::Environment& env) {
  if (pathInsideProject(path, root, env)) return true;
  // For a path that exists, the first test has already given the answer.
  if (root.empty() || env.files.Lstat(path)) return false;
  auto absPath = env.files.Abs(path);
  auto absRoot = env.files.Abs(root);
  if (!absPath || !absRoot) return false;
  const std::string resolvedRoot = resolvedOr(*absRoot, env);
  std::vector<std::string> names = {base::Base(*absPath)};  // innermost first
  std::string dir = base::Dir(*absPath);
  for (;;) {
    if (auto resolved = env.files.EvalSymlinks(dir)) {
      std::string joined = *resolved;
      // The names were collected from the innermost outwards, so they are joined in reverse.
      for (auto it = names.rbegin(); it != names.rend(); ++it) joined = base::JoinPath(joined, *it);
      return insideRoot(joined, resolvedRoot);
    }
    const std::string parent = base::Dir(dir);
    // The parent of the topmost directory is itself; without this stop the climb would not end.
    if (parent == dir) return false;
    names.push_back(base::Base(dir));
    dir = parent;
  }
}

// An error refuses the destination, a non-empty string is a warning to show, and an empty string
// means nothing to report.
base::Result<std::string> preflightWriteEnvDestination(const base::Context& ctx,
                                                       std::string_view projectRoot,
                                                       std::string_view outputPath, bool append,
                                                       const base::Environment& env) {
  if (Error e = rejectWriteEnvSymlink(outputPath, "output path", env)) return base::Fail(e);
  // With append, the sibling path is held to the same rule: for .env, a symlink at .env.tmp is
  // refused too.
  if (append) {
    const std::string tmp = std::string(outputPath) + ".tmp";
    if (Error e = rejectWriteEnvSymlink(tmp, "temporary output path", env)) return base::Fail(e);
  }
  auto canonical = store::CanonicalProjectRoot(ctx, projectRoot, env);
  // A root that cannot be made canonical gives no warning here and does not stop the command at
  // this step.
  if (!canonical) return std::string();
  if (pathInsideProjectForWrite(outputPath, *canonical, env)) {
    return std::string(kInsideProjectWarning);
  }
  return std::string();
}

// Blank outputs are ignored and equal ones count once after trimming: "a.xcconfig" and "
// a.xcconfig " are one output. None at all, or two different ones, is an error.
base::Result<std::string> singleTargetOutput(const store::ManifestTargetExpansion& target) {
  std::set<std::string> outputs;
  for (const auto& [name, output] : target.Outputs) {
    std::string trimmed = base::TrimSpace(output);
    if (!trimmed.empty()) outputs.insert(std::move(trimmed));
  }
  if (outputs.size() != 1) {
    return base::Fail(base::NewError("target {} must declare exactly one output for write-env",
                                     base::Quote(target.Name)));
  }
  return *outputs.begin();
}

// --- Authorization -------------------------------------------------------------------------------

Error rejectLineDeliveryNewline(std::string_view name, std::string_view value) {
  // A value with a line break would spill into lines of its own. The carriage return is refused as
  // well as the line feed, and the message carries the name, not the value.
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return base::NewError(
      "secret {} contains a newline and cannot be delivered via a line-based env/xcconfig file; "
      "use file delivery instead",
      base::Quote(name));
}

// Asks the vault what this write still lacks and mints it from the scopes given on the command
// line. It delivers nothing and spends nothing by itself; the batch in authorizeWriteEnvExport
// decides afterwards.
Error authorizeWriteEnvConvenience(store::Handle& handle,
                                   const std::vector<std::string>& references,
                                   const writeEnvRequest& request) {
  if (references.empty()) return {};
  store::AccessRequest ask;
  ask.Operation = "write-env";
  ask.BindingID = request.BindingID;
  ask.SessionToken = request.SessionToken;
  ask.DestinationPath = request.OutputPath;
  ask.Aliases = references;
  const store::AccessDecision decision = handle.Authorize(ask);
  if (!decision.RequiresPrompt) return {};
  const store::AccessRequirement need = decision.RequiredAction();
  // When the lease is missing as well, it is minted first and control goes on to the approval
  // below.
  if (need == store::kRequirementProjectAndConvenience) {
    if (request.ProjectScope.empty()) return Error::New("project lease required for write-env");
    auto lease = handle.GrantProjectLease(request.BindingID, request.SessionToken.view(),
                                          request.ProjectScope, request.Window);
    if (!lease) return lease.error();
  } else if (need != store::kRequirementConvenience) {
    // Any other requirement is left to the batch decision, which sees each item and its policy.
    return {};
  }
  if (request.ConvenienceScope.empty()) {
    return Error::New("convenience approval required for write-env");
  }
  // The approval covers this binding, this destination and this set of references; the same
  // references sent to another path need their own.
  auto grant =
      handle.GrantConvenience(request.BindingID, request.SessionToken.view(), request.OutputPath,
                              references, "user", request.ConvenienceScope, request.Window);
  if (!grant) return grant.error();
  return {};
}

// Works in a fixed order: resolve every entry, pass the plaintext gate, mint the convenience
// approval, decide all entries together, and only then build lines. An error at any step returns
// no lines, so the caller never writes a partial set.
base::Result<std::vector<base::SecretString>> authorizeWriteEnvExport(
    const base::Context& ctx, store::Handle& handle, const execDeps& deps,
    const writeEnvRequest& request) {
  std::vector<std::pair<std::string, store::Item>> entries;  // destination name, item
  std::vector<std::string> references;
  // All references are resolved before any grant is touched, so a misspelled one fails without
  // cost.
  for (const auto& [name, reference] : request.Mapping) {
    auto resolved = handle.ResolveReference(ctx, request.ProjectRoot, reference);
    if (!resolved) return base::Fail(resolved.error());
    auto item = handle.GetItem(resolved->ItemName);
    if (!item) return base::Fail(item.error());
    entries.emplace_back(name, std::move(*item));
    references.push_back(reference);
  }
  // The gate comes before the approvals, so a write it blocks mints no lease and no convenience
  // approval.
  if (Error e = enforceWriteEnvPlaintextGate(ctx, handle, entries, deps)) return base::Fail(e);
  if (Error e = authorizeWriteEnvConvenience(handle, references, request)) {
    return base::Fail(e);
  }

  // One request per entry, decided in one locked step. The first also carries the destination
  // and the whole reference set, so the convenience approval is checked (and a once approval
  // spent) once for the write; the others are decided on the lease and their item's grant. Each
  // entry is one use: a once lease or once secret grant serves the first entry that needs it and
  // leaves a later one refused. Nothing is spent unless every entry is allowed.
  std::vector<store::AccessRequest> requests;
  for (const auto& [name, item] : entries) {
    store::AccessRequest ask;
    ask.Operation = std::string(store::kOperationWriteEnv);
    ask.BindingID = request.BindingID;
    ask.SessionToken = request.SessionToken;
    ask.ItemName = item.Name;
    ask.Policy = item.Metadata.Policy;
    // Empty only in the first round, which is how the destination and the references end up on one
    // request alone.
    if (requests.empty()) {
      ask.DestinationPath = request.OutputPath;
      ask.Aliases = references;
    }
    requests.push_back(std::move(ask));
  }
  if (Error e =
          brokerops::AuthorizeBatch(handle, requests, request.ProjectScope, request.SecretScope,
                                    request.Window, store::OnceGrantUse::request)) {
    return base::Fail(e);
  }
  // Uses the first request because it is the one that carried the destination. The mapping must
  // not be empty, or there is no front; the command refuses an empty mapping before it gets here.
  if (handle.OnceGrantConsumed(store::kRequirementConvenience, requests.front())) {
    handle.store().appendAuditBestEffort("write_env", "user",
                                         base::Json{{"action", "consume"},
                                                    {"binding_id", request.BindingID},
                                                    {"destination_path", request.OutputPath}});
  }

  std::vector<base::SecretString> lines;
  for (const auto& [name, item] : entries) {
    // An item without a value is written as an empty one, so the name API_KEY gives the line
    // "API_KEY=".
    const std::string_view value = item.Value ? item.Value->view() : std::string_view();
    if (Error e = rejectLineDeliveryNewline(name, value)) return base::Fail(e);
    // The line starts as the name and then takes the separator and value in place, in a secret
    // string from the start.
    base::SecretString& line = lines.emplace_back(name);
    line.append(request.Separator).append(value);
  }
  return lines;
}

// --- The marked block ----------------------------------------------------------------------------

base::Result<base::SecretString> rewriteWriteEnvBlock(std::string_view existing,
                                                      const std::vector<base::SecretString>& lines,
                                                      std::string_view path) {
  const size_t begins = countOccurrences(existing, kWriteEnvBeginMarker);
  // With two blocks there is no telling which one is managed, so neither is touched.
  if (begins > 1) {
    return base::Fail(base::NewError(
        "ambiguous velk blocks in {}: found {} begin markers, refusing to rewrite", path, begins));
  }
  base::SecretString block(kWriteEnvBeginMarker);
  block += '\n';
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line feed goes between lines, and the one after the loop closes the last: A=1 and B=2 give
    // the begin marker, both lines and the end marker, each on its own line.
    if (i > 0) block += '\n';
    block += lines[i];
  }
  block += '\n';
  block += kWriteEnvEndMarker;
  block += '\n';
  // The text before the begin marker is kept byte for byte, and the new block takes the old one's
  // place, so settings around it keep their order.
  if (begins == 1) {
    const size_t begin = existing.find(kWriteEnvBeginMarker);
    base::SecretString out(existing.substr(0, begin));
    out += block;
    // The search starts behind the begin marker, so an end marker earlier in the file is not taken
    // for this block's end.
    const size_t end = existing.find(kWriteEnvEndMarker, begin + kWriteEnvBeginMarker.size());
    if (end != std::string_view::npos) {
      std::string_view rest = existing.substr(end + kWriteEnvEndMarker.size());
      // The new block brings its own final line feed. Without dropping the old one, each rewrite
      // would add a blank line after the block.
      if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
      out += rest;
    }
    return out;
  }
  if (existing.empty()) return block;
  // Final line feeds are cut and a single one is put back, so "A=1\n\n" is followed by the block
  // on the very next line.
  std::string_view kept = existing;
  while (!kept.empty() && kept.back() == '\n') kept.remove_suffix(1);
  base::SecretString out(kept);
  out += '\n';
  out += block;
  return out;
}

// --- The command ---------------------------------------------------------------------------------

base::Error writeEnvCommand(const ui::Invocation& call) {
  // Binds the production operations; the body takes them as a parameter so that a caller can
  // replace them.
  return writeEnvCommandWithDeps(call.ctx, call.args, call.out, call.err, call.starter,
                                 defaultExecDeps(call.env), call.env);
}

// Steps that need only the flags come first, then the session and the vault, then the checks that
// need the binding, and authorization last before the write. A mistake on the command line is thus
// reported before a session is requested.
base::Error writeEnvCommandWithDeps(const base::Context& ctx, const std::vector<std::string>& args,
                                    std::ostream& out, std::ostream& err, const cli::starterPtr& st,
                                    const execDeps& deps, const base::Environment& env) {
  writeEnvFlags f;
  if (Error e = f.set.Parse(args)) return e;
  writeEnvPlan plan;
  auto root = cli::expandUserPath(base::TrimSpace(*f.projectRoot), env);
  if (!root) return base::Errorf(root.error(), "--project-root: {}", root.error());
  plan.projectRoot = *root;
  if (Error e = planTarget(f, plan, env)) return e;
  // Tested after the target was applied, since a target can supply both of them.
  if (plan.output.empty() || plan.mapping.empty()) return Error::New(std::string(kWriteEnvUsage));
  // Each name starts a line of the file: one holding a blank or a line break would write lines
  // of its own (another variable, or an end marker that leaves a value outside the managed
  // block), so the names are held to the environment names run accepts.
  if (Error e = envmap::Validate(plan.mapping, {}, {})) return e;
  auto output = cli::expandUserPath(base::TrimSpace(plan.output), env);
  if (!output) return base::Errorf(output.error(), "--output: {}", output.error());
  plan.output = *output;
  // One replaces the file and the other merges into it, so together they have no single meaning.
  if (*f.force && *f.append) return Error::New("--force and --append are mutually exclusive");

  auto warning = preflightWriteEnvDestination(ctx, plan.projectRoot, plan.output, *f.append, env);
  if (!warning) return warning.error();
  if (!warning->empty()) {
    // Goes to the error stream, so that the result on the output stays parseable as JSON. It is a
    // notice only; the write continues.
    err << *warning << '\n';
    err.flush();
  }
  // The global parser takes --json wherever it stands, so this command's own switch is set only
  // when the word reached it some other way; either one asks for JSON.
  const bool json = *f.json || cli::globalFlagsFromContext(ctx).json;
  if (!json) cli::warnBareEnvRefs(ctx, &err, plan.mapping, "write-env", "--env", env);
  auto grants = brokerops::resolveGrantFlags(*f.grantProject, *f.grantSecret, *f.grantConvenience,
                                             *f.grantWindow);
  if (!grants) return grants.error();
  // A convenience approval is kept under binding, destination and reference set, not under a
  // session: one given for "the session" would serve every later session's write of the same set
  // until the vault is locked. Only the scopes that end by themselves are offered.
  if (grants->ConvenienceScope == store::kScopeSession) {
    return cli::newAppError(
        cli::E_USER_INPUT,
        fmt::format("unsupported grant value {} for --grant-convenience: expected "
                    "once|window|<duration>",
                    base::Quote(*f.grantConvenience)));
  }

  auto absRoot = env.files.Abs(plan.projectRoot);
  // Only a notice depends on the absolute root, so a failure to compute it is passed over.
  if (absRoot) cli::noteResolvedProjectRootIfImplicit(ctx, &f.set, json, *absRoot, &err);

  cli::starterConnector connector(st);
  auto session = ensureSession(deps, ctx, connector, plan.projectRoot, f.sessionToken.value.view(),
                               cli::kCLIHostLabel, env);
  if (!session) return session.error();
  auto opened = cli::openVaultHandle(ctx, env);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  auto bound =
      projectcontext::Ensure(ctx, handle, plan.projectRoot, projectcontext::commandLineDeps(env));
  if (!bound) return bound.error();
  // The grants and the audit event below are keyed by the binding's ID, so a usable binding is
  // required before any of them.
  if (Error e = projectcontext::requireProjectBinding(bound->Binding, plan.projectRoot)) return e;
  // The drift notice precedes the review requirement, so the user has seen what changed when the
  // next line refuses the target.
  if (Error e = warnTargetDrift(err, handle, plan.projectRoot, plan.target)) return e;
  if (Error e = brokerops::RequireReviewedTarget(&handle, plan.projectRoot, plan.target)) return e;

  // Checked before authorization, so a refused overwrite spends no once grant. With --append an
  // existing file is expected, and with --force it is replaced.
  if (!*f.append && !*f.force && env.files.Lstat(plan.output)) {
    return base::NewError(
        "refusing to overwrite existing {}; pass --force to overwrite or --append to merge",
        plan.output);
  }

  writeEnvRequest request;
  request.ProjectRoot = plan.projectRoot;
  request.OutputPath = plan.output;
  request.BindingID = bound->Binding.ID;
  request.SessionToken = session->Token;
  request.Mapping = plan.mapping;
  request.Separator = plan.separator;
  request.ProjectScope = grants->ProjectScope;
  request.SecretScope = grants->SecretScope;
  request.ConvenienceScope = grants->ConvenienceScope;
  request.Window = grants->Window;
  // Last step that can refuse; from here on the values are held in memory as finished lines.
  auto lines = authorizeWriteEnvExport(ctx, handle, deps, request);
  if (!lines) return lines.error();
  // An interrupt waits until the file is whole and its event recorded: cut short, the write
  // would leave its temporary file, values and all, beside the destination.
  const base::InterruptsHeldBack heldBack;
  if (Error writeErr = writeOutput(plan.output, *lines, *f.append, env)) return writeErr;

  const auto entries = static_cast<long long>(lines->size());
  // The event records paths, the count, the warning and the target's fields, but no values.
  base::Json details = base::Json::object();
  details["project_root"] = plan.projectRoot;
  details["output_path"] = plan.output;
  details["entries"] = entries;
  details["warning"] = *warning;
  addTargetAuditFields(details, plan.target);
  // Appended only after the write succeeded, so a failed write leaves no event that claims a file.
  auditlog::Append("write_env", "user", details, env);

  // The file is already written and audited: a review that cannot be stored is a warning.
  if (Error e = handle.RecordManifestTargetReview(plan.projectRoot, plan.target)) {
    err << "[velk] warning: record review of target " << base::Quote(plan.target.Name) << ": "
        << e.message() << '\n';
    err.flush();
  }

  base::OrderedJson payload = base::OrderedJson::object();
  payload["output_path"] = plan.output;
  payload["entries"] = entries;
  payload["warning"] = *warning;
  // An empty name marks a run without a target; its payload then has no target keys at all, rather
  // than empty ones.
  if (!plan.target.Name.empty()) {
    payload["target"] = plan.target.Name;
    payload["manifest_hash"] = plan.target.ManifestHash;
  }
  // The payload and the screen are two forms of the same result, and neither contains a value from
  // the file.
  return cli::renderJSONOrHuman(ctx, out, *f.json, payload, [&](std::ostream& w) {
    return renderWriteEnvResult(w, plan.output, entries, *warning);
  });
}

}  // namespace velk::app::execops
