#include "pkg/audio/decode/flac.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/audio/decode/testing/flac_streams.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int32_t>;

constexpr char kPipeClosed[] = "write to FLAC pipe: io: read/write on closed pipe";

// A stream made by the encoder, with the source samples at 24-bit scale.
struct TestStream {
  testing::EncodeOptions options;
  testing::EncodedStream encoded{};
  Samples expected{};  // interleaved, 24-bit scale

  // The expected block of frame j.
  Samples Block(std::size_t j) const {
    const std::size_t perFrame = std::size_t{options.blockSize} * options.channels;
    const std::size_t begin = std::min(j * perFrame, expected.size());
    const std::size_t end = std::min(begin + perFrame, expected.size());
    return Samples(expected.begin() + static_cast<std::ptrdiff_t>(begin),
                   expected.begin() + static_cast<std::ptrdiff_t>(end));
  }
};

std::int32_t at24BitScale(std::int32_t v, std::uint32_t bits) {
  if (bits <= 24) return v * (1 << (24 - bits));
  return static_cast<std::int32_t>(std::floor(v / std::ldexp(1.0, static_cast<int>(bits) - 24)));
}

TestStream makeStream(testing::EncodeOptions options, std::size_t frames) {
  TestStream s{.options = options};
  const Samples source = testing::TestSignal(frames, options.channels, options.bitsPerSample);
  auto encoded = testing::EncodeFLAC(source, options);
  EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().Message());
  if (encoded) s.encoded = std::move(*encoded);
  for (const std::int32_t v : source) s.expected.push_back(at24BitScale(v, options.bitsPerSample));
  const std::size_t blocks = (frames + options.blockSize - 1) / options.blockSize;
  EXPECT_EQ(s.encoded.frames.size(), blocks);
  return s;
}

audio::Format flacFormat(const Bytes& header) {
  return audio::Format{
      .Codec = "flac", .SampleRate = 48000, .Channels = 2, .BitDepth = 16, .CodecHeader = header};
}

