// The vault store: a vault home (`Store`) and an unlocked vault (`Handle`).
//
// A `Store` is cheap to copy and safe to share between threads; it names the files, the
// keyring and the audit log of one home. A `Handle` is one unlocked vault for one unit of work
// (a command, a tool call, a daemon request): the decrypted state and the vault key. A handle
// is used by one thread at a time.
//
// Every change of the vault file, in any process, is a read-modify-write under two locks: the
// in-process lock of the vault path and an exclusive flock(2) on "<vault>.lock" (mode 0600,
// never removed). Under them the file is re-read strictly, the change is applied to the fresh
// state and the result is written with the crash-safe sequence (".tmp", ".prev", rename). So
// concurrent changes from several processes never lose one another. Operations of later
// topics are methods of `Handle` built on `Mutate`/`Update`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "store/backup.hpp"
#include "store/bindings.hpp"
#include "store/config.hpp"
#include "store/envelope.hpp"
#include "store/errors.hpp"
#include "store/grants.hpp"
#include "store/import.hpp"
#include "store/index.hpp"
#include "store/items.hpp"
#include "store/keyring.hpp"
#include "store/policy.hpp"
#include "store/state.hpp"
#include "store/targets.hpp"

namespace velk::audit {
class Log;
}

namespace velk::store {

class Handle;
struct EnvelopeRead;
struct VaultFilePin;

// The keyring service under which the convenience key is kept.
inline constexpr std::string_view kKeyringService = "dev.velk.vault.v1";

// One audit event to append after a change was written; an empty `type` appends nothing.
struct AuditEvent {
  std::string type;
  std::string actor;
  base::Json details;
};

// `details` with the members of `extra` (an object; anything else adds nothing) added where
// `details` has no member of that name.
base::Json withCallerDetails(base::Json details, const base::Json& extra);

// Both locks of one vault file, held while the object lives (see the header comment).
class VaultLock {
 public:
  VaultLock(VaultLock&&) noexcept = default;
  VaultLock& operator=(VaultLock&&) noexcept = default;

 private:
  friend base::Result<VaultLock> lockVaultStatePath(const std::string& vaultPath);
// Both locks when nobody holds either of them now, else nullopt (nothing waited for).
std::optional<VaultLock> tryLockVaultStatePath(const std::string& vaultPath);
  friend std::optional<VaultLock> tryLockVaultStatePath(const std::string& vaultPath);
  VaultLock(std::unique_lock<std::mutex> mu, base::FileLock file)
      : mu_(std::move(mu)), file_(std::move(file)) {}
  std::unique_lock<std::mutex> mu_;  // released after the file lock (declaration order)
  base::FileLock file_;
};

// Takes the in-process lock of `vaultPath` (blocking; not re-entrant), then the flock on
// "<vaultPath>.lock". Errors: "lock vault: ...", or ErrVaultNotInitialized when the vault's
// directory does not exist.
base::Result<VaultLock> lockVaultStatePath(const std::string& vaultPath);

// A password key derived for one vault header, kept by a long-lived caller (the agent tool
// server) so that reopening the vault while its password wrap is unchanged costs no derivation.
// The password and both keys are wiped when the record is dropped.
struct DerivedPasswordKey {
  base::SecureBytes password;  // the password the key was derived from
  kdfSpec kdf;                 // the header's derivation spec it was derived for
  sealedBlob passwordWrap;     // the header's password wrap it opens
  base::SecureBytes key;       // the derived password key
};

class Store {
 public:
  // Resolves the per-user paths; a null keyring becomes the unsupported one. The store reads,
  // writes and draws random bytes through `env`, which must outlive it.
  static base::Result<Store> New(const base::Environment& env,
                                 std::shared_ptr<Keyring> keyring = nullptr);
  static Store NewForPaths(paths::Paths paths, const base::Environment& env,
                           std::shared_ptr<Keyring> keyring = nullptr);

  // Creates the vault. Errors: "master password is required", "create home dir: ...",
  // ErrVaultAlreadyExists, "stat vault: ...", and those of key derivation and the write.
  base::Error Init(const base::Context& ctx, std::string_view masterPassword) const;
  // Opens with the master password (one key derivation). Errors: those of `readEnvelope`,
  // of `deriveFromSpec`, ErrInvalidMasterPassword, "decrypt state: ...".
  base::Result<Handle> OpenWithPassword(const base::Context& ctx,
                                        std::string_view masterPassword) const;
  // `OpenWithPassword` that reuses `cache`: when it holds a key derived from the same password
  // for the file's current derivation spec and password wrap, no derivation is made; otherwise
  // the key is derived and `cache` replaced by it (emptied when the password is wrong). The
  // file is read and the state decrypted on every call. Errors as `OpenWithPassword`.
  base::Result<Handle> OpenWithPasswordCached(const base::Context& ctx,
                                              std::string_view masterPassword,
                                              std::optional<DerivedPasswordKey>& cache) const;
  // Opens with the convenience key from the keyring; every failure but a state decoding error
  // wraps ErrKeyringUnavailable.
  base::Result<Handle> OpenWithConvenienceUnlock(const base::Context& ctx) const;

