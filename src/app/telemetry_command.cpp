/*
 * Runs the telemetry subcommands: the first word is looked up in one table, and the matching
 * handler parses its flags, reads or changes the telemetry store and prints JSON or text. Status
 * and preview share one builder, which works out from consent, the environment block and the
 * endpoint check whether a ping would go out. Enable gets consent before it writes, and forget
 * requests erasure before it deletes. Nothing is kept here between calls; stores are built from
 * the environment of the call.
 */
#include "app/telemetry_command.hpp"

#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/prompter.hpp"
#include "app/cli/stream_write.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/help.hpp"
#include "app/ui/settings.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/record.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "daemonclient/version.hpp"
#include "https/client.hpp"
#include "telemetry/client.hpp"
#include "telemetry/state.hpp"

namespace velk::app {

// Ties the JSON keys to the payload fields. Strings marked `Empty::omit` are left out when empty,
// so a reader of the JSON must accept their absence; the flags and counters carry no such mark.
template <typename V, base::RecordOf<telemetryStatusPayload> R>
void Describe(V& v, R& r) {
  using base::Empty;
  v.Bool("enabled", r.Enabled);
  v.Bool("blocked_by_env", r.BlockedByEnv);
  v.Str("last_ping_at", r.LastPingAt, Empty::omit);
  v.Str("install_id_hash_prefix", r.InstallIDHashPrefix, Empty::omit);
  v.Str("endpoint", r.Endpoint, Empty::omit);
  v.Int("schema_version", r.SchemaVersion);
  v.Int("commands_24h", r.Commands24h);
  v.Int("commands_total", r.CommandsTotal);
  v.Bool("would_send", r.WouldSend);
  v.Str("reason", r.Reason, Empty::omit);
  v.Record("payload", r.Payload);
}

namespace {

constexpr size_t kHashPrefix = 12;

std::string builtInEndpoint(const ui::Settings& settings) {
  return base::TrimSpace(settings.telemetry.Endpoint);
}

// Cuts the hash to at most 12 characters, so a 64-character hash gives its first 12 and a
// 5-character one stays whole. The result owns its text, which lets `telemetryStatus` pass a
// temporary.
std::string hashPrefix(std::string_view hash) {
  return base::TrimSpace(hash.substr(0, std::min(hash.size(), kHashPrefix)));
}

// Call it after `Parse`, which leaves the words that are not flags: `telemetry status foo` has one
// left, so the usage text itself becomes the error. An empty error means go on.
base::Error usageUnlessDone(const base::FlagSet& fs, const char* usage) {
  if (fs.NArg() > 0) return base::Error::New(usage);
  return {};
}

// The host the consent notice names.
std::string endpointHost(const ui::Settings& settings) {
  // The result lands in the middle of a sentence of the notice, so the fallback is worded to
  // follow "counters to". An unparsable endpoint and one without a host read the same.
  auto url = https::ParseURL(builtInEndpoint(settings));
  if (!url || url->host.empty()) return "no endpoint (none is configured in this build)";
  return url->host;
}

base::Error printStatus(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                        const telemetryStatusPayload& status, const cli::humanRenderer& human) {
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, base::WriteRecord(status), human);
}

base::Error statusCommand(const ui::Invocation& call, const std::vector<std::string>& args,
                          bool preview) {
  const base::Context& ctx = call.ctx;
  std::ostream& out = call.out;
  base::FlagSet fs(preview ? "telemetry preview" : "telemetry status");
  bool* jsonFlag = fs.Bool("json", false, "print JSON");
  if (base::Error err = fs.Parse(args)) return err;
  if (base::Error err = usageUnlessDone(fs, preview ? "usage: velk telemetry preview [--json]"
                                                    : "usage: velk telemetry status [--json]")) {
    return err;
  }
  // Loaded before any output, so a failed load returns its error with nothing printed. The
  // renderer below captures this local by reference and must run before the function returns.
  auto status = telemetryStatus(preview, call.env, call.settings);
  if (!status) return status.error();
  return printStatus(ctx, out, *jsonFlag, *status, [&](std::ostream& w) -> base::Error {
    if (preview) {
      // When the ping would not be sent, `telemetryStatus` has set one of its three reasons, so
      // the message does not end blank.
      if (!status->WouldSend || !status->Payload) {
        return cli::writeLine(w, "telemetry preview unavailable: " + status->Reason);
      }
      auto body = telemetry::EncodePayload(*status->Payload);
      if (!body) return body.error();
      return cli::writeLine(w, *body);
    }
    std::string text = "telemetry: ";
    // The environment block is named first, whatever the stored consent. `telemetryStatus` orders
    // its reason the other way: disabled and blocked together print "blocked by" here but give the
    // reason "telemetry is disabled".
    text += status->BlockedByEnv ? "blocked by VELK_TELEMETRY_DISABLED"
                                 : (status->Enabled ? "enabled" : "disabled");
    text += "\n";
    if (!status->Endpoint.empty()) text += "endpoint: " + status->Endpoint + "\n";
    if (!status->InstallIDHashPrefix.empty()) {
      text += "install hash prefix: " + status->InstallIDHashPrefix + "\n";
    }
    if (!status->LastPingAt.empty()) text += "last ping: " + status->LastPingAt + "\n";
    return cli::writeString(w, text);
  });
}

base::Error enableCommand(const ui::Invocation& call, const std::vector<std::string>& args) {
  const base::Context& ctx = call.ctx;
  std::ostream& out = call.out;
  base::FlagSet fs("telemetry enable");
  bool* jsonFlag = fs.Bool("json", false, "print JSON");
  bool* yesFlag = fs.Bool("yes", false, "skip the confirmation");
  if (base::Error err = fs.Parse(args)) return err;
  if (base::Error err = usageUnlessDone(fs, "usage: velk telemetry enable [--yes] [--json]")) {
    return err;
  }
  // Refused before the notice and before the store is touched, so nobody is asked to consent to
  // something the environment blocks.
  if (telemetry::DisabledByEnv(call.env)) {
    return base::NewError("{} is set; remove it before enabling telemetry",
                          "VELK_TELEMETRY_DISABLED");
  }
  // Either the subcommand's own `--yes` or the global one skips both the notice and the question.
  // Otherwise a failed notice, a failed read or a "no" returns before `Enable`, leaving the stored
  // state as it was.
  if (!*yesFlag && !cli::globalFlagsFromContext(ctx).yes) {
    std::string notice =
        "VELK telemetry is optional and disabled by default.\n"
        "It sends daily aggregate command and reliability counters to " +
        endpointHost(call.settings) +
        ".\n"
        "It never sends secrets, secret names, aliases, refs, paths, repo names, args, "
        "stdout/stderr, raw errors, or audit logs.\n"
        "Use VELK_TELEMETRY_DISABLED=1 to block it at runtime, or `velk telemetry forget` to "
        "delete local telemetry state.\n";
    if (base::Error err = cli::writeString(out, notice)) return err;
    auto confirmed = confirmTelemetry(&call.in, &out);
    if (!confirmed) return confirmed.error();
    if (!*confirmed) return base::Error::New("telemetry enable cancelled");
  }
  auto state = telemetry::Store{call.env}.Enable(call.env.clock.Now());
  if (!state) return state.error();
  telemetryStatusPayload status;
  status.Enabled = state->Enabled;
  status.Endpoint = builtInEndpoint(call.settings);
  // Only the endpoint is left to decide this: the environment block has already returned an error
  // above, and for the same reason `BlockedByEnv` keeps its default of false.
  status.WouldSend = telemetryEndpointTrusted(call.settings);
  return printStatus(ctx, out, *jsonFlag, status,
                     [](std::ostream& w) { return cli::writeLine(w, "telemetry enabled"); });
}

base::Error disableCommand(const ui::Invocation& call, const std::vector<std::string>& args) {
  const base::Context& ctx = call.ctx;
  std::ostream& out = call.out;
  base::FlagSet fs("telemetry disable");
  bool* jsonFlag = fs.Bool("json", false, "print JSON");
  if (base::Error err = fs.Parse(args)) return err;
  if (base::Error err = usageUnlessDone(fs, "usage: velk telemetry disable [--json]")) return err;
  auto state = telemetry::Store{call.env}.Disable();
  if (!state) return state.error();
  telemetryStatusPayload status;
  status.Enabled = state->Enabled;
  // Disabling works while the variable is set, unlike enabling, so the block is reported here
  // rather than refused.
  status.BlockedByEnv = telemetry::DisabledByEnv(call.env);
  status.Endpoint = builtInEndpoint(call.settings);
  return printStatus(ctx, out, *jsonFlag, status,
                     [](std::ostream& w) { return cli::writeLine(w, "telemetry disabled"); });
}

base::Error forgetCommand(const ui::Invocation& call, const std::vector<std::string>& args) {
  const base::Context& ctx = call.ctx;
  std::ostream& out = call.out;
  base::FlagSet fs("telemetry forget");
  bool* jsonFlag = fs.Bool("json", false, "print JSON");
  if (base::Error err = fs.Parse(args)) return err;
  if (base::Error err = usageUnlessDone(fs, "usage: velk telemetry forget [--json]")) return err;
  const telemetry::Store store{call.env};
  // Read first, because `Forget` below deletes the state these hashes come from.
  auto hashes = store.ErasureHashes();
  if (!hashes) return hashes.error();
  const bool blocked = telemetry::DisabledByEnv(call.env);
  // Stays so when there is no hash, no accepted endpoint, or the environment blocks telemetry; the
  // local state is then deleted without any request.
  std::string erasure = "not_requested";
  // The request goes out before the state is deleted: the install id is the only way to ask
  // again, so a failed request keeps it (with consent withdrawn) for a retry.
  if (!hashes->empty() && telemetryEndpointTrusted(call.settings) && !blocked) {
    const telemetry::Client client{.Build = call.settings.telemetry};
    if (base::Error sent = client.SendErasures(ctx, *hashes, call.env)) {
      // Consent is withdrawn even though the request failed. Both branches return, so `Forget` is
      // not reached and the hashes stay for the next run. If `Disable` fails as well, the message
      // carries both errors.
      if (auto disabled = store.Disable(); !disabled) {
        return base::Errorf(disabled.error(),
                            "telemetry erasure request failed: {}; withdrawing consent failed "
                            "too: {}",
                            sent, disabled.error());
      }
      std::string contact = base::TrimSpace(call.settings.telemetry.PrivacyContact);
      if (contact.empty()) contact = "the velk maintainers";
      return base::Errorf(sent,
                          "telemetry erasure request failed: {}; telemetry is disabled and the "
                          "local state was kept, so re-run velk telemetry forget to retry, or "
                          "contact {} with install hash prefix {}",
                          sent, contact, hashPrefix(hashes->front()));
    }
    erasure = "requested";
  }
  // Reached only when no request was due or the request succeeded.
  if (auto forgotten = store.Forget(); !forgotten) return forgotten.error();
  base::OrderedJson result = base::OrderedJson::object();
  result["enabled"] = false;
  result["blocked_by_env"] = blocked;
  result["erasure"] = erasure;
  return cli::renderJSONOrHuman(ctx, out, *jsonFlag, result, [](std::ostream& w) {
    return cli::writeLine(w, "telemetry forgotten");
  });
}

}  // namespace

