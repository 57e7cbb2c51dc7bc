// Creating, opening and re-keying a vault, convenience unlock, and the locked
// read-modify-write that every change of the state goes through.
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <set>
#include <system_error>

#include "audit/log.hpp"
#include "base/fd.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "store/envelope_read.hpp"
#include "store/heap_warmup.hpp"
#include "store/password_policy.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

inline constexpr size_t kVaultKeySize = 32;
// The label of the audit key derivation (13 bytes).
inline constexpr std::string_view kAuditKeyLabel = "velk-audit-v1";
static_assert(kAuditKeyLabel.size() == 13);

Error passwordRequired() { return base::NewError("master password is required"); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The password key of `spec` must open the password wrap.
Result<base::SecureBytes> unwrapWithPassword(std::string_view password, const envelopeHeader& h,
                                             const base::Environment& env) {
  auto key = deriveFromSpec(password, h.kdf, env);
  if (!key) return Fail(key.error());
  auto vaultKey = openBytes(*key, h.passwordWrap.nonce, h.passwordWrap.ciphertext);
  if (!vaultKey) return Fail(ErrInvalidMasterPassword);
  return std::move(*vaultKey);
}

bool sameBlob(const sealedBlob& a, const sealedBlob& b) {
  return a.nonce == b.nonce && a.ciphertext == b.ciphertext;
}

// Whether `wrap` decodes as a sealed 32-byte key (a 12-byte nonce, the key and a 16-byte tag).
bool wellFormedKeyWrap(const sealedBlob& wrap) {
  auto sealed = decodeSealed(wrap);
  return sealed && sealed->size() == base::kAesGcmNonceSize + kVaultKeySize + 16;
}

}  // namespace

bool sameKdfSpec(const kdfSpec& a, const kdfSpec& b) {
  return a.name == b.name && a.salt == b.salt && a.keyLength == b.keyLength &&
         a.iterations == b.iterations && a.time == b.time && a.memory == b.memory &&
         a.parallelism == b.parallelism;
}

bool sameKeyHeader(const envelopeHeader& a, const envelopeHeader& b) {
  return sameKdfSpec(a.kdf, b.kdf) && sameBlob(a.passwordWrap, b.passwordWrap) &&
         a.createdAt == b.createdAt;
}

void passOverDamagedHeader(EnvelopeRead& read, const envelopeHeader& sound, Error damage) {
  read.damagedHeader = std::move(read.env.header);
  read.env.header = sound;
  read.fromPrev = true;
  read.damage = std::move(damage);
  read.damagedBytes = std::move(read.bytes);
  read.bytes.clear();
  read.pin.reset();
}

Result<base::SecureBytes> unlockPastDamagedHeader(const Store& store, EnvelopeRead& read,
                                                  std::string_view masterPassword,
                                                  const base::SecureBytes* key, Error failure) {
  if (read.fromPrev) return Fail(failure);
  const envelopeHeader& own = read.env.header;
  auto prevBytes = store.env().files.ReadFile(store.paths().StatePath + ".prev");
  if (!prevBytes) return Fail(failure);
  auto prev = DecodeEnvelope(*prevBytes);
  if (!prev) return Fail(failure);
  const envelopeHeader& other = prev->header;
  // A header that is a sound wrap of its own, under another derivation and wrap than the
  // previous copy's, is a password change (a rekey): the previous copy's password is no longer
  // the vault's. Damage changes one of the two, or leaves a header that cannot be sound.
  // No key: the derivation refused the header's spec (or the hashing refused its parameters).
  const bool unsound = key == nullptr || !wellFormedKeyWrap(own.passwordWrap);
  if (!unsound && own.kdf.salt != other.kdf.salt &&
      !sameBlob(own.passwordWrap, other.passwordWrap)) {
    return Fail(failure);
  }
  std::optional<Result<base::SecureBytes>> derived;
  const base::SecureBytes* prevKey = key;
  if (prevKey == nullptr || !sameKdfSpec(own.kdf, other.kdf)) {
    derived = deriveFromSpec(masterPassword, other.kdf, store.env());
    if (!*derived) return Fail(failure);
    prevKey = &**derived;
  }
  // The previous copy's sound header judges the password.
  auto vaultKey = openBytes(*prevKey, other.passwordWrap.nonce, other.passwordWrap.ciphertext);
  if (!vaultKey) return Fail(ErrInvalidMasterPassword);
  Error damage = key == nullptr ? Errorf(failure, "its header does not validate: {}", failure)
                                : base::NewError(
                                      "its key wrap does not open with the password that opens the "
                                      "previous copy");
  passOverDamagedHeader(read, other, std::move(damage));
  return std::move(*vaultKey);
}

