/*
 * Keeps the bytes a non-blocking fd did not take in pending_, with sent_ marking how much of its
 * front has already gone out. Write either queues and flushes, or drops everything and sets
 * stalled_ until Resume. A write that fails for good sets broken_, and from then on every Write is
 * accepted and goes nowhere. Drain alternates Flush with poll until nothing waits or the deadline
 * passes.
 */
#include "internal/ui/term/terminal_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tessavox::term {

bool TerminalOutput::Write(std::string_view bytes) {
  if (broken_) return true;
  // The Waiting() > 0 test lets one write larger than the limit in when the queue is empty.
  if (stalled_ || (Waiting() > 0 && Waiting() + bytes.size() > limit_)) {
    Discard();
    stalled_ = true;
    return false;
  }
  pending_ += bytes;
  Flush();
  return true;
}

void TerminalOutput::Flush() {
  while (!broken_ && Waiting() > 0) {
    const ssize_t n = ::write(fd_, pending_.data() + sent_, Waiting());
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A hung-up terminal: nothing will be read again.
    broken_ = true;
    Discard();
  }
  if (Waiting() == 0) Discard();
  // Keeps the buffer small once the front has gone out.
  if (sent_ > 0 && sent_ >= pending_.size() / 2) {
    pending_.erase(0, sent_);
    sent_ = 0;
  }
}

bool TerminalOutput::Drain(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    Flush();
    if (broken_ || Waiting() == 0) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    // A poll failure other than EINTR ends Drain as unfinished.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

void TerminalOutput::Discard() {
  pending_.clear();
  sent_ = 0;
}

}  // namespace tessavox::term
