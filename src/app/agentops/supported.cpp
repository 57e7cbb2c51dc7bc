/*
 * Turns a supported-agent row into JSON and builds the generic row from the compatibility surface
 * of agentconfig. A surface key that is missing or has the wrong type raises no error: the field
 * is left empty or at its default.
 */
#include "app/agentops/supported.hpp"

#include "agentconfig/generic.hpp"

namespace velk::app::agentops {

base::OrderedJson ToJson(const AgentSupportedProfileView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["support_tier"] = v.SupportTier;
  j["compatibility_label"] = v.CompatibilityLabel;
  j["first_class"] = v.FirstClass;
  j["docs_path"] = v.DocsPath;
  j["config_path"] = v.ConfigPath;
  j["release_gate"] = profiles::ToJson(v.ReleaseGate);
  j["evals"] = profiles::ToJson(v.Evals);
  j["benchmarks"] = profiles::ToJson(v.Benchmarks);
  // An absent command becomes null, while one that is present but empty becomes an empty array.
  j["connect_command"] = v.ConnectCommand ? base::OrderedJson(*v.ConnectCommand) : nullptr;
  if (v.Proof) {
    base::OrderedJson proof = base::OrderedJson::object();
    // The checks come out in the map's key order, so the generic row writes "docs" before
    // "support_tier" although it lists them the other way round.
    for (const auto& [name, check] : *v.Proof) proof[name] = profiles::ToJson(check);
    j["proof"] = std::move(proof);
  } else {
    j["proof"] = nullptr;
  }
  j["setup_command"] = v.SetupCommand;
  j["doctor_command"] = v.DoctorCommand;
  j["first_proof_command"] = v.FirstProofCommand;
  if (v.PrintConfig) {
    base::OrderedJson config = base::OrderedJson::object();
    for (const auto& [format, text] : *v.PrintConfig) config[format] = text;
    j["print_config"] = std::move(config);
  } else {
    j["print_config"] = nullptr;
  }
  return j;
}

AgentSupportedProfileView genericAgentSupportedProfileView() {
  const base::Json surface = agentconfig::genericCompatibilitySurface();
  // The type is tested before the value is read, so a number or null under a text key yields an
  // empty string instead of an exception.
  auto text = [&](const char* key) {
    auto it = surface.find(key);
    return it != surface.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  AgentSupportedProfileView row;
  row.ID = text("id");
  row.Name = text("name");
  row.SupportTier = text("support_tier");
  row.CompatibilityLabel = text("compatibility_label");
  if (auto it = surface.find("first_class"); it != surface.end() && it->is_boolean()) {
    row.FirstClass = it->get<bool>();
  }
  std::vector<std::string> command;
  if (auto it = surface.find("command"); it != surface.end() && it->is_array()) {
    for (const base::Json& word : *it) {
      if (!word.is_string()) {
        // One word that is not a string discards the whole command: {"a", 3, "b"} gives an empty
        // list, never the cut-off command "a".
        command.clear();
        break;
      }
      command.push_back(word.get<std::string>());
    }
  }
  // Set even when the list is empty, so the generic row's connect_command is an array and not
  // null.
  row.ConnectCommand = command;
  row.SetupCommand = text("setup_command");
  row.DoctorCommand = text("doctor_command");
  row.FirstProofCommand = text("first_proof_command");
  row.Proof = std::map<std::string, profiles::SupportCheck>{
      {"support_tier",
       {"warn", "generic-compatible broker path is a first-proof path, not first-class support",
        ""}},
      {"docs",
       {"pass", "generic broker guide documents setup, first proof, and safe path usage", ""}}};
  const std::string json = agentconfig::genericJSONSnippet();
  // The three JSON formats share one snippet; a change to it shows under all of their names.
  row.PrintConfig =
      std::map<std::string, std::string>{{"stdio-json", json},
                                         {"cursor-json", json},
                                         {"claude-json", json},
                                         {"codex-toml", agentconfig::genericTOMLSnippet()}};
  return row;
}

}  // namespace velk::app::agentops