Result<Handle> openedHandle(const Store& store, EnvelopeRead& read, base::SecureBytes vaultKey,
                            std::optional<bool> prevBroken) {
  auto state = settleState(store, read, vaultKey);
  if (!state) return Fail(state.error());
  Handle handle(store, std::move(*state), std::move(vaultKey));
  handle.decodedFrom_ = std::make_shared<const sealedBlob>(std::move(read.env.data));
  if (!read.fromPrev) handle.pin_ = read.pin;
  if (read.fromPrev) {
    handle.fromPrevBecause_ = base::Is(read.damage, base::ErrNotExist)
                                  ? "the vault file is missing"
                                  : "the vault file is damaged (" + read.damage.message() + ")";
  }
  if (read.damagedHeader) {
    handle.damagedHeader_ = read.damagedHeader;
    handle.soundHeader_ = read.env.header;
    handle.headerDamage_ = read.damage;
  }
  reportFallback(store, read);
  handle.prevCopyNote_ = mendPrevCopy(store, read, handle.vaultKey_, prevBroken);
  // A change written by a process stopped before its audit events: they are appended now. What
  // cannot be is reported by `velk audit verify` and `velk doctor`.
  (void)SettlePendingAuditEvents(store);
  return handle;
}

void Handle::passOverKnownDamage(EnvelopeRead& read) const {
  if (read.fromPrev || !damagedHeader_ || !soundHeader_) return;
  if (!sameKeyHeader(read.env.header, *damagedHeader_)) return;
  passOverDamagedHeader(read, *soundHeader_, headerDamage_);
}

// --- Store --------------------------------------------------------------------------------------

Error Store::Init(const base::Context&, std::string_view masterPassword) const {
  if (blank(masterPassword)) return passwordRequired();
  if (Error e = CheckNewMasterPassword(masterPassword)) return e;
  if (Error e = env_->files.MkdirAll(paths_.HomeDir, 0700)) {
    return Errorf(e, "create home dir: {}", e);
  }
  auto statVault = [&]() -> Error {
    auto st = env_->files.Stat(paths_.StatePath);
    if (st) return ErrVaultAlreadyExists;
    if (!base::Is(st.error(), base::ErrNotExist)) {
      return Errorf(st.error(), "stat vault: {}", st.error());
    }
    // A vault that survives only in its previous or a damaged copy is a vault too: a new one
    // would overwrite the previous copy and leave the stored values unreadable.
    if (Error leftover = leftoverVaultError(*this)) {
      return Error::WithCause(fmt::format("{}: {}", ErrVaultAlreadyExists, leftover),
                              Error::Join({ErrVaultAlreadyExists, ErrVaultFileMissing}));
    }
    return {};
  };
  // Fail fast before paying for the key derivation; existence is decided again under the lock.
  if (Error e = statVault()) return e;

  auto vaultKeyBytes = randomBytes(kVaultKeySize, *env_);
  if (!vaultKeyBytes) return vaultKeyBytes.error();
  base::SecureBytes vaultKey(vaultKeyBytes->data(), vaultKeyBytes->size());
  base::SecureWipe(vaultKeyBytes->data(), vaultKeyBytes->size());
  auto wrapKey = derivePasswordWrap(masterPassword, *env_);
  if (!wrapKey) return wrapKey.error();
  auto passwordWrap = sealBytes(wrapKey->key, vaultKey);
  if (!passwordWrap) return passwordWrap.error();

  {
    auto lock = lockVaultStatePath(paths_.StatePath);
    if (!lock) return lock.error();
    if (Error e = statVault()) return e;
    envelopeHeader header;
    header.version = 1;
    header.createdAt = now();
    header.updatedAt = now();
    header.kdf = std::move(wrapKey->spec);
    header.passwordWrap = std::move(*passwordWrap);
    if (Error e = writeEnvelope(vaultKey, NewState(), header,
                                {{"init", "user", base::Json{{"state_path", paths_.StatePath}}}})) {
      return e;
    }
  }
  return {};
}