bool telemetryEndpointTrusted(const ui::Settings& settings) {
  // An empty endpoint is turned down before the check runs. The same text is passed as both
  // arguments, so the built-in endpoint is measured against itself.
  std::string endpoint = builtInEndpoint(settings);
  return !endpoint.empty() && telemetry::ValidateEndpoint(endpoint, endpoint).has_value();
}

base::Result<bool> confirmTelemetry(std::istream* in, std::ostream* out) {
  return cli::askYesNo(
      [&]() -> base::Result<cli::yesNoReply> {
        if (out != nullptr) (void)cli::writeString(*out, "Enable telemetry? [y/N]: ");
        std::string line;
        bool ended = true;
        if (in != nullptr) {
          const base::AwaitingInput waiting;
          // Counts as ended only if the read failed and gave no text. A final "y" without a line
          // feed is still an answer, and a bare Enter is an empty reply that has not ended.
          // Without an input stream the flag stays true.
          ended = !std::getline(*in, line) && line.empty();
        }
        if (out != nullptr) (void)cli::writeString(*out, "\n");
        return cli::yesNoReply{std::move(line), ended};
      },
      out, false);
}

base::Result<telemetryStatusPayload> telemetryStatus(bool preview, const base::Environment& env,
                                                     const ui::Settings& settings) {
  const telemetry::Store store{env};
  auto state = store.Load();
  if (!state) return base::Fail(state.error());
  telemetryStatusPayload status;
  status.Enabled = state->Enabled;
  status.BlockedByEnv = telemetry::DisabledByEnv(env);
  status.Endpoint = builtInEndpoint(settings);
  status.Commands24h = state->Commands24h;
  status.CommandsTotal = state->CommandsTotal;
  // A zero time leaves the string empty, which drops the line from the text and the key from the
  // JSON.
  if (!state->LastPingAt.IsZero()) status.LastPingAt = base::FormatRFC3339(state->LastPingAt);
  if (!state->InstallID.empty() && state->InstallYear > 0) {
    status.InstallIDHashPrefix =
        hashPrefix(telemetry::InstallHash(state->InstallID, state->InstallYear));
  }
  const bool trusted = telemetryEndpointTrusted(settings);
  status.WouldSend = status.Enabled && !status.BlockedByEnv && trusted;
  // The first match wins, and the three cases are exactly the ways `WouldSend` can be false; when
  // it is true the reason stays empty.
  if (!status.Enabled) {
    status.Reason = "telemetry is disabled";
  } else if (status.BlockedByEnv) {
    status.Reason = "VELK_TELEMETRY_DISABLED is set";
  } else if (!trusted) {
    status.Reason = "telemetry endpoint is not configured";
  }
  if (preview && status.WouldSend) {
    auto built = telemetry::BuildPayload(*state, daemonclient::VersionString(env), "unknown",
                                         env.clock.Now(), env);
    if (!built) return base::Fail(built.error());
    // Only a new install id or year is worth writing back, so that later runs use the id shown in
    // this preview. Other changes in the built state are not saved by themselves.
    if (built->state.InstallID != state->InstallID ||
        built->state.InstallYear != state->InstallYear) {
      (void)store.Save(built->state);
    }
    status.Payload = std::move(built->payload);
  }
  return status;
}

