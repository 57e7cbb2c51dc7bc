/*
 * Answers `velk version` by collecting the build facts into one record and handing the renderer
 * both forms: that record as JSON, and a lambda that writes the plain version line. The verbose
 * switch adds the key-derivation values and runs the PATH check, whose findings reach both forms.
 * Flags are parsed first, so a bad call fails before anything is gathered.
 */
#include "app/version_command.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/path_diagnostics.hpp"
#include "app/cli/stream_write.hpp"
#include "app/ui/settings.hpp"
#include "base/flags.hpp"
#include "daemonclient/version.hpp"
#include "release/artifacts.hpp"

namespace velk::app {
namespace {

// The system is fixed text, while the architecture is picked at compile time; a processor outside
// the two named ones reports "unknown" instead of stopping the build.
constexpr const char* kBuildOS = "linux";
#if defined(__x86_64__)
constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "arm64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

// The default key-derivation settings of a new vault, shown by the verbose form.
constexpr const char* kDefaultKDF = "argon2id";
constexpr int kDefaultKDFIterations = 600000;
constexpr int kDefaultKDFTime = 3;
// Counted in KiB: 65536 / 1024 gives 64 MiB.
constexpr int kDefaultKDFMemoryKiB = 65536;
constexpr int kDefaultKDFParallelism = 1;

}  // namespace

base::Error versionCommand(const ui::Invocation& call) {
  const base::Context& ctx = call.ctx;
  const std::vector<std::string>& args = call.args;
  std::ostream& out = call.out;
  base::FlagSet fs("version");
  bool* jsonFlag = fs.Bool("json", false, "print the build facts as JSON");
  if (base::Error err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) return base::Error::New("usage: velk version [--json]");

  const cli::globalFlags flags = cli::globalFlagsFromContext(ctx);
  const std::string version = daemonclient::VersionString(call.env);

  // The record's keys in ascending order, as the JSON writer expects of a free-form map; the
  // PATH diagnostics inside keep their own member order.
  std::map<std::string, base::OrderedJson> record;
  record["version"] = version;
  record["commit"] = daemonclient::CommitString();
  record["build_date"] = daemonclient::BuildDateString();
  record["toolchain"] = daemonclient::ToolchainString();
  record["format_version"] = 1;
  record["os"] = kBuildOS;
  record["arch"] = kBuildArch;
  // Tells only whether at least one key is pinned, not how many or which.
  record["upgrade_trust_roots"] = !release::PinnedPublicKeys(call.settings.release).empty();

  // Stays empty without the verbose switch, so the human form is then the version line alone.
  std::string warning;
  if (flags.verbose) {
    record["default_kdf"] = kDefaultKDF;
    record["default_kdf_iterations"] = kDefaultKDFIterations;
    record["default_kdf_time"] = kDefaultKDFTime;
    record["default_kdf_memory_kib"] = kDefaultKDFMemoryKiB;
    record["default_kdf_parallelism"] = kDefaultKDFParallelism;
    cli::velkPathDiagnostics diagnostics = cli::detectVelkPathDiagnostics(version, call.env);
    warning = diagnostics.warning;
    if (!warning.empty()) record["path_diagnostics"] = diagnostics.toJson();
  }
  base::OrderedJson payload = base::OrderedJson::object();
  // The ordered object keeps insertion order, so walking the sorted map puts `arch` first and
  // `version` last. The values are moved out, so `record` must not be read after this.
  for (auto& [key, value] : record) payload[key] = std::move(value);

  return cli::renderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    std::string text = version + "\n";
    if (!warning.empty()) text += "warning: " + warning + "\n";
    return cli::writeString(w, text);
  });
}

}  // namespace velk::app
