// `velk policy show|set|validate`: the access policy document, shown, checked and replaced
// through the daemon. A replacement is optimistic: the file's version must match the stored one
// unless --force is given.
#include "app/adminops/adminops.hpp"
#include "app/adminops/common.hpp"
#include "app/cli/json_output.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "daemonclient/config_calls.hpp"
#include "httproutes/strict_json.hpp"

namespace velk::app::adminops {
namespace {

using base::Error;

constexpr std::string_view kPolicyUsage = "usage: velk policy (show|set|validate) [options]";
constexpr std::string_view kSetUsage = "usage: velk policy set --file=<path> [--force] [--json]";
constexpr std::string_view kValidateUsage = "usage: velk policy validate --file=<path> [--json]";

// Rules may be unset, or set but empty; both print the same sentence with the version. Otherwise
// each rule becomes one row whose cells match the header by position.
Error renderPolicy(std::ostream& out, const store::PolicyDocument& doc) {
  if (!doc.Rules || doc.Rules->empty()) {
    return cli::writeOut(out, "Policy version " + doc.Version + " has no rules.\n");
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "CONSUMER", "SECRET", "SCOPE", "DECISION", "TTL", "MAX"}};
  for (const store::PolicyRule& r : *doc.Rules) {
    rows.push_back({r.ID, r.Match.Consumer, r.Match.Secret, r.Match.Scope, r.Decision,
                    std::to_string(r.TTLSeconds), std::to_string(r.MaxConcurrent)});
  }
  return cli::writeTable(out, rows);
}

// An unset rule list counts as 0, matching how renderPolicy treats it.
std::size_t ruleCount(const store::PolicyDocument& doc) {
  return doc.Rules ? doc.Rules->size() : 0;
}

// Values shared by `policy set` and `policy validate`. `force` stays false for validate, because
// parseFileFlags does not declare that flag there.
struct fileFlags {
  bool jsonFlag = false;
  bool force = false;
  std::string file;
};

// Parses the flags of `policy set` (with --force) or `policy validate`.
Error parseFileFlags(std::string name, const std::vector<std::string>& args, bool withForce,
                     std::string_view usage, fileFlags& f) {
  base::FlagSet flags(std::move(name));
  flags.StringVar(&f.file, "file", "", "policy file");
  if (withForce) flags.BoolVar(&f.force, "force", false, "replace any stored version");
  flags.BoolVar(&f.jsonFlag, "json", false, "print JSON");
  if (Error err = flags.Parse(args)) return err;
  // --file is required, and a path of spaces only counts as missing. Leftover words are refused
  // with the same usage line, which the caller passes in because it differs between the two
  // commands.
  if (flags.NArg() != 0 || base::TrimSpace(f.file).empty()) return usageError(usage);
  return {};
}

Error policyShow(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 const StarterPtr& starter, const base::Environment&) {
  base::FlagSet flags("policy show");
  bool jsonFlag = false;
  flags.BoolVar(&jsonFlag, "json", false, "print JSON");
  if (Error err = flags.Parse(args)) return err;
  if (flags.NArg() != 0) return usageError("usage: velk policy show [--json]");
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return client.error();
  auto reply = daemonclient::CallPolicy(**client, ctx);
  if (!reply) return reply.error();
  if (jsonMode(ctx, jsonFlag)) return cli::writeJSONResponse(out, daemonclient::ToJson(*reply));
  return renderPolicy(out, reply->Policy);
}

// `request` sent to the daemon's policy method.
base::Result<daemonclient::PolicyResponse> sendPolicy(
    const base::Context& ctx, const StarterPtr& starter,
    const daemonclient::PolicySetRequest& request) {
  auto client = daemonClient::Ensure(ctx, starter);
  if (!client) return base::Fail(client.error());
  return daemonclient::CallSetPolicy(**client, ctx, request);
}

// The file is read and decoded before the daemon is contacted, so a broken file fails without a
// connection. The version and rule count printed at the end come from the reply, not from the
// file.
Error policySet(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                const StarterPtr& starter, const base::Environment& env) {
  fileFlags f;
  if (Error err = parseFileFlags("policy set", args, true, kSetUsage, f)) return err;
  auto doc = readPolicyFile(f.file, env);
  if (!doc) return doc.error();
  daemonclient::PolicySetRequest request;
  request.Policy = *doc;
  // The file's own version is the one expected in the store: a file that says version "7" asks to
  // replace version 7. With --force the request still carries this value, next to Force.
  request.IfMatch = doc->Version;
  request.Force = f.force;
  request.UpdatedBy = "cli";
  auto reply = sendPolicy(ctx, starter, request);
  if (!reply) return reply.error();
  if (jsonMode(ctx, f.jsonFlag)) return cli::writeJSONResponse(out, daemonclient::ToJson(*reply));
  return cli::writeOut(out, fmt::format("Policy updated to version {} ({} rules).\n",
                                        reply->Policy.Version, ruleCount(reply->Policy)));
}

// Sends the document the way policySet does, but with ValidateOnly, leaving IfMatch, Force and
// UpdatedBy at their defaults. A successful reply is the verdict: a failed one is returned as an
// error, which is why "valid" is written as a constant true.
Error policyValidate(const base::Context& ctx, const std::vector<std::string>& args,
                     std::ostream& out, const StarterPtr& starter, const base::Environment& env) {
  fileFlags f;
  if (Error err = parseFileFlags("policy validate", args, false, kValidateUsage, f)) return err;
  auto doc = readPolicyFile(f.file, env);
  if (!doc) return doc.error();
  daemonclient::PolicySetRequest request;
  request.Policy = *doc;
  request.ValidateOnly = true;
  auto reply = sendPolicy(ctx, starter, request);
  if (!reply) return reply.error();
  // Counted from the file, since the reply is used only for its success or failure.
  const std::size_t rules = ruleCount(*doc);
  if (jsonMode(ctx, f.jsonFlag)) {
    base::OrderedJson body = base::OrderedJson::object();
    body["_schema"] = 1;
    body["rule_count"] = rules;
    body["valid"] = true;
    return cli::writeJSONResponse(out, body);
  }
  return cli::writeOut(out, fmt::format("Policy valid ({} rules).\n", rules));
}

}  // namespace

