#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"

namespace tessavox::base {

// While alive, records every logged message (without prefix) in addition to
// the logger's normal destinations.
class LogCapture : private LogObserver {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // True when some captured line contains `needle`.
  bool Contains(std::string_view needle) const;
  // Waits until a captured line contains `needle`, at most `timeout`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const;
  int Count(std::string_view needle) const;

 private:
  void OnLogLine(std::string_view message) override;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace tessavox::base
