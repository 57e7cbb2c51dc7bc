// Manifest targets: expansion into one flat record, the working directory of the command and the
// value-free fingerprint that reviews keep.
#include "store/targets.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/bindings.hpp"
#include "store/manifest.hpp"

namespace velk::store {

namespace {

using base::Fail;
using base::Result;
using base::TrimSpace;

using StringTable = std::map<std::string, std::string>;

// Sorted, duplicates removed; nullopt for an empty list.
std::optional<std::vector<std::string>> sortedSet(std::vector<std::string> values) {
  // An empty list becomes nullopt rather than an empty vector, so listJson later writes it as null
  // and not as [].
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

base::Json listJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return base::Json(*list);
}

// Hex SHA-256 of the compact JSON text of a value; a value that cannot be encoded gives "".
std::string hashManifestValue(const base::Json& value) {
  auto text = base::EncodeChecked(value);
  if (!text) return {};
  return base::Sha256Hex(*text);
}

// The target's root trimmed and cleaned; a blank root is the project root itself, ".".
std::string cleanedTargetRoot(std::string_view root) {
  std::string trimmed = TrimSpace(root);
  if (trimmed.empty()) return ".";
  return base::Clean(trimmed);
}

// Builds one "kind:destination=ref" line per entry, such as "env:TOKEN=ref1". The lines follow the
// order of the untrimmed keys, so the caller has to sort them.
std::vector<std::string> manifestMapEntries(std::string_view kind, const StringTable& table) {
  std::vector<std::string> out;
  for (const auto& [dest, ref] : table) {
    out.push_back(fmt::format("{}:{}={}", kind, TrimSpace(dest), TrimSpace(ref)));
  }
  return out;
}

// Merges the deliveries of all kinds into one sorted list. The kind prefix keeps an env and a file
// delivery with the same destination apart, and literal variables enter only as a single hash, so
// their values never appear in the list.
std::vector<std::string> manifestDeliverySignature(const ManifestTargetExpansion& e) {
  std::vector<std::string> entries;
  if (!e.LiteralEnv.empty()) {
    entries.push_back("literal_env:" + hashManifestValue(base::Json(e.LiteralEnv)));
  }
  for (auto&& part : {manifestMapEntries("env", e.Env), manifestMapEntries("file", e.Files),
                      manifestMapEntries("xcconfig", e.XCConfig)}) {
    entries.insert(entries.end(), part.begin(), part.end());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Sorts again although the map is ordered, because trimming can change the order: the key " b"
// comes before "a" in the map but after it once trimmed.
std::vector<std::string> manifestStringMapSignature(const StringTable& table) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : table) {
    entries.push_back(TrimSpace(key) + "=" + TrimSpace(value));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

// A root that cleans to "." returns projectRoot exactly as passed in; any other root is joined
// below it.
std::string ManifestTargetExpansion::ExecutionRoot(std::string_view projectRoot) const {
  std::string root = cleanedTargetRoot(Root);
  if (root == ".") return std::string(projectRoot);
  return base::JoinPath(projectRoot, root);
}

// Hashes four aspects separately, so a change can be traced to its part. Refs is a sorted set, so
// swapping the refs of two env destinations leaves its hash alone and changes only Delivery. Name,
// ManifestHash, Destinations and CredentialSets do not enter any hash.
ManifestSignature ManifestTargetExpansion::Signature() const {
  ManifestSignature sig;
  std::string root = cleanedTargetRoot(Root);
  if (root == ".") {
    sig.Command = hashManifestValue(listJson(Command));
  } else {
    // An object never hashes like a bare list or null, so a rooted target cannot collide with
    // an unrooted one.
    sig.Command = hashManifestValue(base::Json{{"command", listJson(Command)}, {"root", root}});
  }
  sig.Refs = hashManifestValue(listJson(Refs));
  sig.Delivery = hashManifestValue(base::Json(manifestDeliverySignature(*this)));
  sig.Outputs = hashManifestValue(base::Json(manifestStringMapSignature(Outputs)));
  return sig;
}

base::OrderedJson ToJson(const ManifestDrift& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["known"] = v.Known;
  j["changed"] = v.Changed;
  j["command_changed"] = v.CommandChanged;
  j["refs_changed"] = v.RefsChanged;
  j["delivery_changed"] = v.DeliveryChanged;
  j["outputs_changed"] = v.OutputsChanged;
  // An empty hash leaves its key out of the object instead of writing "".
  if (!v.PreviousManifestHash.empty()) j["previous_manifest_hash"] = v.PreviousManifestHash;
  if (!v.CurrentManifestHash.empty()) j["current_manifest_hash"] = v.CurrentManifestHash;
  return j;
}

Result<ManifestTargetExpansion> ExpandManifestTarget(std::string_view projectRoot,
                                                     std::string_view name,
                                                     const base::Environment& env) {
  auto loaded = LoadRepoManifestWithIdentity(projectRoot, env);
  if (!loaded) return Fail(loaded.error());
  const RepoManifest& manifest = loaded->manifest;
  // The target points into the manifest held by loaded, so loaded must stay alive while the fields
  // are copied into e.
  const ManifestTarget* target = manifest.Target(name);
  if (!target) return Fail(base::NewError("unknown manifest target {}", base::Quote(name)));

  ManifestTargetExpansion e;
  e.Name = target->name;
  e.Root = target->root;
  e.ManifestHash = loaded->identity;
  e.Command = target->command;
  e.LiteralEnv = target->literal_env;

  std::vector<std::string> refs, destinations, sets;
  // Literal variables count as destinations too, but they contribute no ref.
  for (const auto& [variable, value] : target->literal_env) destinations.push_back(variable);
  for (const ManifestDelivery& d : target->delivery) {
    std::string destination = TrimSpace(d.name);
    // A delivery that yields no ref is kept with an empty one, which then also appears in Refs.
    std::string ref = manifest.DeliveryRef(d).value_or("");
    if (const ManifestCredentialSet* set = manifest.DeliveryCredentialSet(d)) {
      sets.push_back(set->name);
    }
    // The kind is compared trimmed, as validation does, so no declared delivery is dropped.
    std::string as = TrimSpace(d.as);
    // Within one kind, a repeated destination overwrites the earlier entry, while refs still
    // collects both.
    if (as == "env") {
      e.Env[destination] = ref;
    } else if (as == "file") {
      e.Files[destination] = ref;
    } else if (as == "xcconfig") {
      e.XCConfig[destination] = ref;
      std::string output = TrimSpace(d.output);
      if (!output.empty()) e.Outputs[destination] = output;
    }
    // These moves must stay last, since the maps above copy from both strings.
    refs.push_back(std::move(ref));
    destinations.push_back(std::move(destination));
  }
  e.Refs = sortedSet(std::move(refs));
  e.Destinations = sortedSet(std::move(destinations));
  e.CredentialSets = sortedSet(std::move(sets));
  return e;
}

Result<ManifestReviewKey> manifestReviewKey(std::string_view projectRoot, std::string_view name,
                                            const base::Environment& env) {
  auto root = CanonicalProjectPath(projectRoot, env);
  if (!root) return Fail(root.error());
  std::string key = *root;
  // A path cannot contain a NUL, so the first one marks where the root ends and the name begins.
  // It is pushed as a char because appending the literal "\0" would add nothing.
  key.push_back('\0');
  key += TrimSpace(name);
  return ManifestReviewKey{std::move(key), std::move(*root)};
}

}  // namespace velk::store
