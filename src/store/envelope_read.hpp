// How the store settles on an envelope when the vault file is missing or damaged: the read
// that falls back to the previous copy, and its report. Internal to the store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "store/envelope.hpp"
#include "store/store.hpp"

namespace velk::store {

// The identity of a file as stat(2) tells it: a file replaced or rewritten gets another.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const base::FileInfo& info);

// The vault file that a read took its bytes from, held open. While the descriptor is open no
// other file of the file system can have its inode number, and no writer of the vault rewrites
// the vault file in place: each one writes a new file and renames it over the vault's name
// (the previous copy is the old vault file under a second name, or a new file). So while the
// vault's name still gives this inode with the same size and times, the file holds the bytes
// that were read.
struct VaultFilePin {
  base::UniqueFd fd;
  FileStamp stamp;
  envelopeHeader header;  // the header decoded from those bytes

  // Whether the vault file is still the one read. The caller holds the vault's lock, so that
  // no writer of this or another process replaces it meanwhile.
  bool stillNamedBy(const Store& store) const;
  // What the write of a change reads the file as, instead of its bytes (read again from the
  // descriptor only when they are needed).
  Store::PriorVaultFile prior() const;
};

// The vault file held open, when `fd` is open on the file whose `bytes` were just read and the
// vault's name gives that same file, unchanged, now that they are; `header` is theirs.
std::shared_ptr<const VaultFilePin> pinRead(const Store& store, base::UniqueFd fd,
                                            std::string_view bytes, const envelopeHeader& header);

// The envelope a read settled on: the vault file's bytes and envelope, or, when `fromPrev`, the
// previous copy's, with `damage` saying why the vault file was passed over.
struct EnvelopeRead {
  std::string bytes;
  fileEnvelope env;
  bool fromPrev = false;
  base::Error damage;
  // The vault file's own bytes when it was there but passed over.
  std::string damagedBytes;
  // The vault file held open, when the read settled on its bytes and nothing replaced it while
  // they were read.
  std::shared_ptr<const VaultFilePin> pin;
  // `env.data` decoded from base64 ahead of its key (`decodeSealed`), when an opener had the
  // time while the key was derived; `settleState` then decrypts it without decoding it again.
  std::optional<base::Bytes> sealed;
  // The vault file's own header, when it did not give the vault key and its previous copy's
  // did (`unlockPastDamagedHeader`): `env.header` is then the previous copy's, `env.data` still
  // the vault file's (its state is the newest when it opens), `fromPrev` is set and `damage`
  // says what was wrong with the header.
  std::optional<envelopeHeader> damagedHeader;
};

// Whether a missing vault file may be replaced by its previous copy. Changes refuse it (the
// vault must be restored first); a vault file that is there but does not decode falls back for
// reads and changes alike, so that both see the same state.
enum class MissingVault { fallBack, fail };

// The vault file, else its previous copy when the vault file is missing (as `missing` allows)
// or does not decode and the previous copy does. Errors: ErrVaultNotInitialized, "read vault:
// ...", "decode vault: ..." (the vault file's failure when the previous copy does not help).
base::Result<EnvelopeRead> readWithFallback(const Store& store, MissingVault missing);

// When the vault file is missing but its previous copy decodes, or a damaged copy kept aside
// ("<vault>.damaged-*") is there: an error that says so and names the repair (it wraps
// ErrVaultFileMissing and ErrVaultNotInitialized). Else no error.
base::Error leftoverVaultError(const Store& store);

// The state of `read` under `vaultKey`. The key opened the header's wrap, so a vault file whose
// state then does not decode or authenticate is damaged, not opened with a wrong key: its state
// is passed over for the previous copy's under the same key, and `read` becomes the vault
// file's header (a password change made since stays) over the previous copy's data, `fromPrev`,
// with the state's failure as its damage. The previous copy must be of the same vault (the same
// creation time): a handle kept across a restore finds no stand-in. Errors: "decrypt state: %w"
// (the vault file's failure when the previous copy does not help, or the previous copy's when it
// was read already).
base::Result<State> settleState(const Store& store, EnvelopeRead& read, base::ByteView vaultKey);

// The handle of a vault whose wrap `vaultKey` opened: its state settled, the fallback reported
// once the handle has keyed the store's audit log, and a broken previous copy refreshed.
// `prevBroken`, when given, is what `prevCopyBroken` said a moment ago.
base::Result<Handle> openedHandle(const Store& store, EnvelopeRead& read,
                                  base::SecureBytes vaultKey,
                                  std::optional<bool> prevBroken = std::nullopt);

// The vault key that `header`'s password wrap holds, opened with the key in `cache` when it was
// derived from `masterPassword` for that header's derivation spec and wrap, else with a key
// derived now (which replaces `cache`; a wrong password empties it). Errors: those of the
// derivation, ErrInvalidMasterPassword.
// When the wrap does not open, `failedKey` (if given) receives the key that was tried.
base::Result<base::SecureBytes> unwrapWithCachedKey(const Store& store,
                                                    std::string_view masterPassword,
                                                    const envelopeHeader& header,
                                                    std::optional<DerivedPasswordKey>& cache,
                                                    base::SecureBytes* failedKey = nullptr);

// `unwrapWithCachedKey` of `read`'s header, else `unlockPastDamagedHeader`.
base::Result<base::SecureBytes> unlockPastDamagedHeader(const Store& store, EnvelopeRead& read,
                                                        std::string_view masterPassword,
                                                        std::optional<DerivedPasswordKey>& cache);

// Whether two derivation specs are the same in every member.
bool sameKdfSpec(const kdfSpec& a, const kdfSpec& b);

// Whether two headers hold the same key derivation, password wrap and creation time.
bool sameKeyHeader(const envelopeHeader& a, const envelopeHeader& b);

// Makes `read` (of the vault file) one whose header is `sound` in place of the vault file's own
// damaged one, for `damage` (see `EnvelopeRead::damagedHeader`).
void passOverDamagedHeader(EnvelopeRead& read, const envelopeHeader& sound, base::Error damage);

// After the vault file's header in `read` did not give the vault key for `masterPassword`
// (`failure`: the derivation's error or ErrInvalidMasterPassword; `key`: the key its spec gave,
// when it gave one): when the previous copy's header gives it, and the vault file's header is
// not a sound wrap of its own (another password's), the header is damage, not a wrong password,
// and `read` passes over it (`passOverDamagedHeader`). Else `failure`. A second derivation is
// paid only when the two headers' specs differ.
base::Result<base::SecureBytes> unlockPastDamagedHeader(const Store& store, EnvelopeRead& read,
                                                        std::string_view masterPassword,
                                                        const base::SecureBytes* key,
                                                        base::Error failure);

// What `read` found the vault file to be, for the write that follows it under the same lock.
Store::PriorVaultFile priorVaultFile(const EnvelopeRead& read);

// The key-derivation settings of the envelope whose text begins with `prefix`, when its "header"
// is the first member and lies whole in the prefix (as every envelope written here has it);
// else none. A guess made before the whole file is read and decoded: the caller checks it
// against the decoded header.
std::optional<kdfSpec> PeekKdfSpec(std::string_view prefix);
// The whole header of such a prefix, the same way.
std::optional<envelopeHeader> PeekHeader(std::string_view prefix);

// Room for the header at the start of a vault file.
inline constexpr size_t kHeaderPeekSize = 16 << 10;

// `PeekHeader` of the first `kHeaderPeekSize` bytes of the file at `path`; none when it cannot
// be read.
std::optional<envelopeHeader> PeekFileHeader(const base::Environment& env, const std::string& path);
// The same of the file open as `fd`.
std::optional<envelopeHeader> PeekHeaderAt(int fd);

// After an open from the vault file itself: a previous copy that is there but does not decode
// (a write killed while an older version rewrote it in place) is written afresh from the vault
// file's bytes, so that the vault has a fallback again. Best effort, and only when the vault's
// lock is free at once; the vault file must still hold the bytes read.
// `prevBroken`, when given, is what `prevCopyBroken` said a moment ago (checked again under the
// lock before anything is written).
void refreshBrokenPrev(const Store& store, const EnvelopeRead& read,
                       std::optional<bool> prevBroken = std::nullopt);

// Writes the previous copy afresh from the vault file's bytes that `read` holds, when the
// vault's lock is free at once and the vault file still holds those bytes. Whether it did.
bool rewritePrevFrom(const Store& store, const EnvelopeRead& read);

// After an open from the vault file itself with `vaultKey`: a previous copy that does not
// decode, is the vault file under a second name, or does not open under the vault's key or has
// a damaged header while being of the same vault, is written afresh from the vault file's bytes
// (as `refreshBrokenPrev` does); one of another vault (another creation time and key) is only
// reported, on standard error once per process. Gives what was found and done, for the doctor;
// empty when the previous copy is sound or absent. `prevBroken` as for `refreshBrokenPrev`.
std::string mendPrevCopy(const Store& store, const EnvelopeRead& read, base::ByteView vaultKey,
                         std::optional<bool> prevBroken = std::nullopt);

// Whether the previous copy is there but does not decode, or is the vault file under a second
// name (one that this process has seen
// decode since it last changed is not read again).
bool prevCopyBroken(const Store& store);

// For a read from the previous copy: tells the user on standard error, once per process, vault
// path and damage, which file was passed over, which copy was read and what to do; and appends
// the "deny" fallback event. Openers call it once the handle exists, so that the event is keyed
// like the handle's other events.
void reportFallback(const Store& store, const EnvelopeRead& read);

}  // namespace velk::store