std::unique_ptr<Decoder> mustOpen(const Bytes& header) {
  auto d = NewFLAC(flacFormat(header));
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FLAC, RefusedFormats) {
  struct Case {
    audio::Format format;
    std::string error;
  };
  const Case cases[] = {
      {{.Codec = "FLAC", .CodecHeader = {1}}, "invalid codec for FLAC decoder: FLAC"},
      {{.Codec = "pcm", .CodecHeader = {1}}, "invalid codec for FLAC decoder: pcm"},
      {{.Codec = "FLAC"}, "invalid codec for FLAC decoder: FLAC"},  // codec first
      {{.Codec = "flac"}, "FLAC decoder requires CodecHeader (STREAMINFO)"},
  };
  for (const Case& c : cases) {
    const auto d = NewFLAC(c.format);
    ASSERT_FALSE(d.has_value()) << c.error;
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

// One frame per chunk: each Decode returns exactly its own chunk's frame,
// the first one included, bit-exact at 24-bit scale.
TEST(FLAC, EachChunkYieldsItsOwnFrameBitExact) {
  for (const std::uint32_t bits : {16u, 20u, 24u, 32u}) {
    for (const std::uint32_t channels : {1u, 2u}) {
      for (const std::uint32_t block : {960u, 4096u}) {
        const std::string name = std::to_string(bits) + " bits, " + std::to_string(channels) +
                                 " channels, blocks of " + std::to_string(block);
        // Five and a half blocks: the last frame is a short one.
        const TestStream s =
            makeStream({.channels = channels, .bitsPerSample = bits, .blockSize = block},
                       block * 5 + block / 2);
        auto d = mustOpen(s.encoded.header);
        ASSERT_TRUE(d) << name;
        for (std::size_t j = 0; j < s.encoded.frames.size(); ++j) {
          const auto got = d->Decode(s.encoded.frames[j]);
          ASSERT_TRUE(got.has_value()) << name << ", frame " << j << ": " << got.error().Message();
          ASSERT_EQ(*got, s.Block(j)) << name << ", frame " << j;
        }
        EXPECT_TRUE(d->Close().has_value());
      }
    }
  }
}

// However the byte stream is cut into chunks, each Decode returns the
// frames whose last byte its chunk carried, all of them and in order.
TEST(FLAC, ChunksReturnTheFramesTheyComplete) {
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 24, .blockSize = 960}, 960 * 30);
  const Bytes& header = s.encoded.header;
  struct Case {
    const char* name;
    std::size_t headerBytes;  // of the real header in the codec header; the rest leads the chunks
    std::function<std::vector<std::size_t>(const Bytes& stream)> cuts;  // chunk sizes
  };
  auto slices = [](std::size_t size) {
    return [size](const Bytes& stream) {
      std::vector<std::size_t> out;
      for (std::size_t at = 0; at < stream.size(); at += size) {
        out.push_back(std::min(size, stream.size() - at));
      }
      return out;
    };
  };
  // Each frame in `pieces` chunks; what leads the frames goes with the first.
  auto frameSizes = [&](std::size_t pieces) {
    return [&s, pieces](const Bytes& stream) {
      std::vector<std::size_t> out;
      std::size_t lead = stream.size();
      for (const Bytes& f : s.encoded.frames) lead -= f.size();
      for (const Bytes& f : s.encoded.frames) {
        std::size_t left = f.size();
        for (std::size_t p = pieces; p > 0; --p) {
          const std::size_t n = left / p;
          out.push_back(n);
          left -= n;
        }
      }
      out.front() += lead;
      return out;
    };
  };
  const Case cases[] = {
      {"frames split in halves", header.size(), frameSizes(2)},
      {"frames split in three", header.size(), frameSizes(3)},
      {"slices of 1000 bytes", header.size(), slices(1000)},
      {"slices of 97 bytes", header.size(), slices(97)},
      {"everything in one chunk", header.size(), slices(1 << 30)},
      {"metadata after STREAMINFO in the chunks", 42, frameSizes(1)},
  };
  for (const Case& c : cases) {
    // The pipe's byte stream and where each frame ends in it.
    const Bytes codecHeader(header.begin(),
                            header.begin() + static_cast<std::ptrdiff_t>(c.headerBytes));
    Bytes stream(header.begin() + static_cast<std::ptrdiff_t>(c.headerBytes), header.end());
    std::vector<std::size_t> frameEnds;
    for (const Bytes& f : s.encoded.frames) {
      stream.insert(stream.end(), f.begin(), f.end());
      frameEnds.push_back(stream.size());
    }
    auto d = mustOpen(codecHeader);
    ASSERT_TRUE(d) << c.name;
    std::size_t at = 0;
    std::size_t nextFrame = 0;
    for (const std::size_t n : c.cuts(stream)) {
      Samples want;
      while (nextFrame < frameEnds.size() && frameEnds[nextFrame] <= at + n) {
        const Samples b = s.Block(nextFrame++);
        want.insert(want.end(), b.begin(), b.end());
      }
      const auto got = d->Decode(std::span(stream).subspan(at, n));
      ASSERT_TRUE(got.has_value()) << c.name << " at " << at << ": " << got.error().Message();
      ASSERT_EQ(*got, want) << c.name << " at " << at;
      at += n;
    }
    EXPECT_EQ(at, stream.size()) << c.name;
    EXPECT_EQ(nextFrame, frameEnds.size()) << c.name;
    EXPECT_TRUE(d->Close().has_value());
  }
}

// A chunk that expands to more than ten seconds of audio keeps the frames
// that fit and drops the rest, so hostile input cannot exhaust memory.
TEST(FLAC, OversizedChunkIsCappedAtTenSeconds) {
  // 1000 Hz mono: the cap is 10000 samples, i.e. 10 frames of 960 fit.
  const TestStream s = makeStream(
      {.channels = 1, .bitsPerSample = 16, .sampleRate = 1000, .blockSize = 960}, 960 * 25);
  audio::Format format = flacFormat(s.encoded.header);
  format.SampleRate = 1000;
  format.Channels = 1;
  auto d = NewFLAC(format);
  ASSERT_TRUE(d.has_value());
  base::LogCapture log;
  const auto got = (*d)->Decode(concat(s.encoded.frames));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Samples want;
  for (std::size_t j = 0; j < 10; ++j) {
    const Samples b = s.Block(j);
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(log.Contains("FLAC chunk decodes to more than 10000 samples; dropped 14400"));
  EXPECT_TRUE((*d)->Close().has_value());
}

// The cap follows STREAMINFO, not the declared format: a start that
// declares an absurd rate does not lift it.
TEST(FLAC, CapFollowsStreamInfoWhateverTheDeclaredRate) {
  // Frames of 16 samples: a small chunk that expands a lot.
  const std::size_t frames = 16 * 31250;
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 16}, frames);
  audio::Format format = flacFormat(s.encoded.header);
  format.SampleRate = 2147483647;
  auto d = NewFLAC(format);
  ASSERT_TRUE(d.has_value());
  base::LogCapture log;
  const auto got = (*d)->Decode(concat(s.encoded.frames));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), 960000u) << "ten seconds of 48 kHz stereo";
  EXPECT_EQ(*got, Samples(s.expected.begin(), s.expected.begin() + 960000));
  EXPECT_TRUE(log.Contains("FLAC chunk decodes to more than 960000 samples; dropped 40000"));
  EXPECT_TRUE((*d)->Close().has_value());
}

