// `velk config show|get|set`: the vault's configuration keys, read and changed through the
// daemon.
#include <charconv>
#include <nlohmann/json.hpp>

#include "app/adminops/adminops.hpp"
#include "app/adminops/common.hpp"
#include "app/cli/json_output.hpp"
#include "base/text.hpp"
#include "daemonclient/config_calls.hpp"

namespace velk::app::adminops {
namespace {

using base::Error;
using base::Json;

constexpr std::string_view kConfigUsage = "usage: velk config (show|get|set) [options]";

// Parses the --json flag set named `name`; the positional words, or the flag error.
base::Result<std::vector<std::string>> parseJSONFlag(std::string name,
                                                     const std::vector<std::string>& args,
                                                     bool& jsonFlag) {
  base::FlagSet flags(std::move(name));
  flags.BoolVar(&jsonFlag, "json", false, "print JSON");
  if (Error err = flags.Parse(args)) return base::Fail(err);
  // The words are returned by value because the flag set ends with this function; the flag itself
  // reaches the caller through jsonFlag.
  return flags.Args();
}

Error renderConfig(std::ostream& out, const store::ConfigDocument& config) {
  std::vector<std::vector<std::string>> rows = {{"KEY", "VALUE"}};
  for (const auto& [key, value] : config) rows.push_back({key, formatConfigValue(value)});
  return cli::writeTable(out, rows);
}

Error configShow(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 const StarterPtr& starter, const base::Environment&) {
  bool jsonFlag = false;
  auto rest = parseJSONFlag("config show", args, jsonFlag);
  if (!rest) return rest.error();
  // The word count is checked before Ensure, so a usage error does not start a daemon.
  if (!rest->empty()) return usageError("usage: velk config show [--json]");
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  auto reply = daemonclient::CallConfig(**client, ctx);
  if (!reply) return reply.error();
  if (jsonMode(ctx, jsonFlag)) return cli::writeJSONResponse(out, daemonclient::ToJson(*reply));
  return renderConfig(out, reply->Config);
}

// The whole configuration is fetched and the key looked up in the reply, so an unknown key is
// found out only after the daemon has answered.
Error configGet(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                const StarterPtr& starter, const base::Environment&) {
  bool jsonFlag = false;
  auto rest = parseJSONFlag("config get", args, jsonFlag);
  if (!rest) return rest.error();
  if (rest->size() != 1) return usageError("usage: velk config get <key> [--json]");
  const std::string key = base::TrimSpace(rest->front());
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  auto reply = daemonclient::CallConfig(**client, ctx);
  if (!reply) return reply.error();
  auto it = reply->Config.find(key);
  if (it == reply->Config.end()) return base::NewError("config key not found: {}", key);
  if (jsonMode(ctx, jsonFlag)) {
    return cli::writeJSONResponse(
        out, daemonclient::ToJson(daemonclient::ConfigValueResponse{1, key, it->second}));
  }
  return cli::writeOut(out, formatConfigValue(it->second) + "\n");
}

Error configSet(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                const StarterPtr& starter, const base::Environment&) {
  bool jsonFlag = false;
  auto rest = parseJSONFlag("config set", args, jsonFlag);
  if (!rest) return rest.error();
  if (rest->size() != 2) return usageError("usage: velk config set <key> <value> [--json]");
  const std::string key = base::TrimSpace((*rest)[0]);
  // Typed before the client is opened, so a malformed array fails without contacting the daemon.
  auto value = parseConfigCLIValue((*rest)[1]);
  if (!value) return value.error();
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  auto reply = daemonclient::CallSetConfig(**client, ctx,
                                           daemonclient::ConfigSetRequest{key, *value, "cli"});
  if (!reply) return reply.error();
  if (jsonMode(ctx, jsonFlag)) return cli::writeJSONResponse(out, daemonclient::ToJson(*reply));
  // Prints the key and value from the reply, not the words typed, so the line shows what the
  // daemon answered.
  return cli::writeOut(out, reply->Key + " = " + formatConfigValue(reply->Value) + "\n");
}

// "+12", "-3", "900": a signed decimal integer of 64 bits; none otherwise.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only one sign is removed above, so "+-3" still has a minus here and is no number; neither are
  // "", "-" and "1.5".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes a minus but not a plus, so a plus is dropped and a minus put back. It must be
  // back before parsing: 9223372036854775808 fits a signed 64-bit integer only with its minus.
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t n = 0;
  const auto [end, ec] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), n);
  // 9223372036854775808 without a sign ends here as out of range, and parseConfigCLIValue then
  // keeps it as text.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return n;
}

// Texts print without quotes, unlike in JSON, so the text "true" and the boolean true look alike
// in the human view.
std::string defaultText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return base::Encode(v);
  if (v.is_number_float()) return base::EncodeFloat(v.get<double>());
  return base::FormatValue(v);
}

}  // namespace

// The order of the tests decides the type. 007 becomes the integer 7 and loses its zeros, while
// 1.5 is no signed decimal and stays text. A leading "[" commits to an array, so "[abc" is an
// error and not text.
base::Result<Json> parseConfigCLIValue(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return Json(std::string());
  if (trimmed == "true") return Json(true);
  if (trimmed == "false") return Json(false);
  if (base::HasPrefix(trimmed, "[")) {
    auto parsed = base::Parse(trimmed);
    Error err;
    if (!parsed) {
      err = parsed.error();
    } else if (!parsed->is_array()) {
      err = base::UnmarshalTypeError(base::KindName(*parsed), "[]string");
    } else {
      // For ["a",1] the loop stops at the 1, so the first wrong element sets the error. An empty
      // array has nothing to check and passes.
      for (const Json& element : *parsed) {
        if (!element.is_string()) {
          err = base::UnmarshalTypeError(base::KindName(element), "Go value of type string");
          break;
        }
      }
    }
    // Bad JSON and a wrong element type meet here, so both get the same prefix.
    if (err) return base::Fail(base::Errorf(err, "decode config array: {}", err));
    return *parsed;
  }
  if (auto n = signedDecimal(trimmed)) return Json(*n);
  return Json(trimmed);
}

// ["a","b"] prints as a,b and an empty array as an empty string. Elements go to defaultText and
// not back through here, so an inner array is printed by base::FormatValue.
std::string formatConfigValue(const Json& value) {
  if (!value.is_array()) return defaultText(value);
  std::vector<std::string> parts;
  for (const Json& element : value) parts.push_back(defaultText(element));
  return base::Join(parts, ",");
}

namespace {

// Every config subcommand, in table order.
constexpr cli::subcommandRow<subcommandFunc> kConfigSubcommands[] = {
    {"show", configShow},
    {.name = "get", .handler = configGet, .positional = true},
    {.name = "set", .handler = configSet, .positional = true},
};

}  // namespace

Error ConfigCommand(const ui::Invocation& call) {
  return dispatchFamily(call.ctx, call.args, call.out, call.starter, "config", kConfigUsage,
                        kConfigSubcommands, call.env);
}

// Built from the same table that ConfigCommand dispatches on, so a new row reaches both.
std::vector<cli::subcommandWord> configSubcommands() {
  return cli::subcommandDeclarations(kConfigSubcommands);
}

}  // namespace velk::app::adminops