namespace {

// The derivation settings in the header at the start of the vault file at `path`, if they can
// be read there.
std::optional<kdfSpec> peekVaultKdf(const base::Environment& env, const std::string& path) {
  auto header = PeekFileHeader(env, path);
  if (!header) return std::nullopt;
  return std::move(header->kdf);
}

}  // namespace

Result<Handle> Store::OpenWithPassword(const base::Context&,
                                       std::string_view masterPassword) const {
  // The key is derived (on one processor, for a long while) with the settings in the header at
  // the start of the file while the whole file is read and decoded; a file whose decoded header
  // then says otherwise has the key derived again with its own settings.
  std::optional<kdfSpec> peeked = peekVaultKdf(*env_, paths_.StatePath);
  std::future<Result<base::SecureBytes>> early;
  if (peeked) {
    try {
      early = std::async(std::launch::async, [this, masterPassword, spec = *peeked] {
        return deriveFromSpec(masterPassword, spec, *env_);
      });
    } catch (const std::system_error&) {
      // Derived after the read instead.
    }
  }
  auto info = env_->files.Stat(paths_.StatePath);
  HeapWarmup warm(info ? static_cast<size_t>(info->size) : 0);
  auto read = readWithFallback(*this, MissingVault::fallBack);
  if (!read) return Fail(read.error());
  const fileEnvelope* env = &read->env;
  // Whether the previous copy reads is asked beside the derivation, which needs one processor.
  std::future<bool> prevBroken;
  if (!read->fromPrev) {
    try {
      prevBroken = std::async(std::launch::async, [this] { return prevCopyBroken(*this); });
    } catch (const std::system_error&) {
      // Asked after the derivation instead.
    }
  }
  // The sealed state needs no key to be decoded from base64: that is done while it is derived.
  read->sealed = decodeSealed(env->data);
  std::optional<Result<base::SecureBytes>> key;
  if (early.valid()) {
    auto derived = early.get();
    if (sameKdfSpec(*peeked, env->header.kdf)) key = std::move(derived);
  }
  if (!key) key = deriveFromSpec(masterPassword, env->header.kdf, *env_);
  std::optional<bool> broken;
  if (prevBroken.valid()) broken = prevBroken.get();
  Result<base::SecureBytes> vaultKey = Fail(ErrInvalidMasterPassword);
  if (*key) {
    vaultKey =
        openBytes(**key, env->header.passwordWrap.nonce, env->header.passwordWrap.ciphertext);
  }
  if (!vaultKey) {
    // The header may be damaged while its previous copy's opens (a second derivation only now).
    vaultKey = unlockPastDamagedHeader(*this, *read, masterPassword, *key ? &**key : nullptr,
                                       *key ? ErrInvalidMasterPassword : key->error());
    if (!vaultKey) return Fail(vaultKey.error());
    read->sealed.reset();
  }
  warm.Finish();
  return openedHandle(*this, *read, std::move(*vaultKey), broken);
}

