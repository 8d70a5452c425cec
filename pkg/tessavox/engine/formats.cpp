/*
 * Builds the advertised format list from a fixed candidate table. Each row is kept only if its
 * rate and depth are within the caps and the probed device opens its rate. Rows of the preferred
 * codec are then moved to the front, keeping their relative order. logAdvertisedFormats sums the
 * list up in one line, or warns when the list is empty.
 */
#include "pkg/tessavox/engine/formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "pkg/base/log.h"

namespace tessavox::engine {

namespace {

struct Candidate {
  std::string_view codec;
  std::int32_t sampleRate;
  std::int32_t bitDepth;
};

constexpr std::int32_t kChannels = 2;

// With no preferred codec, the advertised order is this table order: pcm rows first, then flac,
// each from the highest rate down.
constexpr std::array<Candidate, 10> kCandidates{{
    {"pcm", 192000, 24},
    {"pcm", 176400, 24},
    {"pcm", 96000, 24},
    {"pcm", 88200, 24},
    {"pcm", 48000, 16},
    {"pcm", 44100, 16},
    {"flac", 192000, 24},
    {"flac", 96000, 24},
    {"flac", 48000, 24},
    {"flac", 44100, 16},
}};

// A cap of 0 or below means no limit; a cap of -1 lets 192000 pass.
bool withinCap(std::int32_t value, std::int32_t cap) { return cap <= 0 || value <= cap; }

// An empty span or any 0 entry accepts every rate. For example, {0, 48000} accepts 44100, while
// {48000} alone rejects it.
bool deviceOpens(std::int32_t rate, std::span<const std::int32_t> deviceRates) {
  if (deviceRates.empty()) return true;
  if (std::find(deviceRates.begin(), deviceRates.end(), 0) != deviceRates.end()) return true;
  return std::find(deviceRates.begin(), deviceRates.end(), rate) != deviceRates.end();
}

}  // namespace

std::vector<protocol::AudioFormat> buildSupportedFormats(
    std::string_view preferredCodec, std::int32_t maxSampleRate, std::int32_t maxBitDepth,
    std::span<const std::int32_t> deviceRates) {
  std::vector<protocol::AudioFormat> kept;
  for (const Candidate& c : kCandidates) {
    if (!withinCap(c.sampleRate, maxSampleRate) || !withinCap(c.bitDepth, maxBitDepth) ||
        !deviceOpens(c.sampleRate, deviceRates)) {
      continue;
    }
    kept.push_back({.Codec = std::string(c.codec),
                    .Channels = kChannels,
                    .SampleRate = c.sampleRate,
                    .BitDepth = c.bitDepth});
  }
  if (!preferredCodec.empty()) {
    // stable_partition keeps table order within each group. The match is byte-exact, so "FLAC"
    // moves nothing.
    std::stable_partition(kept.begin(), kept.end(), [&](const protocol::AudioFormat& f) {
      return f.Codec == preferredCodec;
    });
  }
  return kept;
}

void logAdvertisedFormats(const std::vector<protocol::AudioFormat>& formats,
                          std::int32_t maxSampleRate, std::int32_t maxBitDepth) {
  // As soon as either cap is positive, both numbers are printed, even the unlimited one, as in
  // "cap 96000Hz/0-bit".
  const std::string cap = maxSampleRate > 0 || maxBitDepth > 0
                              ? fmt::format("cap {}Hz/{}-bit", maxSampleRate, maxBitDepth)
                              : std::string("no cap");
  if (formats.empty()) {
    base::Logf(
        "WARNING: advertising 0 supported formats ({}) \u2014 handshake will fail; relax the "
        "caps",
        cap);
    return;
  }
  std::vector<std::string_view> codecs;
  // The maxima are taken separately and can come from different rows. For rows pcm/48000/16 and
  // flac/48000/24, the line says 48000Hz/24-bit.
  std::int32_t rate = formats.front().SampleRate;
  std::int32_t depth = formats.front().BitDepth;
  for (const protocol::AudioFormat& f : formats) {
    // Codecs are listed in order of first appearance, so a preferred flac is shown first.
    if (std::find(codecs.begin(), codecs.end(), f.Codec) == codecs.end()) codecs.push_back(f.Codec);
    rate = std::max(rate, f.SampleRate);
    depth = std::max(depth, f.BitDepth);
  }
  base::Logf("Advertising {} supported formats: codecs=[{}] max={}Hz/{}-bit ({})", formats.size(),
             fmt::join(codecs, ","), rate, depth, cap);
}

}  // namespace tessavox::engine
