#include "pkg/audio/decode/flac.h"

#include <FLAC/stream_decoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/audio/decode/pipe.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::decode {

namespace {

// What the decoding task hands to Decode, in stream order: the block of each
// frame, and with the last block of a chunk (or alone) the note that the
// chunk has been consumed and more input is wanted. Carrying both in one
// item spares Decode a second wake-up per chunk.
struct Decoded {
  std::vector<std::int32_t> block{};
  bool chunkConsumed = false;
  // With chunkConsumed: the first damage found while the chunk was read.
  std::optional<base::Error> damage{};
};

// What Decode needs of STREAMINFO, set by the decoding task before its first
// block.
struct StreamShape {
  std::atomic<std::uint32_t> sampleRate{0};
  std::atomic<std::uint32_t> channels{0};
};

constexpr std::size_t kQueuedBlocks = 16;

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

struct StreamDecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// The body of the decoding task: libFLAC's stream decoder reading the codec
// header and then the pipe as one byte stream.
class DecodingTask {
 public:
  DecodingTask(BytePipe& pipe, task::Chan<Decoded>& out, task::Chan<base::Error>& errors,
               StreamShape& shape, std::vector<std::uint8_t> header)
      : pipe_(pipe), out_(out), errors_(errors), shape_(shape), header_(std::move(header)) {}

  void Run() {
    if (base::Status opened = open(); !opened) {
      const base::Error err = base::Error::Wrap("failed to open FLAC stream", opened.error());
      // Otherwise only the first Decode would tell, and the stream is silent.
      base::Logf("FLAC decoder: {}", err);
      (void)errors_.TrySend(base::Error(err));
    } else {
      decodeFrames();
    }
    if (held_) (void)put(Decoded{.block = std::move(*held_)});
    pipe_.CloseRead();
    out_.Close();
  }

