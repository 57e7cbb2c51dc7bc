// The daemon's in-memory publish/subscribe board.
//
// Operations that change what the companion application shows publish a short named event
// whose data is a JSON object as text. Each subscriber gets a queue with room for 8 events;
// the hub never waits for one: a subscriber whose queue is full when an event arrives is
// dropped and its queue closed. The last 256 events are kept so that a reconnecting
// subscriber can replay what it missed. Ids count the events of one daemon run from 1.
// Safe to use from several threads: one mutex is held for the whole of each operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/thread_annotations.hpp"

namespace velk::brokerstate {

struct runtimeEvent {
  std::string ID;    // the event's number in decimal
  std::string Name;  // the topic, e.g. "dashboard.changed"
  std::string Data;  // a JSON object as text

  friend bool operator==(const runtimeEvent&, const runtimeEvent&) = default;
};

using EventQueue = base::Channel<runtimeEvent>;
using EventQueuePtr = std::shared_ptr<EventQueue>;

class runtimeEventHub {
 public:
  static constexpr std::size_t kQueueSize = 8;
  static constexpr std::size_t kMaxHistory = 256;

  // A new queue with room for 8 events, registered as a subscriber.
  EventQueuePtr subscribe();
  // Removes and closes a registered queue; anything else is left alone.
  void unsubscribe(const EventQueuePtr& queue);
  // Numbers, keeps and distributes one event without waiting for any subscriber.
  void publish(std::string_view name, std::string_view data);
  // Copies of the kept events numbered above `lastID` (trimmed decimal), oldest first; nothing
  // when it is blank or not an unsigned 64-bit number.
  std::vector<runtimeEvent> replaySince(std::string_view lastID) const;

 private:
  mutable base::Mutex mu_;
  std::set<EventQueuePtr> subscribers_ GUARDED_BY(mu_);
  std::deque<runtimeEvent> history_ GUARDED_BY(mu_);
  std::uint64_t nextID_ GUARDED_BY(mu_) = 0;
};

using EventHubPtr = std::shared_ptr<runtimeEventHub>;

}  // namespace velk::brokerstate