  // "vault:" + hex of the first 8 bytes of SHA-256(HomeDir).
  std::string keyringAccount() const;

  const paths::Paths& paths() const { return paths_; }
  const std::shared_ptr<Keyring>& keyring() const { return keyring_; }
  const std::shared_ptr<audit::Log>& auditLog() const { return audit_; }
  const base::Environment& env() const { return *env_; }
  // The store's clock: the current time in UTC.
  base::Time now() const;

  // Appends to the store's own (unkeyed) audit log; the result is ignored.
  void appendAuditBestEffort(std::string_view type, std::string_view actor,
                             const base::Json& details) const;

  // Backups and imports
  // Checks, decrypts and restores the backup at `backupPath` into this home under a new
  // password wrap for `masterPassword`: every check comes first; then the vault file and audit
  // log are copied into "<home>/.pre-restore-<ns>", replaced and a "restore" event appended
  // under the restored vault's audit key. A failure after the snapshot puts both files back
  // (a failed roll-back is reported with the snapshot's path); a restore killed on the way
  // leaves a journal that `RecoverInterruptedRestore` finishes. `beforeChange`, when given,
  // runs once every check has passed and before anything is touched; its error ends the
  // restore. Gives the file's checkpoint.
  base::Result<AuditCheckpoint> RestoreBackup(
      const base::Context& ctx, std::string_view backupPath, std::string_view passphrase,
      std::string_view masterPassword,
      const std::function<base::Error()>& beforeChange = nullptr) const;

  // The vault file with no fallback. Errors: ErrVaultNotInitialized, "read vault: ...",
  // "decode vault: ...".
  base::Result<fileEnvelope> readEnvelopeStrict() const;
  // The vault file, falling back to "<vault>.prev" when it is missing or does not decode (the
  // fallback is told on standard error and audited).
  base::Result<fileEnvelope> readEnvelope() const;
  // Seals `state` into "data" beside `header` and writes the envelope. The caller holds the
  // vault's lock.
  base::Error writeEnvelope(base::ByteView vaultKey, const State& state,
                            const envelopeHeader& header,
                            const std::vector<AuditEvent>& events = {}) const;
  // The crash-safe write sequence (".tmp", fsync; the vault file's bytes into ".prev" through
  // ".prev.tmp", fsync and rename; rename; directory fsync). A vault file that does not decode
  // never replaces ".prev": it is kept aside as "<vault>.damaged-<time>". The caller holds the
  // vault's lock.
  // `events` are the change's audit events: recorded as owed before the rename and appended to
  // the store's log after it, so that a write stopped in between is made good by the next
  // process (see `SettlePendingAuditEvents`); what earlier writes still owe is settled first.
  base::Error writeEnvelopeFile(const fileEnvelope& env,
                                const std::vector<AuditEvent>& events = {}) const;
  // What the caller found the vault file to be, read under the vault's lock: its bytes go to
  // ".prev" when sound, aside when damaged (a state that does not open under the vault key is
  // damage the envelope's decoding cannot see); none when it was missing.
  struct PriorVaultFile {
    enum class Kind { sound, damaged, missing } kind;
    std::string_view bytes;
    // A sound file whose bytes the caller did not keep: a descriptor open on it and its size;
    // the bytes are read from it only when the write must copy them.
    int fd = -1;
    int64_t size = 0;
    // The sound file's creation time, when the caller decoded it: a previous copy with another
    // is kept aside before the rotation replaces it.
    std::optional<base::Time> createdAt;
  };
  base::Error writeEnvelopeFile(const fileEnvelope& env, const PriorVaultFile& prior,
                                const std::vector<AuditEvent>& events = {}) const;

 private:
  friend class Handle;
  Store(paths::Paths paths, std::shared_ptr<Keyring> keyring, std::shared_ptr<audit::Log> log,
        const base::Environment& env);
  // The vault file's bytes and envelope, strictly.
  struct StrictRead {
    std::string bytes;
    fileEnvelope env;
  };
  base::Result<StrictRead> readStrictBytes() const;
  // Replaces ".prev" with `bytes` through ".prev.tmp", flushed before the rename. The caller
  // holds the vault's lock.
  base::Error writePrevCopy(std::string_view bytes) const;
  // Keeps the previous copy aside as "<vault>.prev.other-<time>" when its header decodes and
  // has another creation time than `vaultCreatedAt`.
  base::Error keepOtherVaultsPrev(base::Time vaultCreatedAt) const;
  friend void refreshBrokenPrev(const Store& store, const EnvelopeRead& read,
                                std::optional<bool> prevBroken);
  friend bool rewritePrevFrom(const Store& store, const EnvelopeRead& read);

