/*
 * Records logged messages for tests: the constructor registers the capture as a log observer and
 * the destructor removes it. Between them, OnLogLine runs on the logging thread, appends each
 * message under mu_ and wakes any waiter. Lines, Count and WaitFor all read that one list under
 * the same mutex.
 */
#include "pkg/base/testing/log_capture.h"

#include <algorithm>

namespace tessavox::base {
namespace {

bool containsLine(const std::vector<std::string>& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(needle) != std::string::npos;
  });
}

}  // namespace

LogCapture::LogCapture() { AddLogObserver(this); }

LogCapture::~LogCapture() { RemoveLogObserver(this); }

void LogCapture::OnLogLine(std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(message);
  changed_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view needle) const { return Count(needle) > 0; }

int LogCapture::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(needle) != std::string::npos;
  }));
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before the first wait, so a line captured before the call makes this
  // return true at once.
  return changed_.wait_for(lock, timeout, [&] { return containsLine(lines_, needle); });
}

}  // namespace tessavox::base
