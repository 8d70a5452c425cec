#include "pkg/audio/output/rate_converter.h"

#include <samplerate.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "pkg/base/log.h"

namespace tessavox::output {

namespace {

constexpr std::int64_t kUntimed = std::numeric_limits<std::int64_t>::min();
constexpr double kNsPerS = 1e9;
// Beyond this a jump in the play times is no gap but a new position: the
// timeline realigns to it (padding in the callback, so that the writer is
// not held up by the silence in the ring).
constexpr std::int64_t kMaxGapNs = 50'000'000;
constexpr float kFullScale = 8388608.0f;
// Fastest of the band-limited converters: 97 dB of signal to noise, flat to
// 80% of the band, some 20 frames held; at a ratio within 2000 ppm of one
// that is far below what is heard.
constexpr int kConverterType = SRC_SINC_FASTEST;

std::int32_t toSample(float x) {
  const float scaled = std::nearbyint(x * kFullScale);
  if (scaled >= kFullScale) return 8388607;
  if (scaled <= -kFullScale) return -8388608;
  return static_cast<std::int32_t>(scaled);
}

}  // namespace

base::Result<std::unique_ptr<RateConverter>> RateConverter::New(std::int32_t sampleRate,
                                                                std::int32_t channels) {
  if (sampleRate <= 0 || channels <= 0) {
    return base::Fail(
        fmt::format("rate converter: invalid format {}Hz/{}ch", sampleRate, channels));
  }
  int err = 0;
  SRC_STATE* state = src_new(kConverterType, channels, &err);
  if (state == nullptr) return base::Fail(fmt::format("rate converter: {}", src_strerror(err)));
  return std::unique_ptr<RateConverter>(new RateConverter(sampleRate, channels, state));
}

RateConverter::RateConverter(std::int32_t sampleRate, std::int32_t channels, SRC_STATE* state)
    : rate_(sampleRate),
      channels_(channels),
      state_(state),
      expectedDueNs_(kUntimed),
      history_(static_cast<std::size_t>(kHistoryFrames * channels), 0) {
  marks_.reserve(kInputMarks);
}

RateConverter::~RateConverter() { src_delete(state_); }

void RateConverter::markInput(std::int64_t index, std::int64_t dueNs) {
  if (marks_.size() == kInputMarks) marks_.erase(marks_.begin());
  marks_.push_back({index, dueNs});
}

std::int64_t RateConverter::dueAt(std::int64_t whole, double frac) const {
  if (marks_.empty()) return kUntimed;
  auto it = std::upper_bound(marks_.begin(), marks_.end(), whole,
                             [](std::int64_t i, const InputMark& m) { return i < m.index; });
  const InputMark& m = it == marks_.begin() ? *it : *(it - 1);
  if (m.dueNs == kUntimed) return kUntimed;
  const double frames = static_cast<double>(whole - m.index) + frac;
  return m.dueNs + std::llround(frames * kNsPerS / rate_);
}

std::int64_t RateConverter::gapFrames(std::int64_t dueNs) const {
  if (dueNs == kUntimed || expectedDueNs_ == kUntimed || inputFrames_ == 0) return 0;
  const std::int64_t gap = dueNs - expectedDueNs_;
  if (gap <= kGapNs || gap > kMaxGapNs) return 0;
  return std::llround(static_cast<double>(gap) * rate_ / kNsPerS);
}

std::int64_t RateConverter::MaxOutputFrames(std::int64_t frames, std::int64_t dueNs,
                                            double ratio) const {
  const std::int64_t in = frames + gapFrames(dueNs);
  if (!engaged_ && ratio == 1.0) return in;
  // What the converter held back may come out too.
  return static_cast<std::int64_t>(
             std::ceil(static_cast<double>(in + kHistoryFrames) * std::max(ratio, 1.0))) +
         4;
}

void RateConverter::keepHistory(std::span<const std::int32_t> frames) {
  const auto keep = static_cast<std::size_t>(kHistoryFrames * channels_);
  if (frames.size() >= keep) {
    std::copy(frames.end() - static_cast<std::ptrdiff_t>(keep), frames.end(), history_.begin());
    return;
  }
  std::move(history_.begin() + static_cast<std::ptrdiff_t>(frames.size()), history_.end(),
            history_.begin());
  std::copy(frames.begin(), frames.end(),
            history_.end() - static_cast<std::ptrdiff_t>(frames.size()));
}

std::int64_t RateConverter::run(std::span<const float> in, double ratio) {
  const auto ch = static_cast<std::size_t>(channels_);
  const auto total = static_cast<long>(in.size() / ch);
  std::size_t have = outF_.size();
  src_set_ratio(state_, ratio);
  long used = 0;
  std::int64_t gen = 0;
  while (used < total) {
    const auto room = static_cast<long>(std::ceil(static_cast<double>(total - used) * ratio)) + 64;
    outF_.resize(have + static_cast<std::size_t>(room) * ch);
    SRC_DATA d{};
    d.data_in = in.data() + static_cast<std::size_t>(used) * ch;
    d.input_frames = total - used;
    d.data_out = outF_.data() + have;
    d.output_frames = room;
    d.src_ratio = ratio;
    d.end_of_input = 0;
    // Only for a ratio out of the converter's range, which the follower's
    // never is: what is left of the buffer is not played.
    if (const int err = src_process(state_, &d); err != 0) {
      base::Logf("Audio sync: rate converter: {}; {} frames dropped", src_strerror(err),
                 total - used);
      break;
    }
    used += d.input_frames_used;
    gen += d.output_frames_gen;
    have += static_cast<std::size_t>(d.output_frames_gen) * ch;
    if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
  }
  outF_.resize(have);
  return gen;
}

RateConverter::Converted RateConverter::Convert(std::span<const std::int32_t> in,
                                                std::int64_t dueNs, double ratio) {
  const auto ch = static_cast<std::size_t>(channels_);
  const std::size_t frames = in.size() / ch;
  if (engaged_ || ratio != 1.0) {
    // The converter takes whole frames: a part frame waits for the rest.
    if (!partial_.empty()) {
      joined_.assign(partial_.begin(), partial_.end());
      joined_.insert(joined_.end(), in.begin(), in.end());
      in = joined_;
    }
    const std::size_t whole = in.size() / ch * ch;
    partial_.assign(in.begin() + static_cast<std::ptrdiff_t>(whole), in.end());
    in = in.first(whole);
  }

  const std::int64_t pad = gapFrames(dueNs);
  std::span<const std::int32_t> src = in;
  const std::int64_t start = inputFrames_;
  if (pad > 0) {
    // The silence continues the previous buffer's times.
    markInput(start, expectedDueNs_);
    padded_.assign(static_cast<std::size_t>(pad) * ch, 0);
    padded_.insert(padded_.end(), in.begin(), in.end());
    src = padded_;
  }
  markInput(start + pad, dueNs);
  const auto srcFrames = static_cast<std::int64_t>(src.size() / ch);
  // Untouched, a part frame goes through as it came.
  inputFrames_ += srcFrames;
  expectedDueNs_ = dueNs == kUntimed
                       ? kUntimed
                       : dueNs + std::llround(static_cast<double>(frames) * kNsPerS / rate_);

  if (!engaged_ && ratio == 1.0) {
    keepHistory(src);
    posWhole_ = inputFrames_;
    posFrac_ = 0;
    return {src, dueAt(start, 0), kNsPerS / rate_, pad};
  }

  outF_.clear();
  std::int64_t gen = 0;
  if (!engaged_) {
    // The splice: a fresh converter primed with what already played, at a
    // ratio of one, so that its output joins the untouched frames exactly.
    src_reset(state_);
    engaged_ = true;
    posWhole_ = start - kHistoryFrames;
    posFrac_ = 0;
    discard_ = kHistoryFrames;
    inF_.resize(history_.size());
    std::transform(history_.begin(), history_.end(), inF_.begin(),
                   [](std::int32_t s) { return static_cast<float>(s) / kFullScale; });
    gen += run(inF_, 1.0);
  }
  // Until the splice is past, the ratio stays one.
  const double r = discard_ > 0 ? 1.0 : ratio;
  inF_.resize(src.size());
  std::transform(src.begin(), src.end(), inF_.begin(),
                 [](std::int32_t s) { return static_cast<float>(s) / kFullScale; });
  gen += run(inF_, r);

  const std::int64_t dropped = std::min(discard_, gen);
  discard_ -= dropped;
  posWhole_ += dropped;  // at a ratio of one
  const std::int64_t firstWhole = posWhole_;
  const double firstFrac = posFrac_;
  const std::int64_t kept = gen - dropped;
  posFrac_ += static_cast<double>(kept) / r;
  const double whole = std::floor(posFrac_);
  posWhole_ += static_cast<std::int64_t>(whole);
  posFrac_ -= whole;

  out_.resize(static_cast<std::size_t>(kept) * ch);
  std::transform(outF_.begin() + static_cast<std::ptrdiff_t>(dropped * channels_), outF_.end(),
                 out_.begin(), toSample);
  return {out_, dueAt(firstWhole, firstFrac), kNsPerS / rate_ / r, pad};
}

}  // namespace tessavox::output