  paths::Paths paths_;
  std::shared_ptr<Keyring> keyring_;
  std::shared_ptr<audit::Log> audit_;
  const base::Environment* env_;
};

// Grants minted inside the locked change of `Handle::AuthorizeBatchAndConsume`, by the rules of
// `Handle::GrantProjectLease` and `Handle::GrantSecretUse` (errors and records alike), into the
// state being changed; each stored grant's event is appended once the change is written.
class GrantMinter {
 public:
  base::Result<ProjectLease> GrantProjectLease(std::string_view bindingID,
                                               std::string_view sessionToken,
                                               std::string_view scope, base::Duration lifetime);
  base::Result<SecretGrant> GrantSecretUse(std::string_view bindingID,
                                           std::string_view sessionToken,
                                           std::string_view itemName, std::string_view scope,
                                           base::Duration lifetime, RelaxedByWindow relaxed);

 private:
  friend class Handle;
  GrantMinter(const Store& store, State& state, std::string_view actor)
      : store_(store), state_(state), actor_(actor) {}
  const Store& store_;
  State& state_;
  std::string actor_;  // of the grant events
  std::vector<AuditEvent> events_;  // of the grants stored, in order
};

class Handle {
 public:
  const Store& store() const { return store_; }
  const State& state() const { return state_; }
  // Why the open read the vault's previous copy (the vault file missing or damaged); empty when
  // it read the vault file itself.
  const std::string& ReadFromPreviousCopyBecause() const { return fromPrevBecause_; }
  // What the open found wrong with the vault's previous copy (damaged, a second name of the
  // vault file, another vault's) and what it did; empty when nothing.
  const std::string& PreviousCopyNote() const { return prevCopyNote_; }
  // Look-ups over `state()`, built on first use and dropped when the state is replaced.
  const StateIndex& index() const { return state_.Index(); }

  // The 32-byte audit key of this vault (HMAC-SHA256 under the vault key over a fixed label);
  // empty when the vault key is empty.
  base::Bytes AuditHMACKey() const;
  // Records where this vault's keyed audit chain began. Unless `replace` (a rotated log), a
  // record the vault already holds stays (another process may have recorded first). Gives the
  // record the vault holds afterwards. Errors: those of the write.
  base::Result<KeyedAuditStart> RecordKeyedAuditStart(const KeyedAuditStart& start,
                                                      bool replace = false);
  // Who the grant events of this handle name as their actor: "user" unless set (the agent tool
  // server names its agent on the handles it opens).
  const std::string& GrantActor() const { return grantActor_; }
  void SetGrantActor(std::string actor) { grantActor_ = std::move(actor); }

  // Header operations: each takes the vault's locks and reads the file with fallback.
  base::Error EnableConvenienceUnlock(const base::Context& ctx);
  // Whether a convenience wrap was removed.
  base::Result<bool> DisableConvenienceUnlock(const base::Context& ctx);
  struct KdfChange {
    std::string from;
    std::string to;
  };
  base::Result<KdfChange> RekdfWithPassword(const base::Context& ctx,
                                            std::string_view masterPassword);
  base::Error RekeyPassword(const base::Context& ctx, std::string_view currentPassword,
                            std::string_view newPassword);

  // --- Locked read-modify-write ----------------------------------------------------------
  enum class Commit { write, discard };
  using Change = std::function<base::Result<Commit>(State& state)>;
  // Takes the vault's locks, re-reads the file strictly (ErrVaultNotInitialized when it is
  // gone, even if this handle was opened from ".prev"), decrypts its state with this handle's
  // key ("decrypt state: ..."), applies `change` to that fresh state, writes it (unless the
  // change says discard), releases the locks and then appends `event` when it has a type and
  // something was written. On success the handle's state is the fresh state as changed. When
  // `change` or the write fails nothing is appended, the handle's state stays as it was and
  // the error is returned unchanged. The locks are not re-entrant: `change` must not call
  // `Update`, `Mutate` or the header operations.
  // When the file's sealed state is byte for byte the one this handle's state was decrypted
  // from, that state is the fresh state: it is not decrypted again, and `change` gets the
  // handle's own state (so `state()` is the state being changed). A change that says discard
  // must therefore leave the state as it found it; the handle then keeps its state and index.
  base::Error Update(const Change& change, const AuditEvent& event = {});
  // `Update` for a change whose audit events are known only once it has run: `events` is asked
  // after a change that writes, and its events take the place of `Update`'s one. Events of a
  // write are recorded beside the vault before its rename and appended before the locks are
  // released, so a write stopped in between leaves them owed, not lost.
  using EventsOfChange = std::function<std::vector<AuditEvent>()>;
  base::Error UpdateWithEvents(const Change& change, const EventsOfChange& events);
  // `Update` for a change that always writes when it succeeds.
  base::Error Mutate(const std::function<base::Error(State& state)>& change,
                     const AuditEvent& event = {});
  // `Mutate` with the events of `UpdateWithEvents`.
  base::Error MutateWithEvents(const std::function<base::Error(State& state)>& change,
                               const EventsOfChange& events);

