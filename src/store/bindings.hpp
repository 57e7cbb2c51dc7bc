// Project bindings, aliases and references: the path functions that key a binding, the alias
// and named-reference words, and the errors of reference resolution.
//
// A project is known by its canonical root (an absolute, cleaned path with symbolic links
// resolved), so every way of reaching one directory finds the same binding. Agents name items
// through a project's aliases (secret_01) or through named references (@NAME); neither form
// ever carries a value. The `Handle` operations over bindings are declared in store.hpp.
//
// Everything here is a plain function or value; all of it is safe to use from several threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/errors.hpp"
#include "store/state.hpp"

namespace velk::store {

class StateIndex;

// An item that exists but has no alias in the project; unwraps to ErrReferenceNotFound.
inline const base::Error ErrReferenceNotExposed =
    base::Error::WithCause("reference not found: not exposed to project", ErrReferenceNotFound);

// Whether `reference` (surrounding white space aside) has the form of a reference: a named
// reference ("@" first) or a neutral alias (secret_01, file_02, credential_03). Only such text is
// repeated in messages; anything else may be a value typed where a reference belongs.
bool HasReferenceShape(std::string_view reference);
// The error for a reference that names nothing: ErrReferenceNotFound, followed by ": " and the
// trimmed reference quoted when it has the form of a reference, else the bare text.
base::Error ReferenceNotFoundError(std::string_view reference);

// Payload of the error for a named reference whose item is not exposed to the project; the
// error unwraps to ErrReferenceNotExposed.
struct ReferenceNotExposedError {
  std::string Reference;  // "reference", left out when empty
  std::string ItemName;   // "item_name", left out when empty

  // The error's text: the not-exposed text, then the reference and the item where they add
  // something (the item is not repeated when the reference is its named reference).
  std::string Text() const;
  base::Error AsError() const;
};
base::OrderedJson ToJson(const ReferenceNotExposedError& v);

// Payload of the error for a project alias whose item does not exist; the error unwraps to
// ErrItemNotFound. Its text tells the user how to create the item or drop the reference.
struct MissingBindingItemError {
  std::string ProjectRoot;
  std::string Alias;
  std::string ItemName;

  std::string Text() const;
  base::Error AsError() const;
};

// A project view: the stored binding merged with the project manifest, and its value-free rows
// sorted by alias.
struct BindingView {
  Binding View;
  std::vector<VisibleReference> References;
};

// "access" and "session" as given (exact); every other word, the empty one included, is "auto".
SecretPolicy normalizePolicy(std::string_view policy);

// The cleaned absolute form of `dir` ("" means ".") with symbolic links resolved; when they
// cannot be resolved (the path does not exist) the cleaned absolute path. Error: "resolve
// project path: ..." when the working directory is unknown.
base::Result<std::string> CanonicalProjectPath(std::string_view dir, const base::Environment& env);

// The canonical form of the top level of the git work tree holding `dir`, or, when there is
// none (not a repository, no git, time-out), the canonical path of `dir`. Only making the path
// absolute can fail ("resolve project path: ...").
base::Result<std::string> CanonicalProjectRoot(const base::Context& ctx, std::string_view dir,
                                               const base::Environment& env);

// The first free alias "<word>_NN" (at least two digits) for an item kind: "secret" for "kv",
// "file" for "file", "credential" for anything else. Freed numbers are handed out again.
std::string GenerateNeutralAlias(std::string_view kind,
                                 const std::map<std::string, std::string>& aliases);
// The word of the neutral aliases of an item kind, as above.
std::string_view neutralAliasWord(std::string_view kind);
// The number of `alias` when it has the form the neutral aliases of `word` take ("secret_07"
// gives 7 for "secret"): the word, "_", then two to nine digits without a leading zero other
// than the one padding a single digit. Any other alias takes no number.
std::optional<size_t> neutralAliasNumber(std::string_view alias, std::string_view word);

// "@" + the trimmed name, or "" when the trimmed name is empty.
std::string NamedReference(std::string_view name);

// The trimmed item name of a named reference ("@NAME", blanks allowed around both parts);
// nullopt when `ref` is not one. "@" alone gives an empty name.
std::optional<std::string> parseNamedReference(std::string_view ref);

// The smallest alias (byte order) that maps exactly to `itemName`, or "".
std::string bindingAliasForItem(const Binding& binding, std::string_view itemName);

// Sorts rows by alias in byte order.
void sortVisibleReferences(std::vector<VisibleReference>& refs);

// The live (not deleted) item whose name is exactly `name`, or null.
const Item* liveItemNamed(const State& state, std::string_view name);

// The two roots a directory may be bound under: its own canonical path, and the canonical root
// of its repository (the path itself when there is no repository). A bound directory keeps its
// own binding even inside another repository; any other directory reaches the repository's.
struct BindingRootCandidates {
  std::string path;
  std::string root;
  // `path` when `state` holds a binding under exactly it, else `root`.
  const std::string& In(const State& state) const;
};
// Error: "resolve project path: ...".
base::Result<BindingRootCandidates> bindingRootCandidates(const base::Context& ctx,
                                                          std::string_view dir,
                                                          const base::Environment& env);

// What `bindItemAliasIn` did: the item's alias, and the details of the "binding.alias_bind"
// event when the alias was made now (null when the binding already held one).
struct AliasBinding {
  std::string alias;
  base::Json event;
};
// The aliases the manifest of the project under `root` declares, alias to item name as written
// (the entries the project view merges). A manifest that is missing, unreadable or invalid
// declares none here; the project view reports its errors.
std::map<std::string, std::string> manifestDeclaredAliases(std::string_view root,
                                                           const base::Environment& env);

// The change `Handle::BindItemAlias` makes to a state under the vault's lock: the existing alias
// of the live item `itemName` in the binding the candidates reach, or the first neutral alias
// free of the binding's aliases and of those the project's manifest declares for other items
// (the binding made with the item's policy when there is none). `index`, when given, is
// an index of `state` that the change uses and keeps up to date; it reads each project's
// manifest once. Errors: ErrItemNotFound, "mint binding id: ...".
// New binding ids are drawn from `env`'s random source.
base::Result<AliasBinding> bindItemAliasIn(State& state, const BindingRootCandidates& candidates,
                                           std::string_view itemName, const base::Environment& env,
                                           StateIndex* index = nullptr);

}  // namespace velk::store
