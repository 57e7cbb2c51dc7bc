// The signed self-upgrade: version check, download and verification of the KEYS file and the
// tarball, extraction to a staging file, the check of the version the new binary reports and
// the rename over the running executable, with one progress line per step. Nothing is written
// to disk before the tarball has been verified.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "release/artifacts.hpp"

namespace velk::release {

// The extracted binary reports another version than the one asked for.
inline const base::Error ErrVersionMismatch =
    base::Error::Sentinel("release binary does not report the requested version");

struct UpgradeOptions {
  // The built-in release address, pinned host and trust roots the defaults below come from.
  BuildSettings Build;
  std::string CurrentVersion;
  std::string TargetVersion;
  std::string TargetPath;
  std::string BaseURL;  // empty: the built-in release base address
  std::string OS;       // empty: "linux"
  std::string Arch;     // empty: "amd64"
  Getter HTTPGet;       // empty: DefaultHTTPGet
  // Trust roots for the KEYS signature; absent: PinnedPublicKeys (present but empty refuses).
  std::optional<std::vector<base::Bytes>> PublicKeys;
  std::ostream* Progress = nullptr;  // none: no progress lines
  // The version the extracted binary reports of itself; empty: `StagedBinaryVersion` in the
  // upgrade's environment.
  std::function<base::Result<std::string>(const base::Context&, const std::string& binary)>
      BinaryVersion;
};

struct UpgradeResult {
  std::string FromVersion;
  std::string ToVersion;
  std::string SignerKey;  // 64 lower-case hexadecimal digits
  std::string StagedPath;
  std::string InstalledPath;
};

// The signature binds the files, not the version directory they were served from, so the
// extracted binary must also report the target version of itself (compared as versions): a
// correctly signed older release served under a newer version's address is refused before it
// replaces anything ("verify version: ..."), and its staging file is removed. The staging
// file's name, writing and removal go through `env`.
base::Result<UpgradeResult> Upgrade(const base::Context& ctx, UpgradeOptions opts,
                                    const base::Environment& env);

// Runs `binary version --json` with a bare environment (no telemetry, nothing of ours inherited)
// for at most 30 seconds and gives the "version" member of its report. Started through `env`.
// The binary resolves its per-user paths before any command runs, so it gets a home of its own:
// a fresh, empty 0700 directory in the temporary directory (TMPDIR, else /tmp) as HOME and
// XDG_CONFIG_HOME, with VELK_HOME inside it; the directory is removed again, whatever the
// outcome.
base::Result<std::string> StagedBinaryVersion(const base::Context& ctx, const std::string& binary,
                                              const base::Environment& env);

}  // namespace velk::release