TEST(FLAC, CapIsTenSecondsAndAtMost8MiB) {
  struct Case {
    std::uint32_t rate, channels;
    std::size_t cap;
  };
  const Case cases[] = {
      {48000, 2, 960000},
      {1000, 1, 10000},
      {0, 0, 10},
      {96000, 2, 1920000},
      {655350, 2, 2097152},
      {1048575, 8, 2097152},
      {4294967295u, 8, 2097152},
      {4294967295u, 4294967295u, 2097152},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaxFLACSamplesPerChunk(c.rate, c.channels), c.cap) << c.rate << "/" << c.channels;
  }
  EXPECT_EQ(std::size_t{2097152} * sizeof(std::int32_t), kMaxChunkBytes);
}

TEST(FLAC, EmptyChunkYieldsNothing) {
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 960}, 960 * 2);
  auto d = mustOpen(s.encoded.header);
  const Bytes none;
  EXPECT_EQ(d->Decode(none).value(), Samples{});
  EXPECT_EQ(d->Decode(s.encoded.frames[0]).value(), s.Block(0));
  EXPECT_EQ(d->Decode(none).value(), Samples{});
  EXPECT_EQ(d->Decode(s.encoded.frames[1]).value(), s.Block(1));
  // Destroyed without Close: the decoder still ends its task.
}

// A damaged chunk loses its own samples, with an error for it, and the
// frames of the chunks after it decode as before.
TEST(FLAC, CorruptedChunkMidStreamLosesOnlyItself) {
  const TestStream s =
      makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 4096}, 4096 * 10);
  struct Case {
    const char* name;
    std::function<void(Bytes& frame)> damage;
  };
  const Case cases[] = {
      {"sync code", [](Bytes& f) { f[0] ^= 0x5A; }},
      {"frame header", [](Bytes& f) { f[4] ^= 0x5A; }},
      {"frame CRC", [](Bytes& f) { f.back() ^= 0x5A; }},
      {"not FLAC at all", [](Bytes& f) { std::fill(f.begin(), f.end(), 0x11); }},
  };
  constexpr std::size_t kDamaged = 5;
  for (const Case& c : cases) {
    base::LogCapture log;
    std::vector<Bytes> frames = s.encoded.frames;
    c.damage(frames[kDamaged]);
    auto d = mustOpen(s.encoded.header);
    for (std::size_t j = 0; j < frames.size(); ++j) {
      const auto got = d->Decode(frames[j]);
      if (j == kDamaged) {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().Message().rfind("FLAC chunk does not decode: ", 0), 0u)
            << c.name << ": " << got.error().Message();
      } else {
        ASSERT_TRUE(got.has_value()) << c.name << " " << j << ": " << got.error().Message();
        EXPECT_EQ(*got, s.Block(j)) << c.name << " " << j;
      }
    }
    EXPECT_FALSE(log.Contains("Failed to parse FLAC frame")) << c.name;
    EXPECT_TRUE(d->Close().has_value());
  }
}

