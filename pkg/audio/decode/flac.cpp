#include "pkg/audio/decode/flac.h"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "pkg/audio/decode/coroutine.h"
#include "pkg/base/log.h"
#include "pkg/base/log_limit.h"

namespace tessavox::decode {

namespace {

using Samples = std::vector<std::int32_t>;

// Enough of the stream's start to check the marker and the first block type.
constexpr std::size_t kMarkerAndBlockType = 5;
// The marker, the block header and the 34 bytes of STREAMINFO: the codec
// header must hold them all, or chunks would be read as metadata.
constexpr std::size_t kThroughStreamInfo = 4 + 4 + 34;

std::string decoderErrorText(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "bad frame header";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "frame CRC mismatch";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "unparseable stream";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
      return "bad metadata";
  }
  return fmt::format("decoder error {}", static_cast<int>(status));
}

// Why libFLAC stopped, when no error callback said.
base::Error stateError(const FLAC__StreamDecoder* decoder) {
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
  switch (state) {
    case FLAC__STREAM_DECODER_END_OF_STREAM:
      return base::ErrEndOfInput();
    case FLAC__STREAM_DECODER_SEARCH_FOR_METADATA:
    case FLAC__STREAM_DECODER_READ_METADATA:
      return base::Error("bad metadata");
    case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
      return base::Error("out of memory");
    default:
      return base::Error(FLAC__StreamDecoderStateString[state]);
  }
}

// The decoder once fed its chunks through a pipe to a task of its own; the
// text of its end stays, since callers know it.
base::Error pipeError(const base::Error& cause) {
  return base::Error(fmt::format("write to FLAC pipe: {}", cause.Message()), cause);
}

struct StreamDecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};
using StreamDecoderPtr = std::unique_ptr<FLAC__StreamDecoder, StreamDecoderDeleter>;

// Copies what fits of `from` past `pos` into `out`.
std::size_t take(std::span<const std::uint8_t> from, std::size_t& pos,
                 std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), from.size() - pos);
  std::memcpy(out.data(), from.data() + pos, n);
  pos += n;
  return n;
}

void interleaveInto(std::int32_t* out, const std::int32_t* const channelSamples[],
                    std::uint32_t channels, std::uint32_t blockSize, std::uint32_t bitsPerSample) {
  const std::uint32_t left = bitsPerSample < 24 ? 24 - bitsPerSample : 0;
  const std::uint32_t right = bitsPerSample > 24 ? bitsPerSample - 24 : 0;
  // Shifted as unsigned: a frame with wider samples than STREAMINFO says must
  // not overflow.
  const auto scale = [left, right](std::int32_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << left) >> right;
  };
  if (channels == 2) {
    // The common case in one pass, which the compiler vectorizes.
    const std::int32_t* l = channelSamples[0];
    const std::int32_t* r = channelSamples[1];
    for (std::uint32_t j = 0; j < blockSize; ++j) {
      out[2 * std::size_t{j}] = scale(l[j]);
      out[2 * std::size_t{j} + 1] = scale(r[j]);
    }
    return;
  }
  for (std::uint32_t k = 0; k < channels; ++k) {
    const std::int32_t* src = channelSamples[k];
    std::int32_t* dst = out + k;
    for (std::uint32_t j = 0; j < blockSize; ++j) dst[std::size_t{j} * channels] = scale(src[j]);
  }
}

// libFLAC takes STREAMINFO's fields as they come; the limits on every frame
// are derived from them.
base::Status checkStreamInfo(const FLAC__StreamMetadata_StreamInfo& info) {
  if (info.sample_rate == 0) return base::Fail("STREAMINFO gives no sample rate");
  if (info.max_blocksize == 0 || info.min_blocksize > info.max_blocksize) {
    return base::Fail(fmt::format("STREAMINFO gives block sizes {} to {}", info.min_blocksize,
                                  info.max_blocksize));
  }
  return {};
}

