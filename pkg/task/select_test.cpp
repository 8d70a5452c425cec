#include "pkg/task/select.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <tuple>

#include "pkg/task/task.h"
#include "pkg/task/testing/wait_helpers.h"

namespace tessavox::task {
namespace {

using namespace testutil;

// One source of each kind, none ready until a case makes it so.
struct Sources {
  Chan<int> ch{1};
  Signal parent;
  Signal signal = parent.Derive();
  Ticker ticker{1h};
  Chan<int> full{1};  // no room until a value is taken
  int pipeFds[2] = {-1, -1};

  Sources() {
    (void)full.TrySend(0);
    EXPECT_EQ(::pipe(pipeFds), 0);
  }
  ~Sources() {
    for (const int fd : pipeFds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeWriter() {
    ::close(pipeFds[1]);
    pipeFds[1] = -1;
  }
};

enum Index : std::size_t { kDeadline, kRecv, kSignal, kTick, kRoom, kReadable };

struct Readiness {
  const char* name;
  void (*makeReady)(Sources& s);
  std::size_t want;
  std::optional<int> wantOut;  // for the receive case
};

const Readiness kReadiness[] = {
    {"value waiting", [](Sources& s) { ASSERT_EQ(s.ch.TrySend(7), Chan<int>::SendStatus::kSent); },
     kRecv, 7},
    {"channel closed", [](Sources& s) { s.ch.Close(); }, kRecv, std::nullopt},
    {"signal fired", [](Sources& s) { s.signal.Fire(); }, kSignal, std::nullopt},
    {"parent of signal fired", [](Sources& s) { s.parent.Fire(); }, kSignal, std::nullopt},
    // The ticker was an hour off: a waiting Select must notice the reset.
    {"ticker reset to a short period", [](Sources& s) { s.ticker.Reset(5ms); }, kTick,
     std::nullopt},
    {"room made", [](Sources& s) { ASSERT_TRUE(s.full.TryRecv()); }, kRoom, std::nullopt},
    {"full channel closed", [](Sources& s) { s.full.Close(); }, kRoom, std::nullopt},
    {"bytes to read", [](Sources& s) { ASSERT_EQ(::write(s.pipeFds[1], "x", 1), 1); }, kReadable,
     std::nullopt},
    {"writer gone", [](Sources& s) { s.closeWriter(); }, kReadable, std::nullopt},
};

// Ready before Wait, or made ready from another thread while Wait blocks;
// with a descriptor among the cases Wait sleeps in poll(), else on a futex.
class SelectReadyTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(SelectReadyTest, TakesTheCaseThatBecameReady) {
  const auto [whileWaiting, withDescriptor] = GetParam();
  for (const auto& r : kReadiness) {
    if (r.want == kReadable && !withDescriptor) continue;
    SCOPED_TRACE(r.name);
    Sources s;
    std::optional<int> out = -1;
    Select sel;
    // A missed wake-up shows as this case, taken first once due, instead of
    // a hang.
    ASSERT_EQ(sel.Until(Clock::now() + 5s), kDeadline);
    ASSERT_EQ(sel.Recv(s.ch, out), kRecv);
    ASSERT_EQ(sel.On(s.signal), kSignal);
    ASSERT_EQ(sel.Tick(s.ticker), kTick);
    ASSERT_EQ(sel.Room(s.full), kRoom);
    if (withDescriptor) {
      ASSERT_EQ(sel.Readable(s.pipeFds[0]), kReadable);
    }
    Task maker;
    if (whileWaiting) {
      maker = Task([&] {
        LetOthersBlock();
        r.makeReady(s);
      });
    } else {
      r.makeReady(s);
    }
    EXPECT_EQ(sel.Wait(), r.want);
    if (r.want == kRecv) {
      EXPECT_EQ(out, r.wantOut);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(When, SelectReadyTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "WhileWaiting"
                                                                      : "BeforeWait") +
                                  (std::get<1>(info.param) ? "WithDescriptor" : "");
                         });

TEST(SelectTest, DeadlineWhenNothingElseIsReady) {
  Sources s;
  std::optional<int> out;
  Select sel;
  const auto start = Clock::now();
  EXPECT_EQ(sel.Until(start + 50ms), kDeadline);
  sel.Recv(s.ch, out);
  sel.On(s.signal);
  sel.Tick(s.ticker);
  sel.Room(s.full);
  sel.Readable(s.pipeFds[0]);
  EXPECT_EQ(sel.Wait(), kDeadline);
  EXPECT_GE(Since(start), 50ms);
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(s.full.Size(), 1u) << "a room case takes nothing";
}

// One task serving several jobs switches cases on and off between waits.
TEST(SelectTest, DisabledCasesAreNeitherTakenNorWatched) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), Chan<int>::SendStatus::kSent);
  const Signal fired;
  std::optional<int> v;
  Select sel;
  const auto got = sel.Recv(ch, v);
  const auto later = sel.Until(Clock::time_point::max());
  sel.Enable(got, false);
  sel.SetUntil(later, Clock::now() + 30ms);
  EXPECT_EQ(sel.Wait(), later) << "the value waits while its case is off";
  EXPECT_EQ(ch.Size(), 1u);
  sel.Enable(got, true);
  EXPECT_EQ(sel.Wait(), got);
  EXPECT_EQ(v, 1);

