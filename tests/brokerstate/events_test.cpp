/*
 * Checks the event hub, which numbers events from 1, keeps the latest for replay and hands each to
 * its subscribers' queues. A client that comes back names the last id it saw and gets the events
 * after it. A subscriber whose queue is full loses its place, so publishing does not wait for it.
 */
#include "brokerstate/events.hpp"

#include <gtest/gtest.h>

namespace velk::brokerstate {
namespace {

std::vector<std::string> ids(const std::vector<runtimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.ID);
  return out;
}

TEST(EventHubTest, NumbersEventsAndKeepsTheLast256) {
  runtimeEventHub hub;
  hub.publish("dashboard.changed", R"({"source":"session.open"})");
  auto first = hub.replaySince("0");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (runtimeEvent{"1", "dashboard.changed", R"({"source":"session.open"})"}));

  for (int i = 2; i <= 300; ++i) hub.publish("audit.changed", "{}");
  auto all = hub.replaySince("0");
  ASSERT_EQ(all.size(), 256u);
  // 300 published less 256 kept: ids 1 to 44 are gone, and asking from "0" gives what is left.
  EXPECT_EQ(all.front().ID, "45");
  EXPECT_EQ(all.back().ID, "300");
}

TEST(EventHubTest, ReplaySince) {
  runtimeEventHub hub;
  for (int i = 0; i < 5; ++i) hub.publish("e", "{}");
  struct Case {
    std::string lastID;
    std::vector<std::string> want;
  };
  // An id that is no plain decimal number within 64 bits yields nothing, not the whole history.
  // Blanks around a number are ignored.
  const std::vector<Case> cases = {
      {"0", {"1", "2", "3", "4", "5"}},
      {" 3 ", {"4", "5"}},
      {"5", {}},
      {"99", {}},
      {"", {}},
      {"   ", {}},
      {"abc", {}},
      {"-1", {}},
      {"+1", {}},
      {"18446744073709551616", {}},  // beyond 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(ids(hub.replaySince(c.lastID)), c.want) << c.lastID;
}

TEST(EventHubTest, SlowSubscriberIsDroppedOthersGoOn) {
  runtimeEventHub hub;
  EventQueuePtr slow = hub.subscribe();
  EventQueuePtr fast = hub.subscribe();
  for (int i = 1; i <= 8; ++i) {
    hub.publish("e", "{}");
    // Taking each event at once keeps this queue empty, so only the slow one fills up.
    ASSERT_TRUE(fast->TryRecv());
  }
  hub.publish("e", "{}");  // the 9th: slow has 8 undelivered
  auto ninth = fast->TryRecv();
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->ID, "9");
  EXPECT_TRUE(slow->closed());
  // Closing the queue keeps what was already in it: events 1 to 8 can still be received, and the
  // 9th is not among them.
  int drained = 0;
  while (slow->Recv()) ++drained;
  EXPECT_EQ(drained, 8);

  hub.unsubscribe(slow);  // already dropped: nothing happens
  hub.publish("e", "{}");
  EXPECT_TRUE(fast->TryRecv());
  hub.unsubscribe(fast);
  EXPECT_TRUE(fast->closed());
}

}  // namespace
}  // namespace velk::brokerstate
