// The loop over a real pseudo-terminal: messages sent from many tasks, keys
// typed on the terminal, timers, and the terminal's state afterwards.
#include "internal/ui/term/program.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/patience.h"
#include "pkg/base/testing/scoped_env.h"
#include "pkg/task/chan.h"
#include "pkg/task/select.h"
#include "pkg/task/task.h"

namespace tessavox::term {
namespace {

using testing::kPatience;

// What the loop delivered, for the test to wait on.
struct Seen {
  task::Chan<std::string> keys{1000};
  std::mutex mu;
  std::vector<std::pair<int, int>> sent;  // (sender, sequence), guarded by mu
  std::vector<std::string> order;         // every message kind in order, guarded by mu
};

struct TimerFired {
  int id;
};

class RecordingApp final : public Application {
 public:
  explicit RecordingApp(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Cmd Init() override {
    record("init");
    return {};
  }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = std::any_cast<KeyMsg>(&msg)) {
      record("key " + k->Key);
      seen_->keys.TrySend(std::string(k->Key));
      if (k->Key == "q") return Cmd::Quit();
      if (k->Key == "t")
        return Cmd::Timer(std::chrono::milliseconds(30), [] { return Msg(TimerFired{1}); });
      if (k->Key == "T")
        return Cmd::Timer(std::chrono::hours(1), [] { return Msg(TimerFired{2}); });
    } else if (const auto* p = std::any_cast<std::pair<int, int>>(&msg)) {
      std::lock_guard lock(seen_->mu);
      seen_->sent.push_back(*p);
    } else if (const auto* s = std::any_cast<WindowSizeMsg>(&msg)) {
      record("size " + std::to_string(s->Width) + "x" + std::to_string(s->Height));
    } else if (const auto* t = std::any_cast<TimerFired>(&msg)) {
      record("timer " + std::to_string(t->id));
      seen_->keys.TrySend("timer " + std::to_string(t->id));
    } else if (std::any_cast<std::string>(&msg) != nullptr) {
      if (*std::any_cast<std::string>(&msg) == "quit") return Cmd::Quit();
    }
    return {};
  }
  std::string View() const override { return "hello\n\x1b[7mworld\x1b[0m"; }

 private:
  void record(std::string what) {
    std::lock_guard lock(seen_->mu);
    seen_->order.push_back(std::move(what));
  }
  std::shared_ptr<Seen> seen_;
};

// A pseudo-terminal whose output a task reads: from the start, or only once
// startReading is called, as a terminal whose reader has stopped.
class Pty {
 public:
  explicit Pty(bool reading = true) {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    ::tcgetattr(slave_, &before_);
    in_ = ::fdopen(::dup(slave_), "r");
    out_ = ::fdopen(::dup(slave_), "w");
    if (reading) startReading();
  }
  ~Pty() {
    closeSlave();
    reader_.Join();
    ::close(master_);
  }
  void startReading() {
    reader_ = task::Task([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;  // EIO once every slave descriptor is closed
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        if (output_.find(awaited_) != std::string::npos) arrived_.Fire();
      }
    });
  }
  // Whether the output read so far comes to hold `text` within the patience.
  // One waiter at a time.
  bool awaitOutput(std::string text) {
    task::Signal arrived;
    {
      std::lock_guard lock(mu_);
      awaited_ = std::move(text);
      arrived_ = arrived;
      if (output_.find(awaited_) != std::string::npos) return true;
    }
    task::Select sel;
    const task::Select::Case got = sel.On(arrived);
    sel.Until(std::chrono::steady_clock::now() + kPatience);
    return sel.Wait() == got;
  }
  void closeSlave() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (slave_ >= 0) ::close(slave_);
    in_ = out_ = nullptr;
    slave_ = -1;
  }
  void type(std::string_view bytes) {
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ProgramOptions options() const { return {in_, out_}; }
  struct termios now() const {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const struct termios& before() const { return before_; }
  // Everything written to the terminal; the terminal is closed first, so
  // nothing is still on its way.
  std::string finish() {
    closeSlave();
    reader_.Join();
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  struct termios before_ {};
  std::mutex mu_;
  std::string output_;            // guarded by mu_
  std::string awaited_ = "\x01";  // guarded by mu_
  task::Signal arrived_;          // guarded by mu_
  task::Task reader_;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("TERM", "xterm-256color"); }

  testing::ScopedEnv env_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  Pty pty_;
  Program program_{std::make_unique<RecordingApp>(seen_), pty_.options()};

  std::string nextKey() {
    auto k = seen_->keys.RecvFor(kPatience);
    return k ? *k : "(nothing within the patience)";
  }
};

TEST_F(ProgramTest, MessagesFromManyTasksArriveInEachSendersOrder) {
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  {
    task::Group senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.Go([&, s] {
        for (int i = 0; i < kEach; ++i) program_.Send(Msg(std::pair<int, int>{s, i}));
      });
    }
    senders.Wait();
  }
  // Every Send returned only once the model had seen its message.
  std::vector<std::pair<int, int>> sent;
  std::vector<std::string> order;
  {
    std::lock_guard lock(seen_->mu);
    sent = seen_->sent;
    order = seen_->order;
  }
  program_.Send(Msg(std::string("quit")));
  loop.Join();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (const auto& [s, i] : sent) EXPECT_EQ(i, next[s]++);
  ASSERT_GE(order.size(), 2U);
  EXPECT_EQ(order[0], "init");
  EXPECT_EQ(order[1], "size 80x24");
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(program_.Done().Fired());
  // After the end a Send returns at once, and so do senders racing the end.
  program_.Send(Msg(std::pair<int, int>{9, 9}));
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->sent.size(), static_cast<std::size_t>(kSenders * kEach));
}

