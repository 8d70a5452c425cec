/*
 * Drives a receiver against a scripted loopback server and checks what it produces: buffers on
 * Output, the owner's callbacks recorded into Events, Stats, the captured log and what the server
 * sees. Each test gets its server, receiver and recorders from ReceiverFixture, connects through
 * connect(), then plays the server's side with conn(). Ordering is shown by markers, not by
 * sleeping: a group state that reaches the owner, a one-byte chunk that WatchedDecoders refuse, or
 * an unknown message type that the client logs. Each marker proves that whatever was sent before
 * it has been handled. HeldStarts stalls the stream-start callback so the server can send ahead of
 * the receiver, and every wait is bounded by kPatience.
 */
#include "pkg/tessavox/engine/receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "pkg/audio/decode/pcm.h"
#include "pkg/audio/decode/testing/flac_streams.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"
#include "pkg/base/testing/wall_clock.h"
#include "pkg/protocol/testing/scripted_server.h"
#include "pkg/protocol/testing/thread_census.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"
#include "pkg/tessavox/engine/burst_routine.h"
#include "pkg/tessavox/engine/formats.h"

namespace tessavox::engine {
namespace {

using namespace std::chrono_literals;
namespace pt = protocol::testing;
using Json = nlohmann::json;
using pt::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WallMicros;

// No correct exchange on loopback comes near it, even under a sanitizer.
using testing::kPatience;

// Two bytes per sample, low byte first: 258 (0x0102) gives 0x02 then 0x01, and -1 gives 0xFF,
// 0xFF, because the shifted and masked value keeps only the low eight bits of each half.
std::vector<std::uint8_t> pcm16(std::initializer_list<std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  for (const std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return out;
}

// The samples the PCM decoder yields for 16-bit input, computed with audio::SampleFromInt16, so
// the expectations do not depend on the scale it applies.
std::vector<std::int32_t> scaled(std::initializer_list<std::int16_t> samples) {
  std::vector<std::int32_t> out;
  for (const std::int16_t s : samples) out.push_back(audio::SampleFromInt16(s));
  return out;
}

// The delivery time is kept so that the held-metadata test can check when a part was applied, not
// only what it contained.
struct TimedMetadata {
  Metadata metadata;
  // Taken from WallMicros, the same clock the test reads before it sends, so the two can be
  // subtracted directly.
  std::int64_t atMicros = 0;  // local wall clock at delivery
};

// What the receiver tells its owner.
struct Events {
  // Each callback records with TrySend, which returns instead of blocking the receiver's task.
  // Tests then read these channels with RecvFor, TryRecv or the helpers below.
  task::Chan<audio::Format> starts{64};
  task::Chan<std::string> errors{256};
  task::Chan<TimedMetadata> metadata{256};
  task::Chan<protocol::PlayerCommand> commands{64};
  task::Chan<int> ends{64};
  task::Chan<std::string> groupStates{64};

  // Errors are recorded as message text only, so tests compare them as whole strings, such as
  // "decode error: one byte is no sample".
  ReceiverConfig Config(const std::string& addr) {
    ReceiverConfig c;
    c.ServerAddr = addr;
    c.ClientID = "test-client";
    c.PlayerName = "Test Player";
    c.BufferMs = 20;  // release from the first buffer on
    // The format is copied into the channel because the callback receives only a reference, which
    // is not guaranteed to outlive the call.
    c.OnStreamStart = [this](const audio::Format& f) { starts.TrySend(audio::Format(f)); };
    c.OnStreamEnd = [this] { ends.TrySend(1); };
    c.OnGroupPlaybackState = [this](const std::string& s) { groupStates.TrySend(std::string(s)); };
    c.OnError = [this](const base::Error& e) { errors.TrySend(std::string(e.Message())); };
    c.OnMetadata = [this](const Metadata& m) {
      metadata.TrySend(TimedMetadata{.metadata = m, .atMicros = WallMicros()});
    };
    c.OnCommand = [this](const protocol::PlayerCommand& p) {
      commands.TrySend(protocol::PlayerCommand(p));
    };
    return c;
  }
  // Stream ends reported so far.
  int EndsReported() {
    // Drains the channel, so each call counts only the ends reported since the previous call.
    int n = 0;
    while (ends.TryRecv()) ++n;
    return n;
  }
  std::string NextError() {
    // On a timeout it fails the expectation and still returns "", so a following EXPECT_EQ shows a
    // readable mismatch instead of dereferencing an empty optional.
    auto e = errors.RecvFor(kPatience);
    EXPECT_TRUE(e) << "no error reported";
    return e.value_or("");
  }
  Metadata NextMetadata() {
    // An empty Metadata is returned on a timeout for the same reason: the caller's comparison then
    // fails rather than crashes.
    auto m = metadata.RecvFor(kPatience);
    EXPECT_TRUE(m) << "no metadata delivered";
    return m ? m->metadata : Metadata{};
  }
};

// A configuration with only the address set, used by the tests of NewReceiver and of Stats before
// Connect.
ReceiverConfig withServer(std::string addr) {
  ReceiverConfig c;
  c.ServerAddr = std::move(addr);
  return c;
}

// A configuration with only the client ID set, so NewReceiver meets the empty ServerAddr it must
// refuse.
ReceiverConfig withClientID(std::string id) {
  ReceiverConfig c;
  c.ClientID = std::move(id);
  return c;
}

// Empty when no buffer arrives within kPatience. The tests assert on that instead of blocking on
// Recv.
std::optional<audio::Buffer> nextBuffer(Receiver& r) { return r.Output()->RecvFor(kPatience); }

// Decoders made by the real PCM decoder, each telling when it is closed; a
// chunk of one byte fails to decode.
class WatchedDecoders {
 public:
  // Each decoder made appends a fresh Signal under mu_ before it is returned. Entry n therefore
  // belongs to the n-th decoder made from 0, including one the receiver later replaces or closes.
  DecoderFactory Factory() {
    return [this](const audio::Format& f) -> base::Result<std::unique_ptr<decode::Decoder>> {
      auto inner = decode::NewPCM(f);
      // A format the PCM decoder refuses is passed on as the factory's failure, so the receiver
      // reports it as it would report the built-in decoder's error.
      if (!inner) return base::Fail(inner.error());
      task::Signal closed;
      {
        std::lock_guard lock(mu_);
        closed_.push_back(closed);
      }
      return std::make_unique<Watched>(std::move(*inner), closed);
    };
  }
  // Waits until the n-th decoder made (from 0) has been closed.
  bool WaitClosed(std::size_t n) {
    // The signal is copied under the lock and waited on outside it, so the factory can keep
    // appending while a test waits. It returns false at once when fewer than n+1 decoders exist.
    task::Signal s;
    {
      std::lock_guard lock(mu_);
      if (n >= closed_.size()) return false;
      s = closed_[n];
    }
    return s.WaitFor(kPatience);
  }
  bool Closed(std::size_t n) {
    // Unlike WaitClosed it does not wait: true only if decoder n exists and its Close has already
    // run.
    std::lock_guard lock(mu_);
    return n < closed_.size() && closed_[n].Fired();
  }

 private:
  // Wraps a real decoder. Close fires the signal before closing the inner decoder, so a waiter is
  // released even if the inner Close fails.
  class Watched : public decode::Decoder {
   public:
    Watched(std::unique_ptr<decode::Decoder> inner, task::Signal closed)
        : inner_(std::move(inner)), closed_(std::move(closed)) {}
    base::Status Close() override {
      closed_.Fire();
      return inner_->Close();
    }
    base::Result<std::vector<std::int32_t>> Decode(std::span<const std::uint8_t> data) override {
      // A chunk of exactly one byte always fails. This is the chunk marker: its error is reported
      // only after every chunk sent before it has gone through the same decode path.
      if (data.size() == 1) return base::Fail("one byte is no sample");
      return inner_->Decode(data);
    }

   private:
    std::unique_ptr<decode::Decoder> inner_;
    task::Signal closed_;
  };

  // Guards closed_, which the receiver's stream task appends to while the test thread reads it.
  std::mutex mu_;
  std::vector<task::Signal> closed_;
};

// Each test's server (started on first use), its receiver and what the
// receiver reports.
class ReceiverFixture : public ::testing::Test {
 protected:
  // Starts the server with these options instead of the defaults.
  void serve(ScriptedServer::Options options) {
    // This must run before the first call to server(), which otherwise starts a server with
    // default options.
    server_ = ScriptedServer::Start(std::move(options));
  }
  ScriptedServer& server() {
    // The server starts lazily on first use, so tests that call serve() get their own options and
    // the others get the defaults.
    if (!server_) serve({});
    return *server_;
  }
  // The receiver's connection, once connect() has returned.
  ScriptedServer::Conn& conn() { return *conn_; }

  // The events' callbacks, for the test's server.
  ReceiverConfig baseConfig() { return events_.Config(server().Addr()); }
  // Also with decoders that tell when they are closed.
  ReceiverConfig watchedConfig() {
    // Same callbacks as baseConfig, but decoders are made by WatchedDecoders, so their closing can
    // be observed and the one-byte chunk fails.
    ReceiverConfig c = baseConfig();
    c.DecoderFactory = decoders_.Factory();
    return c;
  }

  // A receiver made and connected with this configuration, kept until the
  // test ends.
  Receiver& connect(ReceiverConfig config) {
    // A failed NewReceiver aborts the run because the reference returned below would otherwise
    // point at nothing. A failed Connect is only an expectation, so the test still reaches Accept
    // and reports the failure.
    auto made = NewReceiver(std::move(config));
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      std::fflush(stdout);
      std::abort();  // every test here needs its receiver
    }
    auto st = (*made)->Connect();
    EXPECT_TRUE(st) << st.error().Message();
    receiver_ = std::move(*made);
    // The server-side connection is accepted only after Connect has returned. Every conn() call in
    // the tests relies on this order.
    conn_ = server().Accept();
    EXPECT_NE(conn_, nullptr) << "no connection";
    return *receiver_;
  }

  // Starts a PCM stream; true once the owner has been told.
  bool startStream() {
    // StartPCM with no arguments gives the 48000 Hz, 2-channel, 16-bit format that
    // PlaysDecodedChunksOfTheStartedStream checks.
    conn().StartPCM();
    return events_.starts.RecvFor(kPatience).has_value();
  }

  // A 16-bit PCM chunk due `lead_us` from now on the server clock.
  void audioIn(std::int64_t leadUs, std::initializer_list<std::int16_t> samples) {
    // The time is taken from the server's clock, so the lead holds even when the server's clock is
    // offset from ours.
    conn().Audio(conn().ServerMicros() + leadUs, pcm16(samples));
  }

  // A group state that the owner is told in the order of the owner's other
  // callbacks: once it is told, so is everything the receiver had to tell
  // before it.
  void ownerMarker() {
    // The marker rides on group/update, whose state reaches OnGroupPlaybackState. Receiving
    // "marker" there is the ordering proof that ownerMarker's comment describes.
    conn().Send("group/update", {{"playback_state", "marker"}});
    auto told = events_.groupStates.RecvFor(kPatience);
    ASSERT_TRUE(told) << "no group state told";
    EXPECT_EQ(*told, "marker");
  }

  // A chunk of one byte, which WatchedDecoders refuse: once its error is
  // reported, every chunk sent before it has been scheduled.
  void chunkMarker() {
    // The chunk carries the server's current time, but it is never scheduled because its decode
    // fails.
    conn().Audio(conn().ServerMicros(), {0x7F});
    EXPECT_EQ(events_.NextError(), "decode error: one byte is no sample");
  }

  // Fields are destroyed in reverse order, so receiver_ goes first, while the server, the
  // recorders and the decoder signals its callbacks use still exist.
  Events events_;
  WatchedDecoders decoders_;
  base::LogCapture log_;
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<ScriptedServer::Conn> conn_;
  // Reset explicitly by DestroyingAConnectedReceiverEndsEverything to test the destructor while
  // the connection is still up.
  std::unique_ptr<Receiver> receiver_;  // last: it uses everything above
};

class ReceiverTest : public ReceiverFixture {};
class ReceiverStreamTest : public ReceiverFixture {};
class ReceiverMetadataTest : public ReceiverFixture {};
class ReceiverCommandTest : public ReceiverFixture {};
class ReceiverBurstTest : public ReceiverFixture {};
class ReceiverLifecycleTest : public ReceiverFixture {};

// ---- Construction and connection ----

TEST_F(ReceiverTest, NewReceiverRequiresAServerAddress) {
  // No server is started: NewReceiver must fail on the empty address without dialing.
  auto r = NewReceiver(withClientID("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ReceiverConfig.ServerAddr is required");
}

TEST_F(ReceiverTest, StatsBeforeConnectComeFromTheFreshClock) {
  // Port 1 is never dialed, because the test only asks for Stats before Connect.
  auto r = NewReceiver(withServer("127.0.0.1:1"));
  ASSERT_TRUE(r);
  const ReceiverStats s = (*r)->Stats();
  EXPECT_EQ(s.Received, 0);
  EXPECT_EQ(s.Played, 0);
  EXPECT_EQ(s.Dropped, 0);
  EXPECT_EQ(s.BufferDepth, 0);
  EXPECT_EQ(s.SyncRTT, 0);
  // A fresh clock reports QualityLost, and client() stays null because only Connect creates the
  // protocol client.
  EXPECT_EQ(s.SyncQuality, sync::QualityLost);
  EXPECT_EQ((*r)->client(), nullptr);
}

TEST_F(ReceiverTest, ConnectWithoutClientIDFailsBeforeAnythingElse) {
  // The server is started, so Accepted() at the end proves the missing client ID stopped Connect
  // before any dial.
  auto r = NewReceiver(withServer(server().Addr()));
  ASSERT_TRUE(r);
  auto st = (*r)->Connect();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "ReceiverConfig.ClientID is required (resolve via tessavox.ResolveClientID)");
  // "Advertising" is a log line the receiver writes while preparing its hello, so its absence
  // shows the check ran first.
  EXPECT_FALSE(log_.Contains("Advertising"));
  EXPECT_EQ((*r)->client(), nullptr);
  // Close after a refused Connect must still succeed, as Close is documented to always do.
  EXPECT_TRUE((*r)->Close());
  EXPECT_EQ(server().Accepted(), 0);
}

TEST_F(ReceiverTest, FailedConnectWrapsTheClientErrorAndStartsNothing) {
  // A listener that is gone: the dial is refused.
  std::string addr;
  {
    // The server is destroyed at the end of this scope, so its address is known but nothing
    // listens there any more.
    auto gone = ScriptedServer::Start();
    addr = gone->Addr();
  }
  auto r = NewReceiver(events_.Config(addr));
  ASSERT_TRUE(r);
  auto st = (*r)->Connect();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("connection failed: dial failed"));
  // The client created during the failed Connect is kept, so client() is non-null even though no
  // connection exists.
  EXPECT_NE((*r)->client(), nullptr) << "the client stays stored";
  // A failed Connect does not fire Done; only the following Close does.
  EXPECT_FALSE((*r)->Done().Fired());
  EXPECT_TRUE((*r)->Close());
  EXPECT_TRUE((*r)->Done().Fired());
  // Recv returns empty rather than blocking, because Close finishes the output queue even after a
  // failed Connect.
  EXPECT_FALSE((*r)->Output()->Recv());
  EXPECT_FALSE(events_.errors.TryRecv()) << "a failed connect is not a lost connection";
}

// One row of the hello table: the configured buffer, capacity and device, and what the hello and
// the first client/state must carry for them.
struct HelloCase {
  const char* name;
  std::int32_t bufferMs;
  std::int32_t capacity;
  DeviceInfo device;
  std::int32_t wantBufferMs;
  std::int32_t wantCapacity;
  Json wantDevice;
};

class ReceiverHelloTest : public ReceiverFixture,
                          public ::testing::WithParamInterface<HelloCase> {};

TEST_P(ReceiverHelloTest, CarriesTheConfigurationWithItsDefaults) {
  // Every row shares the fixed settings below, so only the buffer, capacity and device vary
  // between rows.
  const HelloCase& c = GetParam();
  ReceiverConfig config = baseConfig();
  config.BufferMs = c.bufferMs;
  config.BufferCapacity = c.capacity;
  config.DeviceInfo = c.device;
  // Seven seconds is passed through unchanged into client/state's static_delay_ms.
  config.StaticDelayMs = 7000;  // reported unclamped
  config.MaxSampleRate = 48000;
  config.PreferredCodec = "flac";
  Receiver& r = connect(config);

  const Json hello = conn().Hello();
  EXPECT_EQ(hello["client_id"], "test-client");
  EXPECT_EQ(hello["name"], "Test Player");
  EXPECT_EQ(hello["version"], 1);
  EXPECT_EQ(hello["device_info"], c.wantDevice);
  EXPECT_EQ(hello["supported_roles"],
            Json::parse(R"(["player@v1","metadata@v1","controller@v1","artwork@v1"])"));
  const Json& player = hello["player@v1_support"];
  EXPECT_EQ(player["buffer_capacity"], c.wantCapacity);
  EXPECT_EQ(player["supported_commands"], Json::parse(R"(["volume","mute"])"));
  Json formats = Json::array();
  // The expected list is built by the same buildSupportedFormats call with the same codec
  // preference and cap, then compared in order. Format choice is thus tested elsewhere, and here
  // only its carriage.
  for (const auto& f : buildSupportedFormats("flac", 48000, 0)) {
    formats.push_back({{"codec", f.Codec},
                       {"channels", f.Channels},
                       {"sample_rate", f.SampleRate},
                       {"bit_depth", f.BitDepth}});
  }
  EXPECT_EQ(player["supported_formats"], formats);
  EXPECT_EQ(hello["artwork@v1_support"],
            Json::parse(R"({"channels":[{"source":"album","format":"jpeg",)"
                        R"("media_width":600,"media_height":600}]})"));
  // No visualizer role is advertised, so no support block for it may appear.
  EXPECT_FALSE(hello.contains("visualizer@v1_support"));

  // The first client/state carries the effective buffer both as the minimum buffer and as the
  // required lead time.
  const Json state = conn().NextPayload("client/state")["player"];
  EXPECT_EQ(state["min_buffer_ms"], c.wantBufferMs);
  EXPECT_EQ(state["required_lead_time_ms"], c.wantBufferMs);
  EXPECT_EQ(state["static_delay_ms"], 7000);
  EXPECT_TRUE(r.Close());
}

// Zero selects the defaults of 500 ms and 1048576 bytes. Negative values are carried as given, and
// each empty device field is filled on its own, so a device that sets only a product name and a
// version still carries the default manufacturer.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverHelloTest,
    ::testing::Values(
        HelloCase{"ZeroesSelectDefaults",
                  0,
                  0,
                  {},
                  500,
                  1048576,
                  Json::parse(R"({"product_name":"Tessavox Player","manufacturer":"Tessavox",)"
                              R"("software_version":"1.3.0"})")},
        HelloCase{"NegativesStayAndPartialDeviceKeepsItsFields", -5, -5,
                  DeviceInfo{.ProductName = "Kitchen", .Manufacturer = "", .SoftwareVersion = "9"},
                  -5, -5,
                  Json::parse(R"({"product_name":"Kitchen","manufacturer":"Tessavox",)"
                              R"("software_version":"9"})")}),
    [](const auto& info) { return info.param.name; });

