/*
 * Turns a configuration into streamable audio. Source::Open validates the configuration, then
 * either loads a WAV file rescaled to the configured depth or sets up a sine tone, and Read
 * returns interleaved samples for any frame range. StreamProducer pulls fixed-size chunks from a
 * shared Source by advancing its own frame position, stamps optional ClickTrack clicks into them,
 * and encodes each one as little-endian PCM or as one FLAC frame through FlacEncoder, whose write
 * callback collects the header and the frames. ServerClock maps wall time to a shifted, drifting
 * server time, and NextFrameInstant picks start instants that keep frames on whole seconds.
 */
#include "tools/trial-server/stream.h"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <numbers>
#include <numeric>

namespace tessavox::trial {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

// Rounds toward negative infinity, unlike C++ division. floorDiv(-7, 2) divides to -3, then
// subtracts 1 because there is a remainder and the signs differ, giving -4. frameOf passes
// negative numerators for seconds before frame 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
// Rounds up by negating around floorDiv: ceilDiv(7, 2) = -floorDiv(-7, 2) = 4.
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

int64_t WallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds an unsigned value from `bytes` little-endian bytes, at most 4, by reading from the last
// byte down.
uint32_t LittleEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Widening shifts left as unsigned, so 16 to 24 bits turns -1 into -256. Narrowing shifts right
// arithmetically and drops the low bits, so 24 to 16 bits turns 0x123456 into 0x1234 and keeps -1
// as -1.
int32_t Rescale(int32_t sample, int fromBits, int toBits) {
  return toBits >= fromBits
             ? static_cast<int32_t>(static_cast<uint32_t>(sample) << (toBits - fromBits))
             : sample >> (fromBits - toBits);
}

// A decoded WAV file: interleaved samples already at the requested depth, with the file's own rate
// and channel count.
struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<int32_t> samples;
};

// Reads the whole file into memory and walks its RIFF chunks from offset 12. A later fmt or data
// chunk replaces an earlier one. Only integer PCM of 16 or 24 bits with 1 to 8 channels passes,
// and each sample is sign-extended, then rescaled to toBits.
base::Result<Wav> ReadWav(const std::string& path, int toBits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  auto bad = [&](std::string_view why) { return base::Fail(fmt::format("{}: {}", path, why)); };
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return bad("not a RIFF WAVE file");
  }
  int tag = 0, channels = 0, bits = 0, rate = 0;
  const uint8_t* data = nullptr;
  size_t dataLen = 0;
  // Each chunk is an id, a 4-byte size and a body. A size that runs past the end of the file is
  // cut to what remains, so a truncated data chunk still yields its whole frames.
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint8_t* id = file.data() + at;
    const size_t size = LittleEndian(id + 4, 4);
    const size_t body = at + 8;
    const size_t len = std::min(size, file.size() - body);
    // The fmt fields sit at these offsets: format tag 0, channels 2, sample rate 4, bits per
    // sample 14. A fmt chunk shorter than 16 bytes is ignored.
    if (std::memcmp(id, "fmt ", 4) == 0 && len >= 16) {
      const uint8_t* f = file.data() + body;
      tag = static_cast<int>(LittleEndian(f, 2));
      channels = static_cast<int>(LittleEndian(f + 2, 2));
      rate = static_cast<int>(LittleEndian(f + 4, 4));
      bits = static_cast<int>(LittleEndian(f + 14, 2));
      // For the WAVE_FORMAT_EXTENSIBLE tag, the first two bytes of the subformat at offset 24
      // stand in as the tag, so extensible integer PCM passes the tag check below.
      if (tag == 0xFFFE && len >= 26) tag = static_cast<int>(LittleEndian(f + 24, 2));
    } else if (std::memcmp(id, "data", 4) == 0) {
      data = file.data() + body;
      dataLen = len;
    }
    // An odd-sized body is followed by one pad byte, so a 3-byte chunk moves the walk on by 8 + 3
    // + 1 bytes.
    at = body + len + (len & 1);
  }
  if (data == nullptr || channels == 0) return bad("missing fmt or data chunk");
  if (tag != 1) return bad(fmt::format("unsupported format tag {}", tag));
  if (bits != 16 && bits != 24) return bad(fmt::format("unsupported bit depth {}", bits));
  if (channels > 8 || rate <= 0) return bad("unsupported channel count or sample rate");
  const int width = bits / 8;
  // Only whole frames are kept: 10 data bytes at 16 bits and 2 channels give 10 / 4 = 2 frames,
  // which is 4 samples.
  const size_t count = dataLen / (static_cast<size_t>(width) * channels) * channels;
  Wav wav{rate, channels, std::vector<int32_t>(count)};
  for (size_t i = 0; i < count; ++i) {
    const uint32_t raw = LittleEndian(data + i * width, width);
    // Sign-extends by moving the sample's top bit into bit 31 and shifting back arithmetically, so
    // 24-bit 0xFFFFFF becomes -1.
    const int32_t value = static_cast<int32_t>(raw << (32 - bits)) >> (32 - bits);
    wav.samples[i] = Rescale(value, bits, toBits);
  }
  return wav;
}