  // Items
  // Creates the item of the trimmed name, or updates the item of that name, live or deleted
  // (a deleted one comes back under its id): kind, a copy of the value (nullopt stores null),
  // metadata replaced whole, classification reset to confidential. Errors: "item name is
  // required", "unsupported item kind %q", "mint item id: ...", and those of the write.
  base::Result<Item> UpsertItem(std::string_view name, std::string_view kind,
                                std::optional<std::string_view> value,
                                const ItemMetadata& metadata);
  // Decides and stores in one locked change: `decide` gets, for each write, the live item of
  // its trimmed name in the state read under the vault's locks (null when there is none) and
  // gives for each whether to store it, or an error (nothing is written). Each stored write is
  // the change of `UpsertItem`, with the live item's kind and metadata where the write leaves
  // them out (ErrItemNotFound when there is no live item to take them from). One write of the
  // vault, then one "item.upsert" event per stored item. Gives each write's stored item, or
  // nullopt where it was left. Errors: those of `UpsertItem`'s checks, `decide`'s, the write's.
  using ItemWriteDecision =
      std::function<base::Result<std::vector<bool>>(const std::vector<const Item*>& live)>;
  base::Result<std::vector<std::optional<Item>>> UpsertItemsDecided(
      const std::vector<ItemWrite>& writes, const ItemWriteDecision& decide);
  // The live item whose name is exactly `name` (not trimmed), or ErrItemNotFound.
  base::Result<Item> GetItem(std::string_view name) const;
  // Marks the live item of exactly `name` deleted and drops its value (id, name and metadata
  // stay), removes every alias that targets it from every binding, and writes the vault once
  // more so that the previous copy holds no value either. Errors: ErrItemNotFound, those of the
  // write.
  base::Error DeleteItem(std::string_view name);
  // The live items sorted by name in byte order; `ListItemMetadata` with null values.
  std::vector<Item> ListItems() const;
  std::vector<Item> ListItemMetadata() const;
  // Sets the classification ("confidential" or "configuration") of the live item of exactly
  // `name`, decided on the file as it is now; gives the item without its value. Errors:
  // "unknown classification %q; expected confidential or configuration", ErrItemNotFound,
  // those of the write.
  base::Result<Item> SetItemClassification(std::string_view name, std::string_view classification);
  // Stores the value as `UpsertItem` does with empty metadata and, with CaptureBind::yes, exposes
  // the item to the project of `projectDir` (`BindItemAlias`); one write (`CaptureDecided`).
  base::Result<CaptureResult> Capture(const base::Context& ctx, std::string_view projectDir,
                                      std::string_view name, std::string_view kind,
                                      std::optional<std::string_view> value, CaptureBind bind);
  // `Capture` decided in one locked change: `decide` gets what the state read under the vault's
  // locks holds under the trimmed name, as the project of `projectDir` sees it, and gives what
  // to do, or an error (nothing is written). The write is that of `UpsertItemsDecided` for
  // `write`, then, when asked, the alias change of `BindItemAlias`: one write of the vault,
  // followed by the "item.upsert" event, the "binding.alias_bind" event of an alias made now and,
  // when asked, the "capture" event. Gives what was stored, or nullopt when `decide` left the
  // name alone. Errors: those of `UpsertItem`'s checks, "resolve project path: ...", `decide`'s,
  // ErrItemNotFound (a write that leaves its kind or metadata to a live item that is not there),
  // those of the write.
  using CaptureDecider = std::function<base::Result<CaptureDecision>(const ItemSighting& seen)>;
  base::Result<std::optional<CaptureResult>> CaptureDecided(const base::Context& ctx,
                                                            std::string_view projectDir,
                                                            const ItemWrite& write,
                                                            const CaptureDecider& decide);

  // Consumers
  // Upserts store the record whole under its trimmed name, keeping the first "created_at";
  // gets and deletes trim the name, then match exactly. Missing names give ErrConsumerNotFound.
  // Errors of the app upsert: "app consumer name is required", "app consumer command is
  // required"; of the agent upsert: "agent consumer name is required", "agent id is
  // required", "agent consumer config path is required"; and those of the write.
  base::Result<AppConsumer> UpsertAppConsumer(AppConsumer consumer);
  base::Result<AppConsumer> GetAppConsumer(std::string_view name) const;
  base::Error DeleteAppConsumer(std::string_view name);
  // Sorted by name in byte order; empty while no app consumer was ever stored.
  std::vector<AppConsumer> ListAppConsumers() const;
  base::Result<AgentConsumer> UpsertAgentConsumer(AgentConsumer consumer);
  base::Result<AgentConsumer> GetAgentConsumer(std::string_view name) const;
  base::Error DeleteAgentConsumer(std::string_view name);
  std::vector<AgentConsumer> ListAgentConsumers() const;

