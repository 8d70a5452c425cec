/*
 * Runs Signal across threads: waiters blocked in Wait or WaitFor are released by a Fire from
 * another task, a fire spreads through every derived signal before Fire returns, and a Derive
 * racing with Fire never yields an unfired child. Waiter threads are joined before their flags are
 * read.
 */
#include "pkg/task/signal.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pkg/task/task.h"
#include "pkg/task/testing/wait_helpers.h"

namespace tessavox::task {
namespace {

using namespace testutil;

TEST(SignalTest, FireWakesEveryWaiterAndCopiesShareIt) {
  const Signal s;
  EXPECT_FALSE(s.Fired());
  std::array<bool, 4> woke{};
  Group waiters;
  for (auto& w : woke) {
    waiters.Go([&s, &w] {
      s.Wait();
      w = true;
    });
  }
  LetOthersBlock();
  const Signal copy = s;
  // The copy shares its state with s, so firing it releases the waiters on s; the second Fire
  // finds fired already set and returns without waking anyone again.
  copy.Fire();
  copy.Fire();
  waiters.Wait();
  EXPECT_TRUE(s.Fired());
  for (const bool w : woke) EXPECT_TRUE(w);
}

TEST(SignalTest, WaitForAndWaitUntil) {
  const Signal s;
  const auto start = Clock::now();
  EXPECT_FALSE(s.WaitFor(50ms));
  EXPECT_GE(Since(start), 50ms);
  // A past deadline, or a negative duration that DeadlineAfter turns into now, returns false
  // without blocking.
  EXPECT_FALSE(s.WaitUntil(Clock::now() - 1s));
  EXPECT_FALSE(s.WaitFor(-1s));

  Task firer([&s] {
    LetOthersBlock();
    s.Fire();
  });
  EXPECT_TRUE(s.WaitFor(kPatience));
  // Limits that would overflow now + d.
  EXPECT_TRUE(s.WaitFor(std::chrono::nanoseconds::max()));
  EXPECT_TRUE(s.WaitUntil(Clock::time_point::max()));
  EXPECT_TRUE(s.WaitFor(0ns));
}

TEST(SignalTest, FiringParentFiresWholeTreeAndWakesItsWaiters) {
  const Signal root;
  const Signal child = root.Derive();
  const Signal grandchild = child.Derive();
  const Signal sibling = root.Derive();
  bool woke = false;
  Task waiter([&] {
    grandchild.Wait();
    woke = true;
  });
  LetOthersBlock();
  root.Fire();
  // Fire returns only once the whole tree has fired.
  EXPECT_TRUE(child.Fired());
  EXPECT_TRUE(grandchild.Fired());
  EXPECT_TRUE(sibling.Fired());
  waiter.Join();
  EXPECT_TRUE(woke);
}

TEST(SignalTest, DerivedFromFiredParentIsFired) {
  const Signal root;
  root.Fire();
  EXPECT_TRUE(root.Derive().Fired());
  EXPECT_TRUE(root.Derive().Derive().Fired());
}

TEST(SignalTest, FiringChildLeavesParentAndSiblingUnfired) {
  const Signal root;
  const Signal child = root.Derive();
  const Signal grandchild = child.Derive();
  const Signal sibling = root.Derive();
  child.Fire();
  EXPECT_TRUE(grandchild.Fired());
  EXPECT_FALSE(root.Fired());
  EXPECT_FALSE(sibling.Fired());
  root.Fire();
  EXPECT_TRUE(sibling.Fired());
}

TEST(SignalTest, ChildrenSurviveTheDroppingOfShortLivedSiblings) {
  const Signal root;
  const Signal first = root.Derive();
  // Each discarded child expires at once, so Derive prunes them whenever the children vector is
  // full; first and last are still held and must survive that pruning.
  for (int i = 0; i < 1000; ++i) (void)root.Derive();
  const Signal last = root.Derive();
  root.Fire();
  EXPECT_TRUE(first.Fired());
  EXPECT_TRUE(last.Fired());
}

TEST(SignalTest, DeriveRacingWithFireNeverMissesIt) {
  for (int round = 0; round < 20; ++round) {
    const Signal root;
    std::array<std::vector<Signal>, 4> children;
    Group derivers;
    for (auto& list : children) {
      derivers.Go([&root, &list] {
        // Derive tests fired under the parent's lock: either it returns a child already fired, or
        // it registers the child before Fire swaps out the children list.
        for (int i = 0; i < 100; ++i) list.push_back(root.Derive());
      });
    }
    root.Fire();
    derivers.Wait();
    for (const auto& list : children) {
      for (const auto& c : list) ASSERT_TRUE(c.Fired());
    }
  }
}

}  // namespace
}  // namespace tessavox::task