// Range checks for Source::Open. The floating-point checks are written as negated ranges so that
// NaN fails them too. Drift stays strictly inside ±10^6 ppm, which keeps ServerClock::Rate above
// zero for the division in WallMicrosAt.
base::Status CheckConfig(const TrialConfig& c) {
  auto bad = [](std::string_view what, auto value) {
    return base::Fail(fmt::format("invalid {}: {}", what, value));
  };
  if (c.codec != "pcm" && c.codec != "flac") return bad("codec", c.codec);
  if (c.bitDepth != 16 && c.bitDepth != 24) return bad("bit depth", c.bitDepth);
  if (c.sampleRate < 1 || c.sampleRate > 655350) return bad("sample rate", c.sampleRate);
  if (c.channels < 1 || c.channels > 8) return bad("channel count", c.channels);
  if (c.chunkMs < 1 || c.chunkMs > 1000) return bad("chunk length (ms)", c.chunkMs);
  if (c.leadMs < 0) return bad("lead (ms)", c.leadMs);
  if (!(c.amplitude >= 0 && c.amplitude <= 1)) return bad("amplitude", c.amplitude);
  if (!(c.toneHz > 0 && std::isfinite(c.toneHz))) return bad("tone frequency", c.toneHz);
  if (!(c.durationS >= 0 && std::isfinite(c.durationS))) return bad("duration", c.durationS);
  if (!(c.dropAfterS >= 0 && std::isfinite(c.dropAfterS))) {
    return bad("drop delay", c.dropAfterS);
  }
  if (!(c.restartAfterS >= 0 && std::isfinite(c.restartAfterS))) {
    return bad("restart delay", c.restartAfterS);
  }
  if (c.maxConnections < 0) return bad("connection limit", c.maxConnections);
  if (!(c.clockDriftPpm > -1e6 && c.clockDriftPpm < 1e6)) {
    return bad("clock drift (ppm)", c.clockDriftPpm);
  }
  return {};
}

}  // namespace

// The origin is the wall time at construction. Drift accumulates from there, so at that instant
// only the offset applies.
ServerClock::ServerClock(int64_t offsetMs, double driftPpm)
    : offsetUs_(offsetMs * 1000), driftPpm_(driftPpm), originUs_(WallMicrosNow()) {}

int64_t ServerClock::MicrosNow() const { return MicrosAt(WallMicrosNow()); }

// Adds the offset plus a drift proportional to the wall time elapsed since the origin. At 100 ppm,
// one wall second after the origin reads 100 µs further ahead.
int64_t ServerClock::MicrosAt(int64_t wallUs) const {
  return wallUs + offsetUs_ +
         std::llround(static_cast<double>(wallUs - originUs_) * driftPpm_ * 1e-6);
}

// Inverts MicrosAt. Server minus offset minus origin equals (wall minus origin) times Rate(), so
// dividing by the rate recovers the wall time to within rounding.
int64_t ServerClock::WallMicrosAt(int64_t serverUs) const {
  // Relative to the origin, so that the division keeps microsecond precision.
  return originUs_ + std::llround(static_cast<double>(serverUs - offsetUs_ - originUs_) / Rate());
}

