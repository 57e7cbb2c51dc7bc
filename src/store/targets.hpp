// Manifest targets expanded for execution, their value-free fingerprint and the drift of a
// target from the version the local user last reviewed.
//
// The manifest travels with the repository, so anyone who can commit can change what a target
// does with the user's secrets. A review (kept in the vault) records the fingerprint of a
// target as accepted; drift compares the current fingerprint with it. The fingerprint covers
// the command and its working directory, the references, every delivery and the xcconfig
// outputs; descriptions, examples and the order of deliveries are outside it.
//
// Expansions and drift results are plain values computed afresh on every call; the functions
// here touch no shared state. Reviews are recorded and read through `Handle` (store.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/state.hpp"

namespace velk::store {

// One manifest target flattened for execution; held in memory only.
struct ManifestTargetExpansion {
  std::string Name;          // the target's name as written
  std::string Root;          // the target's root as written (may be empty)
  std::string ManifestHash;  // hex SHA-256 of the manifest file's bytes
  // The argv; nullopt when the target has none, empty when the manifest gives [].
  std::optional<std::vector<std::string>> Command;
  std::map<std::string, std::string> LiteralEnv;
  // Destination name -> reference, one table per delivery kind.
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Files;
  std::map<std::string, std::string> XCConfig;
  // xcconfig destination name -> trimmed output file, for deliveries with an output.
  std::map<std::string, std::string> Outputs;
  // Sorted, without duplicates; nullopt when empty.
  std::optional<std::vector<std::string>> Refs;            // every delivery's reference
  std::optional<std::vector<std::string>> Destinations;    // literal_env and delivery names
  std::optional<std::vector<std::string>> CredentialSets;  // sets used through from_set

  // The working directory of the command: `projectRoot` as passed when the root is blank or
  // ".", else `projectRoot` joined with the cleaned root.
  std::string ExecutionRoot(std::string_view projectRoot) const;
  // The value-free fingerprint. "command" covers the argv and, when it is not the project root
  // itself, the cleaned working directory (a target pointed at another directory runs other
  // code); a target without a root keeps the fingerprint of its argv alone.
  ManifestSignature Signature() const;
};

// The result of comparing a target with its review.
struct ManifestDrift {
  bool Known = false;                // "known": a review exists for this project and target
  bool Changed = false;              // "changed"
  bool CommandChanged = false;       // "command_changed"
  bool RefsChanged = false;          // "refs_changed"
  bool DeliveryChanged = false;      // "delivery_changed"
  bool OutputsChanged = false;       // "outputs_changed"
  std::string PreviousManifestHash;  // "previous_manifest_hash", left out when empty
  std::string CurrentManifestHash;   // "current_manifest_hash", left out when empty

  friend bool operator==(const ManifestDrift&, const ManifestDrift&) = default;
};
base::OrderedJson ToJson(const ManifestDrift& v);

// Loads the manifest of `projectRoot` and expands the target of the trimmed `name` (matched
// exactly, first match). Errors: the loader's own unchanged (a missing manifest unwraps to
// base::ErrNotExist), "unknown manifest target %q" with the name as passed.
base::Result<ManifestTargetExpansion> ExpandManifestTarget(std::string_view projectRoot,
                                                           std::string_view name,
                                                           const base::Environment& env);

// The review key of a target: the canonical project path, a zero byte and the trimmed target
// name. Error: "resolve project path: ...".
struct ManifestReviewKey {
  std::string Key;
  std::string CanonicalRoot;
};
base::Result<ManifestReviewKey> manifestReviewKey(std::string_view projectRoot,
                                                  std::string_view name,
                                                  const base::Environment& env);

}  // namespace velk::store
