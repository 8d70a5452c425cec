#pragma once

// For the delay figures that devices hand their data callback: a callback
// that notes, for each call, when it ran, what delay it was told and how many
// frames it was asked for, and that can put a mark in the sound (silence up to
// a given instant, a steady level from then on) by those figures alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/audio/device/device.h"
#include "pkg/base/error.h"
#include "pkg/task/signal.h"

namespace tessavox::device::testbeds {

struct DelayCall {
  task::Clock::time_point at;  // when the callback ran
  std::chrono::nanoseconds delay{};
  uint32_t frames = 0;
  uint64_t before = 0;  // frames handed over by the earlier calls

  bool known() const { return delay != kUnknownDelay; }
  // When the call's first frame leaves the server, by its figure.
  task::Clock::time_point playsAt() const { return at + delay; }
};

// The level of a mark, full scale.
inline constexpr double kMarkLevel = 0.5;

struct MarkOptions {
  // From this instant on the channel holds kMarkLevel, as placed by the
  // delay figures; silence before. None: silence throughout.
  std::optional<task::Clock::time_point> at;
  uint32_t channel = 0;
};

class DelayLog {
 public:
  // Keeps the first `calls` calls; Full() fires once it has them.
  DelayLog(SampleFormat format, uint32_t channels, uint32_t sampleRate, std::size_t calls,
           MarkOptions mark = {});
  DelayLog(const DelayLog&) = delete;
  DelayLog& operator=(const DelayLog&) = delete;

  // For DeviceConfig::onData; the log must outlive the device's callbacks.
  DataCallback Callback();
  const task::Signal& Full() const { return full_; }
  // Read once Full() has fired or the device has stopped.
  std::span<const DelayCall> Calls() const;

  SampleFormat format() const { return format_; }
  uint32_t channels() const { return channels_; }
  uint32_t sampleRate() const { return rate_; }

 private:
  void note(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay);
  void fill(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay,
            task::Clock::time_point now);

  const SampleFormat format_;
  const uint32_t channels_, rate_;
  const MarkOptions mark_;
  std::vector<DelayCall> calls_;  // sized up front: the callback never allocates
  std::size_t count_ = 0;         // the callback's until Full()
  uint64_t frames_ = 0;
  bool marked_ = false;  // the mark's edge has been written
  task::Signal full_;
};

// How well the calls' figures agree with the frames handed over, for a device
// that plays at its nominal rate by the monotonic clock: the first frame of
// each call should leave `before / rate` after the stream's first frame.
struct DelayReport {
  std::size_t known = 0;    // calls with a figure
  std::size_t unknown = 0;  // calls without one, before the first known
  std::size_t lost = 0;     // calls without one after a known one
  double minMs = 0, medianMs = 0, maxMs = 0;
  // Of each call's play time from the line that the stream's frames draw,
  // fitted through the median: the spread of the figures.
  double worstStrayMs = 0;
  double strayP90Ms = 0;
};
DelayReport Analyze(std::span<const DelayCall> calls, uint32_t sampleRate);
std::string Describe(const DelayReport& r);

// Opens a device of `ctx` in the log's format, playing into the log, and
// starts it.
base::Result<std::unique_ptr<Device>> StartLogged(Context& ctx, DelayLog& log,
                                                  std::optional<DeviceId> id = std::nullopt,
                                                  uint32_t periodMs = 20);
// Waits until the log is full, then stops the device.
base::Status StopWhenFull(Device& device, const DelayLog& log);
// Both, for one device.
base::Status PlayUntilFull(Context& ctx, DelayLog& log, std::optional<DeviceId> id = std::nullopt);

// How long after `at` the paced ALSA sink played the first sound that it
// noted in `onsets` (ReadOnsets), in ms; an error when it noted none.
base::Result<double> MarkLatenessMs(const std::string& onsets, task::Clock::time_point at);

}  // namespace tessavox::device::testbeds