// A WAV file's rate and channel count replace the configured ones, but the bit depth always comes
// from the configuration. A durationS of zero leaves a tone endless and a WAV at its full length.
base::Result<std::shared_ptr<const Source>> Source::Open(const TrialConfig& config) {
  if (auto ok = CheckConfig(config); !ok) return base::Fail(ok.error());
  std::shared_ptr<Source> s(new Source());
  s->bits_ = config.bitDepth;
  s->rate_ = config.sampleRate;
  s->channels_ = config.channels;
  s->toneHz_ = config.toneHz;
  s->amplitude_ = config.amplitude;
  if (!config.wavPath.empty()) {
    auto wav = ReadWav(config.wavPath, config.bitDepth);
    if (!wav) return base::Fail("read WAV file", wav.error());
    s->rate_ = wav->rate;
    s->channels_ = wav->channels;
    s->frames_ = static_cast<int64_t>(wav->samples.size()) / wav->channels;
    s->wav_ = std::move(wav->samples);
  }
  // Caps the length at the rounded duration: 1.5 s at 44100 Hz gives 66150 frames. With no WAV,
  // frames_ is empty, so value_or makes the cap the length.
  if (config.durationS > 0) {
    const int64_t limit = std::llround(config.durationS * s->rate_);
    s->frames_ = std::min(limit, s->frames_.value_or(limit));
  }
  // Checked at the source's final rate, so a WAV's rate counts here. FLAC is held to 16 to 65535
  // frames because each chunk becomes one block; 1 ms at 8000 Hz gives 8 frames and is refused.
  const int chunk = ChunkFrames(s->rate_, config.chunkMs);
  if (chunk < 1 || (config.codec == "flac" && (chunk < 16 || chunk > 65535))) {
    return base::Fail(fmt::format("invalid chunk length: {} frames", chunk));
  }
  return s;
}

// Clamps `count` to the frames left, so a read at or past the end returns nothing. With 480
// frames, Read(100, 1000) yields 380 frames. An endless tone reads all `count` frames from any
// position.
std::vector<int32_t> Source::Read(int64_t first, int64_t count) const {
  if (frames_) count = std::clamp<int64_t>(*frames_ - first, 0, count);
  std::vector<int32_t> out(static_cast<size_t>(count * channels_));
  if (wav_) {
    std::copy_n(wav_->begin() + first * channels_, out.size(), out.begin());
    return out;
  }
  // The largest positive sample of the depth, for example 32767 at 16 bits.
  const double full = static_cast<double>((1 << (bits_ - 1)) - 1);
  for (int64_t i = 0; i < count; ++i) {
    // The phase from the frame index alone, so that long streams keep their precision.
    const double cycles = std::fmod(static_cast<double>(first + i) * toneHz_, rate_) / rate_;
    // At 1000 Hz and 48000 Hz, frame 12 is at 12000 mod 48000 / 48000 = 0.25 of a cycle, the
    // crest. With amplitude 0.5, 0.5 × 32767 rounds to 16384, and that value goes into every
    // channel of the frame.
    const auto v = static_cast<int32_t>(
        std::lround(amplitude_ * full * std::sin(2 * std::numbers::pi * cycles)));
    std::fill_n(out.begin() + i * channels_, channels_, v);
  }
  return out;
}

// Frame f plays at firstFrameUs + f·10^6/rate µs. The first frame at or after a second is
// therefore the ceiling of (second·10^6 − firstFrameUs)·rate/10^6; a second 12500 µs after frame 0
// at 48000 Hz gives frame 600.
int64_t ClickTrack::frameOf(int64_t second) const {
  return ceilDiv((second * kMicrosPerSecond - firstFrameUs_) * rate_, kMicrosPerSecond);
}

void ClickTrack::Apply(std::span<int32_t> interleaved, int channels, int64_t firstFrame,
                       int bits) const {
  const int64_t frames = static_cast<int64_t>(interleaved.size()) / channels;
  const int32_t peak = static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
  // Starts from the whole second that contains the buffer's first frame. That second's click falls
  // on or before firstFrame, so the while loop steps forward to the first click not already in an
  // earlier buffer.
  const int64_t firstUs = firstFrameUs_ + floorDiv(firstFrame * kMicrosPerSecond, rate_);
  int64_t second = floorDiv(firstUs, kMicrosPerSecond);
  while (frameOf(second) < firstFrame) ++second;
  // Fills each click frame inside the buffer with the peak and stops at the first click past its
  // end. A click on a chunk edge is therefore written exactly once across consecutive buffers.
  for (int64_t f; (f = frameOf(second) - firstFrame) < frames; ++second) {
    std::fill_n(interleaved.begin() + f * channels, channels, peak);
  }
}

