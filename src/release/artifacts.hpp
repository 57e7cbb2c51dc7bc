// Signed releases: where their files lie, how they are downloaded, and how they are checked.
//
// A release directory holds the tarball, its signature, the KEYS file and the KEYS signature.
// The KEYS file is believed only after its raw Ed25519 signature verifies under a trust root
// built into the executable, and the tarball only after its signature verifies under a key the
// believed KEYS file lists. Downloads come only from the pinned release host over HTTPS, are
// held in memory and capped in size. Every check fails closed. Stateless and safe to use from
// several threads. `BuiltInSettings` gives the executable's built-in texts; the operations take
// the settings they use, which the command line hands down from its start (test programs give
// their own).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "https/client.hpp"

namespace velk::release {

// The build-time texts: the release base address (an HTTPS address on the pinned host), the
// pinned release host, the trust roots (comma-separated hexadecimal Ed25519 public keys) and
// the release page named in messages. Empty by default. `Routing` is for test programs only.
struct BuildSettings {
  std::string BaseURL;
  std::string PinnedHost;
  std::string PublicKeys;
  std::string ReleasePage;
  https::TestRouting Routing;
};
// The executable's built-in settings (no routing).
BuildSettings BuiltInSettings();

inline const base::Error ErrUntrustedArtifactURL =
    base::Error::Sentinel("artifact URL is not on the pinned release host");
inline const base::Error ErrKEYSUnsigned =
    base::Error::Sentinel("KEYS file is not signed by any embedded trust root");
inline const base::Error ErrKEYSMalformed = base::Error::Sentinel("KEYS file is malformed");
inline const base::Error ErrTarballUnsigned =
    base::Error::Sentinel("tarball is not signed by any key in the verified KEYS file");
inline const base::Error ErrNoEmbeddedKeys =
    base::Error::Sentinel("binary has no embedded release keys; upgrade disabled");
inline const base::Error ErrBinaryMissing =
    base::Error::Sentinel("tarball does not contain the expected binary");
inline const base::Error ErrUnsafeEntry = base::Error::Sentinel("tarball contains an unsafe entry");
inline const base::Error ErrDowngrade = base::Error::Sentinel("refusing to downgrade");
inline const base::Error ErrInvalidVersion = base::Error::Sentinel("invalid version string");

inline constexpr size_t kTarballCap = 268435456;  // 256 MiB
inline constexpr size_t kSmallFileCap = 65536;

// "velk-v<version>-<os>-<arch>.tar.gz", one leading "v" of the version dropped.
std::string TarballName(std::string_view version, std::string_view os, std::string_view arch);

struct ArtifactAddresses {
  std::string Tarball;
  std::string TarballSig;
  std::string KEYS;
  std::string KEYSSig;
};
// The four addresses under "<base>/v<version>/" (one trailing "/" of the base dropped).
ArtifactAddresses ArtifactURLs(std::string_view base, std::string_view version, std::string_view os,
                               std::string_view arch);

// Downloads one artifact of at most `cap` bytes.
using Getter = std::function<base::Result<std::string>(const base::Context& ctx,
                                                       const std::string& address, size_t cap)>;
// GET over HTTPS from the pinned host of `settings` only (routed as they say); a redirect is
// followed (at most 10) only when its target passes the same scheme and host checks.
base::Result<std::string> DefaultHTTPGet(const base::Context& ctx, const std::string& address,
                                         size_t cap, const BuildSettings& settings);
// The scheme and host checks of one address against the pinned host.
base::Error checkArtifactURL(std::string_view address, std::string_view pinnedHost);

// The trust roots of `settings`: the 32-byte keys of its text.
std::vector<base::Bytes> PinnedPublicKeys(const BuildSettings& settings);

// The listed keys of a KEYS file signed by one of `roots`.
base::Result<std::vector<base::Bytes>> VerifyKEYS(std::string_view keysFile,
                                                  std::string_view signature,
                                                  const std::vector<base::Bytes>& roots);
// The lower-case hexadecimal key of the first listed key that signed the tarball.
base::Result<std::string> VerifyTarball(std::string_view tarball, std::string_view signature,
                                        const std::vector<base::Bytes>& keys);
bool verifyAny(const std::vector<base::Bytes>& keys, std::string_view message,
               std::string_view signature);
base::Result<std::vector<base::Bytes>> parseKEYS(std::string_view data);

}  // namespace velk::release