TEST_F(ProgramTest, SendersBlockedAtTheEndAreReleased) {
  // Messages queued before the loop starts are taken once it runs; senders
  // still waiting when it quits return.
  task::Group senders;
  for (int s = 0; s < 3; ++s) {
    senders.Go([&, s] {
      for (int i = 0; i < 1000; ++i) program_.Send(Msg(std::pair<int, int>{s, i}));
    });
  }
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  pty_.type("q");
  loop.Join();
  senders.Wait();  // would hang if a sender missed the end
  EXPECT_TRUE(result.has_value());
}

// The program's owner can end the loop from another task, also before it
// runs, and the terminal is given back.
TEST_F(ProgramTest, QuitFromAnotherTask) {
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  program_.Send(Msg(std::pair<int, int>{0, 0}));  // the loop runs
  program_.Quit();
  loop.Join();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(program_.Done().Fired());
  EXPECT_EQ(pty_.now().c_lflag & (ECHO | ICANON), pty_.before().c_lflag & (ECHO | ICANON));
}

TEST_F(ProgramTest, QuitBeforeTheLoopStarts) {
  program_.Quit();
  const base::Status result = program_.Run();
  EXPECT_TRUE(result.has_value()) << result.error().Message();
  std::lock_guard lock(seen_->mu);
  EXPECT_TRUE(seen_->sent.empty());
}

TEST_F(ProgramTest, KeysTimersAndTheTerminalAfterwards) {
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  const std::pair<std::string, std::string> typed[] = {
      {"a", "a"},
      {"Z", "Z"},
      {" ", " "},
      {"é", "é"},
      {"\x1bOA", "up"},
      {"\x1bOB", "down"},
      {"\x1bOC", "right"},
      {"\x1bOD", "left"},
      {"\x1b[A", "up"},
      {"\x1b[B", "down"},
      {"\x1b[C", "right"},
      {"\x1b[D", "left"},
      {"\r", "enter"},
      {"\t", "tab"},
      {"\x7f", "backspace"},
      {"\x03", "ctrl+c"},
      {"\x04", "ctrl+d"},
      {"\x1b", "esc"},
      {"\x1b[5~", "pgup"},
      {"\x1b[6~", "pgdown"},
      {"\x1bOH", "home"},
      {"\x1bOF", "end"},
      {"\x1b[H", "home"},
      {"\x1b[F", "end"},
  };
  for (const auto& [bytes, want] : typed) {
    pty_.type(bytes);
    EXPECT_EQ(nextKey(), want) << "typed " << ::testing::PrintToString(bytes);
  }
  // A one-shot timer delivers its message; an hour-long one does not hold
  // up the quit.
  pty_.type("T");
  EXPECT_EQ(nextKey(), "T");
  pty_.type("t");
  EXPECT_EQ(nextKey(), "t");
  EXPECT_EQ(nextKey(), "timer 1");
  pty_.type("q");
  EXPECT_EQ(nextKey(), "q");
  loop.Join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();

  const struct termios after = pty_.now();
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), pty_.before().c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_EQ(after.c_iflag, pty_.before().c_iflag);
  EXPECT_EQ(after.c_oflag, pty_.before().c_oflag);
  const std::string out = pty_.finish();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);  // entered the alternate screen
  EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);  // and left it
  EXPECT_NE(out.find("hello"), std::string::npos);
  EXPECT_NE(out.find("world"), std::string::npos);
}

