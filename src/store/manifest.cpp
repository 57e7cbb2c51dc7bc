// Validation of the project manifest and the queries over it.
#include "store/manifest.hpp"

#include "store/bindings.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <set>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "envmap/envmap.hpp"

namespace velk::store {
namespace {

using base::Error;
using base::NewError;
using base::Quote;
using base::Result;
using base::TrimSpace;

// Each pattern lives on the heap and is never freed, so the references held in the function-local
// statics below stay valid even while other statics are being destroyed at exit. Error logging is
// off, so RE2 does not print its own message about a bad pattern.
const RE2& compiled(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new RE2(pattern, opts);
}

// One leading character plus at most 63 more caps a name at 64 characters. The pattern has no
// anchors of its own, so callers must use `FullMatch`; a partial match would accept "a/b" because
// of its "a".
const RE2& setNamePattern() {
  static const RE2& re = compiled("[a-z0-9][a-z0-9._-]{0,63}");
  return re;
}

const RE2& rolePattern() {
  static const RE2& re = compiled("[a-z][a-z0-9_]{0,63}");
  return re;
}

// Unlike the two patterns above, this one sets no length limit and allows upper case.
const RE2& destinationPattern() {
  static const RE2& re = compiled("[A-Za-z_][A-Za-z0-9_]*");
  return re;
}

// C0 controls, DEL and C1 controls.
bool containsControl(std::string_view s) {
  // Works on decoded code points, not bytes: "É" is stored as C3 89, and a byte test would take
  // 0x89 (137) for a C1 control. The loop ends because each decoded rune takes its own bytes off
  // the front.
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune <= 31 || (r.rune >= 127 && r.rune <= 159)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

// Changes only a-z and leaves other bytes as they are, so the result does not depend on the locale
// and multi-byte characters survive intact.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Variables that change how programs start or where they look for code, and the broker's own.
bool dangerousDestination(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kExact = {
      "HOME",       "PATH",       "SHELL",        "RUBYOPT",
      "LD_PRELOAD", "PYTHONPATH", "NODE_OPTIONS", "SSH_AUTH_SOCK"};
  // Compared in upper case, so "path" is refused like "PATH" and "git_dir" falls under the "GIT_"
  // prefix.
  std::string upper = asciiUpper(TrimSpace(name));
  if (std::find(kExact.begin(), kExact.end(), upper) != kExact.end()) return true;
  return base::HasPrefix(upper, "DYLD_") || base::HasPrefix(upper, "GIT_") ||
         base::HasPrefix(upper, "VELK_");
}

// Expects a name that is already trimmed. An empty name fails the pattern, so callers need no
// separate check for a blank one. Upper-case letters fail it too.
bool unsafeName(const std::string& trimmed) {
  return !RE2::FullMatch(trimmed, setNamePattern()) ||
         trimmed.find_first_of("/\\") != std::string::npos || containsControl(trimmed);
}

// `references` is left out on purpose of the test: a manifest that declares nothing else may omit
// its version.
bool manifestHasExtendedFields(const RepoManifest& m) {
  return !m.requirements.empty() || !m.credential_sets.empty() || !m.targets.empty() ||
         !TrimSpace(m.project.name).empty() || !TrimSpace(m.project.description).empty();
}

// A named reference is looked up among the declared items, any other among the aliases; the two
// are not mixed, so an alias spelled like an item name does not satisfy a named reference. `ref`
// must come in trimmed, because only the declared side is trimmed here.
bool manifestReferenceDeclared(const RepoManifest& m, const std::string& ref) {
  // Without this, an empty ref would match a reference whose alias is blank.
  if (ref.empty()) return false;
  if (std::optional<std::string> item = parseNamedReference(ref)) {
    for (const ManifestReference& r : m.references) {
      if (TrimSpace(r.item) == *item) return true;
    }
    return false;
  }
  for (const ManifestReference& r : m.references) {
    if (TrimSpace(r.alias) == ref) return true;
  }
  return false;
}

// ---- Paths kept inside the project ----

constexpr int kMaxLinks = 255;

// The target of a symbolic link.
Result<std::string> readLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathError("readlink", path, errno));
  // `readlink` writes no terminating NUL and returns the length, so the buffer is cut to that
  // count.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Resolves the symbolic links of the longest existing prefix of an absolute, clean path and
// keeps the rest as it is. A dangling link on the way is followed to where it points, so a
// path that does not exist yet is judged by where writing it would really land.
Result<std::string> resolveExisting(const std::string& path, int linksLeft,
                                    const base::Environment& env) {
  // Example: /w/app/out is a link to /srv/x, which does not exist. This call fails with "not
  // exist", the parent resolves to /w/app, `Lstat` shows that out is a link, and its target /srv/x
  // is resolved in turn. The result is /srv/x, which the caller then finds to be outside /w/app.
  Result<std::string> resolved = env.files.EvalSymlinks(path);
  if (resolved) return resolved;
  // Only a missing path is worked out piece by piece. Any other failure is returned, so a path
  // that cannot be examined fails validation instead of being judged by its text.
  if (!base::Is(resolved.error(), base::ErrNotExist)) return resolved;
  std::string parent = base::Dir(path);
  // The top of the tree is its own parent; stopping here ends the recursion.
  if (parent == path) return path;
  Result<std::string> head = resolveExisting(parent, linksLeft, env);
  if (!head) return head;
  std::string next = base::JoinPath(*head, base::Base(path));
  Result<base::FileInfo> info = env.files.Lstat(next);
  // A component that cannot be looked up is kept by name, below the resolved parent.
  if (!info || !info->isSymlink) return next;
  // Each followed link lowers the budget by one, while stepping up to a parent does not, since
  // that shortens the path anyway. The budget is what stops links that keep leading to one
  // another.
  if (linksLeft <= 0) return base::Fail(NewError("resolve {}: too many links", path));
  Result<std::string> target = readLink(next);
  if (!target) return target;
  // A relative target counts from the directory that holds the link, which is `head` with its own
  // links already resolved, not from the project root or the working directory.
  std::string followed =
      base::IsAbs(*target) ? base::Clean(*target) : base::JoinPath(*head, *target);
  return resolveExisting(followed, linksLeft - 1, env);
}

Result<std::string> resolveManifestPathSymlinks(const std::string& path,
                                                const base::Environment& env) {
  Result<std::string> abs = env.files.Abs(path);
  if (!abs) return abs;
  return resolveExisting(*abs, kMaxLinks, env);
}

// The project root paths are checked against (empty: no on-disk checks) and the environment
// that looks at the disk.
struct ProjectTree {
  // A view and a reference, neither of them owned: the tree must not outlive the `Validate` call
  // whose arguments it points to.
  std::string_view root;
  const base::Environment& env;
};

// Checks in two stages. The text alone must be relative and must not climb out after cleaning;
// then, if a root is given, the path is resolved on disk, because a link inside the project can
// lead out although the text looks harmless. `label` only names the field in messages.
Error validateManifestRelativePath(const ProjectTree& project, std::string_view path,
                                   std::string_view label, bool required) {
  std::string trimmed = TrimSpace(path);
  if (trimmed.empty()) {
    if (required) return NewError("{} is required", label);
    return {};
  }
  if (trimmed[0] == '/') {
    return NewError("{} {} must be relative to the project root", label, Quote(trimmed));
  }
  // Cleaning first exposes hidden climbs: "a/../../b" becomes "../b" and is refused, while
  // "a/../b" becomes "b" and passes.
  std::string cleaned = base::Clean(trimmed);
  // "." is the root itself. That suits an optional directory such as a target root, but not a
  // required path, which has to name a file.
  if (cleaned == "." && required) {
    return NewError("{} {} must name a file below the project root", label, Quote(trimmed));
  }
  // The slash in the prefix matters: a file named "..notes" lies inside the project and must pass.
  if (cleaned == ".." || base::HasPrefix(cleaned, "../")) {
    return NewError("{} {} escapes the project root", label, Quote(trimmed));
  }
  if (project.root.empty()) return {};
  Result<std::string> absRoot = project.env.files.Abs(project.root);
  if (!absRoot) return absRoot.error();
  // The root is resolved as well, since the candidate comes back with its links resolved;
  // comparing it with an unresolved root would reject every path of a project reached through a
  // link. If the root cannot be resolved, its absolute form is used.
  Result<std::string> realRoot = project.env.files.EvalSymlinks(*absRoot);
  const std::string root = realRoot ? *realRoot : *absRoot;
  Result<std::string> candidate =
      resolveManifestPathSymlinks(base::JoinPath(root, cleaned), project.env);
  if (!candidate) return candidate.error();
  // A project at "/" holds every absolute path.
  const std::string prefix = root == "/" ? root : root + "/";
  if (*candidate == root || base::HasPrefix(*candidate, prefix)) return {};
  return NewError("{} {} escapes the project root", label, Quote(trimmed));
}

// ---- Requirements and credential sets ----

using Requirements = std::map<std::string, const ManifestRequirement*>;

// `members` points into the manifest, as do the pointers in `Requirements`, so both maps are
// usable only while that manifest stays alive and unchanged.
struct SetEntry {
  std::string name;
  std::string kind;
  std::string description;
  const std::map<std::string, std::string>* members;
};
using Sets = std::map<std::string, SetEntry>;

// Fills `reqs` under the trimmed ref, so later lookups must trim their side too. On an error the
// map holds only the entries before the faulty one and must not be used.
Error validateRequirements(const RepoManifest& m, Requirements& reqs) {
  for (const ManifestRequirement& req : m.requirements) {
    std::string ref = TrimSpace(req.ref);
    if (ref.empty()) return Error::New("manifest requirement ref is required");
    if (reqs.count(ref) != 0) {
      return NewError("duplicate manifest requirement ref {}", Quote(ref));
    }
    // `kind` is compared as written, without trimming, so surrounding blanks are refused here.
    // Later code can therefore compare it directly with "kv" or "file", while `classification` has
    // to be trimmed at each use.
    if (req.kind != "kv" && req.kind != "file") {
      return NewError("unknown manifest requirement kind {} for {}", Quote(req.kind), ref);
    }
    std::string classification = TrimSpace(req.classification);
    if (classification != "secret" && classification != "public_config" &&
        classification != "browser_session") {
      return NewError("unknown manifest requirement classification {} for {}",
                      Quote(req.classification), ref);
    }
    if (!manifestReferenceDeclared(m, ref)) {
      return NewError("manifest requirement {} is not declared in references", Quote(ref));
    }
    reqs.emplace(ref, &req);
  }
  return {};
}

Error validateManifestCredentialSetMember(const std::string& set, std::string_view role,
                                          const std::string& ref, const Requirements& reqs,
                                          std::string_view kind, std::string_view classification) {
  auto it = reqs.find(TrimSpace(ref));
  if (it == reqs.end()) {
    return NewError("credential set {} role {} references unknown requirement {}", Quote(set),
                    Quote(role), Quote(ref));
  }
  const ManifestRequirement& req = *it->second;
  if (req.kind != kind) {
    return NewError("credential set {} role {} requires {} item kind, got {}", Quote(set),
                    Quote(role), kind, req.kind);
  }
  if (TrimSpace(req.classification) != classification) {
    return NewError("credential set {} role {} requires {} classification, got {}", Quote(set),
                    Quote(role), classification, req.classification);
  }
  return {};
}

// A role that is not there yields an empty string, so callers handle missing and blank members
// with one test.
std::string memberOf(const std::map<std::string, std::string>& members, const std::string& role) {
  auto it = members.find(role);
  return it == members.end() ? std::string() : it->second;
}

// Only "google_oauth_client" has a fixed shape: two required roles, one optional role and nothing
// else. A role such as "refresh_token" is fine in a generic set but is refused here.
Error validateManifestCredentialSetSchema(const std::string& set, const std::string& kind,
                                          const std::map<std::string, std::string>& members,
                                          const Requirements& reqs) {
  if (kind != "google_oauth_client") return {};
  for (const char* role : {"client_id", "client_secret"}) {
    if (TrimSpace(memberOf(members, role)).empty()) {
      return NewError("credential set {} kind {} requires role {}", Quote(set), kind, Quote(role));
    }
  }
  for (const auto& [role, ref] : members) {
    std::string trimmed = TrimSpace(role);
    if (trimmed != "client_id" && trimmed != "client_secret" && trimmed != "redirect_uri") {
      return NewError("credential set {} kind {} does not support role {}", Quote(set), kind,
                      Quote(role));
    }
  }
  // The client id must be classed as public and the secret as secret, so swapping the two refs is
  // reported instead of a secret being handled as public configuration.
  if (Error err = validateManifestCredentialSetMember(
          set, "client_id", memberOf(members, "client_id"), reqs, "kv", "public_config")) {
    return err;
  }
  if (Error err = validateManifestCredentialSetMember(
          set, "client_secret", memberOf(members, "client_secret"), reqs, "kv", "secret")) {
    return err;
  }
  std::string redirect = memberOf(members, "redirect_uri");
  if (TrimSpace(redirect).empty()) return {};
  return validateManifestCredentialSetMember(set, "redirect_uri", redirect, reqs, "kv",
                                             "public_config");
}

// Needs the finished `reqs`, because members are checked against it. A set is added only after its
// members and its schema pass, so deliveries can look up entries without checking them again.
Error validateCredentialSets(const RepoManifest& m, const Requirements& reqs, Sets& sets) {
  for (const ManifestCredentialSet& set : m.credential_sets) {
    std::string name = TrimSpace(set.name);
    if (unsafeName(name)) return NewError("unsafe credential set name {}", Quote(set.name));
    std::string key = base::ToLower(name);
    if (auto it = sets.find(key); it != sets.end()) {
      return NewError("duplicate credential set name {} conflicts with {}", Quote(name),
                      Quote(it->second.name));
    }
    std::string kind = TrimSpace(set.kind);
    if (kind != "generic" && kind != "google_oauth_client") {
      return NewError("unknown credential set kind {} for {}", Quote(set.kind), name);
    }
    if (set.members.empty()) {
      return NewError("credential set {} must declare at least one member", Quote(name));
    }
    for (const auto& [role, ref] : set.members) {
      std::string trimmedRole = TrimSpace(role);
      if (!RE2::FullMatch(trimmedRole, rolePattern())) {
        return NewError("unsafe credential set role {} in {}", Quote(trimmedRole), name);
      }
      std::string trimmedRef = TrimSpace(ref);
      if (reqs.count(trimmedRef) == 0) {
        return NewError("credential set {} role {} references unknown requirement {}", Quote(name),
                        Quote(trimmedRole), Quote(trimmedRef));
      }
    }
    if (Error err = validateManifestCredentialSetSchema(name, kind, set.members, reqs)) {
      return err;
    }
    sets.emplace(key, SetEntry{name, kind, TrimSpace(set.description), &set.members});
  }
  return {};
}

// ---- Targets ----

Result<std::string> resolveManifestDeliveryRef(const Sets& sets, const ManifestDelivery& d) {
  std::string ref = TrimSpace(d.ref);
  std::string fromSet = TrimSpace(d.from_set);
  std::string role = TrimSpace(d.role);
  if (!ref.empty()) {
    if (!fromSet.empty() || !role.empty()) {
      return base::Fail(Error::New("must use either ref or from_set/role, not both"));
    }
    return ref;
  }
  if (!fromSet.empty()) {
    if (role.empty()) return base::Fail(Error::New("must declare both from_set and role"));
    // The keys of `sets` are lower case, so `from_set` matches regardless of case: "Google" finds
    // the set "google".
    auto it = sets.find(base::ToLower(fromSet));
    if (it == sets.end()) {
      return base::Fail(NewError("references unknown credential set {}", Quote(fromSet)));
    }
    std::string member = TrimSpace(memberOf(*it->second.members, role));
    if (member.empty()) {
      return base::Fail(
          NewError("references unknown credential set role {} in {}", Quote(role), fromSet));
    }
    return member;
  }
  if (!role.empty()) return base::Fail(Error::New("must declare both from_set and role"));
  return base::Fail(Error::New("must declare ref or from_set/role"));
}

Error validateManifestDelivery(const std::string& target, const Requirements& reqs,
                               const Sets& sets, const ManifestDelivery& d) {
  std::string as = TrimSpace(d.as);
  if (as != "env" && as != "file" && as != "xcconfig") {
    return NewError("unknown delivery format {} in target {}", Quote(d.as), Quote(target));
  }
  std::string name = TrimSpace(d.name);
  // Applied to all three formats, so a file or xcconfig delivery cannot use a name such as PATH
  // either.
  if (!RE2::FullMatch(name, destinationPattern()) || dangerousDestination(name)) {
    return NewError("unsafe delivery destination {} in target {}", Quote(d.name), Quote(target));
  }
  Result<std::string> ref = resolveManifestDeliveryRef(sets, d);
  if (!ref) {
    return base::Errorf(ref.error(), "delivery {} in target {} {}", Quote(name), Quote(target),
                        ref.error());
  }
  auto it = reqs.find(*ref);
  if (it == reqs.end()) {
    return NewError("delivery {} in target {} references unknown requirement {}", Quote(name),
                    Quote(target), Quote(*ref));
  }
  const ManifestRequirement& req = *it->second;
  // The restriction runs one way: a "file" requirement must be delivered as a file, but a "kv"
  // requirement may be delivered in any of the three formats.
  if (req.kind == "file" && as != "file") {
    return NewError("file requirement {} cannot be delivered as {} in target {}", Quote(*ref), as,
                    Quote(target));
  }
  // Comes after the ref is resolved, so a browser session is refused whether it is named directly
  // or reached through a credential set.
  if (TrimSpace(req.classification) == "browser_session") {
    return NewError(
        "browser-session requirement {} in target {} requires an explicit high-risk capability "
        "path",
        Quote(*ref), Quote(target));
  }
  return {};
}

Error validateTarget(const ProjectTree& project, const ManifestTarget& t, const std::string& name,
                     const Requirements& reqs, const Sets& sets) {
  const std::string qname = Quote(name);
  if (Error err = validateManifestRelativePath(project, t.root, "target root", false)) {
    return err;
  }
  if (t.command) {
    for (const std::string& arg : *t.command) {
      // Control characters include tab and newline, so an argument that spans several lines is
      // refused.
      if (TrimSpace(arg).empty() || containsControl(arg)) {
        return NewError("manifest target {} contains an empty or unsafe command argument", qname);
      }
    }
  }
  if (Error err = envmap::Validate({}, {}, t.literal_env)) {
    return base::Errorf(err, "manifest target {}: {}", qname, err);
  }
  // One set covers both literal variables and deliveries, compared in lower case: a literal
  // "Api_Key" and a delivery "API_KEY" both become "api_key" and collide, so neither can silently
  // replace the other.
  std::set<std::string> destinations;
  for (const auto& [variable, value] : t.literal_env) {
    if (dangerousDestination(variable)) {
      return NewError("unsafe literal_env destination {} in target {}", Quote(variable), qname);
    }
    if (!destinations.insert(base::ToLower(variable)).second) {
      return NewError("duplicate delivery name {} in target {}", Quote(variable), qname);
    }
  }
  for (const ManifestDelivery& d : t.delivery) {
    if (Error err = validateManifestDelivery(name, reqs, sets, d)) return err;
    if (!destinations.insert(base::ToLower(TrimSpace(d.name))).second) {
      return NewError("duplicate delivery name {} in target {}", Quote(d.name), qname);
    }
    if (!TrimSpace(d.output).empty()) {
      // Deliveries as "env" or "file" may not choose an output path; a blank `output` counts as
      // absent.
      if (TrimSpace(d.as) != "xcconfig") {
        return NewError("output is not allowed for {} delivery {} in target {}", d.as,
                        Quote(d.name), qname);
      }
      if (Error err = validateManifestRelativePath(project, d.output, "delivery output", true)) {
        return err;
      }
    }
  }
  for (const ManifestExample& e : t.examples) {
    std::string format = TrimSpace(e.format);
    // "file" is a delivery format but not an example format.
    if (format != "env" && format != "xcconfig") {
      return NewError("unknown manifest example format {} in target {}", Quote(e.format), qname);
    }
    if (Error err = validateManifestRelativePath(project, e.path, "example path", true)) {
      return err;
    }
  }
  return {};
}

Error validateTargets(const ProjectTree& project, const RepoManifest& m, const Requirements& reqs,
                      const Sets& sets) {
  std::map<std::string, std::string> names;  // lower-cased -> trimmed as first seen
  for (const ManifestTarget& t : m.targets) {
    std::string name = TrimSpace(t.name);
    if (unsafeName(name)) return NewError("unsafe manifest target name {}", Quote(t.name));
    // On a clash `emplace` keeps the first entry, so `it->second` is the earlier target's name for
    // the message.
    auto [it, inserted] = names.emplace(base::ToLower(name), name);
    if (!inserted) {
      return NewError("duplicate manifest target name {} conflicts with {}", Quote(name),
                      Quote(it->second));
    }
    if (Error err = validateTarget(project, t, name, reqs, sets)) return err;
  }
  return {};
}

}  // namespace

// Stops at the first problem found. The order is fixed by what each step reads: credential sets
// need the requirements, and targets need both. The two maps borrow from this manifest and are
// dropped on return.
Error RepoManifest::Validate(std::string_view projectRoot, const base::Environment& env) const {
  std::string trimmedVersion = TrimSpace(version);
  if (!trimmedVersion.empty() && trimmedVersion != "v1") {
    return NewError("unsupported repo manifest version {}", Quote(version));
  }
  // A blank version is tolerated only for a manifest without extended fields; an unknown version
  // was already refused above.
  if (trimmedVersion.empty() && manifestHasExtendedFields(*this)) {
    return Error::New(
        "repo manifest version is required when requirements or targets are declared");
  }
  Requirements reqs;
  if (Error err = validateRequirements(*this, reqs)) return err;
  Sets sets;
  if (Error err = validateCredentialSets(*this, reqs, sets)) return err;
  return validateTargets(ProjectTree{projectRoot, env}, *this, reqs, sets);
}

// The result points into `targets`: it is null when nothing matches and becomes invalid once that
// vector changes. The other pointer lookups below follow the same rule for their own vectors.
const ManifestTarget* RepoManifest::Target(std::string_view name) const {
  std::string wanted = TrimSpace(name);
  for (const ManifestTarget& t : targets) {
    if (t.name == wanted) return &t;
  }
  return nullptr;
}

const ManifestRequirement* RepoManifest::Requirement(std::string_view ref) const {
  std::string wanted = TrimSpace(ref);
  for (const ManifestRequirement& r : requirements) {
    if (r.ref == wanted) return &r;
  }
  return nullptr;
}

const ManifestCredentialSet* RepoManifest::CredentialSet(std::string_view name) const {
  std::string wanted = TrimSpace(name);
  for (const ManifestCredentialSet& s : credential_sets) {
    // Ignores case like the lookup made during validation, so a `from_set` that passed there finds
    // the same set here.
    if (base::EqualFold(TrimSpace(s.name), wanted)) return &s;
  }
  return nullptr;
}

const ManifestCredentialSet* RepoManifest::DeliveryCredentialSet(
    const ManifestDelivery& delivery) const {
  std::string fromSet = TrimSpace(delivery.from_set);
  if (fromSet.empty()) return nullptr;
  return CredentialSet(fromSet);
}

// The lenient counterpart of `resolveManifestDeliveryRef`: it reports no reason, only an empty
// result, and a direct `ref` wins even if `from_set` is also filled in. It does not check that the
// ref names a declared requirement.
std::optional<std::string> RepoManifest::DeliveryRef(const ManifestDelivery& delivery) const {
  std::string ref = TrimSpace(delivery.ref);
  if (!ref.empty()) return ref;
  const ManifestCredentialSet* set = DeliveryCredentialSet(delivery);
  if (set == nullptr) return std::nullopt;
  std::string member = TrimSpace(memberOf(set->members, TrimSpace(delivery.role)));
  if (member.empty()) return std::nullopt;
  return member;
}

// A reference that carries the item name itself is answered without consulting `references`, so a
// result does not prove that the item is declared. Anything else is treated as an alias, and the
// first match wins.
std::optional<std::string> RepoManifest::ItemNameForRef(std::string_view ref) const {
  std::optional<std::string> named = parseNamedReference(ref);
  if (named && !named->empty()) return named;
  std::string wanted = TrimSpace(ref);
  for (const ManifestReference& r : references) {
    if (TrimSpace(r.alias) == wanted) return TrimSpace(r.item);
  }
  return std::nullopt;
}

}  // namespace velk::store
