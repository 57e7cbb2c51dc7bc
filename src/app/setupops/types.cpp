/*
 * Turns flag text into setup options and setup results into JSON with a fixed key order. The two
 * flag classes hold no value themselves: Set writes through the pointer given at construction, so
 * that target must be non-null and outlive the flag, while String accepts null. The summary's
 * ToJson adds its keys one after another and passes its lists of records to listJson with a
 * converter for the row type. Optional parts are left out when empty or when their Has flag is
 * false; the remaining keys are written even when blank.
 */
#include "app/setupops/types.hpp"

#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::setupops {

// Synonyms collapse to one source word: " On " is trimmed and lowered to "on" and stored as set,
// true, "always". The target is assigned only on a match, so a rejected value leaves the earlier
// decision in place.
base::Error setupOptionalBoolFlag::Set(std::string_view text) {
  const std::string word = base::ToLower(base::TrimSpace(text));
  if (word == "1" || word == "y" || word == "yes" || word == "true" || word == "on" ||
      word == "always") {
    *target_ = setupOptionalBool{true, true, "always"};
    return {};
  }
  if (word == "0" || word == "n" || word == "no" || word == "false" || word == "off" ||
      word == "never") {
    *target_ = setupOptionalBool{true, false, "never"};
    return {};
  }
  // Clears set as well as value, so an "ask" after "always" removes the decision, and String then
  // returns "".
  if (word == "ask") {
    *target_ = setupOptionalBool{false, false, "ask"};
    return {};
  }
  return base::NewError("expected always|never|ask (got {})", base::Quote(text));
}

std::string setupOptionalBoolFlag::String() const {
  if (target_ == nullptr || !target_->set) return "";
  return target_->value ? "true" : "false";
}

base::Error setupAgentFlags::Set(std::string_view text) {
  // Appends instead of replacing, so repeated flags add up and duplicates stay: "a, ,b" followed
  // by "a" gives a, b, a. Text with no ids succeeds and adds nothing.
  for (const std::string& part : base::Split(text, ",")) {
    std::string id = base::TrimSpace(part);
    if (!id.empty()) target_->push_back(std::move(id));
  }
  return {};
}

std::string setupAgentFlags::String() const {
  return target_ == nullptr ? "" : base::Join(*target_, ",");
}

base::OrderedJson ToJson(const setupAppOutcome& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  if (!v.ProjectRoot.empty()) j["project_root"] = v.ProjectRoot;
  if (!v.LauncherPath.empty()) j["launcher_path"] = v.LauncherPath;
  // The nested object is written even without a path; its smallest form holds only changed.
  base::OrderedJson update = base::OrderedJson::object();
  if (!v.PathUpdate.ConfigPath.empty()) update["config_path"] = v.PathUpdate.ConfigPath;
  update["changed"] = v.PathUpdate.Changed;
  j["path_update"] = std::move(update);
  return j;
}

namespace {

base::OrderedJson agentOutcomeJson(const setupAgentOutcome& o) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = o.ID;
  j["label"] = o.Label;
  j["config_path"] = o.ConfigPath;
  if (!o.BackupPath.empty()) j["backup_path"] = o.BackupPath;
  j["changed"] = o.Changed;
  return j;
}

// Keeps the order of the rows. An empty vector would give an empty array, so callers that want the
// key left out test for that first.
template <typename T, typename F>
base::OrderedJson listJson(const std::vector<T>& rows, F&& each) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const T& row : rows) list.push_back(each(row));
  return list;
}

base::OrderedJson stringsJson(const std::vector<std::string>& lines) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const std::string& line : lines) list.push_back(line);
  return list;
}

}  // namespace

// The order of the assignments is the order of the keys in the output, so moving a line changes
// what readers of the JSON see.
base::OrderedJson ToJson(const setupSummary& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["velk_home"] = v.VelkHome;
  j["config_path"] = v.ConfigPath;
  j["init_state"] = v.InitState;
  j["project_root"] = v.ProjectRoot;
  j["auto_protect_repos"] = v.AutoProtectRepos;
  j["auto_install_hooks"] = v.AutoInstallHooks;
  j["default_policy"] = v.DefaultPolicy;
  // The flag decides, not the content of Binding, which exists as a default value even when no
  // project was bound.
  if (v.HasBinding) j["binding"] = store::ToJson(v.Binding);
  if (!v.Visible.empty())
    j["visible"] = listJson(v.Visible, [](const auto& r) { return store::ToJson(r); });
  if (v.HasImportPreview) j["import_preview"] = v.ImportPreview;
  if (!v.Imported.empty())
    j["imported"] = listJson(v.Imported, [](const auto& r) { return store::ToJson(r); });
  if (!v.AddedSecrets.empty())
    j["added_secrets"] = listJson(v.AddedSecrets, [](const auto& r) { return secretops::ToJson(r); });
  if (!v.Apps.empty()) j["apps"] = listJson(v.Apps, [](const auto& r) { return ToJson(r); });
  if (!v.Agents.empty()) j["agents"] = listJson(v.Agents, agentOutcomeJson);
  j["convenience_unlock"] = v.ConvenienceUnlock;
  if (!v.ConvenienceDetail.empty()) j["convenience_detail"] = v.ConvenienceDetail;
  j["telemetry"] = v.Telemetry;
  // A free-form map: its keys (at every depth) in sorted order.
  j["verification"] = base::OrderedJson::parse(v.Verification.dump());
  if (!v.Notes.empty()) j["notes"] = stringsJson(v.Notes);
  if (!v.NextSteps.empty()) j["next_steps"] = stringsJson(v.NextSteps);
  return j;
}

}  // namespace velk::app::setupops
