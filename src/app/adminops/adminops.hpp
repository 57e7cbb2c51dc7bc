// The administration commands over the daemon: `velk config`, `velk policy`, `velk lease`,
// `velk approval` and `velk access`, and the pieces of them that stand on their own (value
// typing, the strict policy file reader, argument reordering).
//
// Each entry takes the words after its command word and reaches the daemon through the
// invocation's starter (none: "velk daemon unreachable"). Usage errors begin with "usage: velk";
// flag errors come back as the flag parser gives them; daemon errors come back unchanged.
// Stateless; each call runs on the caller's thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/state.hpp"

namespace velk::app::adminops {

base::Error ConfigCommand(const ui::Invocation& call);
base::Error PolicyCommand(const ui::Invocation& call);
base::Error LeaseCommand(const ui::Invocation& call);
base::Error ApprovalCommand(const ui::Invocation& call);
base::Error AccessCommand(const ui::Invocation& call);

// The subcommands of each family as the rest of the command line knows them.
std::vector<cli::subcommandWord> configSubcommands();
std::vector<cli::subcommandWord> policySubcommands();
std::vector<cli::subcommandWord> leaseSubcommands();
std::vector<cli::subcommandWord> approvalSubcommands();
std::vector<cli::subcommandWord> accessSubcommands();

// A command-line value typed for the daemon: "" stays text, "true"/"false" booleans, a text
// starting with "[" a JSON array of texts ("decode config array: ..."), a signed decimal that
// fits 64 bits an integer, anything else the trimmed text.
base::Result<base::Json> parseConfigCLIValue(std::string_view text);
// A value as the human views print it: lists joined with ",", null as "<nil>".
std::string formatConfigValue(const base::Json& value);

// Reads exactly one policy document from a file's text, refusing members the document does not
// define (at any level) and anything after the object but blank space. Errors begin with
// "decode policy file: ".
base::Result<store::PolicyDocument> decodePolicyFile(std::string_view text);
// The file read and decoded ("read policy file: ..." when it cannot be read).
base::Result<store::PolicyDocument> readPolicyFile(const std::string& path,
                                                   const base::Environment& env);

// Moves every "--" argument (and the value after a bare "--reason" or "--all-for-consumer")
// in front of the other arguments, keeping both groups in order.
std::vector<std::string> normalizeLeaseRevokeArgs(const std::vector<std::string>& args);

// The --has-active-lease value: none for blank, true for 1 t TRUE True true, false for
// 0 f FALSE False false; anything else "invalid has-active-lease %q".
base::Result<std::optional<bool>> parseHasActiveLease(std::string_view text);

}  // namespace velk::app::adminops
