#pragma once

// Reading what the synchronization bed recorded: where each click lies on the
// wall clock, which server second it marks, and the figures that the goals
// are stated in.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/audio/device/testing/analysis.h"

namespace tessavox::trial {
class TrialServer;
}

namespace tessavox::syncbed {

// The sound server's clock for a recording, read while it ran: maps a
// recorded frame to the wall-clock instant at which it was played.
class Timeline {
 public:
  // At wall-clock instant wallUs the source was taking in stream position
  // streamUs (microseconds of recorded audio from its first frame).
  struct Reading {
    int64_t streamUs = 0;
    int64_t wallUs = 0;
  };

  Timeline(std::vector<Reading> readings, uint32_t sampleRate);

  bool Empty() const { return offsets_.empty(); }
  // Microseconds since the epoch; the median offset of the nearby readings,
  // so that single late readings do not move it.
  double WallMicrosOf(int64_t frame) const;
  // How far single readings stray from that median: the 95th percentile, µs.
  double JitterUs() const;

 private:
  struct Offset {
    int64_t streamUs;
    int64_t wallMinusStreamUs;
  };
  double medianNear(int64_t streamUs) const;

  std::vector<Offset> offsets_;  // by stream position
  uint32_t rate_;
};

// The frames where a channel first reaches `threshold` (in magnitude), each
// at least half a second after the one before.
std::vector<int64_t> FindClicks(const device::testbeds::Recording& recording, uint32_t channel,
                                float threshold);

// Where a channel's steady tone of `toneHz` steps in a way that a sine does
// not: each sample is predicted from the two before, and a miss by more
// than `threshold` (of full scale) is a repeated, skipped or cut sample. The
// clicks (`clickFrames`) and the ringing around them, the first `skipStartS`
// of the tone and its last second are left out; misses within 10 ms of each
// other count once. The frames of the first sample of each.
struct ToneCheck {
  double toneHz = 1000;
  float threshold = 0.005f;
  double skipStartS = 10;
};
std::vector<int64_t> FindDiscontinuities(const device::testbeds::Recording& recording,
                                         uint32_t channel, const std::vector<int64_t>& clickFrames,
                                         const ToneCheck& check);

struct Click {
  int64_t second = 0;     // the server second it marks
  int64_t frame = 0;      // in the recording
  double wallUs = 0;      // when it played, microseconds since the epoch
  double latenessMs = 0;  // how long after its second's wall-clock instant
};

// The click frames of one player, in order, put on the wall clock and each
// given the server second it marks: the nearest for the first, then the one
// that changes the lateness least.
std::vector<Click> PlaceClicks(const std::vector<int64_t>& frames, const Timeline& timeline,
                               const trial::TrialServer& server);

// 0 <= q <= 1, nearest rank; 0 for none.
double Quantile(std::vector<double> values, double q);
// Least squares, in units of y per unit of x; 0 with fewer than two points.
double Slope(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace tessavox::syncbed
