// The audit key one run appends with.
//
// A run (one command line, one agent tool-server connection, the daemon) learns the vault's
// audit key only once it has opened the vault; from then on its audit events are keyed with it.
// The key lives here, reached through the run's environment (`Environment::auditKey`), together
// with where that vault's keyed audit chain began. The audit log package installs and reads it.
// Safe to use from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/crypto.hpp"
#include "base/thread_annotations.hpp"

namespace velk::base {

class AuditKeySlot {
 public:
  // Where a keyed audit chain began: its first keyed event's sequence number and hash.
  struct ChainStart {
    std::int64_t sequence = 0;
    std::string hash;
  };

  // Holds a copy of `key` (empty: none) and forgets the chain start, which belongs to the vault
  // the key came from.
  void Set(ByteView key) {
    WriterLock lock(mu_);
    key_ = SecureBytes(key.data(), key.size());
    start_.reset();
  }
  void Clear() { Set(ByteView()); }
  // A copy of the key; empty when none is held.
  SecureBytes Get() const {
    ReaderLock lock(mu_);
    return key_;
  }
  // The chain start noted for the key held; none when unknown.
  std::optional<ChainStart> Start() const {
    ReaderLock lock(mu_);
    return start_;
  }
  // Notes `start` for `key`, only while `key` is still the key held (another thread may have
  // installed another since).
  void NoteStart(ByteView key, ChainStart start) {
    WriterLock lock(mu_);
    if (key_.view() == key.sv()) start_ = std::move(start);
  }

 private:
  mutable SharedMutex mu_;
  SecureBytes key_ GUARDED_BY(mu_);
  std::optional<ChainStart> start_ GUARDED_BY(mu_);
};

}  // namespace velk::base
