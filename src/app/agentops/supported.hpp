// One row of `velk agent list-supported`: a shipped agent profile with its support proof, or
// the generic path that any MCP-speaking agent can use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "profiles/profiles.hpp"

namespace velk::app::agentops {

struct AgentSupportedProfileView {
  std::string ID;                                          // "id"
  std::string Name;                                        // "name"
  std::string SupportTier;                                 // "support_tier"
  std::string CompatibilityLabel;                          // "compatibility_label"
  bool FirstClass = false;                                 // "first_class"
  std::string DocsPath;                                    // "docs_path"
  std::string ConfigPath;                                  // "config_path"
  profiles::ReleaseGate ReleaseGate;                       // "release_gate"
  profiles::SupportCheck Evals;                            // "evals"
  profiles::SupportCheck Benchmarks;                       // "benchmarks"
  std::optional<std::vector<std::string>> ConnectCommand;  // "connect_command", null when absent
  std::optional<std::map<std::string, profiles::SupportCheck>> Proof;  // "proof"
  std::string SetupCommand;                                            // "setup_command"
  std::string DoctorCommand;                                           // "doctor_command"
  std::string FirstProofCommand;                                       // "first_proof_command"
  std::optional<std::map<std::string, std::string>> PrintConfig;       // "print_config"
};

// Every field, in order; absent lists and maps as null.
base::OrderedJson ToJson(const AgentSupportedProfileView& v);

// The generic row of `agent list-supported`, listed after the shipped profiles.
AgentSupportedProfileView genericAgentSupportedProfileView();

}  // namespace velk::app::agentops
