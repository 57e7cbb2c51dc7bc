// The vault home: constructors, the vault file's reads and crash-safe writes, and its locks.
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "audit/log.hpp"
#include "base/fs.hpp"
#include "base/path_mutex.hpp"
#include "base/text.hpp"
#include "store/audit_pending.hpp"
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

// Makes the vault file, as it is now, the previous copy under a second name: the bytes the write
// would copy are on disk already (every vault file was flushed before it took its name), so
// only the names change. The file must still have the size read; false (nothing changed but
// a temporary name removed) when any step fails, and the caller writes the copy instead.
bool linkPrevCopy(const base::Environment& env, const std::string& vaultPath, size_t size) {
  const std::string prev = prevPath(vaultPath);
  const std::string tmp = prev + ".tmp";
  (void)env.files.Remove(tmp);  // left by a write that was killed
  if (env.files.Link(vaultPath.c_str(), tmp.c_str()) != 0) return false;
  auto info = env.files.Lstat(tmp);
  const bool same = info && info->size == static_cast<int64_t>(size);
  // The copy is private whatever the vault file's mode had become (the file it names is on its
  // way out as the vault file).
  const bool loose = same && (info->mode & 07777) != 0600;
  if (!same || (loose && env.files.Chmod(tmp, 0600)) ||
      flushFile(env, tmp, "open prev vault for fsync", "fsync prev vault") ||
      env.files.Rename(tmp, prev)) {
    (void)env.files.Remove(tmp);
    return false;
  }
  return true;
}

// The first `size` bytes of the file open as `fd`, read from its start.
Result<std::string> readHeld(int fd, size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::SyscallError("pread", errno));
    if (n == 0) return Fail(base::NewError("vault file shorter than read"));
    done += static_cast<size_t>(n);
  }
  return out;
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

std::optional<VaultLock> tryLockVaultStatePath(const std::string& vaultPath) {
  std::unique_lock<std::mutex> mu(base::PathMutex(vaultPath), std::try_to_lock);
  if (!mu.owns_lock()) return std::nullopt;
  auto file =
      base::FileLock::Acquire(lockPath(vaultPath), base::LockKind::exclusive, base::Blocking::no);
  if (!file) return std::nullopt;
  return VaultLock(std::move(mu), std::move(*file));
}

Store::Store(paths::Paths paths, std::shared_ptr<Keyring> keyring, std::shared_ptr<audit::Log> log,
             const base::Environment& env)
    : paths_(std::move(paths)),
      keyring_(keyring ? std::move(keyring) : NewDefaultKeyring()),
      audit_(std::move(log)),
      env_(&env) {}

Result<Store> Store::New(const base::Environment& env, std::shared_ptr<Keyring> keyring) {
  auto resolved = paths::Resolve(env);
  if (!resolved) return Fail(resolved.error());
  return NewForPaths(std::move(*resolved), env, std::move(keyring));
}

