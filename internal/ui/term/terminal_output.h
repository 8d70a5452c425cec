#pragma once

// Bytes for the terminal, written without ever blocking: what the terminal
// does not take at once waits here, up to a bound.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessavox::term {

class TerminalOutput {
 public:
  // `fd` is non-blocking and stays the caller's. Past `limit` waiting bytes
  // everything waiting is dropped (one write larger than the limit is still
  // taken when nothing waits).
  TerminalOutput(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  // Queues the bytes and writes what the terminal takes now. False when they
  // were dropped: the terminal then misses output until Resume.
  bool Write(std::string_view bytes);
  // Writes what waits, as far as the terminal takes it now.
  void Flush();
  // After a drop, once the terminal takes output again.
  void Resume() { stalled_ = false; }

  // Output waits, or a drop waits for Resume: the caller polls for POLLOUT.
  bool WantsWritable() const { return !broken_ && (Waiting() > 0 || stalled_); }
  bool Stalled() const { return stalled_; }
  std::size_t Waiting() const { return pending_.size() - sent_; }

  // Flushes for at most `limit`; true when nothing is left waiting.
  bool Drain(std::chrono::milliseconds limit);
  // Forgets what waits, for output that must go out alone.
  void Discard();

 private:
  int fd_;
  std::size_t limit_;
  std::string pending_;
  std::size_t sent_ = 0;  // bytes of pending_ already written
  bool stalled_ = false;
  bool broken_ = false;  // a write failed for good: output goes nowhere
};

}  // namespace tessavox::term
