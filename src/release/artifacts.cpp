/*
 * Builds the addresses of a release's files, downloads them from one pinned host, and checks them
 * through a chain of Ed25519 signatures. The root keys decoded from the build settings vouch for
 * the KEYS file, and the keys listed in that file vouch for the tarball. So `VerifyKEYS` has to
 * succeed first, since its result is the key list that `VerifyTarball` takes. The functions keep
 * no state between calls: addresses, bodies and keys pass through the caller.
 */
#include "release/artifacts.hpp"

#include "base/quote.hpp"
#include "base/text.hpp"
#include "https/client.hpp"

namespace velk::release {
namespace {

constexpr size_t kSignatureSize = 64;
constexpr size_t kKeySize = 32;
constexpr size_t kMaxKEYSLine = 65536;
constexpr int kMaxRedirects = 10;

// Strips a single "v", so "v1.2.0" and "1.2.0" give the same names; the formats below put the "v"
// back.
std::string_view dropLeadingV(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

base::ByteView bytesOf(std::string_view s) { return base::ByteView(s); }

// The first white-space-separated field of a trimmed line.
std::string_view firstField(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\v' &&
         line[i] != '\f') {
    ++i;
  }
  return line.substr(0, i);
}

}  // namespace

std::string TarballName(std::string_view version, std::string_view os, std::string_view arch) {
  return fmt::format("velk-v{}-{}-{}.tar.gz", dropLeadingV(version), os, arch);
}

ArtifactAddresses ArtifactURLs(std::string_view base, std::string_view version, std::string_view os,
                               std::string_view arch) {
  std::string_view v = dropLeadingV(version);
  // The directory format adds its own slash. With version "v1.2.0", os "linux" and arch "amd64",
  // the tarball lands at v1.2.0/velk-v1.2.0-linux-amd64.tar.gz below the base.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string dir = fmt::format("{}/v{}/", base, v);
  ArtifactAddresses a;
  a.Tarball = dir + TarballName(version, os, arch);
  a.TarballSig = a.Tarball + ".sig";
  a.KEYS = dir + "KEYS-v" + std::string(v);
  a.KEYSSig = a.KEYS + ".sig";
  return a;
}

base::Error checkArtifactURL(std::string_view address, std::string_view pinnedHost) {
  auto url = https::ParseURL(address);
  if (!url) return base::Errorf(url.error(), "parse url: {}", url.error());
  if (url->scheme != "https") {
    return base::Errorf(ErrUntrustedArtifactURL, "{}: {} must be https", ErrUntrustedArtifactURL,
                        base::Quote(address));
  }
  const std::string pinned(pinnedHost);
  // An empty pin refuses every address instead of allowing any host. The host must equal the pin
  // exactly, so a subdomain of it is refused too.
  if (pinned.empty() || url->host != pinned) {
    return base::Errorf(ErrUntrustedArtifactURL, "{}: {} is on {}, expected {}",
                        ErrUntrustedArtifactURL, base::Quote(address), base::Quote(url->host),
                        base::Quote(pinned));
  }
  return {};
}

base::Result<std::string> DefaultHTTPGet(const base::Context& ctx, const std::string& address,
                                         size_t cap, const BuildSettings& settings) {
  if (base::Error err = checkArtifactURL(address, settings.PinnedHost)) return base::Fail(err);
  std::string current = address;
  // `hop` counts the redirects already followed: ten are followed, so at most eleven requests go
  // out, and a redirect in the eleventh response is an error.
  for (int hop = 0;; ++hop) {
    https::Request req;
    req.url = current;
    req.headers = {{"User-Agent", "velk-upgrade"}};
    req.routing = settings.Routing;
    // The limit is one byte above `cap` so that the size check below can tell a body of exactly
    // `cap` bytes, which is accepted, from a longer one.
    auto resp = https::Do(ctx, req, cap + 1);
    if (!resp) {
      return base::Fail(base::Errorf(resp.error(), "http get {}: {}", address, resp.error()));
    }
    // A 3xx response without a location falls through to the status check and fails there.
    if (resp->status >= 300 && resp->status < 400 && !resp->location.empty()) {
      if (hop + 1 > kMaxRedirects) {
        return base::Fail(
            base::NewError("http get {}: stopped after {} redirects", address, kMaxRedirects));
      }
      // Every hop must stay on the pinned host over HTTPS.
      if (base::Error err = checkArtifactURL(resp->location, settings.PinnedHost)) {
        return base::Fail(base::Errorf(err, "http get {}: {}", address, err));
      }
      current = resp->location;
      continue;
    }
    if (resp->status != 200) {
      return base::Fail(base::NewError("http get {}: status {}", address, resp->status));
    }
    if (resp->body.size() > cap)
      return base::Fail(base::NewError("artifact exceeds {} byte cap", cap));
    return std::move(resp->body);
  }
}

std::vector<base::Bytes> PinnedPublicKeys(const BuildSettings& settings) {
  std::vector<base::Bytes> keys;
  std::string text = base::TrimSpace(settings.PublicKeys);
  if (text.empty()) return keys;
  for (const std::string& entry : base::Split(text, ",")) {
    std::string hex = base::TrimSpace(entry);
    if (hex.empty()) continue;
    auto key = base::HexDecode(hex);
    // An entry that is not hex, or does not decode to 32 bytes (64 hex digits), is skipped without
    // an error. If none is left the list is empty, which `VerifyKEYS` reports as
    // `ErrNoEmbeddedKeys`.
    if (key && key->size() == kKeySize) keys.push_back(std::move(*key));
  }
  return keys;
}

bool verifyAny(const std::vector<base::Bytes>& keys, std::string_view message,
               std::string_view signature) {
  for (const base::Bytes& key : keys) {
    if (key.size() != kKeySize) continue;
    if (base::Ed25519Verify(base::ByteView(key), bytesOf(message), bytesOf(signature))) {
      return true;
    }
  }
  return false;
}

base::Result<std::vector<base::Bytes>> parseKEYS(std::string_view data) {
  std::vector<base::Bytes> keys;
  // Counts blank and comment lines too, so that the number in an error matches the line in the
  // file.
  int n = 0;
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    // A last line without a line feed is still parsed: `find` gives npos, `substr` takes all that
    // is left, and the emptied `data` ends the loop.
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxKEYSLine) {
      return base::Fail(base::Errorf(ErrKEYSMalformed, "{}: line too long", ErrKEYSMalformed));
    }
    ++n;
    std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Text after the first field is ignored, so a key may be followed by a label. One bad key
    // fails the whole file, unlike in `PinnedPublicKeys`.
    auto key = base::HexDecode(firstField(trimmed));
    if (!key) {
      return base::Fail(
          base::Errorf(ErrKEYSMalformed, "{}: line {}: {}", ErrKEYSMalformed, n, key.error()));
    }
    if (key->size() != kKeySize) {
      return base::Fail(base::Errorf(ErrKEYSMalformed, "{}: line {}: key must be {} bytes, got {}",
                                     ErrKEYSMalformed, n, kKeySize, key->size()));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

base::Result<std::vector<base::Bytes>> VerifyKEYS(std::string_view keysFile,
                                                  std::string_view signature,
                                                  const std::vector<base::Bytes>& roots) {
  if (roots.empty()) return base::Fail(ErrNoEmbeddedKeys);
  if (signature.size() != kSignatureSize) {
    return base::Fail(base::Errorf(ErrKEYSUnsigned, "{}: signature must be {} bytes, got {}",
                                   ErrKEYSUnsigned, kSignatureSize, signature.size()));
  }
  // The signature covers the file's raw bytes and is checked before parsing, so no line is
  // interpreted until a root key has vouched for it.
  if (!verifyAny(roots, keysFile, signature)) return base::Fail(ErrKEYSUnsigned);
  auto keys = parseKEYS(keysFile);
  if (!keys) return keys;
  // A signed file of only blank and comment lines parses without error but yields no keys.
  if (keys->empty()) {
    return base::Fail(base::Errorf(ErrKEYSMalformed, "{}: file lists no keys", ErrKEYSMalformed));
  }
  return keys;
}

base::Result<std::string> VerifyTarball(std::string_view tarball, std::string_view signature,
                                        const std::vector<base::Bytes>& keys) {
  if (signature.size() != kSignatureSize) {
    return base::Fail(base::Errorf(ErrTarballUnsigned, "{}: signature must be {} bytes, got {}",
                                   ErrTarballUnsigned, kSignatureSize, signature.size()));
  }
  for (const base::Bytes& key : keys) {
    // Keys are tried one at a time because `verifyAny` tells only whether one matched, while the
    // caller gets the hex of the key that did. An empty `keys` ends in `ErrTarballUnsigned`.
    if (verifyAny({key}, tarball, signature)) return base::HexEncode(base::ByteView(key));
  }
  return base::Fail(ErrTarballUnsigned);
}

}  // namespace velk::release