  // Bindings and references
  // Directories are keyed as `bindingRoot` says: a directory bound itself keeps its binding,
  // any other reaches the binding of its repository's top level. Changes go through `Update`.
  // Upsert the binding keyed by the canonical path of `dir` (not its repository): trimmed
  // aliases are set over the stored ones, the policy normalised, the hook flag only ever set.
  // Errors: "resolve project path: ...", "mint binding id: ...", those of the write.
  base::Result<Binding> UpsertBinding(const base::Context& ctx, std::string_view dir,
                                      const std::map<std::string, std::string>& aliases,
                                      std::string_view policy, bool hookInstalled);
  // Exposes the live item of exactly `itemName` to the project under a fresh neutral alias that
  // the project's manifest does not declare for another item, or gives the alias it already has
  // (nothing written). Errors: ErrItemNotFound, those above.
  // `boundNow`, when given, tells whether this call made the alias (decided under the lock).
  base::Result<std::string> BindItemAlias(const base::Context& ctx, std::string_view dir,
                                          std::string_view itemName, bool* boundNow = nullptr);
  // The stored binding merged with the project manifest's references, and its value-free rows
  // sorted by alias. Errors: the manifest loader's (a missing manifest is none), the
  // ErrBindingAliasConflict "alias %q maps to %q and %q", MissingBindingItemError.
  base::Result<BindingView> ResolveBindingView(const base::Context& ctx,
                                               std::string_view dir) const;
  // What `ResolveBindingView` decides about the project, for a caller that needs the binding
  // alone: its id, root, policy and hook flag (no aliases, no rows), after the same checks with
  // the same errors (the first alias in order whose item is missing), without copying the
  // aliases or building the rows.
  base::Result<Binding> CheckBindingView(const base::Context& ctx, std::string_view dir) const;
  base::Result<Binding> resolvedBinding(const base::Context& ctx, std::string_view dir) const;
  // Whether `resolvedBinding` would give exactly `binding`, for a `binding` it gave on a handle
  // holding the same records as this one (so the same stored binding; the repository's manifest
  // may have changed since): found by looking up the manifest's aliases alone, without walking
  // or copying the stored ones. The errors of `resolvedBinding`.
  base::Result<bool> StillResolvesTo(const base::Context& ctx, std::string_view dir,
                                     const Binding& binding) const;
  // Removes the project's binding (its grants stay). Writes even when there was none.
  base::Error DeleteBinding(const base::Context& ctx, std::string_view dir);
  // Removes the stored aliases of exactly `itemName` in the binding of the repository root of
  // `dir`; gives them sorted, or nullopt (nothing written) when there were none.
  base::Result<std::optional<std::vector<std::string>>> HideItemFromProject(
      const base::Context& ctx, std::string_view dir, std::string_view itemName);
  // Every stored alias of exactly `itemName`, sorted by project root, then alias.
  std::vector<ItemExposure> ItemExposures(std::string_view itemName) const;
  // An alias of the project view or a named reference "@NAME" (trimmed first) to its item.
  // Errors: ErrReferenceNotFound (bare, or ": %q" with the reference), ReferenceNotExposedError
  // (an existing item without an alias here), ErrItemNotFound (an alias of a missing item),
  // and those of `resolvedBinding`.
  base::Result<ResolvedReference> ResolveReference(const base::Context& ctx,
                                                   std::string_view dir,
                                                   std::string_view reference) const;
  base::Result<std::string> bindingRoot(const base::Context& ctx, std::string_view dir) const;