namespace {

// Whether `cache` was derived from `password` for `header`'s spec and password wrap.
bool cacheFits(const DerivedPasswordKey& cache, std::string_view password,
               const envelopeHeader& header) {
  return base::ConstantTimeEqual(cache.password, password) && sameKdfSpec(cache.kdf, header.kdf) &&
         cache.passwordWrap.nonce == header.passwordWrap.nonce &&
         cache.passwordWrap.ciphertext == header.passwordWrap.ciphertext;
}

}  // namespace

Result<base::SecureBytes> unwrapWithCachedKey(const Store& store, std::string_view masterPassword,
                                              const envelopeHeader& header,
                                              std::optional<DerivedPasswordKey>& cache,
                                              base::SecureBytes* failedKey) {
  if (!cache || !cacheFits(*cache, masterPassword, header)) {
    cache.reset();
    auto key = deriveFromSpec(masterPassword, header.kdf, store.env());
    if (!key) return Fail(key.error());
    cache = DerivedPasswordKey{base::SecureBytes(masterPassword), header.kdf, header.passwordWrap,
                               std::move(*key)};
  }
  auto vaultKey = openBytes(cache->key, header.passwordWrap.nonce, header.passwordWrap.ciphertext);
  if (!vaultKey) {
    // Kept for a look at the previous copy's header (`unlockPastDamagedHeader`), which derives
    // nothing again when the two specs agree.
    if (failedKey != nullptr) *failedKey = std::move(cache->key);
    cache.reset();
    return Fail(ErrInvalidMasterPassword);
  }
  return std::move(*vaultKey);
}

Result<base::SecureBytes> unlockPastDamagedHeader(const Store& store, EnvelopeRead& read,
                                                  std::string_view masterPassword,
                                                  std::optional<DerivedPasswordKey>& cache) {
  base::SecureBytes failedKey;
  auto vaultKey = unwrapWithCachedKey(store, masterPassword, read.env.header, cache, &failedKey);
  if (vaultKey) return vaultKey;
  const bool wrongWrap = base::Is(vaultKey.error(), ErrInvalidMasterPassword);
  return unlockPastDamagedHeader(store, read, masterPassword, wrongWrap ? &failedKey : nullptr,
                                 vaultKey.error());
}

Result<Handle> Store::OpenWithPasswordCached(const base::Context&, std::string_view masterPassword,
                                             std::optional<DerivedPasswordKey>& cache) const {
  auto read = readWithFallback(*this, MissingVault::fallBack);
  if (!read) return Fail(read.error());
  auto vaultKey = unlockPastDamagedHeader(*this, *read, masterPassword, cache);
  if (!vaultKey) return Fail(vaultKey.error());
  return openedHandle(*this, *read, std::move(*vaultKey));
}

Result<Handle> Store::OpenWithConvenienceUnlock(const base::Context&) const {
  auto read = readWithFallback(*this, MissingVault::fallBack);
  if (!read) return Fail(read.error());
  const fileEnvelope* env = &read->env;
  const auto& wrap = env->header.convenienceWrap;
  if (!wrap) {
    return Fail(Errorf(ErrKeyringUnavailable,
                       "{}: no saved convenience key is configured for this vault",
                       ErrKeyringUnavailable));
  }
  auto stored = keyring_->Get(kKeyringService, keyringAccount());
  if (!stored) {
    return Fail(Errorf(ErrKeyringUnavailable, "{}: keychain read failed: {}", ErrKeyringUnavailable,
                       stored.error()));
  }
  auto convenienceKey = decodeConvenienceKey(stored->view());
  if (!convenienceKey) {
    return Fail(Errorf(ErrKeyringUnavailable, "{}: stored convenience key is invalid",
                       ErrKeyringUnavailable));
  }
  auto vaultKey = openBytes(*convenienceKey, wrap->nonce, wrap->ciphertext);
  if (!vaultKey) {
    return Fail(Errorf(ErrKeyringUnavailable,
                       "{}: stored convenience key no longer matches this vault",
                       ErrKeyringUnavailable));
  }
  auto handle = openedHandle(*this, *read, std::move(*vaultKey));
  if (!handle && base::Is(handle.error(), ErrCipherAuthenticationFailed)) {
    return Fail(Errorf(ErrKeyringUnavailable,
                       "{}: stored convenience key no longer authenticates this vault",
                       ErrKeyringUnavailable));
  }
  return handle;
}

