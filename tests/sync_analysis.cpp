/*
 * Turns a synchronization recording into figures. Timeline maps recorded frames to wall-clock time
 * by the median offset of nearby readings. FindClicks and FindDiscontinuities scan one channel of
 * the recording. PlaceClicks gives each click its server second, using the timeline and the trial
 * server's clock. FindDiscontinuities walks the click frames alongside its own scan, so it needs
 * them in ascending order, as FindClicks returns them.
 */
#include "tests/sync_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tools/trial-server/trial_server.h"

namespace tessavox::syncbed {

namespace {

// Readings on each side of a position that its median is taken over: some
// 0.2 s of 2 ms chunks, long enough to outvote a stretch of late reads.
constexpr std::ptrdiff_t kMedianReach = 100;

constexpr double kMicrosPerSecond = 1e6;

}  // namespace

// Each reading becomes its stream position and its wall-minus-stream offset. Sorting by position
// lets medianNear search by position, whatever order the readings came in.
Timeline::Timeline(std::vector<Reading> readings, uint32_t sampleRate) : rate_(sampleRate) {
  offsets_.reserve(readings.size());
  for (const Reading& r : readings) offsets_.push_back({r.streamUs, r.wallUs - r.streamUs});
  std::sort(offsets_.begin(), offsets_.end(),
            [](const Offset& a, const Offset& b) { return a.streamUs < b.streamUs; });
}

// The window is centred on the first reading at or after streamUs, or on the last reading when
// streamUs lies past them all. It takes the median of up to 201 offsets around that reading, fewer
// near either end. With no readings the window is empty and the offset is 0.
double Timeline::medianNear(int64_t streamUs) const {
  const auto at = std::lower_bound(offsets_.begin(), offsets_.end(), streamUs,
                                   [](const Offset& o, int64_t us) { return o.streamUs < us; });
  const std::ptrdiff_t n = std::ssize(offsets_);
  const std::ptrdiff_t centre = std::min(at - offsets_.begin(), n - 1);
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, centre - kMedianReach);
  const std::ptrdiff_t last = std::min(n, centre + kMedianReach + 1);
  std::vector<double> window;
  window.reserve(static_cast<size_t>(last - first));
  for (std::ptrdiff_t i = first; i < last; ++i) {
    window.push_back(static_cast<double>(offsets_[static_cast<size_t>(i)].wallMinusStreamUs));
  }
  return Quantile(std::move(window), 0.5);
}

double Timeline::WallMicrosOf(int64_t frame) const {
  // Frame 96000 at 48 kHz is 2,000,000 µs of stream, to which the nearby median offset is added.
  const double streamUs = static_cast<double>(frame) * kMicrosPerSecond / rate_;
  return streamUs + medianNear(std::llround(streamUs));
}

double Timeline::JitterUs() const {
  std::vector<double> strays;
  strays.reserve(offsets_.size());
  for (const Offset& o : offsets_) {
    // Each reading is compared with the median of its own neighbourhood, which includes the
    // reading itself.
    strays.push_back(std::abs(static_cast<double>(o.wallMinusStreamUs) - medianNear(o.streamUs)));
  }
  return Quantile(std::move(strays), 0.95);
}

std::vector<int64_t> FindClicks(const device::testbeds::Recording& recording, uint32_t channel,
                                float threshold) {
  std::vector<int64_t> frames;
  const int64_t count = static_cast<int64_t>(recording.frames());
  // Half a second of frames, 24000 at 48 kHz. Adding gap - 1 and then the loop's increment resumes
  // the scan gap frames after a hit.
  const int64_t gap = recording.sampleRate / 2;
  for (int64_t f = 0; f < count; ++f) {
    const float x = recording.samples[static_cast<size_t>(f * recording.channels + channel)];
    if (std::abs(x) >= threshold) {
      frames.push_back(f);
      f += gap - 1;
    }
  }
  return frames;
}