  // Grants and authorization
  // Grants live in the vault under keys of binding, session and item (see grants.hpp); every
  // change below re-reads the vault file under its locks (`Update`), so a once grant is issued
  // and spent at most once across processes. Times come from the store's clock.
  //
  // Mints a project lease. A once request returns the active lease already stored under the
  // key (an unspent once lease or a broader one), and a session request an active session
  // lease, unchanged and without writing; otherwise the new lease replaces the stored one (a
  // spent, revoked or expired once lease included). Errors: those of `computeExpiry`,
  // "mint project lease id: ...", and those of the write.
  base::Result<ProjectLease> GrantProjectLease(std::string_view bindingID,
                                               std::string_view sessionToken,
                                               std::string_view scope, base::Duration lifetime);
  // Marks the active once lease of binding and session used. A lease of another scope is left
  // alone (success); no active once lease gives ErrOnceGrantNotConsumed.
  base::Error ConsumeProjectLease(std::string_view bindingID, std::string_view sessionToken);
  // As `GrantProjectLease`, for one item ("mint secret grant id: ...").
  base::Result<SecretGrant> GrantSecretUse(std::string_view bindingID,
                                           std::string_view sessionToken,
                                           std::string_view itemName, std::string_view scope,
                                           base::Duration lifetime, RelaxedByWindow relaxed);
  // Approves writing `references` into `destinationPath`; needs the active project lease of
  // binding and session ("active project lease required for convenience grant"). The once
  // rule is that of `GrantProjectLease`. Errors also "mint convenience grant id: ...".
  base::Result<ConvenienceGrant> GrantConvenience(std::string_view bindingID,
                                                  std::string_view sessionToken,
                                                  std::string_view destinationPath,
                                                  const std::vector<std::string>& references,
                                                  std::string_view grantedBy,
                                                  std::string_view scope,
                                                  base::Duration lifetime);
  // As `ConsumeProjectLease`, for the convenience grant of binding, destination and references.
  base::Error ConsumeConvenienceGrant(std::string_view bindingID, std::string_view destinationPath,
                                      const std::vector<std::string>& references);
  // One reveal or copy for a session, scope "once", lifetime 60s by default and at most 2m0s;
  // replaces the grant stored under the key. Errors, checked in this order: "session token is
  // required", "item name is required", "unsupported plaintext action %q", "plaintext grants
  // must use scope "once"", "plaintext grants may not exceed 2m0s", "mint plaintext grant
  // id: ...", and those of the write.
  base::Result<PlaintextGrant> GrantPlaintextUse(std::string_view sessionToken,
                                                 std::string_view itemName,
                                                 std::string_view action,
                                                 std::string_view grantedBy,
                                                 std::string_view scope, base::Duration lifetime);
  // Spends the active plaintext grant (item name trimmed); none gives ErrOnceGrantNotConsumed.
  base::Error ConsumePlaintextGrant(std::string_view sessionToken, std::string_view itemName,
                                    std::string_view action);
  bool PlaintextGrantActive(std::string_view sessionToken, std::string_view itemName,
                            std::string_view action) const;
  // One delete, expose (or the older "export") or hide of an item for a session in a project, scope
  // "once", lifetime as for plaintext grants; needs the active project lease. Errors, in this
  // order: "binding id is required", "session token is required", "item name is required",
  // "unsupported secret mutation action %q", "secret mutation grants must use scope "once"",
  // "secret mutation grants may not exceed 2m0s", "active project lease required for secret
  // mutation grant", "mint mutation grant id: ...", and those of the write.
  base::Result<MutationGrant> GrantSecretMutation(std::string_view bindingID,
                                                  std::string_view sessionToken,
                                                  std::string_view itemName,
                                                  std::string_view action,
                                                  std::string_view grantedBy,
                                                  std::string_view scope,
                                                  base::Duration lifetime);
  // Spends the active mutation grant (item name trimmed) while the project lease is active;
  // else "secret mutation grant required for <action>".
  base::Error ConsumeSecretMutationGrant(std::string_view bindingID,
                                         std::string_view sessionToken,
                                         std::string_view itemName, std::string_view action);
  // Revokes the not yet revoked secret, plaintext and mutation grants of exactly `itemName`;
  // gives the number revoked (0 writes nothing).
  base::Result<int> RevokeGrantsForItem(std::string_view itemName);
  // Revokes every not yet revoked grant of all five kinds; gives the number revoked.
  base::Result<int> RevokeAllGrants();
  // Every record of one kind, active or not, sorted by id.
  std::vector<ProjectLease> ListProjectLeases() const;
  std::vector<SecretGrant> ListSecretGrants() const;
  std::vector<PlaintextGrant> ListPlaintextGrants() const;
  std::vector<MutationGrant> ListMutationGrants() const;
  // Whether the lease of binding and session is stored and active in this handle's state.
  bool projectLeaseActive(std::string_view bindingID, std::string_view sessionToken) const;

