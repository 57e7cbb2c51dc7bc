// The per-user file layout and the command-line configuration file.
//
// `Resolve` finds the home directory (VELK_HOME, the saved configuration, the legacy ~/.velk
// when it holds a vault, else velk under the user configuration directory) and names every
// file under it. Resolution only computes names: it creates nothing and reads only
// velk-cli.json and a probe for the legacy vault. Nothing is cached; each call resolves afresh.
// Environment variables, files and the user's directories are read through the environment
// passed in; everything here is safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::paths {

// The variables that carry secrets: neither the daemon nor any child process inherits them.
inline constexpr std::array<std::string_view, 6> kSecretEnvNames = {
    "VELK_MASTER_PASSWORD",        "VELK_NEW_MASTER_PASSWORD",    "VELK_BACKUP_PASSPHRASE",
    "VELK_BACKUP_SIGNING_KEY_B64", "VELK_BACKUP_SIGNING_KEY_HEX", "VELK_SESSION_TOKEN"};

// Whether the environment entry NAME=VALUE sets one of `kSecretEnvNames`.
bool SetsSecretEnv(std::string_view entry);

// The resolved layout; passed by value.
struct Paths {
  std::string HomeDir;             // as found (an explicit VELK_HOME is not trimmed or cleaned)
  std::string RuntimeDir;          // <home>/runtime
  std::string SocketPath;          // VELK_SOCKET as given, else <runtime>/daemon.sock
  std::string PidFilePath;         // <runtime>/daemon.pid
  std::string DaemonLockPath;      // DaemonLockPathFor(SocketPath)
  std::string HTTPPortFilePath;    // <home>/daemon.http.port
  std::string HTTPUnixSocketPath;  // <runtime>/daemon.http.sock
  std::string StatePath;           // <home>/vault.json.enc
  std::string AuditPath;           // <home>/audit.jsonl
};

// The contents of velk-cli.json. Each member is left out of the file when empty or absent.
struct CLIConfig {
  std::string HomeDir;                   // "home_dir"
  std::optional<bool> AutoProtectRepos;  // "auto_protect_repos"; absent means true
  std::optional<bool> AutoInstallHooks;  // "auto_install_hooks"; absent means true
  std::string DefaultCapturePolicy;      // "default_capture_policy"

  // How readers see the three project defaults.
  bool AutoProtectReposEnabled() const { return AutoProtectRepos.value_or(true); }
  bool AutoInstallHooksEnabled() const { return AutoInstallHooks.value_or(true); }
  // "auto", "access" or "session"; anything else (and absence) reads as "session".
  std::string EffectiveCapturePolicy() const;
};

// The layout for this process's environment. Errors: "load cli config: ...",
// the test-mode refusal, "resolve legacy home: ...", "resolve user config dir: ...".
base::Result<Paths> Resolve(const base::Environment& env);

// The daemon's lock path for a socket path: "" when the socket path is blank, else the socket
// path followed by ".lock".
std::string DaemonLockPathFor(std::string_view socketPath);

// velk-cli.json / velk-telemetry.json in the user configuration directory (its lookup error
// unchanged).
base::Result<std::string> ConfigPath(const base::Environment& env);
base::Result<std::string> TelemetryStatePath(const base::Environment& env);

// Reads velk-cli.json: a missing file gives an empty configuration; other read errors and
// JSON decoding errors are returned unchanged. "home_dir" and "default_capture_policy" come
// back trimmed of white space.
base::Result<CLIConfig> LoadConfig(const base::Environment& env);
// Writes velk-cli.json (two-space indented JSON and one newline, mode 0600, its directory
// created with mode 0700). The file is replaced atomically, so a crash never leaves it torn.
base::Error SaveConfig(const CLIConfig& config, const base::Environment& env);

}  // namespace velk::paths