Store Store::NewForPaths(paths::Paths paths, const base::Environment& env,
                         std::shared_ptr<Keyring> keyring) {
  auto log = audit::NewForPaths(paths, env);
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

FileStamp stampOf(const base::FileInfo& info) {
  return {info.dev,          info.ino,           info.size,         info.mtime.tv_sec,
          info.mtime.tv_nsec, info.ctime.tv_sec, info.ctime.tv_nsec};
}

bool VaultFilePin::stillNamedBy(const Store& store) const {
  auto info = store.env().files.Stat(store.paths().StatePath);
  return info && info->isRegular && stampOf(*info) == stamp;
}

Store::PriorVaultFile VaultFilePin::prior() const {
  return {Store::PriorVaultFile::Kind::sound, {}, fd.get(), stamp.size};
}

std::shared_ptr<const VaultFilePin> pinRead(const Store& store, base::UniqueFd fd,
                                            std::string_view bytes, const envelopeHeader& header) {
  if (!fd.valid()) return nullptr;
  auto info = base::Fstat(fd.get());
  if (!info || !info->isRegular) return nullptr;
  const FileStamp held = stampOf(*info);
  if (held.size != static_cast<int64_t>(bytes.size())) return nullptr;
  auto pin = std::make_shared<VaultFilePin>();
  pin->fd = std::move(fd);
  pin->stamp = held;
  if (!pin->stillNamedBy(store)) return nullptr;
  pin->header = header;
  return pin;
}

Result<EnvelopeRead> readWithFallback(const Store& store, MissingVault missing) {
  const std::string& path = store.paths().StatePath;
  // Opened before the read, so that the file read is the one held (see `pinRead`).
  base::UniqueFd held;
  if (auto fd = store.env().files.OpenRead(path)) held.reset(*fd);
  auto bytes = store.env().files.ReadFile(path);
  if (!bytes) {
    if (!base::Is(bytes.error(), base::ErrNotExist)) {
      return Fail(Errorf(bytes.error(), "read vault: {}", bytes.error()));
    }
    if (missing == MissingVault::fail) {
      if (Error leftover = leftoverVaultError(store)) return Fail(leftover);
      return Fail(ErrVaultNotInitialized);
    }
  }
  Error damage = bytes ? Error{} : bytes.error();
  if (bytes) {
    auto env = DecodeEnvelope(*bytes);
    if (env) {
      auto pin = pinRead(store, std::move(held), *bytes, env->header);
      return EnvelopeRead{std::move(*bytes), std::move(*env), false, {}, {}, std::move(pin)};
    }
    damage = Errorf(env.error(), "decode vault: {}", env.error());
  }

  auto prevBytes = store.env().files.ReadFile(prevPath(path));
  if (prevBytes) {
    if (auto env = DecodeEnvelope(*prevBytes)) {
      return EnvelopeRead{std::move(*prevBytes), std::move(*env), true, std::move(damage),
                          bytes ? std::move(*bytes) : std::string()};
    }
  }
  if (!bytes) {
    if (Error leftover = leftoverVaultError(store)) return Fail(leftover);
    return Fail(ErrVaultNotInitialized);
  }
  return Fail(damage);
}

Error leftoverVaultError(const Store& store) {
  const std::string& path = store.paths().StatePath;
  const base::Environment& env = store.env();
  if (env.files.Stat(path)) return {};
  auto missing = [&](std::string text) {
    return Error::WithCause(std::move(text),
                            Error::Join({ErrVaultFileMissing, ErrVaultNotInitialized}));
  };
  const std::string prev = prevPath(path);
  auto prevBytes = env.files.ReadFile(prev);
  if (prevBytes && DecodeEnvelope(*prevBytes)) {
    return missing(fmt::format(
        "the vault file {} is missing, but its previous copy {} holds the vault: changes are "
        "refused until the vault file is back; run 'velk vault rekey' to write the vault file "
        "from the previous copy, or restore a backup with 'velk restore-backup'",
        path, prev));
  }
  const std::string dir = base::Dir(path);
  const std::string damagedPrefix = base::Base(path) + ".damaged-";
  auto entries = ReadBackupDir(dir);
  if (!entries) return {};
  for (const BackupDirEntry& entry : *entries) {
    if (entry.isDir || !base::HasPrefix(entry.name, damagedPrefix)) continue;
    const std::string damaged = base::JoinPath(dir, entry.name);
    return missing(fmt::format(
        "the vault file {} is missing, but {} holds a damaged copy of the vault: restore a "
        "backup with 'velk restore-backup', or move {} out of {} before creating a new vault",
        path, damaged, damaged, dir));
  }
  return {};
}

Result<State> settleState(const Store& store, EnvelopeRead& read, base::ByteView vaultKey) {
  auto state = read.sealed ? readSealedState(vaultKey, *read.sealed)
                           : readState(vaultKey, read.env.data.nonce, read.env.data.ciphertext);
  read.sealed.reset();
  if (state) return state;
  Error failure = Errorf(state.error(), "decrypt state: {}", state.error());
  if (read.fromPrev) return Fail(failure);

  auto prevBytes = store.env().files.ReadFile(prevPath(store.paths().StatePath));
  if (!prevBytes) return Fail(failure);
  auto prev = DecodeEnvelope(*prevBytes);
  // Only a copy of the same vault can stand in for its state: a vault restored or created since
  // has a new creation time (and key), and its file is not damaged because an older handle's
  // key does not open it.
  if (!prev || !(prev->header.createdAt == read.env.header.createdAt)) return Fail(failure);
  auto prevState = readState(vaultKey, prev->data.nonce, prev->data.ciphertext);
  if (!prevState) return Fail(failure);
  read.damagedBytes = std::move(read.bytes);
  read.bytes = std::move(*prevBytes);
  read.env.data = std::move(prev->data);
  read.fromPrev = true;
  read.damage = std::move(failure);
  read.pin.reset();
  return prevState;
}

Store::PriorVaultFile priorVaultFile(const EnvelopeRead& read) {
  using Kind = Store::PriorVaultFile::Kind;
  if (!read.fromPrev) return {Kind::sound, read.bytes};
  if (base::Is(read.damage, base::ErrNotExist)) return {Kind::missing, {}};
  return {Kind::damaged, read.damagedBytes};
}

namespace {

// The previous copies this process has seen decode, by path: a long-lived process (the daemon
// opens the vault for every request) reads one again only once it has changed.
enum class Remember { no, yes };
bool knownSound(const std::string& path, const FileStamp& stamp, Remember remember) {
  static std::mutex mu;
  static std::map<std::string, FileStamp> sound;
  std::lock_guard<std::mutex> lock(mu);
  if (remember == Remember::yes) {
    sound[path] = stamp;
    return true;
  }
  auto it = sound.find(path);
  return it != sound.end() && it->second == stamp;
}

}  // namespace

bool prevCopyBroken(const Store& store) {
  const std::string prev = prevPath(store.paths().StatePath);
  const base::Environment& env = store.env();
  auto info = env.files.Stat(prev);
  if (!info) return false;
  const FileStamp stamp = stampOf(*info);
  if (knownSound(prev, stamp, Remember::no)) return false;
  auto bytes = env.files.ReadFile(prev);
  if (!bytes) return false;
  if (!DecodeEnvelope(*bytes)) return true;
  knownSound(prev, stamp, Remember::yes);
  return false;
}

void refreshBrokenPrev(const Store& store, const EnvelopeRead& read,
                       std::optional<bool> prevBroken) {
  if (read.fromPrev) return;
  if (!(prevBroken ? *prevBroken : prevCopyBroken(store))) return;
  const std::string& path = store.paths().StatePath;
  auto lock = tryLockVaultStatePath(path);
  if (!lock || !prevCopyBroken(store)) return;
  auto current = store.env().files.ReadFile(path);
  if (!current || *current != read.bytes) return;
  (void)store.writePrevCopy(read.bytes);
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

Error SettlePendingAuditEvents(const Store& store) {
  const std::string record = pendingAuditPath(store.paths().StatePath);
  if (!store.env().files.Lstat(record)) return {};
  auto lock = tryLockVaultStatePath(store.paths().StatePath);
  if (!lock) return {};
  if (Error e = settlePendingAuditLocked(store)) {
    return Errorf(e, "the audit log lacks the events of a written vault change: {}", e);
  }
  return {};
}

std::string VaultFileProblem(const Store& store) {
  if (Error leftover = leftoverVaultError(store)) return leftover.message();
  const std::string prev = prevPath(store.paths().StatePath);
  auto bytes = store.env().files.ReadFile(prev);
  if (!bytes) return "";
  auto env = DecodeEnvelope(*bytes);
  if (env) return "";
  return fmt::format("previous vault copy {} does not decode: {}", prev, env.error());
}

Result<fileEnvelope> Store::readEnvelope() const {
  auto read = readWithFallback(*this, MissingVault::fallBack);
  if (!read) return Fail(read.error());
  reportFallback(*this, *read);
  return std::move(read->env);
}

Error Store::writeEnvelope(base::ByteView vaultKey, const State& state,
                           const envelopeHeader& header,
                           const std::vector<AuditEvent>& events) const {
  auto data = sealState(vaultKey, state);
  if (!data) return data.error();
  return writeEnvelopeFile(fileEnvelope{header, std::move(*data)}, events);
}

Error Store::writePrevCopy(std::string_view bytes) const {
  const std::string prev = prevPath(paths_.StatePath);
  const std::string tmp = prev + ".tmp";
  auto dropTemp = [&] { (void)env_->files.Remove(tmp); };
  if (Error e = env_->files.WriteNew(tmp, bytes, 0600)) {
    dropTemp();
    return Errorf(e, "write prev vault: {}", e);
  }
  // The previous copy is the fallback after a crash: it is complete on disk before it takes
  // the name, so a kill never leaves a short or empty one.
  if (Error e = flushFile(*env_, tmp, "open prev vault for fsync", "fsync prev vault")) {
    dropTemp();
    return e;
  }
  if (Error e = env_->files.Rename(tmp, prev)) {
    dropTemp();
    return Errorf(e, "rename prev vault: {}", e);
  }
  return {};
}

Error Store::writeEnvelopeFile(const fileEnvelope& env,
                               const std::vector<AuditEvent>& events) const {
  const std::string& path = paths_.StatePath;
  if (!env_->files.Stat(path)) {
    return writeEnvelopeFile(env, {PriorVaultFile::Kind::missing, {}}, events);
  }
  auto old = env_->files.ReadFile(path);
  if (!old) return Errorf(old.error(), "read vault for rotation: {}", old.error());
  const auto kind = DecodeEnvelope(*old) ? PriorVaultFile::Kind::sound
                                         : PriorVaultFile::Kind::damaged;
  return writeEnvelopeFile(env, {kind, *old}, events);
}

Error Store::writeEnvelopeFile(const fileEnvelope& env, const PriorVaultFile& prior,
                               const std::vector<AuditEvent>& events) const {
  const std::string& path = paths_.StatePath;
  const std::string dir = base::Dir(path);
  const std::string tmp = tempPath(path);
  auto dropTemp = [&] { (void)env_->files.Remove(tmp); };

  if (Error e = env_->files.MkdirAll(dir, 0700)) return Errorf(e, "create vault dir: {}", e);
  // The events an earlier write owes go into the log before this write's (and while the vault
  // file still tells whether that write took its name). What cannot be settled stays recorded.
  (void)settlePendingAuditLocked(*this);
  const std::string encoded = EncodeEnvelope(env);
  if (Error e = env_->files.WriteNew(tmp, encoded, 0600)) {
    dropTemp();
    return Errorf(e, "write temp vault: {}", e);
  }
  if (Error e = flushFile(*env_, tmp, "open temp vault for fsync", "fsync temp vault")) {
    dropTemp();
    return e;
  }

  Error kept;
  switch (prior.kind) {
    case PriorVaultFile::Kind::sound: {
      const bool held = prior.fd >= 0;
      if (linkPrevCopy(*env_, path, held ? static_cast<size_t>(prior.size) : prior.bytes.size())) {
        break;
      }
      if (!held) {
        kept = writePrevCopy(prior.bytes);
        break;
      }
      auto bytes = readHeld(prior.fd, static_cast<size_t>(prior.size));
      kept = bytes ? writePrevCopy(*bytes)
                   : Errorf(bytes.error(), "read vault for rotation: {}", bytes.error());
      break;
    }
    case PriorVaultFile::Kind::damaged:
      // Damaged bytes never replace the previous copy, which may be the only one that reads;
      // they are kept for whoever can still make sense of them.
      if (Error e = keepDamaged(*env_, path, prior.bytes, now())) {
        kept = Errorf(e, "keep damaged vault: {}", e);
      }
      break;
    case PriorVaultFile::Kind::missing:
      break;
  }
  if (kept) {
    dropTemp();
    return kept;
  }

  recordPendingAudit(*this, encoded, events);
  if (Error e = env_->files.Rename(tmp, path)) {
    dropTemp();
    // The vault file is unchanged: the record names a file that never took its name, and the
    // next settlement drops it.
    return Errorf(e, "rename vault: {}", e);
  }
  Error synced = env_->files.FsyncDir(dir);
  // The change is in place (flushed or not): its events are owed either way.
  appendPendingAudit(*this, encoded, events);
  if (synced) return Errorf(synced, "fsync vault dir: {}", synced);
  return {};
}

}  // namespace velk::store
