// A server that means harm, through the real client: chunks that decode to
// far more than they weigh, formats declared absurd, and chunks stamped far
// ahead. Memory stays bounded and the stream that follows plays.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/audio/decode/chunk_limit.h"
#include "pkg/audio/decode/testing/flac_streams.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/tessavox/engine/receiver.h"
#include "pkg/tessavox/engine/scheduler.h"
#include "tests/process_stats.h"

namespace tessavox {
namespace {

using namespace std::chrono_literals;
using protocol::testing::ScriptedServer;
using testing::kPatience;
using Bytes = std::vector<std::uint8_t>;

// ASan keeps freed memory aside for a while, so resident memory says nothing
// about what the engine holds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMeaningful = false;
#else
constexpr bool kResidentMeaningful = true;
#endif

class HostileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ScriptedServer::Start();
    ASSERT_TRUE(server_);
    engine::ReceiverConfig rc;
    rc.ServerAddr = server_->Addr();
    rc.ClientID = "hostile-test";
    rc.PlayerName = "Hostile";
    rc.BufferMs = 0;
    auto made = engine::NewReceiver(rc);
    ASSERT_TRUE(made);
    receiver_ = std::move(*made);
    ASSERT_TRUE(receiver_->Connect());
    conn_ = server_->Accept();
    ASSERT_TRUE(conn_);
  }
  void TearDown() override {
    if (receiver_) {
      EXPECT_TRUE(receiver_->Close());
    }
  }

  std::int64_t serverIn(std::chrono::microseconds d) const {
    return conn_->ServerMicros() + d.count();
  }

  // The buffers of the next `n` that come out, with their first samples.
  std::vector<std::int32_t> take(std::size_t n) {
    std::vector<std::int32_t> firsts;
    while (firsts.size() < n) {
      auto b = receiver_->Output()->RecvFor(kPatience);
      if (!b) break;
      firsts.push_back(b->Samples.empty() ? 0 : b->Samples.front());
    }
    return firsts;
  }

  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<engine::Receiver> receiver_;
  std::shared_ptr<ScriptedServer::Conn> conn_;
};

// 16-bit PCM of `frames` stereo frames, every sample `value`.
Bytes pcmChunk(std::int16_t value, int frames) {
  Bytes out;
  for (int i = 0; i < frames * 2; ++i) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  return out;
}

// Silence in the longest frames FLAC has, eight channels at its highest
// rate: a kilobyte holds tens of millions of samples.
struct Bomb {
  Bytes header;
  std::vector<Bytes> chunks;  // about 1.1 kB each
};

Bomb makeBomb(int chunks) {
  constexpr std::uint32_t kBlock = 65535;
  const decode::testing::EncodeOptions options{
      .channels = 8, .bitsPerSample = 16, .sampleRate = 655350, .blockSize = kBlock};
  auto encoded = decode::testing::EncodeFLAC(
      std::vector<std::int32_t>(std::size_t{kBlock} * options.channels * 64, 0), options);
  EXPECT_TRUE(encoded) << (encoded ? "" : encoded.error().Message());
  Bomb bomb;
  if (!encoded) return bomb;
  bomb.header = encoded->header;
  Bytes chunk;
  for (const Bytes& frame : encoded->frames) {
    if (chunk.size() + frame.size() > 1100) break;
    chunk.insert(chunk.end(), frame.begin(), frame.end());
  }
  EXPECT_GE(chunk.size(), 500u);
  bomb.chunks.assign(chunks, chunk);
  return bomb;
}

// A real 48 kHz stereo FLAC stream, one 20 ms frame per chunk.
decode::testing::EncodedStream normalFLAC(int chunks) {
  const decode::testing::EncodeOptions options{.blockSize = 960};
  auto encoded =
      decode::testing::EncodeFLAC(decode::testing::TestSignal(960 * chunks, 2, 16), options);
  EXPECT_TRUE(encoded);
  return encoded ? *encoded : decode::testing::EncodedStream{};
}