// At 48000 Hz the gcd is 8000 and the step 125 µs; at 44100 Hz the gcd is 100 and the step 10000
// µs. Rounding up to a multiple of the step puts the start on that shared grid.
int64_t NextFrameInstant(int64_t us, int sampleRate) {
  // Frames and microseconds meet every 10^6 / gcd(10^6, rate) microseconds.
  const int64_t step = kMicrosPerSecond / std::gcd(kMicrosPerSecond, int64_t{sampleRate});
  return ceilDiv(us, step) * step;
}

// Truncates: 20 ms at 48000 Hz gives 960 frames, and 1 ms at 44100 Hz gives 44.
int ChunkFrames(int sampleRate, int chunkMs) {
  return static_cast<int>(static_cast<int64_t>(sampleRate) * chunkMs / 1000);
}

// libFLAC's encoder holds one sample back, so a chunk's frame comes out only
// when the next chunk's samples go in (or at the finish).
class FlacEncoder {
 public:
  // The object is built on the heap and handed out through unique_ptr because libFLAC keeps its
  // raw address as client data for `write`, so the object must keep that address while the encoder
  // lives. The block size equals the chunk length, so each chunk becomes one FLAC frame.
  static base::Result<std::unique_ptr<FlacEncoder>> New(int rate, int channels, int bits,
                                                        int block) {
    std::unique_ptr<FlacEncoder> e(new FlacEncoder());
    e->encoder_ = FLAC__stream_encoder_new();
    if (e->encoder_ == nullptr) return base::Fail("FLAC encoder: out of memory");
    auto* enc = e->encoder_;
    e->channels_ = channels;
    FLAC__stream_encoder_set_compression_level(enc, 5);
    FLAC__stream_encoder_set_channels(enc, static_cast<uint32_t>(channels));
    FLAC__stream_encoder_set_bits_per_sample(enc, static_cast<uint32_t>(bits));
    FLAC__stream_encoder_set_sample_rate(enc, static_cast<uint32_t>(rate));
    FLAC__stream_encoder_set_blocksize(enc, static_cast<uint32_t>(block));
    FLAC__stream_encoder_set_streamable_subset(enc, block <= 4608 && rate <= 48000);
    // Only a write callback is given, so metadata and frames both arrive through `write`. The
    // metadata is written during init, which is why header_ can be checked right after.
    const auto status = FLAC__stream_encoder_init_stream(enc, &FlacEncoder::write, nullptr, nullptr,
                                                         nullptr, e.get());
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      return base::Fail(
          fmt::format("FLAC encoder init: {}", FLAC__StreamEncoderInitStatusString[status]));
    }
    // The encoder writes a comment block after STREAMINFO; the stream header
    // we hand out is the marker and STREAMINFO alone.
    auto& h = e->header_;
    // 4 bytes of marker, a 4-byte metadata block header and the 34-byte STREAMINFO body make 42
    // bytes.
    constexpr size_t kStreamInfoEnd = 4 + 4 + 34;
    // The low 7 bits of the first block header byte give the block type, and STREAMINFO's type is
    // 0.
    if (h.size() < kStreamInfoEnd || std::memcmp(h.data(), "fLaC", 4) != 0 || (h[4] & 0x7F) != 0) {
      return base::Fail("FLAC encoder wrote no STREAMINFO");
    }
    h.resize(kStreamInfoEnd);
    // The top bit marks the last metadata block, which STREAMINFO becomes once the comment block
    // is cut off.
    h[4] |= 0x80;
    return e;
  }

  ~FlacEncoder() { FLAC__stream_encoder_delete(encoder_); }

  const std::vector<uint8_t>& Header() const { return header_; }

  base::Status Push(const std::vector<int32_t>& interleaved) {
    // The frame count is the sample count divided by the channel count; samples stay at the
    // configured depth.
    const auto frames = static_cast<uint32_t>(interleaved.size() / channels_);
    if (!FLAC__stream_encoder_process_interleaved(encoder_, interleaved.data(), frames)) {
      return base::Fail(fmt::format("FLAC encoder: {}", state()));
    }
    return {};
  }

  // Flushes the samples the encoder still holds; the frames it writes land in frames_ for
  // TakeFrame.
  base::Status Finish() {
    if (!FLAC__stream_encoder_finish(encoder_)) {
      return base::Fail(fmt::format("FLAC encoder finish: {}", state()));
    }
    return {};
  }

  // Hands out frames in the order the encoder wrote them, or none if there are none waiting.
  std::optional<std::vector<uint8_t>> TakeFrame() {
    if (frames_.empty()) return std::nullopt;
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  FlacEncoder() = default;

  const char* state() const {
    return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder_)];
  }

  // libFLAC's write callback. `client` is the FlacEncoder registered at init, and returning OK
  // lets encoding go on.
  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                              size_t bytes, uint32_t samples, uint32_t,
                                              void* client) {
    auto* self = static_cast<FlacEncoder*>(client);
    // Metadata comes with no samples; each frame comes whole in one call.
    if (samples == 0) {
      self->header_.insert(self->header_.end(), buffer, buffer + bytes);
    } else {
      self->frames_.emplace_back(buffer, buffer + bytes);
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }

  FLAC__StreamEncoder* encoder_ = nullptr;
  int channels_ = 0;
  std::vector<uint8_t> header_;
  std::deque<std::vector<uint8_t>> frames_;
};

