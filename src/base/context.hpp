// Cancellation, deadlines and request values carried down a tree of contexts.
//
// A `Context` is a cheap, copyable handle to a node in a tree. Cancelling a node cancels every
// node below it; a node with a deadline cancels itself when the deadline passes (one shared timer
// thread serves every deadline). Values are looked up from the node towards the root.
// Deadlines are `base::Time` instants of the real clock (not the environment's replaceable clock); the
// time left is measured on the monotonic clock from the moment a deadline is set. Every member
// is safe to call from several threads at once.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::base {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context;
// Cancels the context it came with (idempotent, safe from any thread).
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  static Context WithValue(const Context& parent, std::string key, std::any value);

  // The value of the nearest `WithValue` with this key, or nullptr. The pointer stays valid
  // while this context (or a copy) lives.
  const std::any* Value(std::string_view key) const;

  // Success while running; then `ErrCanceled` or `ErrDeadlineExceeded` (the first cause wins).
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Blocks until done or until `timeout` passes; true when done.
  bool WaitFor(Duration timeout) const;
  // Blocks until done (forever for a context that can never be done).
  void Wait() const;
  // A descriptor that becomes readable once the context is done (for poll loops); -1 when the
  // context can never be done (poll ignores negative descriptors). Owned by the context; do not
  // read or close it.
  int DoneFd() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Time> Deadline() const;

  // Runs `f` once on some thread when the context is done (at once, on this thread, when it
  // already is). The returned function unregisters `f` and reports whether it did so before `f`
  // started. Keep `f` short: it runs while cancellation is propagating.
  std::function<bool()> AfterFunc(std::function<void()> f) const;

  struct Node;  // the shared state behind a handle; defined and used only in context.cpp

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

inline Context Background() { return Context::Background(); }
inline std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::WithCancel(parent);
}
inline std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  return Context::WithDeadline(parent, deadline);
}
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return Context::WithTimeout(parent, timeout);
}
inline Context WithValue(const Context& parent, std::string key, std::any value) {
  return Context::WithValue(parent, std::move(key), std::move(value));
}

}  // namespace velk::base
