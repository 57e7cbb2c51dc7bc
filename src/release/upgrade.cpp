/*
 * Carries out a whole upgrade, from the version check to the replaced executable. Trust is passed
 * along a chain: the roots verify the KEYS file, its keys verify the tarball, and only then is the
 * binary extracted and run to ask for its version. Each step returns on its first error, and the
 * target changes only in the final rename. The download, the trust roots and the version probe can
 * be supplied in the options; defaults fill in whichever are absent.
 */
#include "release/upgrade.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "release/semver.hpp"
#include "release/staging.hpp"

namespace velk::release {
namespace {

// Bounds the run of the new binary, so that one that hangs cannot block the upgrade forever.
constexpr auto kVersionReportTimeout = std::chrono::seconds(30);

// Whether the binary at `staged` reports `target` as its version.
base::Error checkStagedVersion(const base::Context& ctx, const UpgradeOptions& opts,
                               const std::string& staged) {
  // Both sides are compared as parsed versions, not as text, so a report of "v1.4.0+abc" satisfies
  // the target "1.4.0". A report that does not parse counts as a mismatch.
  auto want = ParseSemVer(opts.TargetVersion);
  if (!want) return want.error();
  auto reported = opts.BinaryVersion(ctx, staged);
  if (!reported) return reported.error();
  auto got = ParseSemVer(*reported);
  if (!got || got->Compare(*want) != 0) {
    return base::Errorf(ErrVersionMismatch, "{}: it reports {}, expected {}", ErrVersionMismatch,
                        base::Quote(*reported), want->String());
  }
  return {};
}

// A fresh, empty, private (0700) directory in the system's temporary directory that serves the
// version probe as its home, so that the new binary finds the per-user paths it resolves on
// start-up without ever seeing the user's own home, configuration, daemon or vault. Removed
// with everything the probe may have left in it when dropped.
class ProbeHome {
 public:
  // A copy would own the same directory, and the first of the two to be destroyed would remove it
  // under the other.
  ProbeHome(const ProbeHome&) = delete;
  ProbeHome& operator=(const ProbeHome&) = delete;
  ~ProbeHome() {
    if (!path_.empty()) (void)env_.files.RemoveAll(path_);
  }

  static base::Result<std::unique_ptr<ProbeHome>> Make(const base::Environment& env) {
    // An empty TMPDIR is treated like an unset one.
    std::string tmp = env.processes.Getenv("TMPDIR").value_or("");
    if (tmp.empty()) tmp = "/tmp";
    std::string pattern = base::JoinPath(tmp, "velk-upgrade-home-XXXXXX");
    // mkdtemp creates the directory itself, with mode 0700, and never reuses one that exists.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Fail(base::PathError("mkdtemp", pattern, errno));
    }
    // mkdtemp has replaced the X's in place, so `pattern` now holds the real path, for example
    // "/tmp/velk-upgrade-home-a1B2c3".
    return std::unique_ptr<ProbeHome>(new ProbeHome(env, std::move(pattern)));
  }

  const std::string& path() const { return path_; }

 private:
  ProbeHome(const base::Environment& env, std::string path) : env_(env), path_(std::move(path)) {}

  // Held by reference for the destructor, so the environment must outlive this object.
  const base::Environment& env_;
  std::string path_;
};

void progress(std::ostream* out, const std::string& line) {
  // A null stream means the caller wants no progress lines.
  if (out == nullptr) return;
  *out << line << '\n';
  out->flush();
  out->clear();  // a failed write to the progress writer does not matter
}

}  // namespace