// ---- Streams ----

TEST_F(ReceiverStreamTest, PlaysDecodedChunksOfTheStartedStream) {
  // The receiver itself must not log "Connected to server"; the existing comment gives the reason.
  Receiver& r = connect(baseConfig());
  // Main says it once for the whole program; a reconnection says its own line.
  EXPECT_FALSE(log_.Contains("Connected to server"));
  conn().StartPCM();
  auto format = events_.starts.RecvFor(kPatience);
  ASSERT_TRUE(format);
  EXPECT_EQ(
      *format,
      (audio::Format{
          .Codec = "pcm", .SampleRate = 48000, .Channels = 2, .BitDepth = 16, .CodecHeader = {}}));
  EXPECT_TRUE(log_.Contains("Stream starting: pcm 48000Hz 2ch 16bit"));

  // Due 200 ms ahead on the server's clock, chunks 20 ms apart. Each chunk holds four samples, two
  // stereo frames.
  const std::int64_t t0 = conn().ServerMicros() + 200'000;
  for (int i = 0; i < 3; ++i) {
    conn().Audio(t0 + i * 20'000,
                 pcm16({static_cast<std::int16_t>(i), -1, static_cast<std::int16_t>(100 + i), 2}));
  }
  // The end arrives before the fourth chunk is sent. That chunk must still come out, because an
  // end does not stop the scheduler.
  conn().Send("stream/end", {{"roles", {"player"}}});
  conn().Audio(t0 + 60'000, pcm16({3, 3}));  // still played after the end
  for (int i = 0; i < 4; ++i) {
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Timestamp, t0 + i * 20'000);
    EXPECT_EQ(b->Format, *format);
    if (i < 3) {
      EXPECT_EQ(b->Samples,
                scaled({static_cast<std::int16_t>(i), -1, static_cast<std::int16_t>(100 + i), 2}));
    } else {
      EXPECT_EQ(b->Samples, scaled({3, 3}));
    }
  }
  EXPECT_TRUE(events_.ends.RecvFor(kPatience));
  // A buffer is counted as it is handed over: the counts are final once the
  // engine task has ended.
  EXPECT_TRUE(r.Close());
  const ReceiverStats s = r.Stats();
  EXPECT_EQ(s.Received, 4);
  EXPECT_EQ(s.Played, 4);
  EXPECT_EQ(s.Dropped, 0);
  EXPECT_EQ(s.BufferDepth, 0);
}

TEST_F(ReceiverStreamTest, SecondStreamStartReplacesTheFirst) {
  // Watched decoders let the test see that the replaced stream's decoder is closed and the new one
  // is not.
  Receiver& r = connect(watchedConfig());

  ASSERT_TRUE(startStream());
  audioIn(100'000, {1, 1});
  ASSERT_TRUE(nextBuffer(r));
  // One that will never come due.
  audioIn(3'600'000'000, {2, 2});
  chunkMarker();
  // Received counts both chunks; the marker's chunk failed to decode and is not counted.
  EXPECT_EQ(r.Stats().Received, 2);
  EXPECT_EQ(r.Stats().BufferDepth, 20);

  conn().StartPCM(44100, 2, 24);
  auto second = events_.starts.RecvFor(kPatience);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->BitDepth, 24);
  // The first decoder closes as the second stream replaces it, and the new scheduler starts with
  // zeroed counters and an empty queue.
  ASSERT_TRUE(decoders_.WaitClosed(0));
  EXPECT_FALSE(decoders_.Closed(1));
  ReceiverStats s = r.Stats();
  EXPECT_EQ(s.Received, 0);
  EXPECT_EQ(s.Played, 0);
  EXPECT_EQ(s.BufferDepth, 0);

  // In 24-bit little-endian PCM, bytes 01 02 03 make 0x030201 and FF FF FF sign-extends to -1: one
  // stereo frame.
  conn().Audio(conn().ServerMicros() + 100'000, {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF});
  auto b = nextBuffer(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Format, *second);
  EXPECT_EQ(b->Samples, (std::vector<std::int32_t>{0x030201, -1}));
  EXPECT_EQ(r.Stats().Received, 1);
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(decoders_.Closed(1)) << "Close closes the current decoder";
}

TEST_F(ReceiverStreamTest, ChunksSentAfterAStartBelongToThatStream) {
  ReceiverConfig config = baseConfig();
  // The owner takes its time over the new format, as a device that opens
  // slowly would.
  task::Signal opened;
  // The callback blocks only for the 24-bit start, which leaves the first 16-bit stream running
  // while the server sends chunks for the new format.
  config.OnStreamStart = [&opened, record = config.OnStreamStart](const audio::Format& f) {
    record(f);
    if (f.BitDepth == 24) opened.Wait();
  };
  Receiver& r = connect(config);
  ASSERT_TRUE(startStream());

  conn().StartPCM(48000, 2, 24);
  const std::int64_t t0 = conn().ServerMicros() + 300'000;
  for (int i = 0; i < 5; ++i) {
    // Sample i, then the bytes 00 00 80, which make the 24-bit minimum, -8388608. A 16-bit decoder
    // would read these six bytes differently.
    conn().Audio(t0 + i * 20'000, {static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0x80});
  }
  ASSERT_TRUE(events_.starts.RecvFor(kPatience));
  opened.Fire();
  for (int i = 0; i < 5; ++i) {
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Format.BitDepth, 24);
    EXPECT_EQ(b->Samples, (std::vector<std::int32_t>{i, -8388608})) << i;
  }
  EXPECT_EQ(r.Stats().Received, 5);
  EXPECT_TRUE(r.Close());
}

// The stream follower lags on purpose: the owner holds each stream start open
// until the test lets it go, while the server sends on.
class HeldStarts {
 public:
  // Creates one gate per held start. Starts beyond that number pass straight through.
  explicit HeldStarts(int held) : gates_(held) {}
  // Wraps the recording callback; the n-th start (from 0) waits for Let(n).
  void Hold(ReceiverConfig& c) {
    // The start is recorded before waiting, so a test sees the format on Events.starts while the
    // stream task is still stalled inside this callback.
    c.OnStreamStart = [this, record = c.OnStreamStart](const audio::Format& f) {
      record(f);
      const std::size_t n = count_++;
      // Bounded, so that a failing test ends instead of hanging in Close.
      if (n < gates_.size()) (void)gates_[n].WaitFor(kPatience);
    };
  }
  void Let(std::size_t n) { gates_.at(n).Fire(); }

 private:
  std::vector<task::Signal> gates_;
  // Atomic because the callback may run on a receiver task while the test thread holds this
  // object.
  std::atomic<std::size_t> count_{0};
};

class ReceiverOrderTest : public ReceiverFixture {
 protected:
  // Once logged, the client has queued everything sent before it.
  void queued(const std::string& name) {
    // The "test/" prefix is a type the client does not know. It is logged as unknown only after
    // every message ahead of it has been read and queued.
    conn().Send("test/" + name, Json::object());
    ASSERT_TRUE(log_.WaitFor("Unknown message type: test/" + name, kPatience));
  }
};

// Three 16-bit stereo frames make two 24-bit ones: decoded by the wrong
// stream they still give samples, wrong ones.
std::vector<std::uint8_t> sixSamples16(std::int16_t first) { return pcm16({first, 1, 2, 3, 4, 5}); }

TEST_F(ReceiverOrderTest, ChunksQueuedBeforeAStartPlayInTheirOwnFormat) {
  // Both starts are held. Everything below is queued while the stream task is stalled in the first
  // start's callback.
  HeldStarts held(2);
  ReceiverConfig config = baseConfig();
  held.Hold(config);
  Receiver& r = connect(config);
  conn().StartPCM(48000, 2, 16);
  ASSERT_TRUE(events_.starts.RecvFor(kPatience));
  const std::int64_t t0 = conn().ServerMicros() + 200'000;
  for (int i = 0; i < 3; ++i)
    conn().Audio(t0 + i * 20'000, sixSamples16(static_cast<std::int16_t>(i)));
  conn().StartPCM(48000, 2, 24);
  const std::int64_t t1 = t0 + 1'000'000;
  for (int i = 0; i < 3; ++i) {
    conn().Audio(t1 + i * 20'000, {static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0x80});
  }
  // Only after this marker are both streams' chunks and the second start known to be waiting in
  // the client's queues.
  queued("all-sent");

  // Releasing the first start must yield exactly the three 16-bit chunks. The second start, though
  // already queued, must not be applied ahead of them.
  held.Let(0);
  for (int i = 0; i < 3; ++i) {
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Format.BitDepth, 16) << i;
    EXPECT_EQ(b->Timestamp, t0 + i * 20'000);
    EXPECT_EQ(b->Samples, scaled({static_cast<std::int16_t>(i), 1, 2, 3, 4, 5})) << i;
  }
  // The second start reaches the owner only after the first stream's chunks are out, and its
  // chunks wait until Let(1).
  auto second = events_.starts.RecvFor(kPatience);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->BitDepth, 24);
  held.Let(1);
  for (int i = 0; i < 3; ++i) {
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Format.BitDepth, 24) << i;
    EXPECT_EQ(b->Timestamp, t1 + i * 20'000);
    EXPECT_EQ(b->Samples, (std::vector<std::int32_t>{i, -8388608})) << i;
  }
  ownerMarker();
  // A chunk decoded by the wrong stream would still produce samples, so the absence of errors is
  // checked together with the sample values.
  EXPECT_FALSE(events_.errors.TryRecv());
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverOrderTest, StalePCMChunkAheadOfAFLACStartLeavesEveryFLACFrame) {
  // At 48 kHz a block of 960 frames is 20 ms, matching the chunk spacing used throughout.
  constexpr std::uint32_t kFrames = 960;  // 20 ms at 48 kHz
  constexpr int kChunks = 10;
  auto stream = decode::testing::EncodeFLAC(decode::testing::TestSignal(kFrames * kChunks, 2, 16),
                                            {.blockSize = kFrames});
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->frames.size(), static_cast<std::size_t>(kChunks));
  std::vector<std::uint8_t> whole = stream->header;
  for (const auto& f : stream->frames) whole.insert(whole.end(), f.begin(), f.end());
  // The reference decode of the whole file gives the expected samples of each block.
  auto blocks = decode::testing::DecodeFLACDirect(whole);
  ASSERT_TRUE(blocks);

  HeldStarts held(2);
  ReceiverConfig config = baseConfig();
  held.Hold(config);
  Receiver& r = connect(config);
  conn().StartPCM(48000, 2, 16);
  ASSERT_TRUE(events_.starts.RecvFor(kPatience));
  const std::int64_t t0 = conn().ServerMicros() + 200'000;
  // One PCM chunk is queued ahead of the FLAC start and must be decoded as PCM, not fed to the
  // FLAC decoder.
  conn().Audio(t0, sixSamples16(7));
  conn().StartFLAC(stream->header);
  const std::int64_t t1 = t0 + 1'000'000;
  for (int i = 0; i < kChunks; ++i) conn().Audio(t1 + i * 20'000, stream->frames[i]);
  queued("all-sent");

  held.Let(0);
  auto stale = nextBuffer(r);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Format.Codec, "pcm");
  EXPECT_EQ(stale->Samples, scaled({7, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(events_.starts.RecvFor(kPatience));
  held.Let(1);
  for (int i = 0; i < kChunks; ++i) {
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Format.Codec, "flac");
    EXPECT_EQ(b->Timestamp, t1 + i * 20'000);
    EXPECT_EQ(b->Samples, (*blocks)[i]) << i;
  }
  ownerMarker();
  EXPECT_FALSE(events_.errors.TryRecv());
  // "lost sync" would appear if the FLAC decoder had been handed the stale PCM bytes.
  EXPECT_FALSE(log_.Contains("lost sync"));
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverStreamTest, CorruptFLACChunkLosesOnlyItsOwnSamples) {
  constexpr std::uint32_t kFrames = 960;
  constexpr int kChunks = 12;
  constexpr int kDamaged = 5;
  auto stream = decode::testing::EncodeFLAC(decode::testing::TestSignal(kFrames * kChunks, 2, 16),
                                            {.blockSize = kFrames});
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> whole = stream->header;
  for (const auto& f : stream->frames) whole.insert(whole.end(), f.begin(), f.end());
  auto blocks = decode::testing::DecodeFLACDirect(whole);
  ASSERT_TRUE(blocks);

  Receiver& r = connect(baseConfig());
  conn().StartFLAC(stream->header);
  ASSERT_TRUE(events_.starts.RecvFor(kPatience));
  const std::int64_t t0 = conn().ServerMicros() + 500'000;
  std::vector<int> sent;
  for (int i = 0; i < kChunks; ++i) {
    std::vector<std::uint8_t> data = stream->frames[i];
    // XOR with 0x5A changes the frame's last byte, which the existing comment identifies as its
    // CRC, so only that frame fails to decode.
    if (i == kDamaged) data.back() ^= 0x5A;  // its CRC
    conn().Audio(t0 + i * 20'000, data);
    // A run of chunks that are no FLAC at all: reported once a second at most.
    if (i == 9) {
      // Thirty chunks of 500 bytes of 0x11 all fail as well, with the damaged frame making 31
      // failures, so error reports are rate-limited.
      for (int k = 0; k < 30; ++k)
        conn().Audio(t0 + i * 20'000, std::vector<std::uint8_t>(500, 0x11));
    }
  }
  for (int i = 0; i < kChunks; ++i) {
    if (i == kDamaged) continue;
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Timestamp, t0 + i * 20'000);
    EXPECT_EQ(b->Samples, (*blocks)[i]) << i;
  }
  // After the eleven good frames nothing more may come out: neither the damaged frame nor the junk
  // chunks produce samples.
  EXPECT_FALSE(r.Output()->RecvFor(200ms));
  EXPECT_THAT(events_.NextError(), StartsWith("decode error: FLAC chunk does not decode: "));
  ownerMarker();
  int more = 0;
  while (events_.errors.TryRecv()) ++more;
  // The first failure is reported at once; the rest fall within the limit of about one report a
  // second.
  EXPECT_LE(more, 2) << "31 chunks failed within a second or two";
  EXPECT_TRUE(r.Close());
}

struct EmptyingCase {
  const char* type;
  Json payload;
};

class ReceiverEmptyingOrderTest : public ReceiverOrderTest,
                                  public ::testing::WithParamInterface<EmptyingCase> {};

// The start is held, so the emptying message sent before chunk 5 is queued in the middle of the
// chunks. The stream task must take it in arrival order and not after all the chunks.
TEST_P(ReceiverEmptyingOrderTest, DropsExactlyTheChunksBeforeIt) {
  HeldStarts held(1);
  ReceiverConfig config = baseConfig();
  config.BufferMs = 200;  // nothing leaves before ten buffers wait
  held.Hold(config);
  Receiver& r = connect(config);
  conn().StartPCM();
  ASSERT_TRUE(events_.starts.RecvFor(kPatience));
  const std::int64_t t0 = conn().ServerMicros() + 500'000;
  for (int i = 0; i < 15; ++i) {
    // Sent immediately before chunk 5, so chunks 0 to 4 precede it and 5 to 14 follow.
    if (i == 5) conn().Send(GetParam().type, GetParam().payload);
    conn().Audio(t0 + i * 20'000, pcm16({static_cast<std::int16_t>(i), 0}));
  }
  queued("all-sent");

  held.Let(0);
  for (int i = 5; i < 15; ++i) {
    auto b = nextBuffer(r);
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Timestamp, t0 + i * 20'000);
  }
  // A chunk from before the clear or pause must never come out, even after the remaining ten have
  // played.
  EXPECT_FALSE(r.Output()->RecvFor(300ms)) << "a chunk sent before it played";
  const ReceiverStats s = r.Stats();
  // Received is 15 and Played is 10: the emptying drops buffers but keeps the scheduler's
  // counters.
  EXPECT_EQ(s.Received, 15);
  EXPECT_EQ(s.Played, 10);
  EXPECT_TRUE(r.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Order, ReceiverEmptyingOrderTest,
    ::testing::Values(EmptyingCase{"stream/clear", {{"roles", {"player"}}}},
                      EmptyingCase{"group/update", {{"playback_state", "paused"}}}),
    [](const auto& info) { return std::string(info.index == 0 ? "Clear" : "Paused"); });

struct StartFailureCase {
  const char* name;
  Json player;
  std::string error;
  // Checked only when non-empty. It shows an intermediate failure that the error message alone
  // does not reveal.
  std::string log;  // a line logged on the way, if any
};

class ReceiverStartFailureTest : public ReceiverFixture,
                                 public ::testing::WithParamInterface<StartFailureCase> {};

// The failed start must leave the running PCM stream in place: its decoder still decodes and its
// scheduler still releases.
TEST_P(ReceiverStartFailureTest, ReportsItAndKeepsThePreviousStream) {
  const StartFailureCase& c = GetParam();
  Receiver& r = connect(baseConfig());
  ASSERT_TRUE(startStream());

  conn().Send("stream/start", {{"player", c.player}});
  EXPECT_EQ(events_.NextError(), c.error);
  if (!c.log.empty()) {
    EXPECT_TRUE(log_.Contains(c.log)) << c.log;
  }
  audioIn(100'000, {5, 6});
  auto b = nextBuffer(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Samples, scaled({5, 6}));
  EXPECT_EQ(b->Format.Codec, "pcm");
  // The decoder is created before OnStreamStart is called, so a failed creation never reaches the
  // owner.
  EXPECT_FALSE(events_.starts.TryRecv()) << "the owner is not told of a failed start";
  EXPECT_TRUE(r.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverStartFailureTest,
    ::testing::Values(
        StartFailureCase{
            "UpperCaseCodec",
            {{"codec", "PCM"}, {"sample_rate", 48000}, {"channels", 2}, {"bit_depth", 16}},
            "failed to create decoder: unsupported codec: PCM",
            ""},
        StartFailureCase{
            "Opus",
            {{"codec", "opus"}, {"sample_rate", 48000}, {"channels", 2}, {"bit_depth", 16}},
            "failed to create decoder: opus codec not supported in this build (build "
            "the player with Opus support to play Opus streams)",
            ""},
        StartFailureCase{
            "FlacWithoutHeader",
            {{"codec", "flac"}, {"sample_rate", 48000}, {"channels", 2}, {"bit_depth", 16}},
            "failed to create decoder: FLAC decoder requires CodecHeader (STREAMINFO)",
            ""},
        StartFailureCase{"FlacHeaderNotBase64",
                         {{"codec", "flac"},
                          {"sample_rate", 48000},
                          {"channels", 2},
                          {"bit_depth", 16},
                          {"codec_header", "ZkxhQw=A"}},
                         "failed to create decoder: FLAC decoder requires CodecHeader (STREAMINFO)",
                         "Failed to decode codec_header: illegal base64 data at input byte 6"},
        StartFailureCase{
            "PcmDepthTheDecoderRefuses",
            {{"codec", "pcm"}, {"sample_rate", 48000}, {"channels", 2}, {"bit_depth", 32}},
            "failed to create decoder: unsupported bit depth: 32 (supported: 16, 24)",
            ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReceiverStreamTest, StartWithoutPlayerPartChangesNothing) {
  // A start carrying only an artwork part is ignored by the player side: nothing is reported, and
  // no scheduler exists to count anything.
  Receiver& r = connect(baseConfig());
  conn().Send("stream/start", {{"artwork", {{"channels", Json::array()}}}});
  ASSERT_TRUE(log_.WaitFor("Received stream/start with no player info", kPatience));
  EXPECT_FALSE(events_.starts.TryRecv());
  EXPECT_EQ(r.Stats().Received, 0);
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverStreamTest, FactoryAndDecodeErrorsReachTheErrorCallback) {
  ReceiverConfig config = baseConfig();
  auto factory = decoders_.Factory();
  config.DecoderFactory =
      [factory](const audio::Format& f) -> base::Result<std::unique_ptr<decode::Decoder>> {
    // The first start fails at 1 Hz. The second, a normal start, must still succeed, so a failed
    // start leaves no broken state behind.
    if (f.SampleRate == 1) return base::Fail("no decoder at 1 Hz");
    return factory(f);
  };
  Receiver& r = connect(config);
  conn().StartPCM(1);
  EXPECT_EQ(events_.NextError(), "failed to create decoder: no decoder at 1 Hz");

  ASSERT_TRUE(startStream());
  const std::int64_t t0 = conn().ServerMicros() + 100'000;
  // The one-byte chunk fails, and the next chunk, 20 ms later, still plays. Received is 1 because
  // the failed chunk is never scheduled.
  conn().Audio(t0, {0x7F});
  conn().Audio(t0 + 20'000, pcm16({4, 4}));
  EXPECT_EQ(events_.NextError(), "decode error: one byte is no sample");
  auto b = nextBuffer(r);
  ASSERT_TRUE(b) << "the stream goes on";
  EXPECT_EQ(b->Timestamp, t0 + 20'000);
  EXPECT_EQ(r.Stats().Received, 1);
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverStreamTest, ChunksThatDecodeToNothingScheduleNothing) {
  Receiver& r = connect(baseConfig());
  ASSERT_TRUE(startStream());
  const std::int64_t t0 = conn().ServerMicros() + 100'000;
  // An empty chunk decodes to no samples and is skipped before scheduling, so it is neither
  // counted nor played.
  conn().Audio(t0, {});
  conn().Audio(t0 + 20'000, pcm16({8, 8}));
  auto b = nextBuffer(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Timestamp, t0 + 20'000);
  EXPECT_EQ(r.Stats().Received, 1);
  EXPECT_TRUE(r.Close());
}

// Each case is followed by a marker on the same queue: once the marker's
// line is logged, the case has been handled in full.
struct RolesCase {
  // One roles payload, and whether an end and a clear should act on the player for it.
  const char* name;
  Json payload;
  bool acts;
};

class ReceiverRolesTest : public ReceiverFixture,
                          public ::testing::WithParamInterface<RolesCase> {};

TEST_P(ReceiverRolesTest, ClearAndEndActOnlyForThePlayer) {
  const RolesCase& c = GetParam();
  // The hour-ahead chunk gives a BufferDepth of 20, which shows whether a clear acted.
  Receiver& r = connect(watchedConfig());
  ASSERT_TRUE(startStream());
  audioIn(3'600'000'000, {1, 1});
  chunkMarker();
  ASSERT_EQ(r.Stats().BufferDepth, 20);

  conn().Send("stream/end", c.payload);
  // The marker's roles exclude the player, so it never acts itself; its log line shows the case
  // before it was handled.
  conn().Send("stream/end", {{"roles", {"marker"}}});
  ASSERT_TRUE(log_.WaitFor("Stream end received for roles: [marker]", kPatience));
  ownerMarker();
  EXPECT_EQ(events_.EndsReported(), c.acts ? 1 : 0);
  EXPECT_EQ(r.Stats().BufferDepth, 20) << "an end leaves the stream alone";

  conn().Send("stream/clear", c.payload);
  conn().Send("stream/clear", {{"roles", {"marker"}}});
  ASSERT_TRUE(log_.WaitFor("Stream clear received for roles: [marker]", kPatience));
  // forPlayer matches an empty or absent list, or one holding exactly "player", so "Player" in
  // capitals does not act.
  EXPECT_EQ(log_.Count("Scheduler buffers cleared, re-entering buffering mode"), c.acts ? 1 : 0);
  EXPECT_EQ(r.Stats().BufferDepth, c.acts ? 0 : 20);
  // A clear empties the buffer but leaves Received at 1.
  EXPECT_EQ(r.Stats().Received, 1) << "a clear keeps the counters";
  EXPECT_TRUE(r.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverRolesTest,
    ::testing::Values(RolesCase{"Absent", Json::object(), true},
                      RolesCase{"Empty", {{"roles", Json::array()}}, true},
                      RolesCase{"Player", {{"roles", {"player"}}}, true},
                      RolesCase{"MetadataAndPlayer", {{"roles", {"metadata", "player"}}}, true},
                      RolesCase{"MetadataOnly", {{"roles", {"metadata"}}}, false},
                      RolesCase{"PlayerInOtherCase", {{"roles", {"Player"}}}, false}),
    [](const auto& info) { return info.param.name; });

// base::FormatList writes a list as its items in brackets, separated by spaces; an absent list
// prints as "[]".
TEST_F(ReceiverStreamTest, RolesAreLoggedAsAList) {
  Receiver& r = connect(baseConfig());
  conn().Send("stream/clear", Json::object());
  conn().Send("stream/end", {{"roles", {"metadata", "player"}}});
  EXPECT_TRUE(log_.WaitFor("Stream clear received for roles: []", kPatience));
  EXPECT_TRUE(log_.WaitFor("Stream end received for roles: [metadata player]", kPatience));
  EXPECT_TRUE(r.Close());
}

struct GroupCase {
  std::string state;
  bool clears;
};

class ReceiverGroupTest : public ReceiverFixture,
                          public ::testing::WithParamInterface<GroupCase> {};

TEST_P(ReceiverGroupTest, PausedOrStoppedEmptiesTheScheduler) {
  // Only the exact strings "paused" and "stopped" clear the scheduler; other states, including the
  // same words in other capitalization, leave the hour-ahead chunk in place.
  const GroupCase& c = GetParam();
  Receiver& r = connect(watchedConfig());
  ASSERT_TRUE(startStream());
  audioIn(3'600'000'000, {1, 1});
  chunkMarker();

  conn().Send("group/update", {{"playback_state", c.state}, {"group_name", "Kitchen"}});
  // A group update with only an ID serves as the marker: its "Joined group" line is logged after
  // the case before it has been handled.
  conn().Send("group/update", {{"group_id", "marker"}});
  ASSERT_TRUE(log_.WaitFor("Joined group: marker", kPatience));
  EXPECT_TRUE(log_.Contains("Group playback state: " + c.state));
  EXPECT_EQ(log_.Count("Scheduler buffers cleared"), c.clears ? 1 : 0);
  EXPECT_EQ(r.Stats().BufferDepth, c.clears ? 0 : 20);
  EXPECT_TRUE(r.Close());
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiverGroupTest,
                         ::testing::Values(GroupCase{"paused", true}, GroupCase{"stopped", true},
                                           GroupCase{"playing", false}, GroupCase{"Paused", false},
                                           GroupCase{"STOPPED", false}),
                         [](const auto& info) { return info.param.state; });

// ---- Metadata ----

TEST_F(ReceiverMetadataTest, MergesKeyByKeyAtOnceWhenDue) {
  // A timestamp of 0 is already past, so each part is applied and delivered at once.
  Receiver& r = connect(baseConfig());

  conn().Send("server/state", {{"metadata",
                                {{"timestamp", 0},
                                 {"title", "Song"},
                                 {"artist", "Band"},
                                 {"album", "Record"},
                                 {"album_artist", "Various"},
                                 {"artwork_url", "http://art/1.jpg"},
                                 {"track", 3},
                                 {"year", 2001},
                                 {"progress", {{"track_progress", 5}, {"track_duration", 1999}}},
                                 {"repeat", "one"},
                                 {"shuffle", true}}}});
  // The expected Duration is 1 for a track_duration of 1999, as the later 0 and -1 cases also
  // show.
  EXPECT_EQ(events_.NextMetadata(), (Metadata{.Title = "Song",
                                              .Artist = "Band",
                                              .Album = "Record",
                                              .AlbumArtist = "Various",
                                              .ArtworkURL = "http://art/1.jpg",
                                              .Track = 3,
                                              .Year = 2001,
                                              .Duration = 1,
                                              .Repeat = "one",
                                              .Shuffle = true}));

  // Null clears, absent keeps; a negative stamp and one already past apply at once.
  conn().Send(
      "server/state",
      {{"metadata",
        {{"timestamp", -5}, {"title", nullptr}, {"progress", {{"track_duration", -1500}}}}}});
  Metadata m = events_.NextMetadata();
  EXPECT_EQ(m.Title, "");
  EXPECT_EQ(m.Artist, "Band");
  // -1500 gives -1, so the conversion truncates toward zero rather than rounding down.
  EXPECT_EQ(m.Duration, -1);
  EXPECT_EQ(m.Repeat, "one");

  conn().Send("server/state", {{"metadata",
                                {{"timestamp", conn().ServerMicros() - 1'000'000},
                                 {"progress", nullptr},
                                 {"track", nullptr},
                                 {"shuffle", nullptr},
                                 {"artwork_url", nullptr}}}});
  // Null values reset Duration, Track and Shuffle to zero, false and empty, while absent keys such
  // as Year keep their earlier values.
  m = events_.NextMetadata();
  EXPECT_EQ(m.Duration, 0);
  EXPECT_EQ(m.Track, 0);
  EXPECT_FALSE(m.Shuffle);
  EXPECT_EQ(m.ArtworkURL, "");
  EXPECT_EQ(m.Year, 2001);

  // Every merge is delivered, changed or not.
  conn().Send("server/state", {{"metadata", {{"timestamp", 0}}}});
  // A part that changes nothing is still delivered.
  EXPECT_EQ(events_.NextMetadata(), m);
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverMetadataTest, ControllerPartSetsRepeatAndShuffleAfterTheMetadata) {
  Receiver& r = connect(baseConfig());
  conn().Send("server/state", {{"metadata", {{"timestamp", 0}, {"title", "A"}, {"repeat", "one"}}},
                               {"controller", {{"repeat", "all"}, {"shuffle", true}}}});
  // The metadata part is delivered first with its own repeat; the controller part follows as a
  // second delivery and overwrites repeat and shuffle.
  Metadata first = events_.NextMetadata();
  EXPECT_EQ(first.Title, "A");
  EXPECT_EQ(first.Repeat, "one");
  EXPECT_FALSE(first.Shuffle);
  Metadata second = events_.NextMetadata();
  EXPECT_EQ(second.Title, "A");
  EXPECT_EQ(second.Repeat, "all");
  EXPECT_TRUE(second.Shuffle);

  // Without repeat and shuffle the controller part sets empty and no.
  conn().Send("server/state", {{"controller", {{"volume", 30}}}});
  // A controller part without repeat and shuffle sets them to empty and false, while the title
  // from the metadata part is kept.
  Metadata third = events_.NextMetadata();
  EXPECT_EQ(third.Title, "A");
  EXPECT_EQ(third.Repeat, "");
  EXPECT_FALSE(third.Shuffle);
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverMetadataTest, HeldUntilTheServerClockReachesItsTimestamp) {
  constexpr std::int64_t kOffset = 2'000'000;
  // The server's clock runs two seconds ahead. A receiver that compared timestamps with the local
  // clock would hold each part 2.5 s instead of 0.5 s.
  serve({.Time = pt::AnswerAtOnce(kOffset), .OffsetUs = kOffset});
  Receiver& r = connect(baseConfig());
  conn().Send("server/state", {{"controller", {{"repeat", "all"}, {"shuffle", true}}}});
  ASSERT_EQ(events_.NextMetadata().Repeat, "all");

  // Half a second ahead on the server's clock, which runs 2 s ahead of ours.
  const std::int64_t sentAt = WallMicros();
  // Due 500 ms ahead by the server's clock, read through the connection.
  const std::int64_t due = conn().ServerMicros() + 500'000;
  // A and B share a timestamp: B, received later, is applied first.
  conn().Send("server/state", {{"metadata", {{"timestamp", due}, {"title", "A"}, {"album", "X"}}}});
  conn().Send("server/state",
              {{"metadata", {{"timestamp", due}, {"title", "B"}, {"artist", "Y"}}}});
  // Five seconds later than the others; it must not be delivered before Close, nor by Close.
  conn().Send("server/state", {{"metadata", {{"timestamp", due + 5'000'000}, {"title", "Late"}}}});
  auto b = events_.metadata.RecvFor(kPatience);
  auto a = events_.metadata.RecvFor(kPatience);
  // B arrives first. Of the two parts with the same timestamp, the later one received is applied
  // first.
  ASSERT_TRUE(b && a);
  EXPECT_EQ(b->metadata.Title, "B");
  EXPECT_EQ(a->metadata.Title, "A");
  EXPECT_EQ(a->metadata.Artist, "Y");
  EXPECT_EQ(a->metadata.Album, "X");
  // The earlier controller part set repeat to "all"; A and B carry no repeat, so it stays.
  EXPECT_EQ(a->metadata.Repeat, "all") << "only a part that holds the key overwrites it";
  EXPECT_TRUE(a->metadata.Shuffle);
  // Delivered half a second after it was sent, on the first tick at or after
  // its time: a receiver that judged it by our own clock would wait 2.5 s.
  // The sync error on loopback is far below the tolerance.
  EXPECT_GE(b->atMicros, sentAt + 500'000 - 100'000);
  EXPECT_LE(b->atMicros, sentAt + 500'000 + 100'000);
  ownerMarker();
  EXPECT_FALSE(events_.metadata.TryRecv());
  EXPECT_TRUE(r.Close());
  // Close discards parts not yet due, so nothing arrives even after 200 ms.
  EXPECT_FALSE(events_.metadata.RecvFor(200ms)) << "a part not yet due is never applied";
}

// ---- Commands ----

TEST_F(ReceiverCommandTest, ServerCommandsReachOnCommand) {
  // Each server/command's player part is passed to OnCommand in the order it was sent.
  Receiver& r = connect(baseConfig());
  conn().Send("server/command", {{"player", {{"command", "volume"}, {"volume", 42}}}});
  conn().Send("server/command", {{"player", {{"command", "mute"}, {"mute", true}}}});
  auto volume = events_.commands.RecvFor(kPatience);
  auto mute = events_.commands.RecvFor(kPatience);
  ASSERT_TRUE(volume && mute);
  EXPECT_EQ(volume->Command, "volume");
  EXPECT_EQ(volume->Volume, 42);
  EXPECT_EQ(mute->Command, "mute");
  EXPECT_TRUE(mute->Mute);
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverCommandTest, WithoutOnCommandNothingTakesCommands) {
  ReceiverConfig config = baseConfig();
  // With no OnCommand, nothing drains the client's control queue.
  config.OnCommand = nullptr;
  Receiver& r = connect(config);
  conn().Send("server/command", {{"player", {{"command", "volume"}, {"volume", 1}}}});
  // The client's reader queues in order: once the marker is handled, the
  // command waits in its queue.
  conn().Send("group/update", {{"group_id", "marker"}});
  ASSERT_TRUE(log_.WaitFor("Joined group: marker", kPatience));
  // The command is still waiting, which shows the receiver does not consume the queue when no
  // callback exists.
  EXPECT_EQ(r.client()->ControlMsgs.Size(), 1u);
  EXPECT_TRUE(r.Close());
}

// ---- Clock-synchronization bursts ----

TEST_F(ReceiverBurstTest, FeedsTheExchangeWithTheLowestRoundTrip) {
  // The server's processing time (t3 - t2) lowers each exchange's round trip
  // by that much: the second exchange wins by far.
  const std::int64_t processing[] = {100'000, 900'000, 400'000, 700'000, 0, 0, 0, 0};
  // The script keeps its own copies: the server outlives this body.
  serve({.Time = [processing](pt::Peer& peer, int n, std::int64_t t1) {
    // t2 and t3 straddle the configured processing time, so the computed round trip is t4 - t1 -
    // (t3 - t2). With 900 ms of processing, the second exchange comes out near -900000 µs.
    const std::int64_t t2 = WallMicros();
    pt::ReplyTime(peer, t1, t2, t2 + (n <= 8 ? processing[n - 1] : 0));
  }});
  Receiver& r = connect(baseConfig());
  const std::int64_t rtt = r.Stats().SyncRTT;
  // The second exchange's round trip, -900000 µs plus the real loopback time, lies between -900000
  // and -800000. The fourth exchange, at -700000, falls outside that range.
  EXPECT_GE(rtt, -900'000);
  EXPECT_LE(rtt, -800'000) << "not the fourth exchange";
  // A burst updates the filter only once, with its best exchange, rather than once per reply.
  EXPECT_EQ(log_.Count("Sync #"), 1) << "one filter update per burst";
  EXPECT_TRUE(log_.Contains("Performing initial clock synchronization (burst of 8)..."));
  EXPECT_TRUE(log_.Contains(fmt::format("Initial clock sync complete: rtt={}us, quality=", rtt)));
  EXPECT_FALSE(log_.Contains("timed out"));
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverBurstTest, TimeoutsAndALateReplyTakenByTheNextExchange) {
  // Only the fifth request is answered, and with the echo of the fourth: the
  // fifth exchange takes it with the fourth's true, longer round trip.
  auto fourth = std::make_shared<std::atomic<std::int64_t>>(0);
  serve({.Time = [fourth](pt::Peer& peer, int n, std::int64_t t1) {
    // The fourth request's send time is saved so that the fifth reply can echo it.
    if (n == 4) *fourth = t1;
    if (n == 5) pt::ReplyTime(peer, *fourth, WallMicros(), WallMicros());
  }});
  Receiver& r = connect(baseConfig());
  for (int i : {1, 2, 3, 4, 6, 7, 8}) {
    EXPECT_EQ(log_.Count(fmt::format("Burst sample {}/8 timed out", i)), 1) << i;
  }
  EXPECT_FALSE(log_.Contains("Burst sample 5/8 timed out"));
  EXPECT_EQ(log_.Count("Sync #"), 1);
  // The round trip is computed from the echoed send time, that of the fourth request, so it covers
  // at least the wait that followed it.
  EXPECT_GE(r.Stats().SyncRTT, 500'000) << "the echoed send time counts, not the last one sent";
  EXPECT_TRUE(r.Close());
}

// Replies that answer no request of ours: a flood of them during the first
// exchange of the initial burst, claiming an impossible round trip, and
// again while audio flows.
class ReceiverUnsolicitedTimeTest : public ReceiverFixture,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverUnsolicitedTimeTest, NeitherStopAudioNorSkewTheRoundTrip) {
  const int flood = GetParam();
  // Echo times a second beyond the real request, plus k, match no request sent, and their round
  // trip could not occur.
  auto unsolicited = [flood](pt::Peer& peer, std::int64_t t1) {
    const std::int64_t now = WallMicros();
    for (int k = 0; k < flood; ++k) pt::ReplyTime(peer, t1 + 1'000'000 + k, now, now);
  };
  const auto began = std::chrono::steady_clock::now();
  // The flood goes out only before the first exchange's real reply, so the burst must discard it
  // and still use that reply.
  serve({.Time = [unsolicited](pt::Peer& peer, int n, std::int64_t t1) {
    if (n == 1) unsolicited(peer, t1);
    const std::int64_t now = WallMicros();
    pt::ReplyTime(peer, t1, now, now);
  }});
  Receiver& r = connect(baseConfig());
  const std::int64_t rtt = r.Stats().SyncRTT;
  EXPECT_GE(rtt, 0);
  // Below 100 ms on loopback; a flood reply taken as a real one would show a different round trip.
  EXPECT_LT(rtt, 100'000) << "loopback";

  ASSERT_TRUE(startStream());
  // A second flood while a stream is running checks that discarded replies do not stall the audio
  // path.
  unsolicited(conn().Peer(), WallMicros());
  // Read on at once, not when the next burst (10 s on) frees the queue.
  conn().Send("test/after-flood", Json::object());
  ASSERT_TRUE(log_.WaitFor("Unknown message type: test/after-flood", 5s));
  const std::int64_t t0 = conn().ServerMicros() + 300'000;
  // Fifty chunks of 20 ms are one second of audio, all of which must play.
  constexpr int kChunks = 50;  // one second
  for (int i = 0; i < kChunks; ++i) conn().Audio(t0 + i * 20'000, pcm16({1, 1}));
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(nextBuffer(r)) << i;
  EXPECT_TRUE(r.Close());
  const ReceiverStats s = r.Stats();
  EXPECT_EQ(s.Played, kChunks);
  EXPECT_LE(s.Dropped, 1) << "late drops beyond noise";
  // The line is limited to one a second: a flood that takes longer (a slow
  // machine, a sanitizer) may log one more per second it lasted.
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LE(log_.Count("Dropping server/time that answers no client/time"), 1 + seconds);
}

// The sanitizers make each of the flood's messages many times dearer
// (ThreadSanitizer some fifty times its hand-overs, AddressSanitizer the
// parse: under a loaded CI run 10,000 took over two seconds, so the real
// reply came behind four timed-out exchanges), and a flood of 10,000 then
// measures the sanitizer, not the receiver; a smaller flood still crosses
// every path.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kLargeFlood = 1000;
#else
// The full flood runs without sanitizers; the reduced size used with them is explained in the
// comment above.
constexpr int kLargeFlood = 10000;
#endif
INSTANTIATE_TEST_SUITE_P(Flood, ReceiverUnsolicitedTimeTest, ::testing::Values(11, kLargeFlood));

// From the second burst on, every reply comes behind four seconds of stale
// audio: the engine takes the backlog as fast as it decodes, so the reply is
// read and taken at once, with its true round trip.
TEST_F(ReceiverBurstTest, RepliesAreNotHeldUpBehindAStreamBacklog) {
  constexpr int kBacklog = 200;
  serve({.Time = [](pt::Peer& peer, int n, std::int64_t t1) {
    // Only requests after the first burst, with n above kBurstSize, are answered behind 200 chunks
    // timestamped four seconds in the past.
    if (n > BurstRoutine::kBurstSize) {
      const std::vector<std::uint8_t> chunk = pcm16({1, 1});
      for (int k = 0; k < kBacklog; ++k) {
        EXPECT_TRUE(peer.WriteFrame(protocol::kAudioChunkFrame,
                                    WallMicros() - 4'000'000 + k * 20'000, chunk));
      }
    }
    const std::int64_t now = WallMicros();
    pt::ReplyTime(peer, t1, now, now);
  }});
  Receiver& r = connect(watchedConfig());
  ASSERT_TRUE(startStream());
  // The second burst starts a burst period after the first, so the wait allows that period plus
  // kPatience.
  ASSERT_TRUE(log_.WaitFor("Sync #2:", BurstRoutine::kBurstPeriod + kPatience));
  const std::int64_t rtt = r.Stats().SyncRTT;
  EXPECT_GE(rtt, 0);
  // Had the reply been read only after the backlog was played out, its round trip would include
  // that time and exceed 250 ms.
  EXPECT_LT(rtt, 250'000) << "held up behind the backlog";
  EXPECT_FALSE(log_.Contains("timed out"));
  chunkMarker();
  // Each of the second burst's kBurstSize replies came behind kBacklog stale chunks, all of which
  // were received and counted: 8 × 200 = 1600 with a burst of eight.
  EXPECT_EQ(r.Stats().Received, BurstRoutine::kBurstSize * kBacklog);
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverBurstTest, NoReplyLeavesTheClockUnsynchronized) {
  // The script ignores every time request, so each exchange of the initial burst times out.
  serve({.Time = [](pt::Peer&, int, std::int64_t) {}});
  Receiver& r = connect(baseConfig());
  EXPECT_EQ(log_.Count("timed out"), 8);
  EXPECT_TRUE(log_.Contains("Burst produced 0 valid samples; filter not updated"));
  // The log line is checked literally, and Stats must report QualityLost.
  EXPECT_TRUE(log_.Contains("Initial clock sync complete: rtt=0us, quality=2"));
  EXPECT_EQ(r.Stats().SyncQuality, sync::QualityLost);
  EXPECT_TRUE(r.Close());
}

// A connection closed under a burst, before its first request or while it
// waits for a reply, is no failed send: the burst ends without a line.
TEST_F(ReceiverBurstTest, AClosedConnectionEndsTheBurstQuietly) {
  serve({.Time = [](pt::Peer&, int, std::int64_t) {}});
  for (const bool whileWaiting : {false, true}) {
    SCOPED_TRACE(whileWaiting ? "while waiting" : "before the first request");
    // A bare protocol client and BurstRoutine, with no receiver, so the test controls exactly when
    // the connection closes relative to the burst.
    protocol::Config config;
    config.ServerAddr = server().Addr();
    config.ClientID = "test-client";
    config.Version = 1;
    std::unique_ptr<protocol::Client> client = protocol::NewClient(config);
    ASSERT_TRUE(client->Connect());
    // In the first pass the connection is closed before the burst sends its first request.
    if (!whileWaiting) client->Close();
    const int timeoutsBefore = log_.Count("timed out");
    task::Signal stop;
    task::Signal ended;
    BurstRoutine bursts(sync::NewClockSync());
    task::Task burst("tv-test-burst", [&] {
      bursts.RunInitial(*client, stop, {});
      ended.Fire();
    });
    if (whileWaiting) {
      // In the second pass the connection is closed after the first exchange has timed out, while
      // the burst is waiting.
      ASSERT_TRUE(log_.WaitFor("Burst sample 1/8 timed out", kPatience));
      client->Close();
    }
    EXPECT_TRUE(ended.WaitFor(kPatience));
    stop.Fire();
    burst.Join();
    EXPECT_FALSE(log_.Contains("Burst send"));
    EXPECT_FALSE(log_.Contains("Burst produced 0 valid samples"));
    // Timeouts that were already in progress when Close ran may still be logged, but at most two
    // more.
    EXPECT_LE(log_.Count("timed out") - timeoutsBefore, whileWaiting ? 2 : 0);
  }
}

// ---- The engine thread ----

// Real-time where the system grants it, and a line saying why not where it
// does not.
TEST_F(ReceiverLifecycleTest, TheEngineThreadRunsRealTimeWhenGranted) {
  Receiver& r = connect(baseConfig());
  // Taken by the engine, so after its first steps.
  conn().Send("group/update", {{"group_id", "marker"}});
  ASSERT_TRUE(log_.WaitFor("Joined group: marker", kPatience));
  pid_t engine = 0;
  // The thread census finds the engine thread by its name, tv-engine.
  for (const pt::ThreadInfo& t : pt::Threads()) {
    if (t.Name == "tv-engine") engine = t.Tid;
  }
  ASSERT_NE(engine, 0) << "no tv-engine thread";
  const int policy = sched_getscheduler(engine);
  if (log_.Contains("Engine thread runs without real-time priority: ")) {
    // SCHED_RESET_ON_FORK is masked out because Linux reports it ORed into the policy.
    EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
  } else {
    EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
    sched_param param{};
    ASSERT_EQ(sched_getparam(engine, &param), 0);
    EXPECT_GT(param.sched_priority, 0);
    // A FIFO priority from 1 to 9, below the priorities the existing message mentions.
    EXPECT_LT(param.sched_priority, 10) << "below the audio threads";
  }
  EXPECT_TRUE(r.Close());
}

// ---- Lost connection and Close ----

TEST_F(ReceiverLifecycleTest, LostConnectionEndsTheReceiverButNotItsOutput) {
  Receiver& r = connect(watchedConfig());
  ASSERT_TRUE(startStream());
  // Due 50 ms ahead: it plays before the connection is lost.
  audioIn(50'000, {1, 1});
  ASSERT_TRUE(nextBuffer(r));
  audioIn(50'000, {2, 2});
  // The second chunk may play before the kill; the hour-ahead one never does.
  audioIn(3'600'000'000, {3, 3});

  // A killed peer loses the connection without a goodbye. That fires Done and is reported as an
  // error, unlike Close.
  conn().Peer().Kill();
  ASSERT_TRUE(r.Done().WaitFor(kPatience));
  EXPECT_EQ(events_.NextError(), "server connection lost");
  EXPECT_TRUE(log_.Contains("Server connection lost, shutting down receiver"));
  // Nothing of the stream outlives the connection.
  EXPECT_TRUE(decoders_.WaitClosed(0));
  // The output queue stays open after a lost connection and is finished only by Close, so the
  // consumer can still take what was released.
  EXPECT_FALSE(r.Output()->Closed());

  ASSERT_TRUE(r.Close());
  EXPECT_TRUE(r.Output()->Closed());
  while (auto b = r.Output()->TryRecv()) EXPECT_NE(b->Samples, scaled({3, 3}));
  EXPECT_FALSE(events_.errors.TryRecv()) << "nothing more to report";
}

TEST_F(ReceiverLifecycleTest, WithoutOnErrorTheErrorIsLogged) {
  ReceiverConfig config = baseConfig();
  config.OnError = nullptr;
  Receiver& r = connect(config);
  conn().Peer().Kill();
  ASSERT_TRUE(r.Done().WaitFor(kPatience));
  // With no OnError the error is written to the log with the "Receiver error:" prefix.
  EXPECT_TRUE(log_.WaitFor("Receiver error: server connection lost", kPatience));
  EXPECT_TRUE(r.Close());
}

TEST_F(ReceiverLifecycleTest, CloseBeforeConnectSendsNothingAndFinishesTheOutput) {
  auto r = NewReceiver(baseConfig());
  ASSERT_TRUE(r);
  // Close before Connect must still fire Done and finish the output, and no dial may reach the
  // server.
  EXPECT_TRUE((*r)->Close());
  EXPECT_TRUE((*r)->Done().Fired());
  EXPECT_FALSE((*r)->Output()->RecvFor(kPatience));
  EXPECT_EQ(server().Accepted(), 0);
}

TEST_F(ReceiverLifecycleTest, CloseSaysGoodbyeAndEndsTheConnection) {
  Receiver& r = connect(baseConfig());
  const auto output = r.Output();
  ASSERT_TRUE(r.Close());
  // Close sends a goodbye with the reason "shutdown" before ending the connection.
  EXPECT_EQ(conn().NextPayload("client/goodbye"), Json::parse(R"({"reason":"shutdown"})"));
  EXPECT_TRUE(conn().Peer().WaitEnded(kPatience));
  EXPECT_TRUE(r.Done().Fired());
  EXPECT_FALSE(output->RecvFor(kPatience));
  EXPECT_FALSE(events_.errors.TryRecv()) << "a Close is no lost connection";
}

TEST_F(ReceiverLifecycleTest, CloseWhileNobodyReadsTheOutput) {
  ReceiverConfig config = watchedConfig();
  // A buffer of 500 ms, 25 chunks of 20 ms, so all 25 wait and are released together in one tick.
  config.BufferMs = 25 * 20;  // all chunks wait, then go out in one tick
  Receiver& r = connect(config);
  ASSERT_TRUE(startStream());
  const std::int64_t t0 = conn().ServerMicros() + 100'000;
  // All 25 chunks share one timestamp, so they become due at the same moment.
  for (int i = 0; i < 25; ++i) conn().Audio(t0, pcm16({static_cast<std::int16_t>(i), 0}));
  ASSERT_TRUE(log_.WaitFor("Startup buffering complete: 25 chunks ready", kPatience));

  // No one reads the output, yet Close must return, and the decoder must be closed by the time it
  // does.
  ASSERT_TRUE(r.Close());
  EXPECT_TRUE(decoders_.Closed(0));
  int left = 0;
  while (r.Output()->Recv()) ++left;
  // At most ten buffers reached the output queue before Close ended the stream.
  EXPECT_LE(left, 10);
}

TEST_F(ReceiverLifecycleTest, DestroyingAConnectedReceiverEndsEverything) {
  Receiver& r = connect(watchedConfig());
  ASSERT_TRUE(startStream());
  const auto output = r.Output();
  // Destroying the receiver without Close must end every task, close the decoder, finish the
  // output and end the server connection.
  receiver_.reset();
  EXPECT_TRUE(decoders_.Closed(0));
  EXPECT_FALSE(output->RecvFor(kPatience));
  EXPECT_TRUE(conn().Peer().WaitEnded(kPatience));
}

}  // namespace
}  // namespace tessavox::engine
