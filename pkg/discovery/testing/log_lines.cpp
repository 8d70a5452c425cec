/*
 * Registers itself as a log observer from construction to destruction and puts each line that
 * contains the needle on a 4096-line channel, where Next waits for it.
 */
#include "pkg/discovery/testing/log_lines.h"

namespace tessavox::discovery::testbed {

LogLines::LogLines(std::string needle) : needle_(std::move(needle)) { base::AddLogObserver(this); }

LogLines::~LogLines() { base::RemoveLogObserver(this); }

std::optional<std::string> LogLines::Next(std::chrono::nanoseconds timeout) {
  return lines_.RecvFor(timeout);
}

void LogLines::OnLogLine(std::string_view message) {
  // Runs under the logger's lock: never waits.
  if (message.find(needle_) != std::string_view::npos) (void)lines_.TrySend(std::string(message));
}

}  // namespace tessavox::discovery::testbed
