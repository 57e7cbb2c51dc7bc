/*
 * Numbers each published event, keeps it in a bounded history and offers it to every subscriber's
 * queue, all under one mutex. A subscriber that reconnects combines subscribe with replaySince;
 * these lock separately, so subscribing first can deliver an event twice, while replaying first
 * can miss one.
 */
#include "brokerstate/events.hpp"

#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "base/thread_annotations.hpp"

namespace velk::brokerstate {
namespace {

// An unsigned 64-bit decimal: digits only, no sign, nullopt when it overflows.
std::optional<std::uint64_t> parseEventID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The parse must use up the whole text: "12a" stops at the "a" and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

EventQueuePtr runtimeEventHub::subscribe() {
  auto queue = std::make_shared<EventQueue>(kQueueSize);
  base::MutexLock lock(mu_);
  subscribers_.insert(queue);
  return queue;
}

void runtimeEventHub::unsubscribe(const EventQueuePtr& queue) {
  base::MutexLock lock(mu_);
  if (subscribers_.erase(queue) > 0) queue->Close();
}

void runtimeEventHub::publish(std::string_view name, std::string_view data) {
  base::MutexLock lock(mu_);
  ++nextID_;
  runtimeEvent event{std::to_string(nextID_), std::string(name), std::string(data)};
  history_.push_back(event);
  while (history_.size() > kMaxHistory) history_.pop_front();
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if ((*it)->TrySend(event)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = subscribers_.erase(it);
  }
}

std::vector<runtimeEvent> runtimeEventHub::replaySince(std::string_view lastID) const {
  std::string trimmed = base::TrimSpace(lastID);
  std::optional<std::uint64_t> after = parseEventID(trimmed);
  if (!after) return {};
  base::MutexLock lock(mu_);
  std::vector<runtimeEvent> out;
  // After 300 events the history holds 45 to 300, so a last id of 10 replays from 45, with no sign
  // that 11 to 44 are gone.
  for (const runtimeEvent& event : history_) {
    std::optional<std::uint64_t> id = parseEventID(event.ID);
    if (id && *id > *after) out.push_back(event);
  }
  return out;
}

}  // namespace velk::brokerstate
