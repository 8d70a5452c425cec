#pragma once

// The writer's half of following drift: plays a stream's samples at the rate
// that the data callback's follower asks for, through a band-limited
// fractional resampler (libsamplerate), and tells when the first converted
// frame is due. Nothing is repeated or skipped: a ratio moves the play
// position by fractions of a frame. At a ratio of exactly one, as long as the
// follower never asked for another, the samples pass through untouched
// (handed back where they are: Convert's result then points into its input).
//
// It also keeps the stream's play times whole: a buffer due beyond where the
// one before ends starts after silence that fills the gap.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/base/error.h"

struct SRC_STATE_tag;

namespace tessavox::output {

class RateConverter {
 public:
  // A gap in the play times shorter than this is the clock estimate moving,
  // not a missing buffer.
  static constexpr std::int64_t kGapNs = 2'000'000;
  // The converter holds this many frames of the input before it can give
  // them out: a delay in the ring, not in time (the converted frame's due
  // time accounts for it).
  static constexpr std::int64_t kHistoryFrames = 64;

  struct Converted {
    std::span<const std::int32_t> samples;
    // When the first frame is due (local nanoseconds), or kUntimed.
    std::int64_t dueNs = 0;
    // How far each frame moves the play time on.
    double nsPerFrame = 0;
    std::int64_t paddedFrames = 0;  // silence put in for a gap
  };

  static base::Result<std::unique_ptr<RateConverter>> New(std::int32_t sampleRate,
                                                          std::int32_t channels);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // Converts `in` (whole frames; a part frame at the end waits for the next call) due at
  // `dueNs` (or kUntimed) at `ratio`: output frames per input frame, 1 plays
  // at the nominal rate. The result is valid until the next call. Allocates
  // only when a buffer is larger than any before.
  Converted Convert(std::span<const std::int32_t> in, std::int64_t dueNs, double ratio);

  // The most output that `frames` input frames due at `dueNs`, with a gap's
  // silence, can give at `ratio`.
  std::int64_t MaxOutputFrames(std::int64_t frames, std::int64_t dueNs, double ratio) const;
  // True once a ratio other than one has been asked for.
  bool Resampling() const { return engaged_; }

 private:
  struct InputMark {
    std::int64_t index = 0;  // the first input frame it covers
    std::int64_t dueNs = 0;
  };
  static constexpr std::size_t kInputMarks = 8;

  RateConverter(std::int32_t sampleRate, std::int32_t channels, SRC_STATE_tag* state);
  // Due time of the input at fractional frame position `pos`.
  std::int64_t dueAt(std::int64_t whole, double frac) const;
  void markInput(std::int64_t index, std::int64_t dueNs);
  // Frames of silence that fill the gap before a buffer due at `dueNs`.
  std::int64_t gapFrames(std::int64_t dueNs) const;
  // Runs the resampler over `in` (floats) at `ratio`, appending to outF_;
  // returns the frames it gave.
  std::int64_t run(std::span<const float> in, double ratio);
  void keepHistory(std::span<const std::int32_t> frames);

  const std::int32_t rate_;
  const std::int32_t channels_;
  SRC_STATE_tag* const state_;

  std::int64_t inputFrames_ = 0;  // frames taken in so far (with the padding)
  std::int64_t expectedDueNs_;    // when the next input frame is due, if timed
  std::vector<InputMark> marks_;  // the latest kInputMarks, oldest first

  bool engaged_ = false;
  // Input position of the next output frame: whole frames and a fraction.
  std::int64_t posWhole_ = 0;
  double posFrac_ = 0;
  // Output frames still to discard after the splice (at ratio one).
  std::int64_t discard_ = 0;

  std::vector<std::int32_t> history_;  // the last kHistoryFrames input frames
  std::vector<std::int32_t> padded_;   // a gap's silence and the buffer
  std::vector<std::int32_t> partial_;  // a part frame, waiting for the rest
  std::vector<std::int32_t> joined_;
  std::vector<float> inF_;
  std::vector<float> outF_;
  std::vector<std::int32_t> out_;
};

}  // namespace tessavox::output