  // Decides `request` with the decision table against this handle's state: no lock, no
  // re-read, nothing consumed.
  AccessDecision Authorize(const AccessRequest& request) const;
  // `AuthorizeBatchAndConsume` of the one request.
  base::Result<AccessDecision> AuthorizeAndConsume(const AccessRequest& request);
  // Re-reads the vault under its locks, decides every request (same order) and, only when all
  // are allowed, spends the active once grants under their keys, writes once and appends one
  // "grant.authorize.consume" event per request that spent something. A denial is a decision,
  // not an error. Errors: "authorization batch requires at least one request", "authorization
  // batch must share a project binding and session" (nothing read), those of re-read and write.
  base::Result<std::vector<AccessDecision>> AuthorizeBatchAndConsume(
      const std::vector<AccessRequest>& requests);
  // What to do about the first refused request of a batch, inside its locked change: mint the
  // grant that lifts the refusal through the minter and give true (the batch is decided again),
  // or give false (the batch stays refused), or an error.
  using RefusalHandler = std::function<base::Result<bool>(
      GrantMinter& minter, const AccessDecision& decision, const AccessRequest& request)>;
  // `AuthorizeBatchAndConsume` that asks `onRefusal` about a refusal before it gives up, all in
  // one locked change: the grants minted and the once grants spent are one write, followed by
  // the minted grants' events and then the consume events. When the batch stays refused or
  // `onRefusal` fails, the grants minted before are still written (and audited); the decisions,
  // or `onRefusal`'s error, come back. With `OnceGrantUse::request` each request is decided
  // after the once grants of the requests before it were spent, so a once grant serves only the
  // first request that uses it; still nothing is spent unless every request is allowed.
  base::Result<std::vector<AccessDecision>> AuthorizeBatchAndConsume(
      const std::vector<AccessRequest>& requests, const RefusalHandler& onRefusal,
      OnceGrantUse onceUse = OnceGrantUse::batch);
  // Whether the once grant that would satisfy `requirement` for `request` exists and was used
  // (this handle's state, no lock).
  bool OnceGrantConsumed(std::string_view requirement, const AccessRequest& request) const;

  // Manifest reviews
  // Stores the fingerprint of the expansion as reviewed for the canonical `projectRoot`
  // (nothing for a blank name; no audit event). Errors: "resolve project path: ...", the write's.
  base::Error RecordManifestTargetReview(std::string_view projectRoot,
                                         const ManifestTargetExpansion& expansion);
  // Compares the expansion with its review; reads only.
  base::Result<ManifestDrift> ManifestTargetDrift(std::string_view projectRoot,
                                                  const ManifestTargetExpansion& expansion) const;

  // Policy
  // The normalised copy of the stored policy.
  PolicyDocument GetPolicy() const;
  // Replaces the stored rules, decided on the file as it is now: unless forced, the trimmed
  // `expectedVersion` must equal the current version ("0" before the first replace), else
  // "policy version conflict: expected %q got %q". The document's own version, time and author
  // are ignored; its rules must pass `ValidatePolicy`. The stored document gets a new random
  // version, the store's time and `author` trimmed (blank: "user"); it is returned and audited
  // as "policy.update". A refusal writes nothing but leaves the re-read state in this handle.
  // Other errors: "mint policy version: ...", those of the re-read and the write.
  // `callerDetails` (an object, or null) adds its members to the event's details: who really
  // made the change when the author is only a name the caller gave.
  base::Result<PolicyDocument> ReplacePolicy(std::string_view expectedVersion, ForceReplace force,
                                             std::string_view author,
                                             const PolicyDocument& document,
                                             const base::Json& callerDetails = nullptr);

  // Configuration
  // The effective document: `normalizeConfigDocument` of the configuration in memory.
  ConfigDocument GetConfig() const;
  // Stores the value of one key (trimmed) as its rule normalises it, on the file as it is now,
  // and gives the effective document; audited as "config.update" with the key and the actor
  // (trimmed; absent or blank: "user"), never the value. Errors: "config key not found: <key>",
  // the rule's refusal (both before anything is read), those of the re-read and the write.
  // `callerDetails` as for `ReplacePolicy`.
  base::Result<ConfigDocument> SetConfigValue(std::string_view key, const base::Json& value,
                                              std::optional<std::string_view> actor = {},
                                              const base::Json& callerDetails = nullptr);

  // Backups and imports
  // Writes the state held in memory, the vault key and the raw audit log, sealed under a key
  // derived from `passphrase` (not trimmed; empty: "backup passphrase is required") and signed
  // when a signing key is configured, to `outputPath` (mode 0600, replaced atomically, a
  // symbolic link refused), then audits "override"/"backup.export". Gives the audit checkpoint
  // written into the file. Takes no lock and does not re-read the vault file.
  base::Result<AuditCheckpoint> ExportBackup(const base::Context& ctx, std::string_view outputPath,
                                             std::string_view passphrase) const;
  // The vault identity written into backups: hex SHA-256 of the vault key.
  std::string BackupVaultID() const;
  // Imports a ".env" or ".json" file (extension in any case; others: "unsupported import format
  // for <path>") and, with ImportBind::yes, exposes each item to the project as `BindItemAlias`
  // does. `itemName` names a JSON item (blank: the file's base name without its extension).
  // All or nothing: the items and the new aliases are one write of the vault, followed by their
  // "item.upsert" events in source order and then a "binding.alias_bind" event per new alias;
  // on any error the vault and the audit log are unchanged. A dotenv entry that the item store
  // refuses is named: "entry %q on line %d: item name is required".
  base::Result<std::vector<ImportedItem>> ImportPath(const base::Context& ctx,
                                                     std::string_view path,
                                                     std::string_view projectRoot,
                                                     ImportBind bind, std::string_view itemName);
  // `ImportPath` for a source held in memory (standard input), so that no copy of it lands in a
  // file. A JSON item is named `itemName` (blank: "item name is required").
  base::Result<std::vector<ImportedItem>> ImportData(const base::Context& ctx, ImportFormat format,
                                                     std::string_view data,
                                                     std::string_view projectRoot,
                                                     ImportBind bind, std::string_view itemName);
  // One "kv" item per dotenv entry in file order (empty metadata), in one write. Errors: "open
  // env file: ...", those of `ParseDotEnv`, the refusal of an entry (named as in `ImportPath`),
  // those of the write; nothing is written on any of them.
  base::Result<std::vector<Item>> ImportEnvFile(std::string_view path);
  // One "file" item tagged "json" holding the file's bytes. Errors: "read json credential:
  // ...", "decode json credential: ...", those of `UpsertItem`; nothing is written on any.
  base::Result<Item> ImportJSONCredential(std::string_view path, std::string_view itemName);

