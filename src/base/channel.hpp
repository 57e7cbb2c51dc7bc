// A bounded multi-producer, multi-consumer queue between threads.
//
// `Send` blocks while the queue is full; `Recv` blocks while it is empty. After `Close`, sends
// fail and receivers drain what is left, then get nullopt. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "base/thread_annotations.hpp"

namespace velk::base {

template <class T>
class Channel {
 public:
  // A capacity of 0 is treated as 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. False (and `v` dropped) when the channel is closed.
  bool Send(T v) {
    UniqueLock lock(mu_);
    notFull_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    return pushLocked(lock, std::move(v));
  }

  // Like `Send`, but also gives up (false) when `ctx` is done first.
  bool Send(const Context& ctx, T v) {
    auto stop = ctx.AfterFunc([this] { wakeAll(); });
    bool ok = false;
    {
      UniqueLock lock(mu_);
      notFull_.wait(
          lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      if (!ctx.Done()) ok = pushLocked(lock, std::move(v));
    }
    stop();
    return ok;
  }

  // Never blocks: false when full or closed.
  bool TrySend(T v) {
    UniqueLock lock(mu_);
    if (items_.size() >= capacity_) return false;
    return pushLocked(lock, std::move(v));
  }

  // Blocks while empty and open. nullopt once closed and drained.
  std::optional<T> Recv() {
    UniqueLock lock(mu_);
    notEmpty_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Like `Recv`, but also gives up (nullopt) when `ctx` is done first; check `ctx.Err()` to
  // tell that from a closed channel.
  std::optional<T> Recv(const Context& ctx) {
    auto stop = ctx.AfterFunc([this] { wakeAll(); });
    std::optional<T> out;
    {
      UniqueLock lock(mu_);
      notEmpty_.wait(lock,
                     [&]() REQUIRES(mu_) { return closed_ || !items_.empty() || ctx.Done(); });
      if (!items_.empty() || !ctx.Done()) out = popLocked(lock);
    }
    stop();
    return out;
  }

  // Like `Recv`, but gives up (nullopt) after `timeout`.
  std::optional<T> RecvFor(std::chrono::nanoseconds timeout) {
    UniqueLock lock(mu_);
    notEmpty_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return popLocked(lock);
  }

  // Never blocks: nullopt when empty.
  std::optional<T> TryRecv() {
    UniqueLock lock(mu_);
    return popLocked(lock);
  }

  // Wakes every waiter; later sends fail. Idempotent.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Unlocks `lock` (a lock on `mu_`) before waking a receiver.
  bool pushLocked(UniqueLock& lock, T&& v) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    if (closed_) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Unlocks `lock` (a lock on `mu_`) before waking a sender.
  std::optional<T> popLocked(UniqueLock& lock) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return out;
  }

  // Taking the lock first makes sure a waiter that just checked `ctx.Done()` is asleep before
  // the notification.
  void wakeAll() {
    { MutexLock lock(mu_); }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar notEmpty_, notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace velk::base
