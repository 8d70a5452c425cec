#include "pkg/task/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/task/select.h"
#include "pkg/task/task.h"
#include "pkg/task/testing/wait_helpers.h"

namespace tessavox::task {
namespace {

using namespace testutil;

constexpr auto kPeriod = 100ms;

// Takes a tick only if one is pending right now.
bool tickPending(Ticker& t) {
  Select sel;
  const auto tick = sel.Tick(t);
  sel.Until(Clock::now());
  return sel.Wait() == tick;
}

TEST(TickerTest, FirstTickOnePeriodAfterStart) {
  const Signal never;
  const auto start = Clock::now();
  Ticker t(kPeriod);
  EXPECT_TRUE(t.Wait(never));
  EXPECT_GE(Since(start), kPeriod);
}

TEST(TickerTest, BusyReceiverGetsOnePendingTickNotABurst) {
  const Signal never;
  Ticker t(kPeriod);
  ASSERT_TRUE(t.Wait(never));
  // Busy for five and a half periods: five ticks fall due meanwhile.
  std::this_thread::sleep_for(kPeriod * 5 + kPeriod / 2);
  EXPECT_TRUE(tickPending(t));
  EXPECT_FALSE(tickPending(t));
  // The next one is on the grid, half a period on.
  const auto start = Clock::now();
  EXPECT_TRUE(t.Wait(never));
  EXPECT_LT(Since(start), kPeriod + 250ms);
}

TEST(TickerTest, StoppedOrNonPositivePeriodNeverTicks) {
  Ticker stopped(5ms);
  stopped.Stop();
  Ticker zero(0ns);
  Ticker negative(-5ms);
  for (Ticker* t : {&stopped, &zero, &negative}) {
    Select sel;
    sel.Tick(*t);
    const auto deadline = sel.Until(Clock::now() + 50ms);
    EXPECT_EQ(sel.Wait(), deadline);
  }
  // A reset starts it again.
  const Signal never;
  stopped.Reset(5ms);
  EXPECT_TRUE(stopped.Wait(never));
}

TEST(TickerTest, StopWhileSomeoneWaitsDeliversNoTick) {
  Ticker t(50ms);
  const Signal done;
  bool ticked = true;
  Task waiter([&] { ticked = t.Wait(done); });
  t.Stop();
  std::this_thread::sleep_for(100ms);  // past the tick that would have come
  done.Fire();
  waiter.Join();
  EXPECT_FALSE(ticked);
}

TEST(TickerTest, WaitEndsOnCancelAndCancelWinsOverADueTick) {
  Ticker t(1h);
  const Signal cancel;
  Task firer([&] {
    LetOthersBlock();
    cancel.Fire();
  });
  EXPECT_FALSE(t.Wait(cancel));
  firer.Join();

  Ticker due(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(due.Wait(cancel));
  EXPECT_TRUE(tickPending(due));
}

}  // namespace
}  // namespace tessavox::task
