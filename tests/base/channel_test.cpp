/*
 * Exercises Channel through its blocking, non-blocking, timed and context-aware calls, on one
 * thread first and then across several. An empty optional from a receive stands for nothing
 * delivered, be it from an empty channel, a closed one or an ended context. Helper threads are
 * std::jthread, so the end of a scope joins them, and the final totals depend on that order.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velk::base {
namespace {

using std::chrono::milliseconds;

TEST(Channel, FifoWithinCapacity) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.RecvFor(milliseconds(1)), std::nullopt);
}

TEST(Channel, CloseFailsSendsAndDrainsReceivers) {
  Channel<std::unique_ptr<int>> ch(4);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  // Close refuses later sends but keeps the buffered 7 for the next Recv; a second Close must
  // change nothing.
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.Send(std::make_unique<int>(8)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  auto first = ch.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 7);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, BlockedSenderAndReceiverWakeUp) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(2)); });  // blocks until a slot frees
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);

  std::jthread receiver([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });  // woken by Close
  ch.Close();
}

TEST(Channel, ContextEndsABlockedWait) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Gives the main thread time to block in Recv; if it is late, Recv still returns empty.
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));

  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.Send(ctx, 2));  // full and the context is over
  EXPECT_EQ(ch.Recv(ctx), 1);     // a ready value is still delivered

  auto [tctx, tcancel] = WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_EQ(ch.Recv(tctx), std::nullopt);
  EXPECT_TRUE(Is(tctx.Err(), ErrDeadlineExceeded));
  tcancel();
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i));
        });
      }
    }
    // The producers were joined by the inner scope; closing sooner would make their sends fail.
    // Close then ends the consumers' loops, and the outer scope joins them before the totals are
    // read.
    ch.Close();
  }
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  // Each of 4 producers sends 1 to 2000, so the sum is 4 * 2000 * 2001 / 2 = 8004000.
  EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace velk::base
