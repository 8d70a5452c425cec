/*
 * Builds FLAC test data with libFLAC's encoder and decodes it with libFLAC's decoder on the
 * calling thread as a reference. EncodeFLAC drives the encoder through the collect callback, which
 * splits the output into the metadata header and one byte vector per encoded frame. TestSignal
 * makes a seeded, repeatable signal that also hits both range extremes. DecodeFLACDirect feeds a
 * stream, whole or in pieces, through read, write, metadata and error callbacks that share one
 * DirectState, and returns one interleaved block per frame, or fails if libFLAC reported any
 * error.
 */
#include "pkg/audio/decode/testing/flac_streams.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>

#include "pkg/audio/decode/flac.h"

namespace tessavox::decode::testing {

namespace {

// Writes with no samples carry metadata and go to header; metadata after the first frame makes the
// encoder fail. A frame may come in several writes: a new vector starts when currentFrame equals
// the count so far, and later writes append to the last one.
FLAC__StreamEncoderWriteStatus collect(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                       std::size_t bytes, std::uint32_t samples,
                                       std::uint32_t currentFrame, void* outPtr) {
  auto* out = static_cast<EncodedStream*>(outPtr);
  if (samples == 0) {
    if (!out->frames.empty()) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    out->header.insert(out->header.end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  if (currentFrame == out->frames.size()) out->frames.emplace_back();
  out->frames.back().insert(out->frames.back().end(), buffer, buffer + bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// Shared by the four decoder callbacks through the client-data pointer; channels and bits stay
// zero until STREAMINFO arrives.
struct DirectState {
  std::span<const std::vector<std::uint8_t>> pieces;
  std::size_t piece = 0;
  std::size_t pos = 0;  // within the piece
  std::uint32_t channels = 0;
  std::uint32_t bits = 0;
  bool damaged = false;
  std::vector<std::vector<std::int32_t>> blocks{};
};

}  // namespace

base::Result<EncodedStream> EncodeFLAC(const std::vector<std::int32_t>& interleaved,
                                       const EncodeOptions& options) {
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> enc(FLAC__stream_encoder_new());
  if (!enc) return base::Fail("cannot allocate an encoder");
  FLAC__StreamEncoder* e = enc.get();
  const bool configured = FLAC__stream_encoder_set_channels(e, options.channels) &&
                          FLAC__stream_encoder_set_bits_per_sample(e, options.bitsPerSample) &&
                          FLAC__stream_encoder_set_sample_rate(e, options.sampleRate) &&
                          FLAC__stream_encoder_set_streamable_subset(e, false) &&
                          FLAC__stream_encoder_set_compression_level(e, 5) &&
                          FLAC__stream_encoder_set_blocksize(e, options.blockSize);
  if (!configured) return base::Fail("encoder settings refused");
  EncodedStream out;
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(e, &collect, nullptr, nullptr, nullptr, &out);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    return base::Fail(FLAC__StreamEncoderInitStatusString[init]);
  }
  // A trailing partial frame is not encoded, e.g. 5 samples on 2 channels give 2 frames.
  const auto frames = static_cast<std::uint32_t>(interleaved.size() / options.channels);
  if (!FLAC__stream_encoder_process_interleaved(e, interleaved.data(), frames) ||
      !FLAC__stream_encoder_finish(e)) {
    return base::Fail(FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)]);
  }
  return out;
}

std::vector<std::int32_t> TestSignal(std::size_t frames, std::uint32_t channels,
                                     std::uint32_t bitsPerSample, std::uint32_t seed) {
  // Range of a signed sample of that width, e.g. 16 bits gives -32768..32767.
  const std::int64_t max = (std::int64_t{1} << (bitsPerSample - 1)) - 1;
  const std::int64_t min = -max - 1;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.3, 0.3);
  std::vector<std::int32_t> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::uint32_t k = 0; k < channels; ++k) {
      std::int64_t v = 0;
      // Index 0 and every 97th index sum hit the minimum and every 89th the maximum, with the 97
      // test winning when both apply; channel k shifts the pattern by k.
      if ((i + k) % 97 == 0) {
        v = min;
      } else if ((i + k) % 89 == 0) {
        v = max;
      } else {
        // Channel k carries a 440 × (k+1) Hz sine reckoned at 48000 Hz at 0.6 of full scale plus
        // noise of at most ±0.3, so values stay within 0.9 of max.
        const double phase =
            2 * std::numbers::pi * 440.0 * (k + 1) * static_cast<double>(i) / 48000;
        v = std::llround((0.6 * std::sin(phase) + noise(rng)) * static_cast<double>(max));
      }
      out[i * channels + k] = static_cast<std::int32_t>(std::clamp(v, min, max));
    }
  }
  return out;
}

base::Result<std::vector<std::vector<std::int32_t>>> DecodeFLACDirect(
    const std::vector<std::uint8_t>& stream) {
  return DecodeFLACDirect(std::span(&stream, 1));
}

base::Result<std::vector<std::vector<std::int32_t>>> DecodeFLACDirect(
    std::span<const std::vector<std::uint8_t>> pieces) {
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> dec(FLAC__stream_decoder_new());
  if (!dec) return base::Fail("cannot allocate a decoder");
  DirectState state{.pieces = pieces};
  auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                 void* p) -> FLAC__StreamDecoderReadStatus {
    auto* s = static_cast<DirectState*>(p);
    // Skips used-up and empty pieces; running past the last one ends the stream.
    while (s->piece < s->pieces.size() && s->pos == s->pieces[s->piece].size()) {
      ++s->piece;
      s->pos = 0;
    }
    if (s->piece == s->pieces.size()) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const std::vector<std::uint8_t>& piece = s->pieces[s->piece];
    // Never copies past the current piece, so one read takes bytes of one piece only.
    const std::size_t n = std::min(*bytes, piece.size() - s->pos);
    std::memcpy(buffer, piece.data() + s->pos, n);
    s->pos += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  };
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                  const FLAC__int32* const buffer[], void* p) -> FLAC__StreamDecoderWriteStatus {
    auto* s = static_cast<DirectState*>(p);
    // Aborts once the error callback has flagged damage, or when a frame has fewer channels than
    // STREAMINFO declared.
    if (s->damaged || frame->header.channels < s->channels) {
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Interleaved with the channel count and bit depth from STREAMINFO, one block per frame.
    s->blocks.push_back(InterleaveFrame(buffer, s->channels, frame->header.blocksize, s->bits));
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* p) {
    auto* s = static_cast<DirectState*>(p);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    s->channels = m->data.stream_info.channels;
    s->bits = m->data.stream_info.bits_per_sample;
  };
  auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* p) {
    // Only recorded here; the check after decoding turns it into a failure even if decoding ran to
    // the end.
    static_cast<DirectState*>(p)->damaged = true;
  };
  if (FLAC__stream_decoder_init_stream(dec.get(), read, nullptr, nullptr, nullptr, nullptr, write,
                                       metadata, error,
                                       &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return base::Fail("decoder init failed");
  }
  if (!FLAC__stream_decoder_process_until_end_of_stream(dec.get()) || state.damaged) {
    return base::Fail(
        fmt::format("decoding failed: {}",
                    FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec.get())]));
  }
  return std::move(state.blocks);
}

}  // namespace tessavox::decode::testing