// --- Handle -------------------------------------------------------------------------------------

Handle::Handle(Store store, State state, base::SecureBytes vaultKey)
    : store_(std::move(store)), state_(std::move(state)), vaultKey_(std::move(vaultKey)) {
  // Once the vault is open its audit key is known: the events the store appends from here on
  // (items, bindings, grants) are keyed like every other event of the process.
  if (store_.auditLog() && !vaultKey_.empty()) store_.auditLog()->WithKey(AuditHMACKey());
}

base::Bytes Handle::AuditHMACKey() const {
  if (vaultKey_.empty()) return {};
  base::Digest256 mac = base::HmacSha256(vaultKey_, kAuditKeyLabel);
  return base::Bytes(mac.begin(), mac.end());
}

Result<KeyedAuditStart> Handle::RecordKeyedAuditStart(const KeyedAuditStart& start,
                                                      bool replace) {
  KeyedAuditStart held = start;
  Error err = Update([&](State& state) -> Result<Commit> {
    if (state.keyed_audit_start && (!replace || *state.keyed_audit_start == start)) {
      held = *state.keyed_audit_start;
      return Commit::discard;
    }
    state.keyed_audit_start = start;
    return Commit::write;
  });
  if (err) return Fail(err);
  return held;
}

bool Handle::holdsStateOf(const sealedBlob& data) const {
  return decodedFrom_ && decodedFrom_->nonce == data.nonce &&
         decodedFrom_->ciphertext == data.ciphertext;
}

Result<EnvelopeRead> Handle::readForHeaderChange() const {
  auto read = readWithFallback(store_, MissingVault::fallBack);
  if (!read) return Fail(read.error());
  passOverKnownDamage(*read);
  // The state is opened only to settle which copy holds it; the one this handle decrypted opens.
  if (!holdsStateOf(read->env.data)) {
    auto state = settleState(store_, *read, vaultKey_);
    if (!state) return Fail(state.error());
  }
  reportFallback(store_, *read);
  return read;
}

Error Handle::Update(const Change& change, const AuditEvent& event) {
  return UpdateWithEvents(change, [&event] {
    return event.type.empty() ? std::vector<AuditEvent>() : std::vector<AuditEvent>{event};
  });
}

Error Handle::UpdateWithEvents(const Change& change, const EventsOfChange& events) {
  bool written = false;
  {
    auto lock = lockVaultStatePath(store_.paths().StatePath);
    if (!lock) return lock.error();
    // The vault file is still the one this handle's state was decrypted from (held open since):
    // it is not read again. Otherwise it is read and decoded afresh.
    const bool pinned = pin_ && decodedFrom_ && pin_->stillNamedBy(store_);
    std::optional<EnvelopeRead> current;
    if (!pinned) {
      auto read = readWithFallback(store_, MissingVault::fail);
      if (!read) return read.error();
      passOverKnownDamage(*read);
      current = std::move(*read);
    }
    // The file's sealed state is the one this handle holds: its state is the fresh one, changed
    // in place. Otherwise the file's state is decrypted and replaces the handle's on success.
    const bool held = pinned || holdsStateOf(current->env.data);
    std::optional<State> decrypted;
    if (!held) {
      auto state = settleState(store_, *current, vaultKey_);
      if (!state) return state.error();
      decrypted = std::move(*state);
    }
    if (current) reportFallback(store_, *current);
    State& fresh = held ? static_cast<State&>(state_) : *decrypted;
    // A failed change or write leaves the handle's state as it was: a state changed in place is
    // decrypted again from the bytes it came from.
    auto restore = [&] {
      if (!held) return;
      auto again = readState(vaultKey_, decodedFrom_->nonce, decodedFrom_->ciphertext);
      if (again) {
        state_ = std::move(*again);
      } else {
        state_.Changed();
        decodedFrom_.reset();
        pin_.reset();
      }
    };
    auto commit = change(fresh);
    if (!commit) {
      restore();
      return commit.error();
    }
    if (*commit == Commit::write) {
      fileEnvelope env;
      if (current) {
        env = std::move(current->env);
      } else {
        env.header = pin_->header;
      }
      env.header.updatedAt = store_.now();
      auto data = sealState(vaultKey_, fresh);
      if (!data) {
        restore();
        return data.error();
      }
      env.data = std::move(*data);
      const Store::PriorVaultFile prior = current ? priorVaultFile(*current) : pin_->prior();
      const std::vector<AuditEvent> owed = events ? events() : std::vector<AuditEvent>();
      if (Error e = store_.writeEnvelopeFile(env, prior, owed)) {
        restore();
        return e;
      }
      written = true;
    }
    if (!held) {
      state_ = std::move(*decrypted);
      if (!written) decodedFrom_ = std::make_shared<const sealedBlob>(std::move(current->env.data));
    }
    if (current && !written) {
      // The state held now is that of the file just read.
      pin_ = current->fromPrev ? nullptr : current->pin;
    }
    if (written) {
      // What was written is this state sealed afresh: the next change reads it again.
      state_.Changed();
      decodedFrom_.reset();
      pin_.reset();
    }
  }
  return {};
}

