#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tools/trial-server/trial_server.h"

// The audio side of the trial server: what is streamed and how it is encoded.
namespace tessavox::trial {

// Local wall clock shifted by an offset and drifting from an origin.
class ServerClock {
 public:
  ServerClock(int64_t offsetMs, double driftPpm);
  int64_t MicrosNow() const;
  // The server clock at a wall-clock instant, and back.
  int64_t MicrosAt(int64_t wallUs) const;
  int64_t WallMicrosAt(int64_t serverUs) const;
  // The server clock's rate relative to the wall clock.
  double Rate() const { return 1.0 + driftPpm_ * 1e-6; }

 private:
  int64_t offsetUs_;
  double driftPpm_;
  int64_t originUs_;
};

// Interleaved samples at the configured bit depth, read by frame position so
// that every connection replays the same audio from its start.
class Source {
 public:
  // Checks the whole configuration and loads the WAV file, if any.
  static base::Result<std::shared_ptr<const Source>> Open(const TrialConfig& config);

  int SampleRate() const { return rate_; }
  int Channels() const { return channels_; }
  int BitDepth() const { return bits_; }
  // The length in frames, duration limit applied; none for an endless tone.
  std::optional<int64_t> Frames() const { return frames_; }
  // Frames [first, first + count), fewer at the end.
  std::vector<int32_t> Read(int64_t first, int64_t count) const;

 private:
  Source() = default;
  int rate_ = 0;
  int channels_ = 0;
  int bits_ = 0;
  std::optional<int64_t> frames_;
  double toneHz_ = 0;
  double amplitude_ = 0;
  std::optional<std::vector<int32_t>> wav_;
};

// Full-scale clicks on the frame that comes first at or after each whole
// server second, for measuring when a player plays what.
class ClickTrack {
 public:
  // firstFrameUs: the server time of the stream's frame 0.
  ClickTrack(int64_t firstFrameUs, int sampleRate)
      : firstFrameUs_(firstFrameUs), rate_(sampleRate) {}
  // Sets every channel of the click frames among the given frames, which
  // start at stream frame `firstFrame`, to the largest value of `bits`.
  void Apply(std::span<int32_t> interleaved, int channels, int64_t firstFrame, int bits) const;

 private:
  // The stream frame of the click for server second `second`.
  int64_t frameOf(int64_t second) const;

  int64_t firstFrameUs_;
  int rate_;
};

// The first instant at or after `us` on which a frame falls when frames start
// on whole seconds, so that a stream starting there has a frame on every
// whole second.
int64_t NextFrameInstant(int64_t us, int sampleRate);

struct EncodedChunk {
  std::vector<uint8_t> data;
  // At 24-bit scale, as the player decodes them.
  std::vector<int32_t> samples;
};

class FlacEncoder;

// Cuts one stream into chunks of chunk_frames frames and encodes them: PCM
// little-endian, or one FLAC frame per chunk; with clicks put in first.
class StreamProducer {
 public:
  static base::Result<std::unique_ptr<StreamProducer>> New(
      std::shared_ptr<const Source> source, const std::string& codec, int chunkFrames,
      std::optional<ClickTrack> clicks = std::nullopt);
  ~StreamProducer();

  // "fLaC" and STREAMINFO, flagged last, for FLAC; empty for PCM.
  const std::vector<uint8_t>& CodecHeader() const { return header_; }
  // The next chunk, or none at the end of the stream.
  base::Result<std::optional<EncodedChunk>> Next();

 private:
  StreamProducer() = default;
  std::vector<int32_t> readChunk();

  std::shared_ptr<const Source> source_;
  int chunkFrames_ = 0;
  std::optional<ClickTrack> clicks_;
  int64_t position_ = 0;
  std::vector<uint8_t> header_;
  std::unique_ptr<FlacEncoder> flac_;
  // Samples fed to the encoder whose frames have not come out yet.
  std::deque<std::vector<int32_t>> pending_;
  bool finished_ = false;
};

// Frames per chunk for the configured chunk length.
int ChunkFrames(int sampleRate, int chunkMs);

// Standard alphabet with padding.
std::string Base64(std::span<const uint8_t> bytes);

}  // namespace tessavox::trial