// libFLAC's pull decoder over the codec header and then the chunks as one
// byte stream, on a coroutine: Feed runs it over one chunk until it asks for
// input beyond that chunk, so every frame the chunk completed is decoded by
// the time Feed returns. Not thread-safe but for RequestEnd.
class FLACStream {
 public:
  explicit FLACStream(std::vector<std::uint8_t> header)
      : header_(std::move(header)), coroutine_("flac stream", [this](Coroutine&) { run(); }) {}
  FLACStream(const FLACStream&) = delete;
  FLACStream& operator=(const FLACStream&) = delete;
  ~FLACStream() {
    if (base::Status ended = End(); !ended) base::Logf("FLAC decoder: {}", ended.error());
  }

  // A Feed under way stops at its next read, and the stream ends.
  void RequestEnd() { endRequested_.store(true); }
  bool EndRequested() const { return endRequested_.load(); }

  // The samples of every frame the chunk completed.
  base::Result<Samples> Feed(std::span<const std::uint8_t> chunk) {
    if (coroutine_.Done()) return base::Fail(endError());
    if (chunk.empty()) return Samples{};
    chunk_ = chunk;
    const base::Status ran = resume();
    chunk_ = {};
    chunkPos_ = 0;
    if (!ran) return base::Fail(ran.error());
    return takeChunk();
  }

  // A stream waiting for input gets an abort from its read, so that libFLAC
  // returns and frees its state, and the coroutine its stack.
  base::Status End() {
    RequestEnd();
    if (!coroutine_.Started()) return {};
    return resume();
  }

 private:
  base::Status resume() {
    try {
      coroutine_.Resume();
    } catch (const std::exception& e) {
      return base::Fail(fmt::format("FLAC decoder failed: {}", e.what()));
    }
    return {};
  }

  // The coroutine's body.
  void run() {
    StreamDecoderPtr decoder;
    if (base::Status opened = open(decoder); !opened) {
      if (inputClosed_) return;
      openError_ = base::Error::Wrap("failed to open FLAC stream", opened.error());
      // Otherwise only the first Decode would tell, and the stream is silent.
      base::Logf("FLAC decoder: {}", *openError_);
      return;
    }
    decodeFrames(decoder.get());
  }

