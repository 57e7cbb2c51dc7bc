// The vault home: constructors, the vault file's reads and crash-safe writes, and its locks.
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "audit/log.hpp"
#include "base/fs.hpp"
#include "base/path_mutex.hpp"
#include "store/envelope_read.hpp"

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
Error flushFile(const base::Environment& env, const std::string& path, std::string_view openWhat,
                std::string_view syncWhat) {
  auto fd = env.files.OpenRead(path);
  if (!fd) return Errorf(fd.error(), "{}: {}", openWhat, fd.error());
  const base::UniqueFd owned(*fd);
  Error err = env.files.Fsync(*fd);
  if (err) return Errorf(err, "{}: {}", syncWhat, err);
  return {};
}

// Writes `bytes` to a new "<vaultPath>.damaged-<UTC stamp>" (another suffix when that name is
// taken), mode 0600, flushed; never over an existing file.
Error keepDamaged(const base::Environment& env, const std::string& vaultPath,
                  std::string_view bytes, base::Time at) {
  std::string stamp;
  for (char c : base::FormatRFC3339(at).substr(0, 19)) {
    if (c != '-' && c != ':') stamp += c;
  }
  const std::string name = vaultPath + ".damaged-" + stamp + "Z";
  for (int attempt = 1; attempt < 100; ++attempt) {
    const std::string path = attempt == 1 ? name : fmt::format("{}-{}", name, attempt);
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::PathError("open", path, errno);
    }
    if (int e = base::WriteAll(fd.get(), bytes)) return base::PathError("write", path, e);
    if (Error e = env.files.Fsync(fd.get())) return e;
    if (int e = fd.Close()) return base::PathError("close", path, e);
    return {};
  }
  return base::PathError("open", name, EEXIST);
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

Store::Store(paths::Paths paths, std::shared_ptr<Keyring> keyring, std::shared_ptr<audit::Log> log,
             const base::Environment& env)
    : paths_(std::move(paths)),
      keyring_(keyring ? std::move(keyring) : NewDefaultKeyring()),
      audit_(std::move(log)),
      env_(&env) {}

Result<Store> Store::New(std::shared_ptr<Keyring> keyring, const base::Environment& env) {
  auto resolved = paths::Resolve();
  if (!resolved) return Fail(resolved.error());
  return NewForPaths(std::move(*resolved), std::move(keyring), env);
}

Store Store::NewForPaths(paths::Paths paths, std::shared_ptr<Keyring> keyring,
                         const base::Environment& env) {
  auto log = audit::NewForPaths(paths);
  return Store(std::move(paths), std::move(keyring), std::move(log), env);
}

base::Time Store::now() const { return env_->clock.Now(); }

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
  auto bytes = env_->files.ReadFile(paths_.StatePath);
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

Result<EnvelopeRead> readWithFallback(const Store& store, MissingVault missing) {
  const std::string& path = store.paths().StatePath;
  auto bytes = store.env().files.ReadFile(path);
  if (!bytes) {
    if (!base::Is(bytes.error(), base::ErrNotExist)) {
      return Fail(Errorf(bytes.error(), "read vault: {}", bytes.error()));
    }
    if (missing == MissingVault::fail) return Fail(ErrVaultNotInitialized);
  }
  Error damage = bytes ? Error{} : bytes.error();
  if (bytes) {
    auto env = DecodeEnvelope(*bytes);
    if (env) return EnvelopeRead{std::move(*bytes), std::move(*env), false, {}};
    damage = Errorf(env.error(), "decode vault: {}", env.error());
  }

  auto prevBytes = store.env().files.ReadFile(prevPath(path));
  if (prevBytes) {
    if (auto env = DecodeEnvelope(*prevBytes)) {
      return EnvelopeRead{std::move(*prevBytes), std::move(*env), true, std::move(damage)};
    }
  }
  if (!bytes) return Fail(ErrVaultNotInitialized);
  return Fail(damage);
}

