#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/ticker.h"
#include "pkg/task/waker.h"

namespace tessavox::task {

namespace detail {
class SelectWaker;
}

// Waits for the first ready case among receives, room to send, signals,
// tickers, readable file descriptors and deadlines, without polling: from the
// first Wait on, one waker stays registered with every enabled source until
// the Select is destroyed (so every source must outlive it), and the only
// timed wake-up is the earliest deadline or tick. A source that changes while
// its Select is busy elsewhere costs it no system call. When several cases
// are ready, the one added first is taken. Wait may be called again on the
// same cases, after enabling, disabling or moving some of them: one task can
// serve several jobs with one set of cases, each job's cases carrying their
// handlers. With no enabled case, Wait never returns. A Select belongs to one
// thread.
//
//   task::Select sel; std::optional<Chunk> chunk;
//   sel.Recv(chunks, chunk, [&] { play(chunk); });  // a chunk, or nullopt: closed
//   const task::Select::Case stop = sel.On(done_);
//   while (sel.Wait() != stop) {}
class Select {
 public:
  // Runs on the waiting thread when its case is taken, inside Wait; it may
  // enable, disable and move cases, and add new ones.
  using Handler = std::move_only_function<void()>;

  // One case of a Select, as the calls that add it return it: a pointer and
  // an index, copied freely while the Select lives. A default Case names no
  // case and is never taken.
  class Case {
   public:
    Case() = default;
    // A disabled case is neither watched nor taken; cases start enabled.
    void Enable(bool on) const;
    // Moves the deadline of an Until case.
    void SetUntil(Clock::time_point t) const;
    bool operator==(const Case&) const = default;

   private:
    friend class Select;
    Case(Select* sel, std::size_t index) : sel_(sel), index_(index) {}
    Select* sel_ = nullptr;
    std::size_t index_ = 0;
  };

  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Ready when a value is waiting (moved into out) or the channel is closed
  // and drained (out reset to nullopt).
  template <class T>
  Case Recv(Chan<T>& ch, std::optional<T>& out, Handler onTaken = {}) {
    Entry e;
    e.target = &ch;
    e.out = &out;
    e.poll = [](Entry& self, Clock::time_point, Clock::time_point&) {
      return static_cast<Chan<T>*>(self.target)
          ->selectRecv(*static_cast<std::optional<T>*>(self.out));
    };
    e.watch = [](Entry& self, detail::Waker* w, bool on) {
      static_cast<Chan<T>*>(self.target)->watch(w, on);
    };
    return add(std::move(e), std::move(onTaken));
  }
  // Ready when the channel has room for a value or is closed; takes nothing.
  template <class T>
  Case Room(Chan<T>& ch, Handler onTaken = {}) {
    Entry e;
    e.target = &ch;
    e.poll = [](Entry& self, Clock::time_point, Clock::time_point&) {
      return static_cast<Chan<T>*>(self.target)->selectRoom();
    };
    e.watch = [](Entry& self, detail::Waker* w, bool on) {
      static_cast<Chan<T>*>(self.target)->watchRoom(w, on);
    };
    return add(std::move(e), std::move(onTaken));
  }
  // Ready when s has fired.
  Case On(const Signal& s, Handler onTaken = {});
  // Ready when the ticker's next tick is due; taking the case consumes it.
  Case Tick(Ticker& t, Handler onTaken = {});
  // Ready when fd has data to read, is at its end or has failed; reads
  // nothing. The fd must stay open for as long as the case is enabled. The
  // first such case gives the Select an eventfd of its own to be woken
  // through; std::system_error when none can be made.
  Case Readable(int fd, Handler onTaken = {});
  // Ready from t on; Clock::time_point::max() is never.
  Case Until(Clock::time_point t, Handler onTaken = {});
  // Blocks until a case is taken, runs its handler, if it has one, and
  // returns it.
  Case Wait();

 private:
  struct Entry {
    void* target = nullptr;
    void* out = nullptr;
    std::shared_ptr<detail::SignalState> signal;
    Clock::time_point deadline{};
    int fd = -1;
    bool enabled = true;
    // Takes the case if it is ready at now; else may lower due to the time
    // it will be.
    bool (*poll)(Entry& self, Clock::time_point now, Clock::time_point& due) = nullptr;
    // Registers or unregisters w with the case's source; null for deadlines.
    void (*watch)(Entry& self, detail::Waker* w, bool on) = nullptr;
    Handler onTaken;
  };

  Case add(Entry e, Handler onTaken);
  std::optional<std::size_t> pollAll(Clock::time_point& due);
  void watchAll(detail::Waker* w, bool on);
  // Fills fds_ with the descriptors of the enabled cases.
  void collectFds();
  // Takes case i: runs its handler.
  Case take(std::size_t i);

  // A deque: a handler that adds a case leaves itself in place.
  std::deque<Entry> entries_;
  std::vector<int> fds_;  // kept for its capacity: a Wait allocates nothing
  int wakeFd_ = -1;       // an eventfd, once there is a Readable case
  // Made and registered by the first Wait.
  std::unique_ptr<detail::SelectWaker> waker_;
};

}  // namespace tessavox::task