TEST_F(HostileStreamTest, FLACBombsAndAbsurdFormatsKeepMemoryBoundedAndTheNextStreamPlays) {
  constexpr int kBombs = 40;
  const Bomb bomb = makeBomb(kBombs + 1);
  ASSERT_FALSE(bomb.chunks.empty());
  base::LogCapture log;
  const std::int64_t peakBefore = soak::PeakResidentKiB();

  struct Declared {
    int rate, channels;
  };
  const Declared declared[] = {{48000, 2}, {2147483647, 2147483647}, {768000, 32}};
  std::int32_t mostDepthMs = 0;
  for (const Declared& d : declared) {
    conn_->StartFLAC(bomb.header, d.rate, d.channels, 16);
    // Due well ahead: whatever is let in stays in the scheduler.
    for (int i = 0; i <= kBombs; ++i) conn_->Audio(serverIn(10s + i * 20ms), bomb.chunks[i]);
    // Handled in the order sent: once the marker is, every chunk before it
    // has been.
    const std::string marker = fmt::format("phase-{}", d.rate);
    conn_->Send("stream/end", {{"roles", {marker}}});
    ASSERT_TRUE(log.WaitFor(marker, kPatience));
    mostDepthMs = std::max(mostDepthMs, receiver_->Stats().BufferDepth);
  }
  // A final valid stream, due soon: it plays, its samples as sent.
  const auto normal = normalFLAC(30);
  ASSERT_EQ(normal.frames.size(), 30u);
  conn_->StartFLAC(normal.header);
  for (std::size_t i = 0; i < normal.frames.size(); ++i)
    conn_->Audio(serverIn(500ms + i * 20ms), normal.frames[i]);
  const std::vector<std::int32_t> played = take(29);
  EXPECT_EQ(played.size(), 29u) << "the valid stream after the bombs plays";

  constexpr auto kMostHeld =
      engine::Scheduler::kBufferMs *
      static_cast<std::int32_t>(engine::Scheduler::kMaxHeldBytes / decode::kMaxChunkBytes);
  EXPECT_LE(mostDepthMs, kMostHeld) << "buffers held at once, 20 ms each";
  EXPECT_GE(log.Count("Refusing an audio chunk"), 1) << "the 48 kHz stereo bombs";
  if (kResidentMeaningful) {
    const std::int64_t grownKiB = soak::PeakResidentKiB() - peakBefore;
    EXPECT_LT(grownKiB, 100 * 1024) << "peak resident memory grew by " << grownKiB << " KiB";
  }
}

// An hour ahead, more than the scheduler holds, amid a stream due now: the
// stream plays on, every chunk of it.
TEST_F(HostileStreamTest, FarFutureChunksDoNotSilenceTheStream) {
  constexpr int kFar = 1100;
  constexpr int kNormal = 150;  // three seconds
  conn_->StartPCM();
  for (int i = 0; i < kNormal; ++i) {
    conn_->Audio(serverIn(1s + i * 20ms), pcmChunk(static_cast<std::int16_t>(i + 1), 960));
    if (i < 10) {
      // Most of the far ones come first, the rest amid the stream.
      for (int k = 0; k < kFar / 10; ++k) {
        conn_->Audio(serverIn(1h + (i * kFar / 10 + k) * 20ms), pcmChunk(-1, 960));
      }
    }
  }
  const std::vector<std::int32_t> played = take(kNormal);
  ASSERT_EQ(played.size(), static_cast<std::size_t>(kNormal));
  for (int i = 0; i < kNormal; ++i) {
    EXPECT_EQ(played[i], audio::SampleFromInt16(static_cast<std::int16_t>(i + 1))) << i;
  }
  const engine::ReceiverStats stats = receiver_->Stats();
  EXPECT_EQ(stats.Received, kFar + kNormal);
  EXPECT_EQ(stats.Played, kNormal);
}

}  // namespace
}  // namespace tessavox