Error Handle::MutateWithEvents(const std::function<Error(State&)>& change,
                               const EventsOfChange& events) {
  return UpdateWithEvents(
      [&](State& state) -> Result<Commit> {
        if (Error e = change(state)) return Fail(e);
        return Commit::write;
      },
      events);
}

Error Handle::Mutate(const std::function<Error(State&)>& change, const AuditEvent& event) {
  return Update(
      [&](State& state) -> Result<Commit> {
        if (Error e = change(state)) return Fail(e);
        return Commit::write;
      },
      event);
}

Error Handle::EnableConvenienceUnlock(const base::Context& ctx) {
  auto lock = lockVaultStatePath(store_.paths().StatePath);
  if (!lock) return lock.error();
  auto read = readForHeaderChange();
  if (!read) return read.error();
  fileEnvelope* env = &read->env;
  auto keyBytes = randomBytes(kVaultKeySize, store_.env());
  if (!keyBytes) return keyBytes.error();
  base::SecureBytes key(keyBytes->data(), keyBytes->size());
  base::SecureWipe(keyBytes->data(), keyBytes->size());
  auto wrap = sealBytes(key, vaultKey_);
  if (!wrap) return wrap.error();
  const base::SecretString hex = base::HexEncode(key);
  Error setErr = store_.keyring()->Set(ctx, kKeyringService, store_.keyringAccount(), hex.view());
  if (setErr) {
    return Errorf(ErrKeyringUnavailable, "{}: keychain write failed: {}", ErrKeyringUnavailable,
                  setErr);
  }
  env->header.convenienceWrap = std::move(*wrap);
  env->header.updatedAt = store_.now();
  return store_.writeEnvelopeFile(*env, priorVaultFile(*read));
}

Result<bool> Handle::DisableConvenienceUnlock(const base::Context&) {
  {
    auto lock = lockVaultStatePath(store_.paths().StatePath);
    if (!lock) return Fail(lock.error());
    auto read = readForHeaderChange();
    if (!read) return Fail(read.error());
    fileEnvelope* env = &read->env;
    if (!env->header.convenienceWrap) return false;
    env->header.convenienceWrap.reset();
    env->header.updatedAt = store_.now();
    if (Error e = store_.writeEnvelopeFile(*env, priorVaultFile(*read))) {
      return Fail(Errorf(e, "clear convenience wrap: {}", e));
    }
  }
  Error del = store_.keyring()->Delete(kKeyringService, store_.keyringAccount());
  if (del && !base::Is(del, ErrKeyringUnavailable)) {
    return Fail(Errorf(del, "forget keychain entry: {}", del));
  }
  return true;
}

