#include "base/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.hpp"

namespace velk::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One registration made by `AfterFunc`.
struct AfterState {
  std::function<void()> f;
  Mutex mu;
  CondVar cv;
  bool finished GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);

  void run() {
    {
      MutexLock lock(mu);
      runner = std::this_thread::get_id();
    }
    f();
    {
      MutexLock lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

class Timer;

}  // namespace

struct Context::Node {
  std::shared_ptr<Node> parent;
  // The nearest node (this one included) that can be cancelled; null when none.
  // Ancestors stay alive through `parent`.
  Node* doneNode = nullptr;
  std::optional<Time> deadline;  // effective: the earliest up the chain
  SteadyClock::time_point steadyEffective = SteadyClock::time_point::max();

  bool hasValue = false;
  std::string key;
  std::any value;

  // Cancellation state, used when this node is its own `doneNode`.
  bool ownDeadline = false;
  SteadyClock::time_point steadyDeadline{};
  Mutex mu;
  CondVar cv;
  Error err GUARDED_BY(mu);
  int eventFd GUARDED_BY(mu) = -1;
  std::unordered_map<Node*, std::weak_ptr<Node>> children GUARDED_BY(mu);
  std::unordered_map<AfterState*, std::shared_ptr<AfterState>> callbacks GUARDED_BY(mu);
  bool registeredWithParent = false;

  // Guarded by the timer's mutex.
  bool timerRegistered = false;
  std::multimap<SteadyClock::time_point, std::pair<Node*, std::weak_ptr<Node>>>::iterator
      timerEntry;

  ~Node();
};

namespace {

using Node = Context::Node;

void cancelNode(Node* node, const Error& err);
bool deadlinePassed(Node* n);

// The one thread that fires every deadline. Leaked on purpose: it must outlive every context,
// including ones destroyed during static destruction.
class Timer {
 public:
  static Timer& Get() {
    static Timer* timer = new Timer();
    return *timer;
  }

  void Add(const std::shared_ptr<Node>& node) {
    MutexLock lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    node->timerEntry = entries_.emplace(node->steadyDeadline, std::make_pair(node.get(), node));
    node->timerRegistered = true;
    if (node->timerEntry == entries_.begin()) cv_.notify_one();
  }

  void Remove(Node* node) {
    MutexLock lock(mu_);
    if (!node->timerRegistered) return;
    entries_.erase(node->timerEntry);
    node->timerRegistered = false;
  }

 private:
  void loop() {
    for (;;) {
      std::vector<std::shared_ptr<Node>> due;
      {
        UniqueLock lock(mu_);
        if (entries_.empty()) {
          cv_.wait(lock);
          continue;
        }
        auto first = entries_.begin()->first;
        if (SteadyClock::now() < first) {
          cv_.wait_until(lock, first);
          continue;
        }
        auto now = SteadyClock::now();
        while (!entries_.empty() && entries_.begin()->first <= now) {
          auto& [raw, weak] = entries_.begin()->second;
          raw->timerRegistered = false;
          if (auto n = weak.lock()) due.push_back(std::move(n));
          entries_.erase(entries_.begin());
        }
      }
      for (auto& n : due) cancelNode(n.get(), ErrDeadlineExceeded);
      // `due` is released here, outside the lock: a node's destructor takes the lock.
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<SteadyClock::time_point, std::pair<Node*, std::weak_ptr<Node>>> entries_
      GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

void signalEventFd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Marks `node` done with `err`, then cancels its children and runs its callbacks. The caller
// keeps `node` alive.
void cancelNode(Node* node, const Error& err) {
  std::unordered_map<Node*, std::weak_ptr<Node>> children;
  std::unordered_map<AfterState*, std::shared_ptr<AfterState>> callbacks;
  // A passed deadline may already have been reported by `Err` before the timer thread got to
  // it; that first cause stays the context's cause.
  const bool passed = !Is(err, ErrDeadlineExceeded) && deadlinePassed(node);
  {
    MutexLock lock(node->mu);
    if (node->err) return;
    node->err = passed ? ErrDeadlineExceeded : err;
    children.swap(node->children);
    callbacks.swap(node->callbacks);
    if (node->eventFd >= 0) signalEventFd(node->eventFd);
  }
  node->cv.notify_all();
  if (node->ownDeadline) Timer::Get().Remove(node);
  if (node->registeredWithParent && node->parent && node->parent->doneNode) {
    Node* p = node->parent->doneNode;
    MutexLock lock(p->mu);
    p->children.erase(node);
  }
  for (auto& [raw, weak] : children) {
    if (auto child = weak.lock()) cancelNode(child.get(), err);
  }
  for (auto& [raw, state] : callbacks) state->run();
}

// Fires deadlines that have passed but that the timer thread has not reached yet, so that a
// context whose deadline is over always reports it.
void checkDeadlines(Node* n) {
  auto now = SteadyClock::now();
  if (now < n->steadyEffective) return;
  for (Node* p = n; p != nullptr; p = p->parent ? p->parent->doneNode : nullptr) {
    if (p->ownDeadline && now >= p->steadyDeadline) {
      cancelNode(p, ErrDeadlineExceeded);  // alive: it is `n` or one of its ancestors
      return;
    }
  }
}

// Whether a deadline of `n` or of one of its ancestors has passed.
bool deadlinePassed(Node* n) {
  const auto now = SteadyClock::now();
  if (now < n->steadyEffective) return false;
  for (Node* p = n; p != nullptr; p = p->parent ? p->parent->doneNode : nullptr) {
    if (p->ownDeadline && now >= p->steadyDeadline) return true;
  }
  return false;
}

Time realNow() {
  auto sinceEpoch =
      std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
  return Time::FromUnixNano(sinceEpoch.count());
}

std::shared_ptr<Node> newCancelNode(const std::shared_ptr<Node>& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent;
  node->doneNode = node.get();
  if (parent) {
    node->deadline = parent->deadline;
    node->steadyEffective = parent->steadyEffective;
  }
  return node;
}

// Links `node` below its parent's cancellation, or cancels it at once when the parent is done.
void propagate(const std::shared_ptr<Node>& node) {
  if (!node->parent || !node->parent->doneNode) return;
  Node* p = node->parent->doneNode;
  Error parentErr;
  {
    MutexLock lock(p->mu);
    if (p->err) {
      parentErr = p->err;
    } else {
      p->children.emplace(node.get(), node);
      node->registeredWithParent = true;
    }
  }
  if (parentErr) cancelNode(node.get(), parentErr);
}

CancelFunc makeCancel(const std::shared_ptr<Node>& node) {
  return [weak = std::weak_ptr<Node>(node)] {
    if (auto n = weak.lock()) cancelNode(n.get(), ErrCanceled);
  };
}

}  // namespace

Context::Node::~Node() {
  if (ownDeadline) Timer::Get().Remove(this);
  if (registeredWithParent && parent && parent->doneNode) {
    Node* p = parent->doneNode;
    MutexLock lock(p->mu);
    p->children.erase(this);
  }
  if (eventFd >= 0) ::close(eventFd);
}

Context::Context() = default;

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto node = newCancelNode(parent.node_);
  propagate(node);
  return {Context(node), makeCancel(node)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Time deadline) {
  if (auto current = parent.Deadline(); current && *current <= deadline) {
    return WithCancel(parent);
  }
  auto node = newCancelNode(parent.node_);
  node->deadline = deadline;
  node->ownDeadline = true;
  // Measured against the real clock, not the environment's replaceable clock; capped so that far-away
  // deadlines cannot overflow the monotonic clock.
  Duration remaining = std::clamp<Duration>(deadline.Sub(realNow()), -std::chrono::hours(1),
                                            std::chrono::hours(24 * 365 * 100));
  node->steadyDeadline = SteadyClock::now() + remaining;
  node->steadyEffective = node->steadyDeadline;
  propagate(node);
  if (remaining <= Duration::zero()) {
    cancelNode(node.get(), ErrDeadlineExceeded);
  } else {
    Timer::Get().Add(node);
  }
  return {Context(node), makeCancel(node)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, realNow().Add(timeout));
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  if (parent.node_) {
    node->doneNode = parent.node_->doneNode;
    node->deadline = parent.node_->deadline;
    node->steadyEffective = parent.node_->steadyEffective;
  }
  node->hasValue = true;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(node);
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

// A deadline that has passed is reported at once, but its cancellation (and the functions that
// wait for it) is left to the timer thread: the caller may hold a lock that one of them takes.
Error Context::Err() const {
  if (!node_ || !node_->doneNode) return {};
  Node* d = node_->doneNode;
  {
    MutexLock lock(d->mu);
    if (d->err) return d->err;
  }
  if (deadlinePassed(d)) return ErrDeadlineExceeded;
  return {};
}

bool Context::WaitFor(Duration timeout) const {
  if (!node_ || !node_->doneNode) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  Node* d = node_->doneNode;
  {
    UniqueLock lock(d->mu);
    d->cv.wait_for(lock, timeout, [&]() REQUIRES(d->mu) { return static_cast<bool>(d->err); });
  }
  return Done();
}

void Context::Wait() const {
  if (!node_ || !node_->doneNode) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  Node* d = node_->doneNode;
  UniqueLock lock(d->mu);
  d->cv.wait(lock, [&]() REQUIRES(d->mu) { return static_cast<bool>(d->err); });
}

int Context::DoneFd() const {
  if (!node_ || !node_->doneNode) return -1;
  Node* d = node_->doneNode;
  checkDeadlines(d);
  MutexLock lock(d->mu);
  if (d->eventFd < 0) {
    d->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->eventFd >= 0 && d->err) signalEventFd(d->eventFd);
  }
  return d->eventFd;
}

std::optional<Time> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::function<bool()> Context::AfterFunc(std::function<void()> f) const {
  if (!node_ || !node_->doneNode) return [] { return true; };
  Node* d = node_->doneNode;
  auto state = std::make_shared<AfterState>();
  state->f = std::move(f);
  bool doneAlready = false;
  {
    MutexLock lock(d->mu);
    if (d->err) {
      doneAlready = true;
    } else {
      d->callbacks.emplace(state.get(), state);
    }
  }
  if (doneAlready) {
    state->run();
    return [] { return false; };
  }
  // Holding the node keeps the registration's owner alive until the stop function is dropped.
  return [node = node_, state] {
    Node* d = node->doneNode;
    {
      MutexLock lock(d->mu);
      if (d->callbacks.erase(state.get()) > 0) return true;
    }
    // Already handed to cancellation: wait until it has run, unless we are inside it.
    UniqueLock lock(state->mu);
    if (state->runner == std::this_thread::get_id()) return false;
    state->cv.wait(lock, [&]() REQUIRES(state->mu) { return state->finished; });
    return false;
  };
}

}  // namespace velk::base
