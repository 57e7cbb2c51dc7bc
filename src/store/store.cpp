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

// Writes `bytes` to a new "<path><label><UTC stamp>" (another suffix when that name is taken),
// mode 0600, flushed; never over an existing file.
Error keepAside(const base::Environment& env, const std::string& path, std::string_view label,
                std::string_view bytes, base::Time at) {
  std::string stamp;
  for (char c : base::FormatRFC3339(at).substr(0, 19)) {
    if (c != '-' && c != ':') stamp += c;
  }
  const std::string name = path + std::string(label) + stamp + "Z";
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
  // A previous copy that is the vault file already (a write killed between its renames) needs
  // no rename, which would do nothing and leave the temporary name as a third one.
  if (auto held = env.files.Lstat(prev);
      same && held && held->dev == info->dev && held->ino == info->ino) {
    (void)env.files.Remove(tmp);
    return true;
  }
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
  return {Store::PriorVaultFile::Kind::sound, {}, fd.get(), stamp.size, header.createdAt};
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
  // Past a damaged header the vault file's state was tried first; the previous copy's is next.
  const bool pastHeader = read.damagedHeader.has_value();
  if (read.fromPrev && !pastHeader) return Fail(failure);

  auto prevBytes = store.env().files.ReadFile(prevPath(store.paths().StatePath));
  if (!prevBytes) return Fail(failure);
  auto prev = DecodeEnvelope(*prevBytes);
  // Only a copy of the same vault can stand in for its state: a vault restored or created since
  // has a new creation time (and key), and its file is not damaged because an older handle's
  // key does not open it.
  if (!prev || !(prev->header.createdAt == read.env.header.createdAt)) return Fail(failure);
  auto prevState = readState(vaultKey, prev->data.nonce, prev->data.ciphertext);
  if (!prevState) return Fail(failure);
  if (pastHeader) {
    read.damage = Errorf(read.damage, "{}; {}", read.damage, failure);
  } else {
    read.damagedBytes = std::move(read.bytes);
    read.damage = std::move(failure);
  }
  read.bytes = std::move(*prevBytes);
  read.env.data = std::move(prev->data);
  read.fromPrev = true;
  read.pin.reset();
  return prevState;
}

Store::PriorVaultFile priorVaultFile(const EnvelopeRead& read) {
  using Kind = Store::PriorVaultFile::Kind;
  if (!read.fromPrev) return {Kind::sound, read.bytes, -1, 0, read.env.header.createdAt};
  if (base::Is(read.damage, base::ErrNotExist)) return {Kind::missing, {}};
  return {Kind::damaged, read.damagedBytes};
}

namespace {

// Previous copies this process has found sound, by path: a long-lived process (the daemon
// opens the vault for every request) looks at one again only once it has changed.
struct SoundCopies {
  std::mutex mu;
  std::map<std::string, FileStamp> stamps;
};
enum class Remember { no, yes };
bool known(SoundCopies& copies, const std::string& path, const FileStamp& stamp,
           Remember remember) {
  std::lock_guard<std::mutex> lock(copies.mu);
  if (remember == Remember::yes) {
    copies.stamps[path] = stamp;
    return true;
  }
  auto it = copies.stamps.find(path);
  return it != copies.stamps.end() && it->second == stamp;
}
// Those seen to decode.
bool knownSound(const std::string& path, const FileStamp& stamp, Remember remember) {
  static SoundCopies decoded;
  return known(decoded, path, stamp, remember);
}

// Whether the previous copy is the vault file itself under a second name (a write killed
// between its two renames): damage to one is then damage to both.
bool prevSharesVaultFile(const Store& store, const base::FileInfo& prevInfo) {
  auto vault = store.env().files.Stat(store.paths().StatePath);
  return vault && vault->dev == prevInfo.dev && vault->ino == prevInfo.ino;
}

// Those seen to open under the vault key.
bool knownAuthentic(const std::string& path, const FileStamp& stamp, Remember remember) {
  static SoundCopies authentic;
  return known(authentic, path, stamp, remember);
}

}  // namespace