// A frame longer than STREAMINFO allows costs its chunk, as damage does;
// the frames that keep to it decode as before.
TEST(FLAC, FrameBeyondTheMaximumBlockSizeIsRefused) {
  const TestStream s =
      makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 1024}, 1024 * 4);
  const TestStream longer =
      makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 4096}, 4096 * 2);
  auto d = mustOpen(s.encoded.header);
  EXPECT_EQ(d->Decode(s.encoded.frames[0]).value(), s.Block(0));
  const auto got = d->Decode(longer.encoded.frames[0]);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "FLAC chunk does not decode: frame of 4096 samples, more than the stream's maximum "
            "of 1024");
  EXPECT_EQ(d->Decode(s.encoded.frames[1]).value(), s.Block(1));
  EXPECT_TRUE(d->Close().has_value());
}

// A codec header that does not open is reported once, by the first Decode,
// whenever the opening fails; every chunk after fails in the pipe.
TEST(FLAC, HeaderThatDoesNotOpen) {
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 960}, 960 * 4);
  Bytes otherBlockFirst = s.encoded.header;
  otherBlockFirst[4] = (otherBlockFirst[4] & 0x80) | 4;  // a VORBIS_COMMENT type
  Bytes badStreaminfo = s.encoded.header;
  badStreaminfo[5] = badStreaminfo[6] = 0;
  badStreaminfo[7] = 10;  // STREAMINFO of 10 bytes
  // STREAMINFO: block sizes at bytes 8 to 11, the sample rate's 20 bits from
  // byte 18.
  Bytes noRate = s.encoded.header;
  noRate[18] = noRate[19] = 0;
  noRate[20] &= 0x0F;
  Bytes blockSizesSwapped = s.encoded.header;
  blockSizesSwapped[8] = 0x10;  // minimum 4096, maximum 960
  blockSizesSwapped[9] = 0;
  struct Case {
    const char* name;
    Bytes header;
    std::string error;
  };
  const Case cases[] = {
      {"not FLAC at all",
       {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0},
       "failed to open FLAC stream: missing fLaC marker"},
      {"another block first", otherBlockFirst,
       "failed to open FLAC stream: first metadata block is not STREAMINFO"},
      {"STREAMINFO of the wrong length", badStreaminfo, "failed to open FLAC stream: bad metadata"},
      {"cut after 3 bytes", Bytes(s.encoded.header.begin(), s.encoded.header.begin() + 3),
       "failed to open FLAC stream: codec header of 3 bytes is too short"},
      {"cut inside STREAMINFO", Bytes(s.encoded.header.begin(), s.encoded.header.begin() + 20),
       "failed to open FLAC stream: codec header of 20 bytes ends inside STREAMINFO"},
      {"no sample rate", noRate, "failed to open FLAC stream: STREAMINFO gives no sample rate"},
      {"minimum block size above the maximum", blockSizesSwapped,
       "failed to open FLAC stream: STREAMINFO gives block sizes 4096 to 960"},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      base::LogCapture log;
      auto d = mustOpen(c.header);
      for (std::size_t j = 0; j < s.encoded.frames.size(); ++j) {
        const auto got = d->Decode(s.encoded.frames[j]);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().Message(), j == 0 ? c.error : kPipeClosed) << c.name;
      }
      EXPECT_TRUE(d->Close().has_value());
      EXPECT_EQ(log.Count("FLAC decoder: " + c.error), 1) << c.name << ": the log says so";
    }
  }
}

TEST(FLAC, CloseTwiceAndDecodeAfterClose) {
  const TestStream s = makeStream({.channels = 1, .bitsPerSample = 16, .blockSize = 960}, 960);
  auto d = mustOpen(s.encoded.header);
  EXPECT_TRUE(d->Close().has_value());
  EXPECT_TRUE(d->Close().has_value());
  const auto got = d->Decode(s.encoded.frames[0]);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "decoder closed");
}

// Close while a Decode waits for its long chunk to be decoded: the Decode
// fails in the pipe, the decoding task that is left with blocks nobody takes
// waits on its full queue until Close drains it, and Close returns.
TEST(FLAC, CloseWhileDecodeWaits) {
  const TestStream s =
      makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 4096}, 4096 * 200);
  const Bytes all = concat(s.encoded.frames);
  for (int round = 0; round < 3; ++round) {
    auto d = mustOpen(s.encoded.header);
    ASSERT_TRUE(d);
    task::Signal started;
    base::Result<Samples> got = Samples{};
    task::Task decoding([&] {
      started.Fire();
      got = d->Decode(all);
    });
    started.Wait();
    EXPECT_TRUE(d->Close().has_value());
    decoding.Join();
    if (got.has_value()) {
      // Decoding won the race; then it returned everything.
      EXPECT_EQ(*got, s.expected);
    } else {
      EXPECT_TRUE(got.error().Message() == kPipeClosed || got.error().Message() == "decoder closed")
          << got.error().Message();
    }
    EXPECT_EQ(d->Decode(s.encoded.frames[0]).error().Message(), "decoder closed");
  }
}

