/*
 * Tests the bounded queue's single-threaded behaviour and its blocking operations when they are
 * ended from another thread. Each blocking test parks a Task on a full or empty queue and lets it
 * block. It then frees the Task by firing a signal, firing that signal's parent, closing, or
 * making room or a value, and checks the status and that a failed send kept its argument. A
 * parameterized stress test runs eight producers against eight consumers through a two-slot queue,
 * by Recv or Select, with or without quitters.
 */
#include "pkg/task/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/task/select.h"
#include "pkg/task/task.h"
#include "pkg/task/testing/wait_helpers.h"

namespace tessavox::task {
namespace {

using namespace testutil;
using Samples = std::vector<int32_t>;
using SendStatus = Chan<Samples>::SendStatus;

TEST(ChanTest, FifoWithinCapacityAndTrySendDropsWhenFull) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  // Twice round, so the ring wraps.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.TrySend(i), Chan<int>::SendStatus::kSent);
    int extra = 99;
    // A full queue refuses without moving from the argument.
    EXPECT_EQ(ch.TrySend(extra), Chan<int>::SendStatus::kFull);
    EXPECT_EQ(extra, 99);
    EXPECT_EQ(ch.Size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.TryRecv(), i);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
  EXPECT_EQ(Chan<int>(0).Capacity(), 1u);
}

TEST(ChanTest, CloseFailsSendersAndLetsReceiversDrainFirst) {
  Chan<std::string> ch(4);
  const Signal never;
  // String literals reach the rvalue overloads through a temporary std::string.
  ASSERT_EQ(ch.TrySend("a"), Chan<std::string>::SendStatus::kSent);
  ASSERT_EQ(ch.TrySend("b"), Chan<std::string>::SendStatus::kSent);
  ASSERT_EQ(ch.TrySend("c"), Chan<std::string>::SendStatus::kSent);
  ch.Close();
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  std::string v = "d";
  EXPECT_EQ(ch.TrySend(v), Chan<std::string>::SendStatus::kClosed);
  EXPECT_EQ(ch.Send(v, never), Chan<std::string>::SendStatus::kClosed);
  EXPECT_EQ(ch.SendFor(v, 1s), Chan<std::string>::SendStatus::kClosed);
  EXPECT_EQ(v, "d");
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(never), "b");
  EXPECT_EQ(ch.RecvFor(1s), "c");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(never), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  // On a closed, drained queue RecvFor returns at once instead of waiting out its limit.
  const auto start = Clock::now();
  EXPECT_EQ(ch.RecvFor(kPatience), std::nullopt);
  EXPECT_LT(Since(start), kPatience);
}

// What ends the wait of a blocked operation, done from another thread.
struct Unblock {
  const char* name;
  // Runs on the test thread while the operation waits on another.
  void (*act)(Chan<Samples>& ch, const Signal& parent);
  bool derived;  // the operation waits on a signal derived from parent
};

// Not derived: the operation waits on a copy of the very signal act fires, and this case expects
// that to cancel it.
const Unblock kFire{"cancel fired", [](Chan<Samples>&, const Signal& s) { s.Fire(); }, false};
// The operation waits on parent.Derive(); firing only the parent must cancel it.
const Unblock kFireParent{"parent of cancel fired",
                          [](Chan<Samples>&, const Signal& s) { s.Fire(); }, true};
const Unblock kClose{"closed", [](Chan<Samples>& ch, const Signal&) { ch.Close(); }, false};