  // Off while waiting: a value sent then must not end the wait.
  sel.Enable(got, false);
  sel.SetUntil(later, Clock::now() + 100ms);
  Task producer([&] {
    LetOthersBlock();
    ASSERT_EQ(ch.TrySend(2), Chan<int>::SendStatus::kSent);
  });
  EXPECT_EQ(sel.Wait(), later);
  producer.Join();
  sel.SetUntil(later, Clock::time_point::max());
  sel.Enable(got, true);
  EXPECT_EQ(sel.Wait(), got);
  EXPECT_EQ(v, 2);
}

TEST(SelectTest, PrefersTheCaseAddedFirstAndLeavesTheOthersUntouched) {
  Chan<int> a(1);
  Chan<int> b(1);
  const Signal fired;
  fired.Fire();
  ASSERT_EQ(a.TrySend(1), Chan<int>::SendStatus::kSent);
  ASSERT_EQ(b.TrySend(2), Chan<int>::SendStatus::kSent);
  std::optional<int> va;
  std::optional<int> vb;
  {
    Select sel;
    sel.Recv(b, vb);
    sel.Recv(a, va);
    sel.On(fired);
    EXPECT_EQ(sel.Wait(), 0u);
    EXPECT_EQ(vb, 2);
    EXPECT_EQ(va, std::nullopt);
    EXPECT_EQ(a.Size(), 1u);
  }
  {
    Select sel;
    sel.On(fired);
    sel.Recv(a, va);
    sel.Until(Clock::now() - 1s);
    EXPECT_EQ(sel.Wait(), 0u);
    EXPECT_EQ(a.Size(), 1u);
  }
  {
    Select sel;
    sel.Until(Clock::now() - 1s);
    sel.Recv(a, va);
    EXPECT_EQ(sel.Wait(), 0u);
    EXPECT_EQ(a.Size(), 1u);
  }
}

// The first Wait registers with the sources; cases added later, a
// descriptor among them, must be watched too.
TEST(SelectTest, CasesAddedAfterAWaitAreWatched) {
  Sources s;
  Chan<int> later(1);  // a source must outlive the Select
  std::optional<int> out;
  std::optional<int> laterOut;
  Select sel;
  const auto got = sel.Recv(s.ch, out);
  ASSERT_EQ(s.ch.TrySend(1), Chan<int>::SendStatus::kSent);
  ASSERT_EQ(sel.Wait(), got);

  const auto fromLater = sel.Recv(later, laterOut);
  Task sender([&] {
    LetOthersBlock();
    ASSERT_EQ(later.TrySend(2), Chan<int>::SendStatus::kSent);
  });
  EXPECT_EQ(sel.Wait(), fromLater);
  EXPECT_EQ(laterOut, 2);
  sender.Join();

  // Now asleep in poll(): a channel must still wake it, and so must the fd.
  const auto readable = sel.Readable(s.pipeFds[0]);
  Task again([&] {
    LetOthersBlock();
    ASSERT_EQ(s.ch.TrySend(3), Chan<int>::SendStatus::kSent);
    LetOthersBlock();
    ASSERT_EQ(::write(s.pipeFds[1], "x", 1), 1);
  });
  EXPECT_EQ(sel.Wait(), got);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(sel.Wait(), readable);
  again.Join();
}

TEST(SelectTest, WaitAgainOnTheSameCases) {
  Chan<int> ch(4);
  const Signal stop;
  std::optional<int> v;
  Select sel;
  const auto got = sel.Recv(ch, v);
  const auto stopped = sel.On(stop);
  Task producer([&] {
    for (int i = 0; i < 3; ++i) {
      LetOthersBlock();
      ASSERT_EQ(ch.TrySend(i), Chan<int>::SendStatus::kSent);
    }
    LetOthersBlock();
    stop.Fire();
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sel.Wait(), got);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(sel.Wait(), stopped);
  producer.Join();
  // Nothing of the finished waits stays registered with the sources.
  EXPECT_EQ(ch.TrySend(9), Chan<int>::SendStatus::kSent);
}

}  // namespace
}  // namespace tessavox::task