  base::Status open(StreamDecoderPtr& decoder) {
    if (header_.size() < kMarkerAndBlockType) {
      return base::Fail(fmt::format("codec header of {} bytes is too short", header_.size()));
    }
    if (std::memcmp(header_.data(), "fLaC", 4) != 0) return base::Fail("missing fLaC marker");
    if (static_cast<unsigned>(header_[4] & 0x7F) != FLAC__METADATA_TYPE_STREAMINFO) {
      return base::Fail("first metadata block is not STREAMINFO");
    }
    if (header_.size() < kThroughStreamInfo) {
      return base::Fail(
          fmt::format("codec header of {} bytes ends inside STREAMINFO", header_.size()));
    }
    decoder.reset(FLAC__stream_decoder_new());
    if (!decoder) return base::Fail("cannot allocate a stream decoder");
    const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
        decoder.get(), &FLACStream::onRead, nullptr, nullptr, nullptr, nullptr,
        &FLACStream::onWrite, &FLACStream::onMetadata, &FLACStream::onError, this);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      return base::Fail(FLAC__StreamDecoderInitStatusString[init]);
    }
    const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder.get());
    if (failure_) return base::Fail(*failure_);
    if (!ok) return base::Fail(stateError(decoder.get()));
    if (channels_ == 0) return base::Fail("no STREAMINFO");
    opened_ = true;
    return {};
  }

  // Damage costs the chunk it is found in: libFLAC searches for the next
  // frame sync, and the frames after it decode as before.
  void decodeFrames(FLAC__StreamDecoder* decoder) {
    for (;;) {
      const bool ok = FLAC__stream_decoder_process_single(decoder);
      if (inputClosed_) return;
      if (std::exchange(flushPending_, false)) {
        (void)FLAC__stream_decoder_flush(decoder);
        continue;
      }
      // libFLAC would report success here for ever.
      if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) return;
      if (!ok) {
        base::Logf("Failed to parse FLAC frame: {}", stateError(decoder));
        return;
      }
    }
  }

  // The codec header first, then the chunks, without a seam. None at all
  // stops libFLAC.
  std::size_t read(std::span<std::uint8_t> out) {
    if (failure_) return 0;
    if (headerPos_ < header_.size()) {
      const std::size_t n = take(header_, headerPos_, out);
      if (headerPos_ == header_.size()) header_ = {};
      return n;
    }
    for (;;) {
      if (endRequested_.load()) {
        inputClosed_ = true;
        return 0;
      }
      if (chunkPos_ < chunk_.size()) return take(chunk_, chunkPos_, out);
      if (std::exchange(flushBeforeWaiting_, false)) {
        flushPending_ = true;
        return 0;
      }
      // Every frame the chunk completed has been decoded: its Feed returns.
      coroutine_.Suspend();
    }
  }

  void keep(const FLAC__Frame& frame, const FLAC__int32* const buffer[]) {
    if (frame.header.channels < channels_) {
      damaged(base::Error(
          fmt::format("frame has {} channels, the stream {}", frame.header.channels, channels_)));
      return;
    }
    if (frame.header.blocksize > maxBlockSize_) {
      damaged(base::Error(fmt::format("frame of {} samples, more than the stream's maximum of {}",
                                      frame.header.blocksize, maxBlockSize_)));
      return;
    }
    if (damage_) return;  // the chunk is lost already
    const std::size_t n = std::size_t{channels_} * frame.header.blocksize;
    if (samples_.size() + n > maxSamples_) {
      // A few hundred kilobytes of tiny frames can expand to gigabytes.
      dropped_ += n;
      return;
    }
    const std::size_t at = samples_.size();
    samples_.resize(at + n);
    interleaveInto(samples_.data() + at, buffer, channels_, frame.header.blocksize, bits_);
  }

  // The chunk being read loses its samples, and libFLAC forgets its place
  // in the stream once the chunk is used up: else it would stand in silence
  // for the frames lost and delay the next chunk.
  void damaged(base::Error err) {
    if (!damage_) damage_ = std::move(err);
    samples_ = {};
    flushBeforeWaiting_ = true;
  }

  base::Result<Samples> takeChunk() {
    const std::optional<base::Error> damage = std::exchange(damage_, std::nullopt);
    const std::size_t dropped = std::exchange(dropped_, 0);
    Samples samples = std::exchange(samples_, {});
    if (coroutine_.Done() && (endRequested_.load() || openError_)) return base::Fail(endError());
    if (damage) {
      // Its frames, also those completed before the damage, are dropped.
      return base::Fail(fmt::format("FLAC chunk does not decode: {}", damage->Message()));
    }
    if (dropped > 0) {
      if (const auto held = oversizeLog_.Allow()) {
        base::Logf("FLAC chunk decodes to more than {} samples; dropped {}{}", maxSamples_, dropped,
                   base::HeldBackNote(*held));
      }
    }
    if (coroutine_.Done() && samples.empty()) return base::Fail(base::ErrEndOfInput());
    return samples;
  }

  // A stream that did not open says why once; after that, and after every
  // other end, its input is closed.
  base::Error endError() {
    if (openError_ && !std::exchange(openErrorReported_, true)) return *openError_;
    return pipeError(base::ErrClosedPipe());
  }

  // libFLAC's callbacks run on the coroutine between C frames, which no
  // exception may cross: they are noexcept, and the one large allocation,
  // a chunk's samples, is caught.
  static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                              std::size_t* bytes, void* selfPtr) noexcept {
    auto* self = static_cast<FLACStream*>(selfPtr);
    *bytes = self->read(std::span(buffer, *bytes));
    return *bytes > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
                      : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }

  static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*,
                                                const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[],
                                                void* selfPtr) noexcept {
    auto* self = static_cast<FLACStream*>(selfPtr);
    try {
      self->keep(*frame, buffer);
    } catch (const std::bad_alloc&) {
      self->damaged(base::Error("out of memory"));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                         void* selfPtr) noexcept {
    auto* self = static_cast<FLACStream*>(selfPtr);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
    if (base::Status valid = checkStreamInfo(info); !valid) {
      if (!self->failure_) self->failure_ = valid.error();
      return;
    }
    self->channels_ = info.channels;
    self->maxBlockSize_ = info.max_blocksize;
    self->bits_ = info.bits_per_sample;
    // Of the stream actually decoded, not of the declared format.
    self->maxSamples_ = MaxFLACSamplesPerChunk(info.sample_rate, info.channels);
  }

  static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                      void* selfPtr) noexcept {
    auto* self = static_cast<FLACStream*>(selfPtr);
    base::Error err(decoderErrorText(status));
    if (self->opened_) {
      self->damaged(std::move(err));
    } else if (!self->failure_) {
      self->failure_ = std::move(err);
    }
  }

  std::vector<std::uint8_t> header_;
  std::size_t headerPos_ = 0;
  std::span<const std::uint8_t> chunk_;  // during Feed
  std::size_t chunkPos_ = 0;
  std::atomic<bool> endRequested_{false};
  bool inputClosed_ = false;            // the read saw the end request
  std::optional<base::Error> failure_;  // why the stream did not open
  std::optional<base::Error> openError_;
  bool openErrorReported_ = false;
  bool opened_ = false;
  std::uint32_t channels_ = 0;
  std::uint32_t bits_ = 0;
  std::uint32_t maxBlockSize_ = 0;
  std::size_t maxSamples_ = 0;
  // Of the chunk being read.
  Samples samples_;
  std::size_t dropped_ = 0;
  base::LogLimit oversizeLog_;  // a hostile stream can oversize every chunk
  std::optional<base::Error> damage_;
  bool flushBeforeWaiting_ = false;
  bool flushPending_ = false;  // libFLAC was stopped for a flush
  Coroutine coroutine_;        // last: its body uses everything above
};

