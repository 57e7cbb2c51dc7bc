// The project manifest: `.velk.manifest.json`, a value-free file kept in a project's root.
//
// It declares the vault items a project refers to, the values it needs and how sensitive each
// is, named groups of those values (credential sets) and runnable targets that say how each
// value reaches a command. It never holds a value, a grant or any other local authority: the
// reader refuses a file that tries to carry one. Field names are the file's JSON keys.
//
// Everything here is stateless apart from reading the file and resolving paths on disk; the
// functions are safe to call from several threads. A `RepoManifest` is a plain value.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::store {

// The manifest's file name in the project root.
inline constexpr std::string_view kRepoManifestFileName = ".velk.manifest.json";

struct ManifestProject {
  std::string name;
  std::string description;
};

struct ManifestReference {
  std::string alias;  // a repo-visible name of an item
  std::string item;   // the vault item name
};

struct ManifestRequirement {
  std::string ref;   // an alias of `references`, or "@" + an item name
  std::string kind;  // "kv" or "file"
  bool required = false;
  std::string classification;  // "secret", "public_config" or "browser_session"
  std::string description;
};

struct ManifestCredentialSet {
  std::string name;
  std::string kind;  // "google_oauth_client" or "generic"
  std::string description;
  std::map<std::string, std::string> members;  // role -> requirement ref
};

struct ManifestDelivery {
  std::string as;    // "env", "file" or "xcconfig"
  std::string name;  // destination variable or xcconfig key
  std::string ref;
  std::string from_set;
  std::string role;
  std::string output;  // xcconfig only: file below the project root
};

struct ManifestExample {
  std::string format;  // "env" or "xcconfig"
  std::string path;
};

struct ManifestTarget {
  std::string name;
  std::string description;
  std::string root;
  // Absent (JSON null or no key) differs from an empty list: target fingerprints tell them apart.
  std::optional<std::vector<std::string>> command;
  std::map<std::string, std::string> literal_env;
  std::vector<ManifestDelivery> delivery;
  std::vector<ManifestExample> examples;
};

struct RepoManifest {
  std::string version;  // "v1"
  ManifestProject project;
  std::vector<ManifestReference> references;
  std::vector<ManifestRequirement> requirements;
  std::vector<ManifestCredentialSet> credential_sets;
  std::vector<ManifestTarget> targets;
  std::string default_capture_policy;  // "auto", "access", "session" or empty

  // All checks in order; the first failure is returned. An empty `projectRoot` skips the
  // on-disk part of the path checks (symbolic links are not followed then); `env` looks at the
  // disk.
  base::Error Validate(std::string_view projectRoot, const base::Environment& env) const;

  // Queries; arguments are trimmed of surrounding white space. Pointers point into this manifest.
  // The first target whose name, exactly as written, equals `name`.
  const ManifestTarget* Target(std::string_view name) const;
  // The first requirement whose ref, exactly as written, equals `ref`.
  const ManifestRequirement* Requirement(std::string_view ref) const;
  // The first credential set whose name equals `name` without regard to case.
  const ManifestCredentialSet* CredentialSet(std::string_view name) const;
  // The set a delivery names through `from_set` (nullptr when blank or unknown).
  const ManifestCredentialSet* DeliveryCredentialSet(const ManifestDelivery& delivery) const;
  // The requirement ref a delivery carries: its own `ref`, else the trimmed member of its set
  // under exactly its trimmed `role`; nullopt when there is none.
  std::optional<std::string> DeliveryRef(const ManifestDelivery& delivery) const;
  // The vault item behind a requirement ref: the name of a named reference, else the trimmed
  // `item` of the first reference whose trimmed alias equals `ref`.
  std::optional<std::string> ItemNameForRef(std::string_view ref) const;
};

// A loaded manifest and its identity: the lower-case hex SHA-256 of the raw file bytes.
struct LoadedRepoManifest {
  RepoManifest manifest;
  std::string identity;
};

// The most a manifest file may hold. A repository decides what the file is, so it is read only
// when it is a regular file (a link to /dev/zero would otherwise be read until memory runs out).
inline constexpr size_t kRepoManifestMaxBytes = size_t{4} << 20;

// The bytes of `<projectRoot>/.velk.manifest.json`, links followed: "read <path>: not a regular
// file" for a device, FIFO or directory, "read <path>: larger than 4 MiB" past the limit; a
// missing file unwraps to base::ErrNotExist.
base::Result<std::string> ReadRepoManifestFile(std::string_view projectRoot);

// Reads `<projectRoot>/.velk.manifest.json` whole (`ReadRepoManifestFile`) and decodes it with
// `DecodeRepoManifest`. A read failure is returned unchanged (a missing file unwraps to
// base::ErrNotExist).
base::Result<LoadedRepoManifest> LoadRepoManifestWithIdentity(std::string_view projectRoot,
                                                              const base::Environment& env);
base::Result<RepoManifest> LoadRepoManifest(std::string_view projectRoot,
                                            const base::Environment& env);

// The aliases `manifest` declares, alias to item name as written; entries with a blank alias or
// item are left out, and a later entry of an alias replaces an earlier one.
std::map<std::string, std::string> ManifestAliases(const RepoManifest& manifest);

// Refuses local-authority and secret-value keys anywhere in the document, decodes it (member
// names matched without regard to case, unknown ones ignored, trailing data refused, a bare
// null is an empty manifest; failures read "decode repo manifest: <why>"), then validates it
// against `projectRoot`. The result is exactly what the file says: nothing is trimmed.
base::Result<RepoManifest> DecodeRepoManifest(std::string_view projectRoot, std::string_view data,
                                              const base::Environment& env);

// The file's written form: JSON indented by two spaces with a final newline, keys in the
// order of the records above, empty optional members left out.
std::string EncodeRepoManifest(const RepoManifest& manifest);

}  // namespace velk::store
