/*
 * Covers the context tree: cancellation and deadlines pass from parent to child, values are looked
 * up from child to parent, and the end can be learned by asking, waiting, polling a descriptor or
 * registering a callback. The first cause of an end stays, so the later cancel calls change
 * nothing. Waits of 30 seconds are ceilings that a correct run does not come near.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool fdReadable(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  // A zero timeout reports the state at this moment, and nothing is read, so the descriptor stays
  // as it was.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.DoneFd(), -1);
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_EQ(bg.Value("k"), nullptr);
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  EXPECT_TRUE(bg.AfterFunc([] { FAIL() << "background never ends"; })());
}

TEST(Context, CancelPropagatesDownOnly) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(WithValue(parent, "k", 1));
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  // Both descriptors are taken before the cancel, to show that one already handed out becomes
  // readable.
  int parentFd = parent.DoneFd();
  int grandchildFd = grandchild.DoneFd();
  EXPECT_FALSE(fdReadable(parentFd));

  cancelChild();
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_TRUE(fdReadable(grandchildFd));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());
  EXPECT_FALSE(fdReadable(parentFd));

  cancelParent();
  cancelParent();
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_TRUE(fdReadable(parentFd));
  EXPECT_TRUE(fdReadable(sibling.DoneFd()));  // made after the fact: readable at once

  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  cancelGrandchild();
  cancelSibling();
  cancelLate();
}

TEST(Context, DeadlinesFireAndFirstCauseWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(seconds(30)));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(fdReadable(child.DoneFd()));
  // Comes after the deadline, so it must not turn the cause into a cancellation.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancelChild();

  auto [early, cancelEarly] = WithTimeout(Context::Background(), hours(1));
  cancelEarly();
  EXPECT_TRUE(Is(early.Err(), ErrCanceled));

  // Second 1000 after the epoch is long past, so the context is over on return, with no wait.
  auto [past, cancelPast] = WithDeadline(Context::Background(), Time::FromUnix(1000));
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  cancelPast();
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), hours(1));
  // Two hours would outlast the parent, so the inner deadline is cut to the outer one; the 1 ms
  // child below keeps its own.
  auto [inner, cancelInner] = WithTimeout(outer, hours(2));
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto [tight, cancelTight] = WithTimeout(outer, milliseconds(1));
  ASSERT_TRUE(tight.Deadline());
  EXPECT_LT(*tight.Deadline(), *outer.Deadline());
  EXPECT_TRUE(tight.WaitFor(seconds(30)));
  EXPECT_FALSE(outer.Err());
  cancelOuter();
  EXPECT_TRUE(Is(inner.Err(), ErrCanceled));
  cancelInner();
  cancelTight();
}

TEST(Context, ValuesWalkTowardsTheRoot) {
  Context a = WithValue(Context::Background(), "user", std::string("ann"));
  Context b = WithValue(a, "json", true);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, "user", std::string("bob"));
  // The lookup from c passes b and reaches a; from d it stops at the nearer "user", which hides
  // the one in a.
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("user")), "ann");
  EXPECT_EQ(std::any_cast<bool>(*c.Value("json")), true);
  EXPECT_EQ(std::any_cast<std::string>(*d.Value("user")), "bob");
  EXPECT_EQ(d.Value("other"), nullptr);
  cancel();
  EXPECT_TRUE(Is(d.Err(), ErrCanceled));
  EXPECT_NE(d.Value("user"), nullptr);
}

TEST(Context, AfterFuncRunsOnceUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stoppedRan{0};
  auto stopKept = ctx.AfterFunc([&] { ++ran; });
  auto stop = ctx.AfterFunc([&] { ++stoppedRan; });
  EXPECT_TRUE(stop());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stoppedRan.load(), 0);
  EXPECT_FALSE(stopKept());
  bool late = false;
  // On an ended context the function runs before AfterFunc returns, which is why a plain bool is
  // enough.
  EXPECT_FALSE(ctx.AfterFunc([&] { late = true; })());
  EXPECT_TRUE(late);
}

// A caller that notices a passed deadline before the timer thread does must not run the
// functions waiting for it itself: it may hold a lock one of them takes (a channel's wait checks
// its context while holding the channel's lock, and the channel's wake-up takes that lock).
TEST(Context, ALateTimerLeavesWaitingFunctionsToTheTimerThread) {
  // Hold the timer thread inside another context's function so that it is late for the next.
  // The gate is shared with that function, which may still be leaving it when the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool timerHeld = false, releaseTimer = false;
  };
  auto gate = std::make_shared<Gate>();
  auto [blocker, cancelBlocker] = WithTimeout(Context::Background(), milliseconds(1));
  auto stopBlocker = blocker.AfterFunc([gate] {
    std::unique_lock lock(gate->mu);
    gate->timerHeld = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->releaseTimer; });
  });
  {
    // The second context may be made only once the timer thread is known to be stuck, or its
    // deadline could be served on time.
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, seconds(10), [&] { return gate->timerHeld; }));
  }

  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1));
  std::timed_mutex callerLock;
  std::atomic<bool> ranOnCaller{false}, lockTaken{false};
  const auto caller = std::this_thread::get_id();
  auto stop = ctx.AfterFunc([&] {
    if (std::this_thread::get_id() == caller) ranOnCaller = true;
    // Bounded, so that a wrong implementation fails instead of hanging the test.
    if (callerLock.try_lock_for(seconds(2))) {
      lockTaken = true;
      callerLock.unlock();
    }
  });
  // Twenty times the 1 ms deadline, so it has passed while the timer thread is still held.
  std::this_thread::sleep_for(milliseconds(20));
  {
    // Puts the caller in the position of a channel's wait: asking about the context while holding
    // a lock that the callback needs.
    std::lock_guard held(callerLock);
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
    EXPECT_TRUE(ctx.Done());
  }
  // Read before cancel, which may run the callback on this thread and set the flag.
  EXPECT_FALSE(ranOnCaller.load());
  cancel();  // the deadline was reported first, so it stays the cause (and runs the function
             // here, with no lock held)
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));

  {
    std::lock_guard lock(gate->mu);
    gate->releaseTimer = true;
  }
  gate->cv.notify_all();
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // Waits up to 24000 * 5 ms = 120 seconds. The callback uses this test's locals, so the test has
  // to see it get the lock before ending.
  for (int i = 0; i < 24000 && !lockTaken.load(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(lockTaken.load());
}

TEST(Context, CancelWakesEveryWaiterOnEveryThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 8; ++i) {
      auto [child, cancelChild] = WithCancel(ctx);
      // A copy keeps the child alive after the loop pass ends. A thread that starts after cancel
      // still counts, since Wait returns at once.
      waiters.emplace_back([&woken, child = child] {
        child.Wait();
        if (child.Err()) ++woken;
      });
    }
    cancel();
  }
  EXPECT_EQ(woken.load(), 8);
}

TEST(Context, ConcurrentCreationAndCancellation) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::vector<std::jthread> workers;
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, root = root] {
      for (int i = 0; i < 500; ++i) {
        // Timeouts of 0, 1 and 2 ms, with half the contexts cancelled at once, set timer and
        // cancel racing under the shared root.
        auto [c, cancel] = WithTimeout(root, milliseconds(i % 3));
        if (i % 2 == 0) cancel();
        c.WaitFor(seconds(30));
        if (c.Done()) ++done;
      }
    });
  }
  // Joins the workers, so the count of 4 * 500 = 2000 is final; root is not cancelled until after
  // that.
  workers.clear();
  EXPECT_EQ(done.load(), 2000);
  cancelRoot();
}

}  // namespace
}  // namespace velk::base
