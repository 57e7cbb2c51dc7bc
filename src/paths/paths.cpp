/*
 * Decides where a velk installation keeps its vault, socket, lock, pid and audit files, and reads
 * and writes the small JSON config that can influence that choice. `Resolve` tries the sources of
 * a home directory in order, has the chosen one checked for privacy, and derives the paths from
 * it. The config lives in the user's config directory and not in the home, because it may itself
 * name the home. Environment variables, directories and files are reached through the
 * `base::Environment` passed in, and no state is kept between calls.
 */
#include "paths/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "paths/private_dir.hpp"

namespace velk::paths {

// Takes an entry of the form `NAME=value` and compares the part before the first `=` exactly, case
// included. `NAME=` with an empty value still counts as setting the variable; a bare `NAME` does
// not.
bool SetsSecretEnv(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = entry.substr(0, eq);
  return std::find(kSecretEnvNames.begin(), kSecretEnvNames.end(), name) != kSecretEnvNames.end();
}

namespace {

constexpr std::string_view kConfigFileName = "velk-cli.json";
constexpr std::string_view kTelemetryFileName = "velk-telemetry.json";

// Unset and empty look the same to callers, so an empty `VELK_HOME` or `VELK_SOCKET` falls through
// to the next source.
std::string getenvOrEmpty(const base::Environment& env, std::string_view name) {
  return env.processes.Getenv(name).value_or("");
}

base::Result<std::string> inConfigDir(const base::Environment& env, std::string_view name) {
  auto dir = env.processes.UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return base::JoinPath(*dir, name);
}

base::Result<CLIConfig> decodeConfig(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& doc = *parsed;
  CLIConfig cfg;
  // A document that is just `null` means a config with nothing set; any other non-object is an
  // error.
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) {
    return base::Fail(base::NewError("json: cannot unmarshal {} into value of type CLIConfig",
                                     base::KindName(doc)));
  }
  auto home = base::GetString(doc, "home_dir");
  if (!home) return base::Fail(home.error());
  cfg.HomeDir = *home;
  for (auto [key, field] : {std::pair{"auto_protect_repos", &cfg.AutoProtectRepos},
                            std::pair{"auto_install_hooks", &cfg.AutoInstallHooks}}) {
    // An absent or null flag stays unset, which is different from false: `SaveConfig` writes false
    // back but leaves an unset flag out.
    const base::Json* member = base::Member(doc, key);
    if (member == nullptr || member->is_null()) continue;
    auto value = base::GetBool(doc, key);
    if (!value) return base::Fail(value.error());
    *field = *value;
  }
  auto policy = base::GetString(doc, "default_capture_policy");
  if (!policy) return base::Fail(policy.error());
  cfg.DefaultCapturePolicy = *policy;
  return cfg;
}

// Fills `home` only if the vault file itself is found, so a bare `.velk` directory does not count.
// Not finding it is success with `home` untouched. Any other stat error is returned, since passing
// over it could start a new home beside an existing vault.
base::Error legacyHome(const base::Environment& env, std::string& home) {
  auto userHome = env.processes.UserHomeDir();
  if (!userHome) return base::Errorf(userHome.error(), "resolve legacy home: {}", userHome.error());
  std::string legacy = base::JoinPath(*userHome, ".velk");
  auto info = env.files.Stat(base::JoinPath(legacy, "vault.json.enc"));
  if (info) {
    home = legacy;
    return {};
  }
  if (base::Is(info.error(), base::ErrNotExist)) return {};
  return base::Errorf(info.error(), "resolve legacy home: {}", info.error());
}

// Refuses an existing home, runtime or bin directory that another user could change: they
// could swap the agents' wrappers or the daemon's socket and capture the master password.
// Missing directories (and anything stat cannot reach) are left to whoever creates or opens them.
base::Error checkHomeIsPrivate(const std::string& home, const base::Environment& env) {
  const uid_t euid = ::geteuid();
  for (auto [what, path] : {std::pair<std::string_view, std::string>{"velk home", home},
                            {"velk runtime directory", base::JoinPath(home, "runtime")},
                            {"velk bin directory", base::JoinPath(home, "bin")}}) {
    auto info = env.files.Stat(path);
    if (!info || !info->isDir) continue;
    if (base::Error err = CheckPrivateDir(what, path, *info, euid)) return err;
  }
  return {};
}

}  // namespace