namespace {

using Args = std::vector<std::string>;

// Runs one subcommand with the words after the subcommand word.
using subcommandHandler = base::Error (*)(const ui::Invocation&, const Args&);

// Turns the flag into a template argument, giving status and preview each a plain function that
// fits the handler type of the table.
template <bool Preview>
base::Error runStatus(const ui::Invocation& call, const Args& args) {
  return statusCommand(call, args, Preview);
}

// Every telemetry subcommand.
constexpr cli::subcommandRow<subcommandHandler> kSubcommands[] = {
    {"status", runStatus<false>}, {"preview", runStatus<true>}, {"enable", enableCommand},
    {"disable", disableCommand},  {"forget", forgetCommand},
};

}  // namespace

// Taken from the table that dispatch uses, so a row added there is both offered and runnable.
std::vector<cli::subcommandWord> telemetrySubcommands() {
  return cli::subcommandDeclarations(kSubcommands);
}

// The emptiness test must come first, since `args[0]` is read right after it. For `enable --yes`
// the handler gets just `--yes`; for a lone `enable` it gets an empty list.
base::Error telemetryCommand(const ui::Invocation& call) {
  const std::vector<std::string>& args = call.args;
  if (args.empty() || cli::isHelpArg(args[0])) return printHelpTopic(call.out, {"telemetry"});
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const auto* row = cli::findSubcommand(kSubcommands, sub)) {
    return row->handler(call, rest);
  }
  return base::NewError("unknown telemetry subcommand {}", base::Quote(sub));
}

}  // namespace velk::app
