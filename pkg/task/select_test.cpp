#include "pkg/task/select.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/task/task.h"
#include "pkg/task/testing/wait_helpers.h"

namespace tessavox::task {
namespace {

// This thread's allocations through operator new, which this binary
// replaces below.
thread_local long newCalls = 0;

}  // namespace
}  // namespace tessavox::task

// Our delete frees what our new took from malloc, which GCC cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++tessavox::task::newCalls;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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

enum Kind : std::size_t { kDeadline, kRecv, kSignal, kTick, kRoom, kReadable, kKinds };

struct Readiness {
  const char* name;
  void (*makeReady)(Sources& s);
  Kind want;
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
// Every case has a handler: only the taken one's runs, once, before Wait
// returns.
class SelectReadyTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(SelectReadyTest, TakesTheCaseThatBecameReady) {
  const auto [whileWaiting, withDescriptor] = GetParam();
  for (const auto& r : kReadiness) {
    if (r.want == kReadable && !withDescriptor) continue;
    SCOPED_TRACE(r.name);
    Sources s;
    std::optional<int> out = -1;
    std::vector<Kind> ran;
    std::optional<int> outInHandler = -1;
    auto note = [&](Kind k) {
      return [&ran, &out, &outInHandler, k] {
        ran.push_back(k);
        if (k == kRecv) outInHandler = out;
      };
    };
    Select sel;
    std::array<Select::Case, kKinds> cases;
    // A missed wake-up shows as this case, taken first once due, instead of
    // a hang.
    cases[kDeadline] = sel.Until(Clock::now() + 5s, note(kDeadline));
    cases[kRecv] = sel.Recv(s.ch, out, note(kRecv));
    cases[kSignal] = sel.On(s.signal, note(kSignal));
    cases[kTick] = sel.Tick(s.ticker, note(kTick));
    cases[kRoom] = sel.Room(s.full, note(kRoom));
    if (withDescriptor) cases[kReadable] = sel.Readable(s.pipeFds[0], note(kReadable));
    Task maker;
    if (whileWaiting) {
      maker = Task([&] {
        LetOthersBlock();
        r.makeReady(s);
      });
    } else {
      r.makeReady(s);
    }
    EXPECT_EQ(sel.Wait(), cases[r.want]);
    EXPECT_EQ(ran, std::vector<Kind>{r.want});
    if (r.want == kRecv) {
      EXPECT_EQ(out, r.wantOut);
      EXPECT_EQ(outInHandler, r.wantOut) << "the value is in place when the handler runs";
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
  const Select::Case deadline = sel.Until(start + 50ms);
  sel.Recv(s.ch, out);
  sel.On(s.signal);
  sel.Tick(s.ticker);
  sel.Room(s.full);
  sel.Readable(s.pipeFds[0]);
  EXPECT_EQ(sel.Wait(), deadline);
  EXPECT_GE(Since(start), 50ms);
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(s.full.Size(), 1u) << "a room case takes nothing";
}

// One task serving several jobs switches cases on and off between waits.
TEST(SelectTest, DisabledCasesAreNeitherTakenNorWatched) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), Chan<int>::SendStatus::kSent);
  std::optional<int> v;
  Select sel;
  const Select::Case got = sel.Recv(ch, v);
  const Select::Case later = sel.Until(Clock::time_point::max());
  got.Enable(false);
  later.SetUntil(Clock::now() + 30ms);
  EXPECT_EQ(sel.Wait(), later) << "the value waits while its case is off";
  EXPECT_EQ(ch.Size(), 1u);
  got.Enable(true);
  EXPECT_EQ(sel.Wait(), got);
  EXPECT_EQ(v, 1);

  // Off while waiting: a value sent then must not end the wait.
  got.Enable(false);
  later.SetUntil(Clock::now() + 100ms);
  Task producer([&] {
    LetOthersBlock();
    ASSERT_EQ(ch.TrySend(2), Chan<int>::SendStatus::kSent);
  });
  EXPECT_EQ(sel.Wait(), later);
  producer.Join();
  later.SetUntil(Clock::time_point::max());
  got.Enable(true);
  EXPECT_EQ(sel.Wait(), got);
  EXPECT_EQ(v, 2);
}

// A passed deadline stays ready until moved; moved out of reach it is never
// taken, and moved ahead it is taken on time.
TEST(SelectTest, SetUntilMovesADeadlineEitherWay) {
  const Signal fired;
  Select sel;
  const Select::Case deadline = sel.Until(Clock::now() - 1s);
  const Select::Case signalled = sel.On(fired);
  EXPECT_EQ(sel.Wait(), deadline);
  EXPECT_EQ(sel.Wait(), deadline) << "a passed deadline stays ready";
  deadline.SetUntil(Clock::time_point::max());
  fired.Fire();
  EXPECT_EQ(sel.Wait(), signalled);
  signalled.Enable(false);
  const auto start = Clock::now();
  deadline.SetUntil(start + 30ms);
  EXPECT_EQ(sel.Wait(), deadline);
  EXPECT_GE(Since(start), 30ms);
}