 private:
  friend class Store;
  friend class ValuelessView;
  friend base::Result<Handle> openedHandle(const Store& store, EnvelopeRead& read,
                                           base::SecureBytes vaultKey,
                                           std::optional<bool> prevBroken);
  Handle(Store store, State state, base::SecureBytes vaultKey);
  // The envelope a header change builds on, under the vault's lock: read with fallback, its
  // state settled under this handle's key (the fallback reported).
  base::Result<EnvelopeRead> readForHeaderChange() const;
  // The project's stored binding and manifest aliases, as `resolvedBinding` merges them.
  struct ProjectAliases;
  base::Result<ProjectAliases> projectAliases(const base::Context& ctx, std::string_view dir) const;
  // The merged binding's members besides its aliases.
  static Binding bindingMembers(const ProjectAliases& aliases);

  // Whether `data` is the sealed state that `state_` is the decryption of.
  bool holdsStateOf(const sealedBlob& data) const;

  Store store_;
  IndexedState state_;  // replaced or changed only by `Update`, which drops its index then
  base::SecureBytes vaultKey_;
  // The sealed state (nonce and ciphertext) that `state_` is exactly the decryption of; null
  // when there is none (the state was changed since, or did not come from a file).
  std::shared_ptr<const sealedBlob> decodedFrom_;
  std::string grantActor_ = "user";
  // The vault file `decodedFrom_` was read from, held open; null when there is none (the
  // state came from the previous copy, or was read, changed or written since).
  std::shared_ptr<const VaultFilePin> pin_;
  std::string fromPrevBecause_;
  // What the open found wrong with the previous copy, and what it did about it; empty when
  // nothing.
  std::string prevCopyNote_;
  // When the open passed over the vault file's damaged header: that header, the previous
  // copy's that opened the vault instead, and what was wrong. A change that finds the vault
  // file still so keeps it aside and writes the sound header.
  std::optional<envelopeHeader> damagedHeader_;
  std::optional<envelopeHeader> soundHeader_;
  base::Error headerDamage_;
  void passOverKnownDamage(EnvelopeRead& read) const;
};

// What an open would pass over silently in the files beside the vault: the message of a vault
// left only in its previous or a damaged copy (the vault file missing), else a previous copy
// that is the vault file under a second name, or is there but does not decode ("previous vault
// copy <path> does not decode: ..."). Empty when none holds.
std::string VaultFileProblem(const Store& store);

// Appends the audit events that vault writes stopped between their rename and their appends
// (a kill, a crash) still owe the log, and drops the record of writes that never took the vault's
// name. Looks for the record without any lock; only when there is one it takes the vault's locks,
// and skips (nothing done) while another writer holds them, since that writer settles it first.
// Gives the gap it cannot close: why the log still lacks the events of a written change.
base::Error SettlePendingAuditEvents(const Store& store);
// Why the log lacks the events of a written change, read without settling anything; empty when
// nothing is owed.
std::string PendingAuditGap(const Store& store);

// Completes a restore that stopped between its first and its last change of the home (a crash,
// a kill): while the restore journal exists the vault file and audit log may not belong
// together, so both are put back from the pre-restore snapshot it names and the journal is
// removed. Gives that snapshot directory, or empty when there was nothing to do. Waits for a
// restore that is still running. Errors: "read restore journal: ...", a journal that names no
// snapshot, "roll back interrupted restore from <dir>: ..." (the journal then stays).
base::Result<std::string> RecoverInterruptedRestore(const paths::Paths& p,
                                                    const base::Environment& env);

// The master-password policy of setup and bootstrap: at least 12 code points, more than one
// distinct code point.
base::Error EnforcePasswordPolicy(std::string_view password);

// The stored convenience key: trimmed; empty gives ErrKeyringUnavailable; hex of at least one
// byte gives those bytes; otherwise the stored text's own bytes.
base::Result<base::SecureBytes> decodeConvenienceKey(std::string_view stored);

}  // namespace velk::store
