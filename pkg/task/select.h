#pragma once

#include <cstddef>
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
// serve several jobs with one set of cases. With no enabled case, Wait never
// returns. A Select belongs to one thread.
//
//   task::Select sel; std::optional<Chunk> chunk;
//   const auto got = sel.Recv(chunks, chunk); const auto stop = sel.On(done_);
//   if (sel.Wait() == stop) return;  // else chunk (or nullopt = closed)
class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Ready when a value is waiting (moved into out) or the channel is closed
  // and drained (out reset to nullopt).
  template <class T>
  std::size_t Recv(Chan<T>& ch, std::optional<T>& out) {
    Case c;
    c.target = &ch;
    c.out = &out;
    c.poll = [](Case& self, Clock::time_point, Clock::time_point&) {
      return static_cast<Chan<T>*>(self.target)
          ->selectRecv(*static_cast<std::optional<T>*>(self.out));
    };
    c.watch = [](Case& self, detail::Waker* w, bool on) {
      static_cast<Chan<T>*>(self.target)->watch(w, on);
    };
    return add(std::move(c));
  }
  // Ready when the channel has room for a value or is closed; takes nothing.
  template <class T>
  std::size_t Room(Chan<T>& ch) {
    Case c;
    c.target = &ch;
    c.poll = [](Case& self, Clock::time_point, Clock::time_point&) {
      return static_cast<Chan<T>*>(self.target)->selectRoom();
    };
    c.watch = [](Case& self, detail::Waker* w, bool on) {
      static_cast<Chan<T>*>(self.target)->watchRoom(w, on);
    };
    return add(std::move(c));
  }
  // Ready when s has fired.
  std::size_t On(const Signal& s);
  // Ready when the ticker's next tick is due; taking the case consumes it.
  std::size_t Tick(Ticker& t);
  // Ready when fd has data to read, is at its end or has failed; reads
  // nothing. The fd must stay open for as long as the case is enabled. The
  // first such case gives the Select an eventfd of its own to be woken
  // through; std::system_error when none can be made.
  std::size_t Readable(int fd);
  // Ready from t on; Clock::time_point::max() is never.
  std::size_t Until(Clock::time_point t);
  // Moves the deadline of an Until case.
  void SetUntil(std::size_t index, Clock::time_point t);
  // A disabled case is neither watched nor taken; cases start enabled.
  void Enable(std::size_t index, bool on);
  // Blocks; returns the index (order of adding, from 0) of the case taken.
  std::size_t Wait();

 private:
  struct Case {
    void* target = nullptr;
    void* out = nullptr;
    std::shared_ptr<detail::SignalState> signal;
    Clock::time_point until{};
    int fd = -1;
    bool enabled = true;
    // Takes the case if it is ready at now; else may lower due to the time
    // it will be.
    bool (*poll)(Case& self, Clock::time_point now, Clock::time_point& due) = nullptr;
    // Registers or unregisters w with the case's source; null for deadlines.
    void (*watch)(Case& self, detail::Waker* w, bool on) = nullptr;
  };

  std::size_t add(Case c);
  std::optional<std::size_t> pollAll(Clock::time_point& due);
  void watchAll(detail::Waker* w, bool on);
  // Fills fds_ with the descriptors of the enabled cases.
  void collectFds();

  std::vector<Case> cases_;
  std::vector<int> fds_;  // kept for its capacity: a Wait allocates nothing
  int wakeFd_ = -1;       // an eventfd, once there is a Readable case
  // Made and registered by the first Wait.
  std::unique_ptr<detail::SelectWaker> waker_;
};

}  // namespace tessavox::task