TEST_F(ProgramTest, OneProgramOwnsTheTerminal) {
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  program_.Send(Msg(std::pair<int, int>{0, 0}));  // the loop is running now
  Program second(std::make_unique<RecordingApp>(seen_), pty_.options());
  const auto failed = second.Run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "terminal: another program owns the terminal");
  EXPECT_TRUE(second.Done().Fired());
  second.Send(Msg(1));                     // returns at once
  EXPECT_FALSE(second.Run().has_value());  // once only
  pty_.type("q");
  loop.Join();
  EXPECT_TRUE(result.has_value());
}

// A model whose whole screen changes with every message, so that a terminal
// nobody reads fills up after a few of them.
class BusyApp final : public Application {
 public:
  explicit BusyApp(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (const auto* n = std::any_cast<int>(&msg)) count_ = *n;
    if (const auto* k = std::any_cast<KeyMsg>(&msg)) seen_->keys.TrySend(std::string(k->Key));
    return {};
  }
  std::string View() const override {
    std::string out;
    for (int row = 0; row < 20; ++row) {
      out += fmt::format("row {} message {} {}\n", row, count_, std::string(50, 'x'));
    }
    return out + fmt::format("latest {}.", count_);
  }
  static constexpr std::size_t kFrameBytes = 20 * 70;

 private:
  std::shared_ptr<Seen> seen_;
  int count_ = 0;
};

class StuckTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("TERM", "xterm-256color"); }

  // Sends `count` messages, each a new screen, and returns the longest a
  // Send took.
  std::chrono::nanoseconds sendMany(int count) {
    std::chrono::nanoseconds slowest{0};
    for (int i = 1; i <= count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      program_.Send(Msg(i));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    return slowest;
  }
  std::string nextKey() {
    auto k = seen_->keys.RecvFor(kPatience);
    return k ? *k : "(nothing within the patience)";
  }

  testing::ScopedEnv env_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  Pty pty_{/*reading=*/false};
  Program program_{std::make_unique<BusyApp>(seen_), pty_.options()};
  // Many times what a terminal buffers.
  static constexpr int kMessages = 3000;
  // Blocking would be forever; this only absorbs a slow, loaded machine.
  static constexpr std::chrono::seconds kPrompt{2};
};

TEST_F(StuckTerminalTest, TheLoopGoesOnAndTheScreenIsCurrentOnceRead) {
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  EXPECT_LT(sendMany(kMessages), kPrompt);
  pty_.type("k");  // keys come in while the screen cannot go out
  EXPECT_EQ(nextKey(), "k");

  pty_.startReading();
  EXPECT_TRUE(pty_.awaitOutput(fmt::format("latest {}.", kMessages)));
  program_.Quit();
  loop.Join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(pty_.now().c_lflag & (ECHO | ICANON), pty_.before().c_lflag & (ECHO | ICANON));
  const std::string out = pty_.finish();
  EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos);  // left the alternate screen
  // What waited for the terminal stayed bounded: most screens were dropped.
  EXPECT_LT(out.size(), kMessages * BusyApp::kFrameBytes / 10);
}

TEST_F(StuckTerminalTest, QuitEndsPromptlyAndGivesTheTerminalBack) {
  base::Status result;
  task::Task loop([&] { result = program_.Run(); });
  EXPECT_LT(sendMany(kMessages / 3), kPrompt);
  const auto start = std::chrono::steady_clock::now();
  program_.Quit();
  loop.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(pty_.now().c_lflag & (ECHO | ICANON | ISIG),
            pty_.before().c_lflag & (ECHO | ICANON | ISIG));
  EXPECT_EQ(pty_.now().c_iflag, pty_.before().c_iflag);
}

TEST(ProgramNoTerminalTest, FailsAndEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* in = ::fdopen(fds[0], "r");
  std::FILE* out = ::fdopen(fds[1], "w");
  Program p(std::make_unique<RecordingApp>(std::make_shared<Seen>()), {in, out});
  const auto result = p.Run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "terminal: input is not a terminal");
  EXPECT_TRUE(p.Done().Fired());
  p.Send(Msg(1));
  std::fclose(in);
  std::fclose(out);
}

}  // namespace
}  // namespace tessavox::term