bool prevCopyBroken(const Store& store) {
  const std::string prev = prevPath(store.paths().StatePath);
  const base::Environment& env = store.env();
  auto info = env.files.Stat(prev);
  if (!info) return false;
  if (prevSharesVaultFile(store, *info)) return true;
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

bool rewritePrevFrom(const Store& store, const EnvelopeRead& read) {
  const std::string& path = store.paths().StatePath;
  auto lock = tryLockVaultStatePath(path);
  if (!lock) return false;
  auto current = store.env().files.ReadFile(path);
  if (!current || *current != read.bytes) return false;
  return !store.writePrevCopy(read.bytes);
}

namespace {
bool firstReport(const std::string& key);
}  // namespace

std::string mendPrevCopy(const Store& store, const EnvelopeRead& read, base::ByteView vaultKey,
                         std::optional<bool> prevBroken) {
  if (read.fromPrev) return "";
  const std::string& path = store.paths().StatePath;
  const std::string prev = prevPath(path);
  const base::Environment& env = store.env();
  auto mended = [&](const std::string& what) {
    return rewritePrevFrom(store, read) ? what + "; the open wrote it afresh from the vault file"
                                        : what;
  };
  auto info = env.files.Stat(prev);
  if (!info) return "";
  if (prevSharesVaultFile(store, *info)) {
    return mended(fmt::format(
        "previous vault copy {} is a second name of the vault file (a write was cut short)", prev));
  }
  if (prevBroken && *prevBroken) {
    // Replaced meanwhile by a sound copy, it is looked at below.
    if (auto again = env.files.ReadFile(prev); again && !DecodeEnvelope(*again)) {
      return mended(fmt::format("previous vault copy {} does not decode", prev));
    }
    info = env.files.Stat(prev);
    if (!info) return "";
  }
  const FileStamp stamp = stampOf(*info);
  if (knownAuthentic(prev, stamp, Remember::no)) return "";
  auto bytes = env.files.ReadFile(prev);
  if (!bytes) return "";
  auto other = DecodeEnvelope(*bytes);
  if (!other) return mended(fmt::format("previous vault copy {} does not decode", prev));
  const envelopeHeader& own = read.env.header;
  const envelopeHeader& theirs = other->header;
  auto opened = openBytes(vaultKey, other->data.nonce, other->data.ciphertext);
  if (!opened) {
    if (!(theirs.createdAt == own.createdAt)) {
      const std::string what = fmt::format(
          "previous vault copy {} belongs to another vault (created {}; the vault file's was "
          "created {}), so the vault file may have been copied in from elsewhere; the next change "
          "keeps that copy aside as {}.other-<time>",
          prev, base::FormatRFC3339(theirs.createdAt), base::FormatRFC3339(own.createdAt), prev);
      if (firstReport(path + "\nother:" + prev)) {
        std::fputs(fmt::format("[velk] warning: {}.\n", what).c_str(), stderr);
        std::fflush(stderr);
      }
      return what;
    }
    return mended(fmt::format("previous vault copy {} is damaged ({})", prev, opened.error()));
  }
  // The same vault. A header whose derivation and wrap no longer go together (one changed
  // without the other, as no password change does) cannot open with the password.
  const bool sameKdf = sameKdfSpec(theirs.kdf, own.kdf);
  const bool sameWrap = theirs.passwordWrap.nonce == own.passwordWrap.nonce &&
                        theirs.passwordWrap.ciphertext == own.passwordWrap.ciphertext;
  if (theirs.createdAt == own.createdAt && (sameKdf != sameWrap || checkKdfSpec(theirs.kdf))) {
    return mended(fmt::format("previous vault copy {} has a damaged header", prev));
  }
  knownAuthentic(prev, stamp, Remember::yes);
  return "";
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
      // Past a damaged header the vault file's own state may still be the one read.
      const std::string source =
          read.damagedHeader
              ? fmt::format("opened the vault with the header of its previous copy {}", prev)
              : fmt::format("read its previous copy {}, which may lack the latest changes", prev);
      notice = fmt::format(
          "[velk] warning: the vault file {} is damaged ({}); {}. The next change keeps the "
          "damaged file aside as {}.damaged-<time> and writes the vault {}; if changes are "
          "missing, restore a backup with 'velk restore-backup'.\n",
          path, read.damage.message(), source, path,
          read.damagedHeader ? "file afresh" : "from the previous copy");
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
  if (auto info = store.env().files.Stat(prev); info && prevSharesVaultFile(store, *info)) {
    return fmt::format(
        "previous vault copy {} is a second name of the vault file (a write was cut short)", prev);
  }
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

Error Store::keepOtherVaultsPrev(base::Time vaultCreatedAt) const {
  const std::string prev = prevPath(paths_.StatePath);
  // A copy that does not decode is no vault's: it is replaced as before. (Opened for reading
  // only, not through the environment's opener, which the write uses to flush.)
  const base::UniqueFd fd(::open(prev.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return {};
  auto header = PeekHeaderAt(fd.get());
  if (!header || header->createdAt == vaultCreatedAt) return {};
  auto bytes = env_->files.ReadFile(prev);
  if (!bytes) return bytes.error();
  return keepAside(*env_, prev, ".other-", *bytes, now());
}

Error Store::writeEnvelopeFile(const fileEnvelope& env,
                               const std::vector<AuditEvent>& events) const {
  const std::string& path = paths_.StatePath;
  if (!env_->files.Stat(path)) {
    return writeEnvelopeFile(env, {PriorVaultFile::Kind::missing, {}}, events);
  }
  auto old = env_->files.ReadFile(path);
  if (!old) return Errorf(old.error(), "read vault for rotation: {}", old.error());
  auto decoded = DecodeEnvelope(*old);
  if (!decoded) return writeEnvelopeFile(env, {PriorVaultFile::Kind::damaged, *old}, events);
  PriorVaultFile prior{PriorVaultFile::Kind::sound, *old};
  prior.createdAt = decoded->header.createdAt;
  return writeEnvelopeFile(env, prior, events);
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
      // A previous copy of another vault than the file about to take its place (a vault file
      // copied in from elsewhere) may be the only copy of this home's values: kept aside.
      if (Error e =
              keepOtherVaultsPrev(prior.createdAt ? *prior.createdAt : env.header.createdAt)) {
        kept = Errorf(e, "keep previous vault copy of another vault: {}", e);
        break;
      }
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
      if (Error e = keepAside(*env_, path, ".damaged-", prior.bytes, now())) {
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