std::vector<int64_t> FindDiscontinuities(const device::testbeds::Recording& recording,
                                         uint32_t channel, const std::vector<int64_t>& clickFrames,
                                         const ToneCheck& check) {
  const auto count = static_cast<int64_t>(recording.frames());
  const auto rate = static_cast<int64_t>(recording.sampleRate);
  const auto at = [&](int64_t f) {
    return static_cast<double>(
        recording.samples[static_cast<size_t>(f * recording.channels + channel)]);
  };
  // Where the tone sounds: well above the converter's and the mix's noise.
  constexpr double kSounding = 0.05;
  // first and last bound the sounding tone. For a silent channel first reaches count, and the loop
  // below does not run.
  int64_t first = 0;
  while (first < count && std::abs(at(first)) < kSounding) ++first;
  int64_t last = count - 1;
  while (last > first && std::abs(at(last)) < kSounding) --last;
  // With skipStartS = 10 at 48 kHz the scan starts 480000 frames after the tone begins. It stops
  // one second before the tone's last sounding sample.
  const int64_t from = first + static_cast<int64_t>(check.skipStartS * static_cast<double>(rate));
  const int64_t to = last - rate;
  // A click and the band-limited ringing of a converted one.
  const int64_t reach = rate * 3 / 1000;
  // A pure sine obeys x[f+1] = 2cos(ω)·x[f] − x[f−1], so miss is zero for an unbroken tone. For
  // 1000 Hz at 48 kHz, twoCos ≈ 1.983.
  const double twoCos =
      2 * std::cos(2 * std::numbers::pi * check.toneHz / static_cast<double>(rate));
  std::vector<int64_t> found;
  auto click = clickFrames.begin();
  // Starting at 1 keeps f − 1 in range, and f + 1 < to keeps f + 1 inside the scan.
  for (int64_t f = std::max<int64_t>(from, 1); f + 1 < to; ++f) {
    while (click != clickFrames.end() && *click + reach < f) ++click;
    // Frames within 3 ms (144 frames at 48 kHz) of a click are skipped; the pointer moves only
    // forward.
    if (click != clickFrames.end() && *click - reach <= f) continue;
    const double miss = at(f + 1) - twoCos * at(f) + at(f - 1);
    if (std::abs(miss) <= check.threshold) continue;
    // rate/100 is 480 frames at 48 kHz. Each miss is compared with the last recorded one, so a
    // broken stretch longer than 10 ms is reported again.
    if (found.empty() || f - found.back() > rate / 100) found.push_back(f);
  }
  return found;
}

std::vector<Click> PlaceClicks(const std::vector<int64_t>& frames, const Timeline& timeline,
                               const trial::TrialServer& server) {
  std::vector<Click> clicks;
  // Lateness changes little from one click to the next, while it may grow
  // past half a second over a run: each click is given the second that
  // keeps it closest to the lateness of the one before.
  double latenessUs = 0;
  // The first click has lateness 0 and takes the nearest server second. Example: a click read at
  // server time 13.7 s, after a lateness of 0.6 s, gives round(13.1) = 13 rather than 14.
  for (const int64_t frame : frames) {
    const double wallUs = timeline.WallMicrosOf(frame);
    const int64_t serverUs = server.ServerMicrosAt(std::llround(wallUs));
    const int64_t second =
        std::llround((static_cast<double>(serverUs) - latenessUs) / kMicrosPerSecond);
    const auto secondWallUs =
        static_cast<double>(server.WallMicrosAt(second * static_cast<int64_t>(kMicrosPerSecond)));
    latenessUs = wallUs - secondWallUs;
    clicks.push_back({second, frame, wallUs, latenessUs / 1000});
  }
  return clicks;
}

// Nearest rank, rank = ceil(q·n) clamped to 1..n: q = 0.5 with n = 4 gives index 1, the lower
// middle, and with n = 201 it gives index 100. nth_element only reorders values, which are taken
// by value.
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  const size_t at = std::clamp<size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Ordinary least squares over the first n pairs; extra points in the longer vector are ignored.
// When all x are equal, sxx is 0 and 0 is returned.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  return sxx == 0 ? 0 : sxy / sxx;
}

}  // namespace tessavox::syncbed
