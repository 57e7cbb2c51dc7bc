// The secret command family's view of the command line: the `Deps` record through which
// `velk secret` reaches the vault, the prompt, the policy gates, the renderers and the audit
// log; the `Prompt` interface; and the two value-free views of a secret that the family fills
// and the command line's renderers read.
//
// The command line fills the record for each command (`defaultSecretDeps` in `app`); the
// family only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/family_types.hpp"
#include "app/ui/render.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// The value-free view of one secret (for get, show, list and search).
struct MetadataView {
  std::string Classification;                  // "classification"
  std::string Name;                            // "name"
  std::string NamedReference;                  // "named_reference", left out when empty
  std::string Kind;                            // "kind"
  std::string CreatedAt;                       // "created_at" (RFC 3339, whole seconds)
  std::string UpdatedAt;                       // "updated_at"
  std::vector<store::ItemExposure> Exposures;  // "exposures"

  friend bool operator==(const MetadataView&, const MetadataView&) = default;
};

// One result row of a command that changes secrets.
struct MutationView {
  std::string Name;                            // "name"
  std::string NamedReference;                  // "named_reference", left out when empty
  std::string Kind;                            // "kind", left out when empty
  std::string Outcome;                         // "outcome"
  std::string ProjectRoot;                     // "project_root", left out when empty
  std::string Reference;                       // "reference", left out when empty
  std::vector<store::ItemExposure> Exposures;  // "exposures", left out when empty

  friend bool operator==(const MutationView&, const MutationView&) = default;
};

// The JSON forms of the two views (members in declaration order).
inline base::OrderedJson ToJson(const std::vector<store::ItemExposure>& exposures) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const store::ItemExposure& e : exposures) list.push_back(store::ToJson(e));
  return list;
}
inline base::OrderedJson ToJson(const MetadataView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["classification"] = v.Classification;
  j["name"] = v.Name;
  if (!v.NamedReference.empty()) j["named_reference"] = v.NamedReference;
  j["kind"] = v.Kind;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  j["exposures"] = ToJson(v.Exposures);
  return j;
}
inline base::OrderedJson ToJson(const MutationView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  if (!v.NamedReference.empty()) j["named_reference"] = v.NamedReference;
  if (!v.Kind.empty()) j["kind"] = v.Kind;
  j["outcome"] = v.Outcome;
  if (!v.ProjectRoot.empty()) j["project_root"] = v.ProjectRoot;
  if (!v.Reference.empty()) j["reference"] = v.Reference;
  if (!v.Exposures.empty()) j["exposures"] = ToJson(v.Exposures);
  return j;
}

// The interactive prompt of the secret commands. One prompt belongs to one command.
class Prompt {
 public:
  virtual ~Prompt() = default;

  struct CollisionAnswer {
    std::string Choice;   // "replace", "rename", "skip" or "cancel"
    std::string NewName;  // for "rename"
  };
  // What to do about a name that already exists.
  virtual base::Result<CollisionAnswer> Collision(std::string_view name) = 0;
  // A yes-or-no question with a default answer.
  virtual base::Result<bool> Confirm(std::string_view question, bool defaultAnswer) = 0;
  // One line, trimmed of white space.
  virtual base::Result<std::string> Line(std::string_view label) = 0;
  // The value of the named secret (typed without echo for sensitive names).
  virtual base::Result<base::SecureBytes> SecretValue(std::string_view name) = 0;
};
using PromptPtr = std::shared_ptr<Prompt>;

// The resolution of an add whose name already exists.
struct AddCollision {
  std::string Name;
  base::SecureBytes Value;
  std::string Outcome;  // "created", "updated" or "skipped"
};

// The refusal of an add whose name is taken ("secret %q already exists"); found with
// `base::As<SecretExistsError>` so that `secret add` can name every taken name at once.
struct SecretExistsError {
  std::string Name;
};
base::Error NewSecretExistsError(std::string name);

using ui::EnsuredBinding;
using ui::HumanRenderer;
using ui::ProjectContext;
using ui::RenderJSONOrHumanFunc;

struct Deps {
  std::function<base::Error(const base::Context& ctx, store::Handle& handle,
                            std::string_view itemName)>
      EnforceClassificationChange;
  std::function<base::Result<store::Handle>(const base::Context& ctx)> OpenVault;
  std::function<base::Error(base::ByteView value)> ClipboardCopy;
  std::function<bool(const std::ostream& out)> RevealIsTTY;
  std::function<base::Error(const base::Context& ctx, store::Handle& handle,
                            std::string_view itemName, const store::PlaintextAction& action,
                            std::istream& in, std::ostream& out)>
      EnforceSecretPlaintextPolicyInteractive;
  std::function<base::Result<ProjectContext>(const base::Context& ctx, std::string_view root)>
      SecretProjectContext;
  std::function<base::Result<EnsuredBinding>(const base::Context& ctx, store::Handle& handle,
                                             std::string_view root)>
      EnsureProjectBindingExplicit;
  std::function<bool(const base::Context& ctx)> GlobalFlagsYes;
  // Empty: the family's own help text.
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
  std::function<std::string()> ActorLabel;
  std::function<void(std::string_view eventType, const base::Json& details)> AppendAuditCLI;
  std::function<base::Result<AddCollision>(store::Handle& handle, std::string_view name,
                                           base::ByteView value, std::string_view onConflict,
                                           const PromptPtr& prompt)>
      ResolveSecretAddCollision;
  std::function<bool(const PromptPtr& prompt)> PromptIsInteractive;
};

}  // namespace velk::app::secretops