base::Error CheckPrivateDir(std::string_view what, std::string_view path,
                            const base::FileInfo& info, uid_t euid) {
  // Root is accepted as owner because it can change the directory anyway. Ownership comes before
  // the mode, as an owner can alter the mode at will.
  if (info.uid != euid && info.uid != 0) {
    return base::NewError(
        "{} {} is owned by uid {}, not by you (uid {}); use a directory of your own as "
        "VELK_HOME, or run: sudo chown {} {}",
        what, path, info.uid, euid, euid, base::ShellWord(path));
  }
  // Only write bits matter here, not read bits: 0755 passes, while 0775 leaves the group write bit
  // 0020 and is refused.
  if ((info.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::NewError("{} {} is writable by group or others; run: chmod go-w {}", what, path,
                          base::ShellWord(path));
  }
  return {};
}

// Matching is case-sensitive after trimming, so "auto" is kept, while "Auto", an empty value or an
// unknown word gives "session". The stored field is not altered.
std::string CLIConfig::EffectiveCapturePolicy() const {
  std::string policy = base::TrimSpace(DefaultCapturePolicy);
  if (policy == "auto" || policy == "access" || policy == "session") return policy;
  return "session";
}

// The first non-empty source wins: `VELK_HOME`, the config's `home_dir`, a legacy home holding a
// vault, then `velk` in the user's config directory. With `VELK_HOME` set the config is not read,
// so a broken config cannot make this fail.
base::Result<Paths> Resolve(const base::Environment& env) {
  std::string home = getenvOrEmpty(env, "VELK_HOME");
  if (home.empty()) {
    auto cfg = LoadConfig(env);
    if (!cfg) return base::Fail(base::Errorf(cfg.error(), "load cli config: {}", cfg.error()));
    home = base::TrimSpace(cfg->HomeDir);
  }
  // Must stay ahead of the two fallbacks below, or a test run could end up on the user's real
  // vault.
  if (home.empty() && getenvOrEmpty(env, "VELK_TEST") == "1") {
    return base::Fail(base::Error::New(
        "VELK_HOME must be set explicitly in test contexts; call t.Setenv(\"VELK_HOME\", "
        "t.TempDir()) or set it in TestMain"));
  }
  if (home.empty()) {
    if (base::Error err = legacyHome(env, home)) return base::Fail(err);
  }
  if (home.empty()) {
    auto configDir = env.processes.UserConfigDir();
    if (!configDir) {
      return base::Fail(
          base::Errorf(configDir.error(), "resolve user config dir: {}", configDir.error()));
    }
    home = base::JoinPath(*configDir, "velk");
  }

  // Runs after the choice is final, so a home from whichever source is checked before its paths
  // are handed out.
  if (base::Error err = checkHomeIsPrivate(home, env)) return base::Fail(err);

  Paths p;
  p.HomeDir = home;
  p.RuntimeDir = base::JoinPath(home, "runtime");
  p.SocketPath = getenvOrEmpty(env, "VELK_SOCKET");
  if (p.SocketPath.empty()) p.SocketPath = base::JoinPath(p.RuntimeDir, "daemon.sock");
  p.PidFilePath = base::JoinPath(p.RuntimeDir, "daemon.pid");
  // The lock follows the socket, not the home: with `VELK_SOCKET=/run/a.sock` it is
  // `/run/a.sock.lock`, while the pid file stays in the runtime directory.
  p.DaemonLockPath = DaemonLockPathFor(p.SocketPath);
  p.HTTPPortFilePath = base::JoinPath(home, "daemon.http.port");
  p.HTTPUnixSocketPath = base::JoinPath(p.RuntimeDir, "daemon.http.sock");
  p.StatePath = base::JoinPath(home, "vault.json.enc");
  p.AuditPath = base::JoinPath(home, "audit.jsonl");
  return p;
}

// A blank socket path gives an empty lock path rather than a stray `.lock` in the working
// directory.
std::string DaemonLockPathFor(std::string_view socketPath) {
  if (base::TrimSpace(socketPath).empty()) return {};
  return std::string(socketPath) + ".lock";
}

base::Result<std::string> ConfigPath(const base::Environment& env) {
  return inConfigDir(env, kConfigFileName);
}

base::Result<std::string> TelemetryStatePath(const base::Environment& env) {
  return inConfigDir(env, kTelemetryFileName);
}

// A missing file yields the defaults, but an unreadable or malformed one is an error, so `Resolve`
// stops instead of quietly choosing another home.
base::Result<CLIConfig> LoadConfig(const base::Environment& env) {
  auto path = ConfigPath(env);
  if (!path) return base::Fail(path.error());
  auto data = env.files.ReadFile(*path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return CLIConfig{};
    return base::Fail(data.error());
  }
  auto cfg = decodeConfig(*data);
  if (!cfg) return cfg;
  cfg->HomeDir = base::TrimSpace(cfg->HomeDir);
  cfg->DefaultCapturePolicy = base::TrimSpace(cfg->DefaultCapturePolicy);
  return cfg;
}

// The document is built from `config` alone, so members of the old file that `CLIConfig` lacks are
// dropped. To change one setting, load the config, edit it and save it; blank strings are left
// out.
base::Error SaveConfig(const CLIConfig& config, const base::Environment& env) {
  auto path = ConfigPath(env);
  if (!path) return path.error();
  if (base::Error err = env.files.MkdirAll(base::Dir(*path), 0700)) return err;

  base::OrderedJson doc = base::OrderedJson::object();
  if (std::string home = base::TrimSpace(config.HomeDir); !home.empty()) doc["home_dir"] = home;
  if (config.AutoProtectRepos) doc["auto_protect_repos"] = *config.AutoProtectRepos;
  if (config.AutoInstallHooks) doc["auto_install_hooks"] = *config.AutoInstallHooks;
  if (std::string policy = base::TrimSpace(config.DefaultCapturePolicy); !policy.empty()) {
    doc["default_capture_policy"] = policy;
  }
  // Replaced whole; a file the user made readable to others stays so.
  return base::ReplaceFileKeepingMode(env, *path, base::EncodeIndent(doc) + "\n", 0600);
}

}  // namespace velk::paths