TEST(ChanTest, BlockedSendFailsWithoutTakingTheValue) {
  const struct {
    Unblock how;
    SendStatus want;
  } cases[] = {
      {kFire, SendStatus::kCancelled},
      {kFireParent, SendStatus::kCancelled},
      {kClose, SendStatus::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how.name);
    Chan<Samples> ch(1);
    // The one slot is filled first, so Send has to block.
    ASSERT_EQ(ch.TrySend(Samples{1}), SendStatus::kSent);
    const Signal parent;
    const Signal cancel = c.how.derived ? parent.Derive() : parent;
    // A large payload makes any move out of v show up as a change.
    Samples v(1920, 7);
    SendStatus got = SendStatus::kSent;
    Task sender([&] { got = ch.Send(v, cancel); });
    LetOthersBlock();
    c.how.act(ch, parent);
    sender.Join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(v, Samples(1920, 7));
    // The queue still holds only the first value, so nothing of v was enqueued.
    EXPECT_EQ(ch.TryRecv(), Samples{1});
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

TEST(ChanTest, BlockedSendGoesThroughWhenRoomIsMade) {
  Chan<Samples> ch(1);
  ASSERT_EQ(ch.TrySend(Samples{1}), SendStatus::kSent);
  const Signal never;
  SendStatus got = SendStatus::kFull;
  // Send blocks on the full queue until the Recv below frees the slot.
  Task sender([&] { got = ch.Send(Samples(1920, 7), never); });
  LetOthersBlock();
  EXPECT_EQ(ch.Recv(), Samples{1});
  sender.Join();
  EXPECT_EQ(got, SendStatus::kSent);
  EXPECT_EQ(ch.TryRecv(), Samples(1920, 7));
}

TEST(ChanTest, BlockedRecvEndsOnCancelAndClose) {
  for (const auto& how : {kFire, kFireParent, kClose}) {
    SCOPED_TRACE(how.name);
    Chan<Samples> ch(1);
    const Signal parent;
    const Signal cancel = how.derived ? parent.Derive() : parent;
    // Starts non-empty, so the nullopt check proves Recv returned nullopt.
    std::optional<Samples> got = Samples{};
    Task receiver([&] { got = ch.Recv(cancel); });
    LetOthersBlock();
    how.act(ch, parent);
    receiver.Join();
    EXPECT_EQ(got, std::nullopt);
  }
}

TEST(ChanTest, FiredSignalWinsOverAReadyQueue) {
  // A consumer or producer loop must stop promptly once told to, however
  // busy the other side keeps the queue.
  Chan<int> ch(2);
  const Signal cancel;
  cancel.Fire();
  EXPECT_EQ(ch.Send(1, cancel), Chan<int>::SendStatus::kCancelled);
  EXPECT_EQ(ch.Size(), 0u);
  ASSERT_EQ(ch.TrySend(1), Chan<int>::SendStatus::kSent);
  EXPECT_EQ(ch.Recv(cancel), std::nullopt);
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChanTest, SendForGivesUpAfterTheLimitAndKeepsTheValue) {
  Chan<Samples> ch(1);
  ASSERT_EQ(ch.TrySend(Samples{1}), SendStatus::kSent);
  Samples v(8, 3);
  const auto start = Clock::now();
  EXPECT_EQ(ch.SendFor(v, 50ms), SendStatus::kTimeout);
  EXPECT_GE(Since(start), 50ms);
  EXPECT_EQ(v, Samples(8, 3));
  // The rvalue forms leave a failed argument alone too.
  EXPECT_EQ(ch.SendFor(std::move(v), 1ms), SendStatus::kTimeout);
  EXPECT_EQ(ch.TrySend(std::move(v)), SendStatus::kFull);
  EXPECT_EQ(v, Samples(8, 3));

  Task consumer([&] {
    LetOthersBlock();
    EXPECT_EQ(ch.Recv(), Samples{1});
  });
  // The consumer frees the slot only after this call has had time to block; the send must then
  // complete within kPatience.
  EXPECT_EQ(ch.SendFor(std::move(v), kPatience), SendStatus::kSent);
  consumer.Join();
  EXPECT_EQ(ch.TryRecv(), Samples(8, 3));
}

TEST(ChanTest, RecvForTimesOutWhenEmptyAndTakesAValueThatComesInTime) {
  Chan<int> ch(1);
  const auto start = Clock::now();
  EXPECT_EQ(ch.RecvFor(50ms), std::nullopt);
  EXPECT_GE(Since(start), 50ms);
  // A negative limit on an empty queue also ends as a timeout with nullopt.
  EXPECT_EQ(ch.RecvFor(-1s), std::nullopt);

  Task producer([&] {
    LetOthersBlock();
    EXPECT_EQ(ch.TrySend(5), Chan<int>::SendStatus::kSent);
  });
  EXPECT_EQ(ch.RecvFor(kPatience), 5);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  auto p = std::make_unique<int>(4);
  // A successful send moves the pointer out; the failed one below leaves q owning its int.
  ASSERT_EQ(ch.TrySend(p), Chan<std::unique_ptr<int>>::SendStatus::kSent);
  EXPECT_EQ(p, nullptr);
  auto q = std::make_unique<int>(5);
  EXPECT_EQ(ch.TrySend(q), Chan<std::unique_ptr<int>>::SendStatus::kFull);
  ASSERT_NE(q, nullptr);
  auto got = ch.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 4);
}

// Eight producers and eight consumers over a small queue. With quitters, half
// of each side stops part-way on a shared signal; values sent must still be
// received exactly once, and the rest must keep flowing.
enum class Taker { kRecv, kSelect };

struct ManyToMany {
  Taker taker;
  bool quitters;
};

class ChanManyToManyTest : public ::testing::TestWithParam<ManyToMany> {};

// With Select, the value is used only when Wait reports the receive case. A fired stop yields
// nullopt, and a closed, drained queue leaves v empty. Either way the consumer's loop ends.
std::optional<int64_t> take(Taker taker, Chan<int64_t>& ch, const Signal& stop) {
  if (taker == Taker::kRecv) return ch.Recv(stop);
  Select sel;
  std::optional<int64_t> v;
  sel.On(stop);
  const auto got = sel.Recv(ch, v);
  return sel.Wait() == got ? v : std::nullopt;
}

TEST_P(ChanManyToManyTest, EveryValueSentArrivesOnceAndInOrderPerProducer) {
  constexpr int kSide = 8;
  constexpr int64_t kPerProducer = 1000;
  constexpr std::size_t kQuitAfter = 200;
  const auto [taker, withQuitters] = GetParam();
  Chan<int64_t> ch(2);
  const Signal never;
  const Signal quit;
  std::vector<std::vector<int64_t>> sent(kSide);
  std::vector<std::vector<int64_t>> got(kSide);

  Group consumers;
  for (int c = 0; c < kSide; ++c) {
    consumers.Go([&, c, taker = taker] {
      // Odd-numbered consumers quit on the shared signal. The rest pass never and stop only once
      // the closed queue is drained, so they collect whatever the quitters leave.
      const bool quitter = withQuitters && c % 2 == 1;
      while (auto v = take(taker, ch, quitter ? quit : never)) {
        got[c].push_back(*v);
        // The first non-quitting consumer to reach 200 values fires quit, partway through the
        // producers' work.
        if (withQuitters && !quitter && got[c].size() == kQuitAfter) quit.Fire();
      }
    });
  }
  Group producers;
  for (int p = 0; p < kSide; ++p) {
    producers.Go([&, p] {
      const bool quitter = withQuitters && p % 2 == 1;
      for (int64_t i = 0; i < kPerProducer; ++i) {
        // Each value encodes its producer as value / 1000, which the order check below decodes.
        const int64_t value = p * kPerProducer + i;
        int64_t v = value;
        // Non-quitters wait up to kPatience, so any failure of theirs fails the test. Quitters may
        // be cancelled, and must then keep v and record nothing as sent.
        const auto status = quitter ? ch.Send(v, quit) : ch.SendFor(v, kPatience);
        if (status != Chan<int64_t>::SendStatus::kSent) {
          EXPECT_TRUE(quitter);
          EXPECT_EQ(status, Chan<int64_t>::SendStatus::kCancelled);
          EXPECT_EQ(v, value);
          return;
        }
        sent[p].push_back(value);
      }
    });
  }
  producers.Wait();
  // Closed only after every producer has returned, so no send can see kClosed and the consumers
  // drain everything that was sent.
  ch.Close();
  consumers.Wait();

  std::vector<int64_t> allSent;
  std::vector<int64_t> allGot;
  for (int i = 0; i < kSide; ++i) {
    allSent.insert(allSent.end(), sent[i].begin(), sent[i].end());
    allGot.insert(allGot.end(), got[i].begin(), got[i].end());
    // One consumer sees each producer's values in the order they were sent.
    std::vector<int64_t> last(kSide, -1);
    for (const int64_t v : got[i]) {
      const auto p = static_cast<std::size_t>(v / kPerProducer);
      EXPECT_LT(last[p], v);
      last[p] = v;
    }
  }
  std::sort(allSent.begin(), allSent.end());
  std::sort(allGot.begin(), allGot.end());
  // Equal sorted lists mean no value was lost or taken twice, including by a Select that reported
  // the stop signal.
  EXPECT_EQ(allGot, allSent);
  if (withQuitters) {
    EXPECT_TRUE(quit.Fired());
  } else {
    // Without quitters, every one of the 8 × 1000 values gets through.
    EXPECT_EQ(allSent.size(), static_cast<std::size_t>(kSide * kPerProducer));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Takers, ChanManyToManyTest,
    ::testing::Values(ManyToMany{Taker::kRecv, false}, ManyToMany{Taker::kSelect, false},
                      ManyToMany{Taker::kRecv, true}, ManyToMany{Taker::kSelect, true}),
    [](const auto& info) {
      // Names the instances Recv, Select, RecvWithQuitters and SelectWithQuitters.
      return std::string(info.param.taker == Taker::kRecv ? "Recv" : "Select") +
             (info.param.quitters ? "WithQuitters" : "");
    });

}  // namespace
}  // namespace tessavox::task