namespace {

// The fallbacks already reported by this process, one per vault path and damage.
bool firstReport(const std::string& key) {
  static std::mutex mu;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(mu);
  return reported.insert(key).second;
}

}  // namespace

void reportFallback(const Store& store, const EnvelopeRead& read) {
  if (!read.fromPrev) return;
  const std::string& path = store.paths().StatePath;
  const std::string prev = prevPath(path);
  const bool missing = base::Is(read.damage, base::ErrNotExist);
  if (firstReport(path + "\n" + read.damage.message())) {
    std::string notice;
    if (missing) {
      notice = fmt::format(
          "[velk] warning: the vault file {} is missing; read its previous copy {}, which may "
          "lack the latest changes. Changes are refused until the vault file is back: restore a "
          "backup with 'velk restore-backup', or run 'velk vault rekey' to write the vault file "
          "from the previous copy.\n",
          path, prev);
    } else {
      notice = fmt::format(
          "[velk] warning: the vault file {} is damaged ({}); read its previous copy {}, which "
          "may lack the latest changes. The next change keeps the damaged file aside as {}"
          ".damaged-<time> and writes the vault from the previous copy; if changes are missing, "
          "restore a backup with 'velk restore-backup'.\n",
          path, read.damage.message(), prev, path);
    }
    std::fputs(notice.c_str(), stderr);
    std::fflush(stderr);
  }
  store.appendAuditBestEffort("deny", "system",
                              base::Json{{"action", "vault.envelope.fallback_to_prev"},
                                         {"state_path", path},
                                         {"prev_path", prev}});
}

Result<fileEnvelope> Store::readEnvelope() const {
  auto read = readWithFallback(*this, MissingVault::fallBack);
  if (!read) return Fail(read.error());
  reportFallback(*this, *read);
  return std::move(read->env);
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
  auto dropTemp = [&] { (void)env_->files.Remove(tmp); };
  auto replaceVault = [&]() -> Error {
    if (Error e = env_->files.Rename(tmp, path)) {
      dropTemp();
      return Errorf(e, "rename vault: {}", e);
    }
    if (Error e = env_->files.FsyncDir(dir)) return Errorf(e, "fsync vault dir: {}", e);
    return {};
  };

  if (Error e = env_->files.MkdirAll(dir, 0700)) return Errorf(e, "create vault dir: {}", e);
  const std::string encoded = EncodeEnvelope(env);
  if (Error e = env_->files.WriteNew(tmp, encoded, 0600)) {
    dropTemp();
    return Errorf(e, "write temp vault: {}", e);
  }
  if (Error e = flushFile(*env_, tmp, "open temp vault for fsync", "fsync temp vault")) {
    dropTemp();
    return e;
  }

  if (env_->files.Stat(path)) {
    std::string readBytes;
    bool decodes = true;
    if (!currentBytes) {
      auto old = env_->files.ReadFile(path);
      if (!old) {
        dropTemp();
        return Errorf(old.error(), "read vault for rotation: {}", old.error());
      }
      readBytes = std::move(*old);
      currentBytes = readBytes;
      decodes = DecodeEnvelope(readBytes).has_value();
    }
    if (!decodes) {
      // Damaged bytes never replace the previous copy, which may be the only one that reads;
      // they are kept for whoever can still make sense of them.
      if (Error e = keepDamaged(*env_, path, *currentBytes, now())) {
        dropTemp();
        return Errorf(e, "keep damaged vault: {}", e);
      }
      return replaceVault();
    }
    const std::string prev = prevPath(path);
    if (Error e = env_->files.WriteNew(prev, *currentBytes, 0600)) {
      dropTemp();
      return Errorf(e, "write prev vault: {}", e);
    }
    // The previous copy is the fallback after a crash: it must be on disk before the rename.
    if (Error e = flushFile(*env_, prev, "open prev vault for fsync", "fsync prev vault")) {
      dropTemp();
      return e;
    }
  }

  return replaceVault();
}

}  // namespace velk::store