 private:
  base::Status open() {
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
    decoder_.reset(FLAC__stream_decoder_new());
    if (!decoder_) return base::Fail("cannot allocate a stream decoder");
    const FLAC__StreamDecoderInitStatus init = FLAC__stream_decoder_init_stream(
        decoder_.get(), &DecodingTask::onRead, nullptr, nullptr, nullptr, nullptr,
        &DecodingTask::onWrite, &DecodingTask::onMetadata, &DecodingTask::onError, this);
    if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      return base::Fail(FLAC__StreamDecoderInitStatusString[init]);
    }
    const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get());
    if (failure_) return base::Fail(*failure_);
    if (!ok) return base::Fail(stateError(decoder_.get()));
    if (channels_ == 0) return base::Fail("no STREAMINFO");
    opened_ = true;
    return {};
  }

  // Damage costs the chunk it is found in: libFLAC searches for the next
  // frame sync, and the frames after it decode as before.
  void decodeFrames() {
    for (;;) {
      const bool ok = FLAC__stream_decoder_process_single(decoder_.get());
      if (inputClosed_) return;
      if (std::exchange(flushPending_, false)) {
        (void)FLAC__stream_decoder_flush(decoder_.get());
        continue;
      }
      if (FLAC__stream_decoder_get_state(decoder_.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) {
        return;  // at a frame boundary or inside a frame alike
      }
      if (!ok) {
        base::Logf("Failed to parse FLAC frame: {}", stateError(decoder_.get()));
        return;
      }
    }
  }

  // The codec header first, then the pipe, without a seam.
  base::Result<std::size_t> read(std::span<std::uint8_t> out) {
    if (headerPos_ < header_.size()) {
      const std::size_t n = std::min(out.size(), header_.size() - headerPos_);
      std::memcpy(out.data(), header_.data() + headerPos_, n);
      headerPos_ += n;
      if (headerPos_ == header_.size()) header_ = {};
      return n;
    }
    return readPipe(out);
  }

  base::Result<std::size_t> readPipe(std::span<std::uint8_t> out) {
    // Every frame the last chunk completed has been decoded by now: asking
    // for more input is what ends that chunk's Decode.
    if (pipe_.Drained() && (held_ || chunkPending_)) {
      Decoded d{.chunkConsumed = chunkPending_};
      if (held_) d.block = std::move(*held_);
      held_.reset();
      if (chunkPending_) d.damage = std::exchange(damage_, std::nullopt);
      chunkPending_ = false;
      const bool damaged = d.damage.has_value();
      if (!put(std::move(d))) return base::Fail(base::ErrClosedPipe());
      if (damaged) {
        // Stops libFLAC before it reads the next chunk, for a flush.
        flushPending_ = true;
        return base::Fail("flush");
      }
    }
    base::Result<std::size_t> n = pipe_.Read(out);
    if (n) chunkPending_ = true;
    return n;
  }

  // Waits for room without a time limit: Close drains the queue.
  bool put(Decoded d) { return out_.Send(d, never_) == task::Chan<Decoded>::SendStatus::kSent; }

  static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                              std::size_t* bytes, void* selfPtr) {
    auto* self = static_cast<DecodingTask*>(selfPtr);
    if (self->failure_) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    const base::Result<std::size_t> n = self->read(std::span(buffer, *bytes));
    if (n) {
      *bytes = *n;
      return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    *bytes = 0;
    if (self->flushPending_) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    if (n.error().Is(base::ErrEndOfInput())) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    self->inputClosed_ = true;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }

  static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*,
                                                const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* selfPtr) {
    auto* self = static_cast<DecodingTask*>(selfPtr);
    if (self->failure_) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    if (frame->header.channels < self->channels_) {
      self->damaged(base::Error(fmt::format("frame has {} channels, the stream {}",
                                            frame->header.channels, self->channels_)));
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;  // skipped
    }
    if (self->held_ && !self->put(Decoded{.block = std::move(*self->held_)})) {
      self->inputClosed_ = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    self->held_ = InterleaveFrame(buffer, self->channels_, frame->header.blocksize, self->bits_);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void onMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                         void* selfPtr) {
    auto* self = static_cast<DecodingTask*>(selfPtr);
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    self->channels_ = metadata->data.stream_info.channels;
    self->bits_ = metadata->data.stream_info.bits_per_sample;
    self->shape_.sampleRate.store(metadata->data.stream_info.sample_rate);
    self->shape_.channels.store(self->channels_);
  }

  static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                      void* selfPtr) {
    auto* self = static_cast<DecodingTask*>(selfPtr);
    base::Error err(decoderErrorText(status));
    if (self->opened_) {
      self->damaged(std::move(err));
    } else if (!self->failure_) {
      self->failure_ = std::move(err);
    }
  }

  // The chunk being read loses its samples, a frame completed in it too.
  void damaged(base::Error err) {
    if (!damage_) damage_ = std::move(err);
    held_.reset();
  }

  BytePipe& pipe_;
  task::Chan<Decoded>& out_;
  task::Chan<base::Error>& errors_;
  StreamShape& shape_;
  const task::Signal never_;
  std::vector<std::uint8_t> header_;
  std::size_t headerPos_ = 0;
  bool chunkPending_ = false;  // bytes of a chunk read, its end not yet reported
  std::optional<std::vector<std::int32_t>> held_;  // the newest block, not yet handed on
  bool inputClosed_ = false;
  std::optional<base::Error> failure_;  // why the stream did not open
  bool opened_ = false;
  std::optional<base::Error> damage_;  // found in the chunk being read
  // A damaged chunk has ended: libFLAC forgets its place in the stream, or
  // it would stand in silence for the frames lost and delay the next chunk.
  bool flushPending_ = false;
  std::uint32_t channels_ = 0;
  std::uint32_t bits_ = 0;
  std::unique_ptr<FLAC__StreamDecoder, StreamDecoderDeleter> decoder_;
};

class FLACDecoder final : public Decoder {
 public:
  explicit FLACDecoder(audio::Format format)
      : format_(std::move(format)), task_([this, header = format_.CodecHeader]() mutable {
          DecodingTask(pipe_, sampleCh_, errCh_, shape_, std::move(header)).Run();
        }) {}

  ~FLACDecoder() override { (void)Close(); }

