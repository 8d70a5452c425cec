#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/log.h"
#include "pkg/task/chan.h"

namespace tessavox::discovery::testbed {

// While alive, hands over every logged line that contains `needle`, so that
// a test can wait for the n-th such line as it happens.
class LogLines : private base::LogObserver {
 public:
  explicit LogLines(std::string needle);
  ~LogLines() override;
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The next matching line; none when `timeout` passes first.
  std::optional<std::string> Next(std::chrono::nanoseconds timeout);

 private:
  void OnLogLine(std::string_view message) override;

  const std::string needle_;
  task::Chan<std::string> lines_{4096};
};

}  // namespace tessavox::discovery::testbed