// Turns the text into a document in two steps: decodeFirstValue reads the first JSON value against
// the policy shape, then FromJson fills the record. Each failure carries the prefix "decode policy
// file:", which tells it from the "read policy file:" errors of readPolicyFile.
base::Result<store::PolicyDocument> decodePolicyFile(std::string_view text) {
  auto fail = [](const Error& err) {
    return base::Fail(base::Errorf(err, "decode policy file: {}", err));
  };
  auto first = httproutes::decodeFirstValue(text, httproutes::policyDocumentShape());
  if (!first) return fail(first.error());
  store::PolicyDocument out;
  if (Error err = store::FromJson(first->value, out)) return fail(err);
  // Checked last, so a fault inside the first object is reported in preference to the text after
  // it. Two objects in a row, `{...} {...}`, reach this line and are refused, rather than the
  // second being silently ignored.
  if (first->trailing) {
    return fail(Error::New("policy file must contain exactly one JSON object"));
  }
  return out;
}

base::Result<store::PolicyDocument> readPolicyFile(const std::string& path,
                                                   const base::Environment& env) {
  auto text = env.files.ReadFile(path);
  if (!text) return base::Fail(base::Errorf(text.error(), "read policy file: {}", text.error()));
  return decodePolicyFile(*text);
}

namespace {

// Every policy subcommand, in table order.
constexpr cli::subcommandRow<subcommandFunc> kPolicySubcommands[] = {
    {"show", policyShow},
    {"set", policySet},
    {"validate", policyValidate},
};

}  // namespace

Error PolicyCommand(const ui::Invocation& call) {
  return dispatchFamily(call.ctx, call.args, call.out, call.starter, "policy", kPolicyUsage,
                        kPolicySubcommands, call.env);
}

// Taken from the dispatch table, so a subcommand is declared once.
std::vector<cli::subcommandWord> policySubcommands() {
  return cli::subcommandDeclarations(kPolicySubcommands);
}

}  // namespace velk::app::adminops