// Of several ready cases the first added is taken and only its handler
// runs; the others' sources keep what they hold.
TEST(SelectTest, PrefersTheCaseAddedFirstAndLeavesTheOthersUntouched) {
  Chan<int> a(1);
  Chan<int> b(1);
  const Signal fired;
  fired.Fire();
  ASSERT_EQ(a.TrySend(1), Chan<int>::SendStatus::kSent);
  ASSERT_EQ(b.TrySend(2), Chan<int>::SendStatus::kSent);
  std::optional<int> va;
  std::optional<int> vb;
  std::string ran;
  auto note = [&ran](char c) { return [&ran, c] { ran += c; }; };
  {
    Select sel;
    const Select::Case first = sel.Recv(b, vb, note('b'));
    sel.Recv(a, va, note('a'));
    sel.On(fired, note('s'));
    EXPECT_EQ(sel.Wait(), first);
    EXPECT_EQ(ran, "b");
    EXPECT_EQ(vb, 2);
    EXPECT_EQ(va, std::nullopt);
    EXPECT_EQ(a.Size(), 1u);
  }
  {
    ran.clear();
    Select sel;
    const Select::Case first = sel.On(fired, note('s'));
    sel.Recv(a, va, note('a'));
    sel.Until(Clock::now() - 1s, note('d'));
    EXPECT_EQ(sel.Wait(), first);
    EXPECT_EQ(ran, "s");
    EXPECT_EQ(a.Size(), 1u);
  }
  {
    ran.clear();
    Select sel;
    const Select::Case first = sel.Until(Clock::now() - 1s, note('d'));
    sel.Recv(a, va, note('a'));
    EXPECT_EQ(sel.Wait(), first);
    EXPECT_EQ(ran, "d");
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
  const Select::Case got = sel.Recv(s.ch, out);
  ASSERT_EQ(s.ch.TrySend(1), Chan<int>::SendStatus::kSent);
  ASSERT_EQ(sel.Wait(), got);

  const Select::Case fromLater = sel.Recv(later, laterOut);
  Task sender([&] {
    LetOthersBlock();
    ASSERT_EQ(later.TrySend(2), Chan<int>::SendStatus::kSent);
  });
  EXPECT_EQ(sel.Wait(), fromLater);
  EXPECT_EQ(laterOut, 2);
  sender.Join();

  // Now asleep in poll(): a channel must still wake it, and so must the fd.
  const Select::Case readable = sel.Readable(s.pipeFds[0]);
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

// Jobs that own their cases: a handler adds a case, which is watched from
// the next Wait on, and another switches its own case off once its queue
// has closed.
TEST(SelectTest, HandlersChangeTheCasesTheyRunAmong) {
  Chan<int> first(1);
  Chan<int> second(1);
  std::optional<int> v;
  std::optional<int> w;
  std::vector<int> seen;
  Select sel;
  Select::Case fromFirst;
  fromFirst = sel.Recv(first, v, [&] {
    if (!v) {
      fromFirst.Enable(false);
      return;
    }
    seen.push_back(*v);
    sel.Recv(second, w, [&] { seen.push_back(*w * 10); });
  });
  const Select::Case idle = sel.Until(Clock::time_point::max());
  ASSERT_EQ(first.TrySend(1), Chan<int>::SendStatus::kSent);
  EXPECT_EQ(sel.Wait(), fromFirst);
  Task sender([&] {
    LetOthersBlock();
    ASSERT_EQ(second.TrySend(2), Chan<int>::SendStatus::kSent);
  });
  const Select::Case fromSecond = sel.Wait();
  sender.Join();
  EXPECT_NE(fromSecond, fromFirst);
  EXPECT_NE(fromSecond, idle);
  EXPECT_EQ(seen, (std::vector<int>{1, 20}));

  first.Close();
  EXPECT_EQ(sel.Wait(), fromFirst);
  idle.SetUntil(Clock::now() + 20ms);
  EXPECT_EQ(sel.Wait(), idle) << "the closed queue's case is off";
  EXPECT_EQ(seen, (std::vector<int>{1, 20}));
}

// A task that serves its cases for months: once the first waits have
// registered everything, taking values, sleeping in poll() and switching
// cases allocate nothing.
TEST(SelectTest, WaitAndEnableAllocateNothingOnceRunning) {
  Sources s;
  std::optional<int> out;
  int served = 0;
  Select sel;
  const Select::Case got = sel.Recv(s.ch, out, [&] { ++served; });
  const Select::Case readable = sel.Readable(s.pipeFds[0]);
  const Select::Case soon = sel.Until(Clock::time_point::max());
  auto round = [&] {
    ASSERT_EQ(s.ch.TrySend(1), Chan<int>::SendStatus::kSent);
    EXPECT_EQ(sel.Wait(), got);
    got.Enable(false);
    readable.Enable(false);
    got.Enable(true);
    readable.Enable(true);
    soon.SetUntil(Clock::now() + 1ms);
    EXPECT_EQ(sel.Wait(), soon);
    soon.SetUntil(Clock::time_point::max());
  };
  round();
  const long before = newCalls;
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(newCalls - before, 0);
  EXPECT_EQ(served, 101);
}

TEST(SelectTest, WaitAgainOnTheSameCases) {
  Chan<int> ch(4);
  const Signal stop;
  std::optional<int> v;
  Select sel;
  const Select::Case got = sel.Recv(ch, v);
  const Select::Case stopped = sel.On(stop);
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
