/*
 * Gives a playback device a data callback that records each call's clock time, its reported delay,
 * the frames it was asked for and the frames handed over before it, into a vector sized at
 * construction. It fires Full once the log holds the wanted count. The same callback writes
 * silence, or, once the delay figures place MarkOptions::at inside a call, a steady mark on one
 * channel from that frame on. Analyze checks the records against each other: every known call's
 * play time minus the stream time of its preceding frames should be constant. StartLogged,
 * StopWhenFull and PlayUntilFull drive a device through this cycle.
 */
#include "pkg/audio/device/testing/delay_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "pkg/audio/device/testing/analysis.h"
#include "pkg/audio/device/testing/testbeds.h"

namespace tessavox::device::testbeds {

namespace {

double toMs(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// The value at `share` (0..1) of the sorted values.
double quantile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is floor(share·(n−1)), with no interpolation. For 4 values at 0.5 this is index 1,
  // the lower of the middle two; for 10 values at 0.9 it is index 8. The vector is taken by value,
  // so sorting leaves the caller's order alone.
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

}  // namespace

DelayLog::DelayLog(SampleFormat format, uint32_t channels, uint32_t sampleRate, std::size_t calls,
                   MarkOptions mark)
    : format_(format), channels_(channels), rate_(sampleRate), mark_(mark), calls_(calls) {}

DataCallback DelayLog::Callback() {
  return [this](std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay) {
    note(out, frames, delay);
  };
}

// The time is read before filling, so `at` is when the callback ran. Filling continues after the
// log is full, and frames_ counts every call, so `before` is the sum of all earlier calls' frames.
// Full fires once, when the last slot is taken; with a capacity of zero it never fires.
void DelayLog::note(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay) {
  const auto now = task::Clock::now();
  fill(out, frames, delay, now);
  if (count_ < calls_.size()) {
    calls_[count_++] = DelayCall{now, delay, frames, frames_};
    if (count_ == calls_.size()) full_.Fire();
  }
  frames_ += frames;
}

// Until the edge is written, each call computes how far MarkOptions::at lies past the moment its
// first frame plays. For example, 5 ms ahead at 48000 gives frame 240, so frames from 240 on are
// marked. An `at` already past gives frame 0. An `at` beyond this call leaves it silent for a
// later call. Calls with an unknown delay stay silent until a known one arrives. After the edge,
// every call is marked from frame 0 without consulting the delay.
void DelayLog::fill(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay,
                    task::Clock::time_point now) {
  std::fill(out.begin(), out.end(), std::byte{0});
  if (!mark_.at || mark_.channel >= channels_) return;
  uint32_t from = 0;
  if (!marked_) {
    if (delay == kUnknownDelay) return;
    const double ahead = std::chrono::duration<double>(*mark_.at - (now + delay)).count();
    const double first = std::ceil(ahead * rate_);
    if (first >= frames) return;
    from = first > 0 ? static_cast<uint32_t>(first) : 0;
    marked_ = true;
  }
  const std::size_t sampleBytes = BytesPerSample(format_);
  for (uint32_t f = from; f < frames; ++f) {
    // The samples are interleaved, so the mark channel of frame f sits at sample f·channels +
    // channel.
    PutSample(format_, kMarkLevel, out.data() + (f * channels_ + mark_.channel) * sampleBytes);
  }
}

std::span<const DelayCall> DelayLog::Calls() const { return std::span(calls_.data(), count_); }

DelayReport Analyze(std::span<const DelayCall> calls, uint32_t sampleRate) {
  DelayReport r;
  if (calls.empty() || sampleRate == 0) return r;
  std::vector<double> delays, offsets;
  for (const DelayCall& c : calls) {
    if (!c.known()) {
      // Calls without a figure count as `unknown` until the first known call and as `lost` after
      // it.
      ++(delays.empty() ? r.unknown : r.lost);
      continue;
    }
    delays.push_back(toMs(c.delay));
    // When the stream's first frame left, by this call's figure.
    const double streamMs = static_cast<double>(c.before) * 1000.0 / sampleRate;
    // Each offset estimates when the stream's first frame left. For example, a call with before =
    // 960 at 48000 stands for 20 ms of stream; if it plays 50 ms after the first call ran, its
    // offset is 30 ms.
    offsets.push_back(toMs(c.playsAt() - calls.front().at) - streamMs);
  }
  r.known = delays.size();
  if (delays.empty()) return r;
  r.minMs = *std::min_element(delays.begin(), delays.end());
  r.maxMs = *std::max_element(delays.begin(), delays.end());
  r.medianMs = quantile(delays, 0.5);
  // The median offset is the fitted line; the strays are each offset's distance from it.
  const double line = quantile(offsets, 0.5);
  std::vector<double> strays;
  for (double o : offsets) strays.push_back(std::abs(o - line));
  r.worstStrayMs = *std::max_element(strays.begin(), strays.end());
  r.strayP90Ms = quantile(strays, 0.9);
  return r;
}

base::Result<std::unique_ptr<Device>> StartLogged(Context& ctx, DelayLog& log,
                                                  std::optional<DeviceId> id, uint32_t periodMs) {
  auto device = ctx.OpenPlayback(DeviceConfig{
      log.format(), log.channels(), log.sampleRate(), periodMs, std::move(id), log.Callback(), {}});
  if (!device) return base::Fail(device.error());
  if (auto started = (*device)->Start(); !started) return base::Fail(started.error());
  return device;
}

// The device is stopped even when the log did not fill, so no callback is writing once the caller
// reads Calls(). A Stop error is returned in preference to the not-full error.
base::Status StopWhenFull(Device& device, const DelayLog& log) {
  constexpr auto kPatience = std::chrono::minutes(1);
  const bool full = log.Full().WaitFor(kPatience);
  if (auto stopped = device.Stop(); !stopped) return stopped;
  if (!full) return base::Fail(fmt::format("only {} calls within a minute", log.Calls().size()));
  return {};
}

base::Status PlayUntilFull(Context& ctx, DelayLog& log, std::optional<DeviceId> id) {
  auto device = StartLogged(ctx, log, std::move(id));
  if (!device) return base::Fail(device.error());
  return StopWhenFull(**device, log);
}

base::Result<double> MarkLatenessMs(const std::string& onsets, task::Clock::time_point at) {
  auto played = ReadOnsets(onsets);
  if (!played) return base::Fail(played.error());
  if (played->empty()) return base::Fail("the mark was not played");
  // A positive result means the first noted onset came after `at`.
  return std::chrono::duration<double, std::milli>(played->front() - at).count();
}

std::string Describe(const DelayReport& r) {
  return fmt::format(
      "{} calls with a delay, {} without before them, {} without after; delay {:.2f} ms median "
      "({:.2f} to {:.2f}); play times off their line by {:.3f} ms at worst, {:.3f} ms at the 90th "
      "percentile",
      r.known, r.unknown, r.lost, r.medianMs, r.minMs, r.maxMs, r.worstStrayMs, r.strayP90Ms);
}

}  // namespace tessavox::device::testbeds
