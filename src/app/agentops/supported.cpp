#include "app/agentops/supported.hpp"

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
  j["connect_command"] = v.ConnectCommand ? base::OrderedJson(*v.ConnectCommand) : nullptr;
  if (v.Proof) {
    base::OrderedJson proof = base::OrderedJson::object();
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

}  // namespace velk::app::agentops
