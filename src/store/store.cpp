// The vault home: constructors, the vault file's reads and crash-safe writes, and its locks.
#include "store/store.hpp"

#include <unistd.h>

#include "audit/log.hpp"
#include "base/fs.hpp"
#include "base/path_mutex.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

std::string tempPath(const std::string& vaultPath) { return vaultPath + ".tmp"; }
std::string prevPath(const std::string& vaultPath) { return vaultPath + ".prev"; }
std::string lockPath(const std::string& vaultPath) { return vaultPath + ".lock"; }

// Opens `path`, flushes it to stable storage and closes it.
Error flushFile(const std::string& path, std::string_view openWhat, std::string_view syncWhat) {
  auto fd = OpenFunc(path);
  if (!fd) return Errorf(fd.error(), "{}: {}", openWhat, fd.error());
  const base::UniqueFd owned(*fd);
  Error err = FsyncFunc(*fd);
  if (err) return Errorf(err, "{}: {}", syncWhat, err);
  return {};
}

}  // namespace

Result<VaultLock> lockVaultStatePath(const std::string& vaultPath) {
  std::unique_lock<std::mutex> mu(base::PathMutex(vaultPath));
  auto file =
      base::FileLock::Acquire(lockPath(vaultPath), base::LockKind::exclusive, base::Blocking::yes);
  if (!file) {
    // No directory means no vault: report it the way a read would.
    if (base::Is(file.error(), base::ErrNotExist)) return Fail(ErrVaultNotInitialized);
    return Fail(Errorf(file.error(), "lock vault: {}", file.error()));
  }
  return VaultLock(std::move(mu), std::move(*file));
}

Store::Store(paths::Paths paths, std::shared_ptr<Keyring> keyring, std::shared_ptr<audit::Log> log)
    : paths_(std::move(paths)),
      keyring_(keyring ? std::move(keyring) : NewDefaultKeyring()),
      audit_(std::move(log)) {}

Result<Store> Store::New(std::shared_ptr<Keyring> keyring) {
  auto resolved = paths::Resolve();
  if (!resolved) return Fail(resolved.error());
  return NewForPaths(std::move(*resolved), std::move(keyring));
}

Store Store::NewForPaths(paths::Paths paths, std::shared_ptr<Keyring> keyring) {
  auto log = audit::NewForPaths(paths);
  return Store(std::move(paths), std::move(keyring), std::move(log));
}

base::Time Store::now() const { return base::Now(); }

std::string Store::keyringAccount() const {
  base::Digest256 sum = base::Sha256(paths_.HomeDir);
  return "vault:" + base::HexEncode(base::ByteView(sum.data(), 8));
}

base::Json withCallerDetails(base::Json details, const base::Json& extra) {
  if (!extra.is_object()) return details;
  for (const auto& [key, value] : extra.items()) {
    if (!details.contains(key)) details[key] = value;
  }
  return details;
}

void Store::appendAuditBestEffort(std::string_view type, std::string_view actor,
                                  const base::Json& details) const {
  if (!audit_) return;
  try {
    (void)audit_->Append(type, actor, details);
  } catch (const std::exception&) {
    // An audit failure never fails the change that was already written.
  }
}

Result<Store::StrictRead> Store::readStrictBytes() const {
  auto bytes = ReadFileFunc(paths_.StatePath);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return Fail(ErrVaultNotInitialized);
    return Fail(Errorf(bytes.error(), "read vault: {}", bytes.error()));
  }
  auto env = DecodeEnvelope(*bytes);
  if (!env) return Fail(Errorf(env.error(), "decode vault: {}", env.error()));
  return StrictRead{std::move(*bytes), std::move(*env)};
}

Result<fileEnvelope> Store::readEnvelopeStrict() const {
  auto read = readStrictBytes();
  if (!read) return Fail(read.error());
  return std::move(read->env);
}

Result<fileEnvelope> Store::readEnvelope() const {
  const std::string& path = paths_.StatePath;
  Error failure;
  bool missing = false;
  auto bytes = ReadFileFunc(path);
  if (bytes) {
    auto env = DecodeEnvelope(*bytes);
    if (env) return env;
    failure = Errorf(env.error(), "decode vault: {}", env.error());
  } else if (base::Is(bytes.error(), base::ErrNotExist)) {
    missing = true;
    failure = bytes.error();
  } else {
    failure = Errorf(bytes.error(), "read vault: {}", bytes.error());
  }

  const std::string prev = prevPath(path);
  if (auto prevBytes = ReadFileFunc(prev)) {
    if (auto env = DecodeEnvelope(*prevBytes)) {
      appendAuditBestEffort("deny", "system",
                            base::Json{{"action", "vault.envelope.fallback_to_prev"},
                                       {"state_path", path},
                                       {"prev_path", prev}});
      return env;
    }
  }
  if (missing) return Fail(ErrVaultNotInitialized);
  return Fail(failure);
}

Error Store::writeEnvelope(base::ByteView vaultKey, const State& state,
                           const envelopeHeader& header) const {
  auto data = sealState(vaultKey, state);
  if (!data) return data.error();
  return writeEnvelopeFile(fileEnvelope{header, std::move(*data)});
}

Error Store::writeEnvelopeFile(const fileEnvelope& env,
                               std::optional<std::string_view> currentBytes) const {
  const std::string& path = paths_.StatePath;
  const std::string dir = base::Dir(path);
  const std::string tmp = tempPath(path);
  auto dropTemp = [&] { (void)RemoveFunc(tmp); };

  if (Error e = MkdirAllFunc(dir, 0700)) return Errorf(e, "create vault dir: {}", e);
  const std::string encoded = EncodeEnvelope(env);
  if (Error e = WriteFileFunc(tmp, encoded, 0600)) {
    dropTemp();
    return Errorf(e, "write temp vault: {}", e);
  }
  if (Error e = flushFile(tmp, "open temp vault for fsync", "fsync temp vault")) {
    dropTemp();
    return e;
  }

  if (!StatFunc(path)) {
    std::string readBytes;
    if (!currentBytes) {
      auto old = ReadFileFunc(path);
      if (!old) {
        dropTemp();
        return Errorf(old.error(), "read vault for rotation: {}", old.error());
      }
      readBytes = std::move(*old);
      currentBytes = readBytes;
    }
    const std::string prev = prevPath(path);
    if (Error e = WriteFileFunc(prev, *currentBytes, 0600)) {
      dropTemp();
      return Errorf(e, "write prev vault: {}", e);
    }
    // The previous copy is the fallback after a crash: it must be on disk before the rename.
    if (Error e = flushFile(prev, "open prev vault for fsync", "fsync prev vault")) {
      dropTemp();
      return e;
    }
  }

  if (Error e = RenameFunc(tmp, path)) {
    dropTemp();
    return Errorf(e, "rename vault: {}", e);
  }
  if (Error e = FsyncDirFunc(dir)) return Errorf(e, "fsync vault dir: {}", e);
  return {};
}

}  // namespace velk::store