Result<Handle::KdfChange> Handle::RekdfWithPassword(const base::Context&,
                                                    std::string_view masterPassword) {
  KdfChange change;
  {
    auto lock = lockVaultStatePath(store_.paths().StatePath);
    if (!lock) return Fail(lock.error());
    auto read = readForHeaderChange();
    if (!read) return Fail(read.error());
    fileEnvelope* env = &read->env;
    change.from = env->header.kdf.name.empty() ? "pbkdf2-sha256" : env->header.kdf.name;
    auto current = unwrapWithPassword(masterPassword, env->header, store_.env());
    if (!current) return Fail(current.error());
    auto fresh = derivePasswordWrap(masterPassword, store_.env());
    if (!fresh) return Fail(fresh.error());
    change.to = fresh->spec.name;
    auto wrap = sealBytes(fresh->key, vaultKey_);
    if (!wrap) return Fail(wrap.error());
    env->header.kdf = std::move(fresh->spec);
    env->header.passwordWrap = std::move(*wrap);
    env->header.updatedAt = store_.now();
    if (Error e = store_.writeEnvelopeFile(
            *env, priorVaultFile(*read),
            {{"rekdf", "user", base::Json{{"from", change.from}, {"to", change.to}}}})) {
      return Fail(e);
    }
  }
  return change;
}

Error Handle::RekeyPassword(const base::Context&, std::string_view currentPassword,
                            std::string_view newPassword) {
  if (blank(currentPassword) || blank(newPassword)) return passwordRequired();
  if (Error e = CheckNewMasterPassword(newPassword)) return e;
  {
    auto lock = lockVaultStatePath(store_.paths().StatePath);
    if (!lock) return lock.error();
    auto read = readForHeaderChange();
    if (!read) return read.error();
    fileEnvelope* env = &read->env;
    auto current = unwrapWithPassword(currentPassword, env->header, store_.env());
    if (!current) return current.error();
    auto fresh = derivePasswordWrap(newPassword, store_.env());
    if (!fresh) return fresh.error();
    auto wrap = sealBytes(fresh->key, vaultKey_);
    if (!wrap) return wrap.error();
    env->header.kdf = std::move(fresh->spec);
    env->header.passwordWrap = std::move(*wrap);
    env->header.convenienceWrap.reset();
    env->header.updatedAt = store_.now();
    if (Error e = store_.writeEnvelopeFile(
            *env, priorVaultFile(*read),
            {{"rekey", "user", base::Json{{"convenience_cleared", true}}}})) {
      return e;
    }
  }
  return {};
}

// --- Free functions -----------------------------------------------------------------------------

Error CheckNewMasterPassword(std::string_view password) {
  if (base::TrimSpaceView(password) != password) return ErrMasterPasswordEdgeBlanks;
  return {};
}

Error EnforcePasswordPolicy(std::string_view password) {
  constexpr size_t kMinLength = 12;
  if (base::RuneCount(password) < kMinLength) {
    return base::NewError(
        "master password must be at least {} characters; pass --skip-password-policy to override",
        kMinLength);
  }
  std::set<char32_t> distinct;
  for (std::string_view rest = password; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    distinct.insert(r.rune);
    if (distinct.size() > 1) return {};
    rest.remove_prefix(r.size);
  }
  return base::NewError(
      "master password must contain more than one distinct character; pass "
      "--skip-password-policy to override");
}

Result<base::SecureBytes> decodeConvenienceKey(std::string_view stored) {
  const base::SecretString trimmed = base::TrimSpace(stored);
  if (trimmed.empty()) return Fail(ErrKeyringUnavailable);
  auto hex = base::HexDecode(trimmed.view());
  if (hex && !hex->empty()) {
    base::SecureBytes key(hex->data(), hex->size());
    base::SecureWipe(hex->data(), hex->size());
    return key;
  }
  return base::SecureBytes(stored);
}

}  // namespace velk::store