  base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail("decoder closed");
    }
    if (std::optional<base::Error> err = errCh_.TryRecv()) return base::Fail(*err);
    if (base::Status written = pipe_.Write({data.begin(), data.end()}); !written) {
      return base::Fail(endedWith(pipeError(written.error())));
    }
    if (data.empty()) return std::vector<std::int32_t>{};

    std::vector<std::int32_t> samples;
    std::size_t dropped = 0;
    for (;;) {
      std::optional<Decoded> got = sampleCh_.Recv(pipe_.WriteClosed());
      if (!got) {
        if (pipe_.WriteClosed().Fired()) return base::Fail(pipeError(base::ErrClosedPipe()));
        if (samples.empty()) return base::Fail(endedWith(base::ErrEndOfInput()));
        return samples;  // the frames completed before the stream ended
      }
      if (got->damage) {
        // Its frames, also those completed before the damage, are dropped.
        return base::Fail(fmt::format("FLAC chunk does not decode: {}", got->damage->Message()));
      }
      if (samples.size() + got->block.size() > maxSamplesPerChunk()) {
        // A few hundred kilobytes of tiny frames can expand to gigabytes.
        dropped += got->block.size();
      } else if (samples.empty()) {
        samples = std::move(got->block);
      } else {
        samples.insert(samples.end(), got->block.begin(), got->block.end());
      }
      if (got->chunkConsumed) {
        if (dropped > 0) {
          base::Logf("FLAC chunk decodes to more than {} samples; dropped {}", maxSamplesPerChunk(),
                     dropped);
        }
        return samples;
      }
    }
  }

  // Of the stream actually decoded, not of the declared format.
  std::size_t maxSamplesPerChunk() const {
    return MaxFLACSamplesPerChunk(shape_.sampleRate.load(), shape_.channels.load());
  }

  base::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    pipe_.CloseWrite();
    // Frees a decoding task that waits for room; ends when the task ends.
    while (sampleCh_.Recv()) {
    }
    task_.Join();
    return {};
  }

 private:
  // A stream that did not open ends the task concurrently with this Decode:
  // its reason beats the pipe's.
  base::Error endedWith(const base::Error& otherwise) {
    std::optional<base::Error> err = errCh_.TryRecv();
    return err ? *err : otherwise;
  }

  static base::Error pipeError(const base::Error& cause) {
    return base::Error(fmt::format("write to FLAC pipe: {}", cause.Message()), cause);
  }

  const audio::Format format_;  // for reference: decoding follows STREAMINFO
  BytePipe pipe_;
  task::Chan<Decoded> sampleCh_{kQueuedBlocks};
  task::Chan<base::Error> errCh_{1};
  StreamShape shape_;
  std::mutex mu_;
  bool closed_ = false;
  task::Task task_;  // last: starts once everything it uses exists
};

}  // namespace

std::size_t MaxFLACSamplesPerChunk(std::uint32_t sample_rate, std::uint32_t channels) {
  constexpr std::size_t kMemoryCap = kMaxFLACChunkBytes / sizeof(std::int32_t);
  const std::size_t tenSeconds =
      10 * std::size_t{std::max(sample_rate, 1u)} * std::max(channels, 1u);
  return std::min(tenSeconds, kMemoryCap);
}

std::vector<std::int32_t> InterleaveFrame(const std::int32_t* const channelSamples[],
                                          std::uint32_t channels, std::uint32_t block_size,
                                          std::uint32_t bits_per_sample) {
  const std::uint32_t left = bits_per_sample < 24 ? 24 - bits_per_sample : 0;
  const std::uint32_t right = bits_per_sample > 24 ? bits_per_sample - 24 : 0;
  std::vector<std::int32_t> out(std::size_t{channels} * block_size);
  for (std::uint32_t k = 0; k < channels; ++k) {
    const std::int32_t* src = channelSamples[k];
    std::int32_t* dst = out.data() + k;
    for (std::uint32_t j = 0; j < block_size; ++j) {
      // Shifted as unsigned: a frame with wider samples than STREAMINFO says
      // must not overflow.
      dst[std::size_t{j} * channels] =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(src[j]) << left) >> right;
    }
  }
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
