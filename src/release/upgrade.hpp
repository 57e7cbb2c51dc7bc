// The signed self-upgrade: version check, download and verification of the KEYS file and the
// tarball, extraction to a staging file and the rename over the running executable, with one
// progress line per step. Nothing is written to disk before the tarball has been verified.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "release/artifacts.hpp"

namespace velk::release {

struct UpgradeOptions {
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
};

struct UpgradeResult {
  std::string FromVersion;
  std::string ToVersion;
  std::string SignerKey;  // 64 lower-case hexadecimal digits
  std::string StagedPath;
  std::string InstalledPath;
};

base::Result<UpgradeResult> Upgrade(const base::Context& ctx, UpgradeOptions opts);

}  // namespace velk::release