// Frames that come with the codec header fill the queue before any Decode;
// Close frees the waiting task. Without Close, the first chunk brings them.
TEST(FLAC, CloseWhileTheTaskWaitsOnItsQueue) {
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 960}, 960 * 40);
  std::vector<Bytes> parts = {s.encoded.header};
  parts.insert(parts.end(), s.encoded.frames.begin(), s.encoded.frames.end() - 1);
  const Bytes headerWithFrames = concat(parts);
  for (int round = 0; round < 10; ++round) {
    auto d = mustOpen(headerWithFrames);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->Close().has_value());
  }
  auto d = mustOpen(headerWithFrames);
  EXPECT_EQ(d->Decode(s.encoded.frames.back()).value(), s.expected);
  EXPECT_TRUE(d->Close().has_value());
}

// The stream goes on on whichever thread calls next, one at a time: every
// call comes from a task of its own, and libFLAC, halfway through a frame
// after each first half, resumes on another thread than it stopped on.
TEST(FLAC, DecodeAndCloseFromChangingThreads) {
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 24, .blockSize = 960}, 960 * 8);
  auto d = mustOpen(s.encoded.header);
  ASSERT_TRUE(d);
  for (std::size_t j = 0; j < s.encoded.frames.size(); ++j) {
    const Bytes& frame = s.encoded.frames[j];
    const std::size_t half = frame.size() / 2;
    const std::span<const std::uint8_t> halves[] = {std::span(frame).first(half),
                                                    std::span(frame).subspan(half)};
    for (const auto piece : halves) {
      base::Result<Samples> got = Samples{};
      task::Task decoding("flac decode", [&] { got = d->Decode(piece); });
      decoding.Join();
      ASSERT_TRUE(got.has_value()) << j << ": " << got.error().Message();
      EXPECT_EQ(*got, piece.data() == frame.data() ? Samples{} : s.Block(j)) << j;
    }
  }
  base::Status closed;
  task::Task closing("flac close", [&] { closed = d->Close(); });
  closing.Join();
  EXPECT_TRUE(closed.has_value());
  EXPECT_EQ(d->Decode(s.encoded.frames[0]).error().Message(), "decoder closed");
}

// Mappings that look like a stack with a guard page: an inaccessible page
// and right above it a writable range. The sanitizers' own bookkeeping does
// not look like that.
std::size_t guardedStacks() {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  std::uintptr_t guardEnd = 0;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, perms) != 3) {
      continue;
    }
    if (guardEnd == begin && perms[0] == 'r' && perms[1] == 'w') ++n;
    guardEnd = std::string_view(perms) == "---p" && end - begin == page ? end : 0;
  }
  return n;
}

// A decoder whose libFLAC waits for input gives its stack back when closed
// or dropped without Close. (libFLAC's own memory is the leak checker's.)
TEST(FLAC, DecodersWaitingForInputGiveTheirStacksBack) {
  const TestStream s = makeStream({.channels = 2, .bitsPerSample = 16, .blockSize = 960}, 960 * 2);
  auto waiting = [&] {
    auto d = mustOpen(s.encoded.header);
    EXPECT_EQ(d->Decode(s.encoded.frames[0]).value(), s.Block(0));
    return d;
  };
  EXPECT_TRUE(waiting()->Close().has_value());  // the allocators warm up
  const std::size_t before = guardedStacks();
  constexpr std::size_t kDecoders = 64;
  std::vector<std::unique_ptr<Decoder>> decoders;
  for (std::size_t i = 0; i < kDecoders; ++i) decoders.push_back(waiting());
  ASSERT_GE(guardedStacks(), before + kDecoders) << "a stack of its own each";
  for (std::size_t i = 0; i < kDecoders; i += 2) EXPECT_TRUE(decoders[i]->Close().has_value());
  decoders.clear();
  EXPECT_EQ(guardedStacks(), before);
}

}  // namespace
}  // namespace tessavox::decode