// The FLAC header is copied out at construction, so CodecHeader serves both codecs from one
// member. The Source is shared so that several producers can read the same audio.
base::Result<std::unique_ptr<StreamProducer>> StreamProducer::New(
    std::shared_ptr<const Source> source, const std::string& codec, int chunkFrames,
    std::optional<ClickTrack> clicks) {
  std::unique_ptr<StreamProducer> p(new StreamProducer());
  p->chunkFrames_ = chunkFrames;
  p->clicks_ = clicks;
  if (codec == "flac") {
    auto enc =
        FlacEncoder::New(source->SampleRate(), source->Channels(), source->BitDepth(), chunkFrames);
    if (!enc) return base::Fail(enc.error());
    p->header_ = (*enc)->Header();
    p->flac_ = std::move(*enc);
  }
  p->source_ = std::move(source);
  return p;
}

StreamProducer::~StreamProducer() = default;

// Clicks are stamped on the copy just read, at the source's depth. position_ moves by the frames
// actually read, so the last chunk may be short and later reads come back empty.
std::vector<int32_t> StreamProducer::readChunk() {
  auto samples = source_->Read(position_, chunkFrames_);
  if (clicks_) clicks_->Apply(samples, source_->Channels(), position_, source_->BitDepth());
  position_ += static_cast<int64_t>(samples.size()) / source_->Channels();
  return samples;
}

// Each chunk's `samples` are rescaled to 24 bits to compare with what a player decodes, while
// `data` keeps the stream's own depth.
base::Result<std::optional<EncodedChunk>> StreamProducer::Next() {
  const int bits = source_->BitDepth();
  auto scaled = [bits](std::vector<int32_t> samples) {
    for (auto& s : samples) s = Rescale(s, bits, 24);
    return samples;
  };
  if (!flac_) {
    auto samples = readChunk();
    if (samples.empty()) return std::nullopt;
    EncodedChunk chunk;
    const int width = bits / 8;
    chunk.data.reserve(samples.size() * width);
    for (const int32_t s : samples) {
      // Writes the low `width` bytes of each two's-complement sample, least significant first, so
      // -2 at 24 bits becomes FE FF FF.
      for (int b = 0; b < width; ++b) chunk.data.push_back(static_cast<uint8_t>(s >> (8 * b)));
    }
    chunk.samples = scaled(std::move(samples));
    return chunk;
  }
  // The encoder lags by one chunk. The first call pushes chunk 0 and finds no frame, then pushes
  // chunk 1 and only then receives chunk 0's frame, which pairs with the oldest pending samples.
  // At the end, Finish releases the held-back frames, and the loop drains them before reporting
  // the end.
  while (true) {
    if (auto frame = flac_->TakeFrame()) {
      if (pending_.empty()) return base::Fail("FLAC encoder gave more frames than chunks");
      EncodedChunk chunk{std::move(*frame), scaled(std::move(pending_.front()))};
      pending_.pop_front();
      return chunk;
    }
    if (finished_) return std::nullopt;
    auto samples = readChunk();
    if (samples.empty()) {
      finished_ = true;
      if (auto ok = flac_->Finish(); !ok) return base::Fail(ok.error());
      continue;
    }
    if (auto ok = flac_->Push(samples); !ok) return base::Fail(ok.error());
    pending_.push_back(std::move(samples));
  }
}

// Each group of up to three bytes becomes a 24-bit value cut into four 6-bit indices. A group of n
// bytes yields n + 1 characters and pads the rest with '=', so a single byte gives two characters
// and "==".
std::string Base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace tessavox::trial
