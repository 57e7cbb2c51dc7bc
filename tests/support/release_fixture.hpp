// Release fixtures: gzip-compressed tar archives built in memory, and a signed release (trust
// root, KEYS file, tarball and signatures) whose parts a test can spoil one at a time.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto.hpp"

namespace velk::release::testing {

struct TarEntry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string symlink;  // for AE_IFLNK
};

inline la_ssize_t appendTo(archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

inline std::string makeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.symlink.c_str());
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string sign(const base::Bytes& seed, const std::string& message) {
  auto sig = base::Ed25519Sign(base::ByteView(seed), base::ByteView(message));
  return sig ? std::string(sig->begin(), sig->end()) : std::string();
}

inline base::Bytes seedOf(uint8_t fill) { return base::Bytes(32, fill); }

inline base::Bytes publicOf(const base::Bytes& seed) {
  return base::Ed25519PublicFromSeed(base::ByteView(seed));
}

// The new executable a release carries: a script that says which version it is, built into it
// as into a real release (`version --json` gives the report the upgrade checks).
inline std::string newBinary(const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = version ]; then\n  echo '{\"_schema\":1,\"version\":\"" +
         version + "\"}'\n  exit 0\nfi\necho velk " + version + "\n";
}

// A correctly signed release of `version` (without its leading "v"): the files by name.
struct SignedRelease {
  base::Bytes rootSeed = seedOf(1);
  base::Bytes releaseSeed = seedOf(2);
  std::string version;
  std::string tarball;
  std::string tarballSig;
  std::string keys;
  std::string keysSig;

  explicit SignedRelease(std::string v) : version(std::move(v)) {
    keys = "# release keys\n" + base::HexEncode(base::ByteView(publicOf(releaseSeed))) +
           " release-2026\n";
    keysSig = sign(rootSeed, keys);
    setTarball(makeTarGz({{"velk-v" + version + "/README", "hello"},
                          {"velk-v" + version + "/velk", newBinary(version)}}));
  }
  void setTarball(std::string t) {
    tarball = std::move(t);
    tarballSig = sign(releaseSeed, tarball);
  }
  std::vector<base::Bytes> roots() const { return {publicOf(rootSeed)}; }

  // The four files under their names in the release directory.
  std::map<std::string, std::string> files() const {
    const std::string tar = "velk-v" + version + "-linux-amd64.tar.gz";
    return {{tar, tarball},
            {tar + ".sig", tarballSig},
            {"KEYS-v" + version, keys},
            {"KEYS-v" + version + ".sig", keysSig}};
  }
};

}  // namespace velk::release::testing