class FLACDecoder final : public Decoder {
 public:
  explicit FLACDecoder(audio::Format format)
      : format_(std::move(format)), stream_(format_.CodecHeader) {}

  ~FLACDecoder() override {
    if (base::Status closed = Close(); !closed) base::Logf("FLAC decoder: {}", closed.error());
  }

  base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (stream_.EndRequested()) return base::Fail("decoder closed");
    return stream_.Feed(data);
  }

  base::Status Close() override {
    stream_.RequestEnd();
    std::lock_guard lock(mu_);
    return stream_.End();
  }

 private:
  const audio::Format format_;  // for reference: decoding follows STREAMINFO
  // The stream runs on the stack of whoever holds it: one Decode or Close at
  // a time, and a Close waits for the Decode it stopped.
  std::mutex mu_;
  FLACStream stream_;
};

}  // namespace

std::size_t MaxFLACSamplesPerChunk(std::uint32_t sampleRate, std::uint32_t channels) {
  return MaxChunkSamples(sampleRate, channels, 10);
}

std::vector<std::int32_t> InterleaveFrame(const std::int32_t* const channelSamples[],
                                          std::uint32_t channels, std::uint32_t blockSize,
                                          std::uint32_t bitsPerSample) {
  std::vector<std::int32_t> out(std::size_t{channels} * blockSize);
  interleaveInto(out.data(), channelSamples, channels, blockSize, bitsPerSample);
  return out;
}

base::Result<std::unique_ptr<Decoder>> NewFLAC(const audio::Format& format) {
  if (format.Codec != "flac") {
    return base::Fail(fmt::format("invalid codec for FLAC decoder: {}", format.Codec));
  }
  if (format.CodecHeader.empty())
    return base::Fail("FLAC decoder requires CodecHeader (STREAMINFO)");
  return std::make_unique<FLACDecoder>(format);
}

}  // namespace tessavox::decode