// `opts` is taken by value so that the defaults can be written into it without touching the
// caller's copy.
base::Result<UpgradeResult> Upgrade(const base::Context& ctx, UpgradeOptions opts,
                                    const base::Environment& env) {
  if (opts.TargetPath.empty())
    return base::Fail(base::Error::New("upgrade: TargetPath is required"));
  if (opts.TargetVersion.empty()) {
    return base::Fail(base::Error::New("upgrade: TargetVersion is required"));
  }
  if (opts.BaseURL.empty()) opts.BaseURL = opts.Build.BaseURL;
  if (opts.OS.empty()) opts.OS = "linux";
  if (opts.Arch.empty()) opts.Arch = "amd64";
  if (!opts.HTTPGet) {
    // The build settings are copied into the function, so it does not depend on `opts` staying in
    // place.
    opts.HTTPGet = [build = opts.Build](const base::Context& c, const std::string& address,
                                        size_t cap) {
      return DefaultHTTPGet(c, address, cap, build);
    };
  }
  // Only absent keys are replaced by the built-in ones. A list that is given but empty stays empty
  // and is refused below.
  if (!opts.PublicKeys) opts.PublicKeys = PinnedPublicKeys(opts.Build);
  if (!opts.BinaryVersion) {
    opts.BinaryVersion = [&env](const base::Context& c, const std::string& binary) {
      return StagedBinaryVersion(c, binary, env);
    };
  }
  const std::vector<base::Bytes>& roots = *opts.PublicKeys;
  if (roots.empty()) return base::Fail(ErrNoEmbeddedKeys);

  // Runs before any download, and before the target version becomes part of an address.
  if (base::Error err = CheckUpgrade(opts.CurrentVersion, opts.TargetVersion)) {
    return base::Fail(err);
  }
  progress(opts.Progress, fmt::format("Verified target {} is newer than installed {}",
                                      opts.TargetVersion, opts.CurrentVersion));

  const ArtifactAddresses urls = ArtifactURLs(opts.BaseURL, opts.TargetVersion, opts.OS, opts.Arch);
  auto keysFile = opts.HTTPGet(ctx, urls.KEYS, kSmallFileCap);
  if (!keysFile)
    return base::Fail(base::Errorf(keysFile.error(), "download KEYS: {}", keysFile.error()));
  auto keysSig = opts.HTTPGet(ctx, urls.KEYSSig, kSmallFileCap);
  if (!keysSig) {
    return base::Fail(
        base::Errorf(keysSig.error(), "download KEYS signature: {}", keysSig.error()));
  }
  // The tarball is requested only once this succeeds, so an unsigned KEYS file never leads to the
  // large download.
  auto keys = VerifyKEYS(*keysFile, *keysSig, roots);
  if (!keys) return base::Fail(base::Errorf(keys.error(), "verify KEYS: {}", keys.error()));
  progress(
      opts.Progress,
      fmt::format("Verified KEYS file with embedded trust root ({} active keys)", keys->size()));

  auto tarball = opts.HTTPGet(ctx, urls.Tarball, kTarballCap);
  if (!tarball) {
    return base::Fail(base::Errorf(tarball.error(), "download tarball: {}", tarball.error()));
  }
  auto tarSig = opts.HTTPGet(ctx, urls.TarballSig, kSmallFileCap);
  if (!tarSig) {
    return base::Fail(
        base::Errorf(tarSig.error(), "download tarball signature: {}", tarSig.error()));
  }
  // Checked against the keys from the verified KEYS file, not against the roots themselves.
  auto signer = VerifyTarball(*tarball, *tarSig, *keys);
  if (!signer)
    return base::Fail(base::Errorf(signer.error(), "verify tarball: {}", signer.error()));
  // Sixteen of the key's 64 hexadecimal digits are enough for display; the result carries the full
  // key.
  progress(opts.Progress, fmt::format("Verified tarball signed by {}...", signer->substr(0, 16)));

  auto staged = StagingPath(opts.TargetPath, env);
  if (!staged) return base::Fail(staged.error());
  // ExtractBinary removes its own partial file, so no cleanup is needed here. From the next step
  // on, a failure must remove the staged file.
  if (base::Error err = ExtractBinary(*tarball, kBinaryName, *staged, env)) {
    return base::Fail(base::Errorf(err, "extract: {}", err));
  }
  progress(opts.Progress, fmt::format("Extracted {} to {}", kBinaryName, *staged));
  // The signature covers the tarball's bytes, not the version it was requested as. An older signed
  // tarball served at the new address would pass until this check. It comes before the rename,
  // while the installed binary is still in place.
  if (base::Error err = checkStagedVersion(ctx, opts, *staged)) {
    (void)env.files.Remove(*staged);
    return base::Fail(base::Errorf(err, "verify version: {}", err));
  }
  if (base::Error err = AtomicReplace(*staged, opts.TargetPath, env)) {
    // The target is untouched; no staging file is left behind either.
    (void)env.files.Remove(*staged);
    return base::Fail(base::Errorf(err, "atomic replace: {}", err));
  }
  progress(opts.Progress, fmt::format("Replaced {} atomically", opts.TargetPath));

  UpgradeResult result;
  result.FromVersion = opts.CurrentVersion;
  result.ToVersion = opts.TargetVersion;
  result.SignerKey = *signer;
  // Records the name that was used; after the rename no file is left there.
  result.StagedPath = *staged;
  result.InstalledPath = opts.TargetPath;
  return result;
}

base::Result<std::string> StagedBinaryVersion(const base::Context& ctx, const std::string& binary,
                                              const base::Environment& env) {
  // Has to live until the run is over. Its destructor removes the directory on every return below.
  auto home = ProbeHome::Make(env);
  if (!home) {
    return base::Fail(base::Errorf(home.error(), "run {} version: {}", binary, home.error()));
  }
  const std::string& dir = (*home)->path();
  base::SpawnOptions run;
  run.path = binary;
  run.argv = {binary, "version", "--json"};
  // All three home variables lead into the temporary directory; VELK_HOME is a "velk" path inside
  // it that is not created here.
  run.env = {"LANG=C",      "PATH=/usr/bin:/bin",     "VELK_TELEMETRY_DISABLED=1",
             "HOME=" + dir, "XDG_CONFIG_HOME=" + dir, "VELK_HOME=" + base::JoinPath(dir, "velk")};
  auto [bounded, cancel] = base::WithTimeout(ctx, kVersionReportTimeout);
  auto ran = env.processes.Run(bounded, std::move(run), "");
  // The time limit is needed only for the run, so it is released before the output is read.
  cancel();
  if (!ran) return base::Fail(base::Errorf(ran.error(), "run {} version: {}", binary, ran.error()));
  // Here the process did run but ended unsuccessfully, so its output is not used as a report.
  if (!ran->status.Success()) {
    return base::Fail(base::NewError("run {} version: {}", binary, ran->status.String()));
  }
  auto report = base::Parse(base::TrimSpace(ran->out));
  if (!report) {
    return base::Fail(
        base::Errorf(report.error(), "read {} version report: {}", binary, report.error()));
  }
  // The value is returned as reported; checkStagedVersion parses and judges it.
  auto version = base::GetString(*report, "version");
  if (!version) {
    return base::Fail(
        base::Errorf(version.error(), "read {} version report: {}", binary, version.error()));
  }
  return *version;
}

}  // namespace velk::release
