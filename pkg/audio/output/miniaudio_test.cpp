/*
 * Tests the ring buffer that sits between Write and the device, then the Miniaudio sink driven
 * through a recording device probe on the null backend. The ring tests run on one thread, except
 * where a task::Task reader frees room for a waiting writer. The sink tests write ramps of
 * distinct samples, decode the bytes the probe recorded for each device and compare them sample
 * for sample. StopCurrent holds the device so that samples stay queued in the ring while a test
 * changes format, volume or mute.
 */
#include "pkg/audio/output/miniaudio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <thread>

#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/testing/log_capture.h"
#include "pkg/task/task.h"

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kWait = 10s;  // far beyond any correct wait, also under sanitizers

TEST(RingBufferTest, Capacity) {
  struct Case {
    int32_t rate, channels;
    std::optional<int32_t> want;
  };
  // Capacity is 80 ms of interleaved samples, rounded down: 48000 Hz × 2 ch × 0.08 = 7680, and 12
  // Hz × 1 ch × 0.08 = 0.96, which gives 0. A negative rate or channel count, or a product past
  // int32, gives no capacity at all.
  const Case cases[] = {
      {48000, 2, 7680},
      {44100, 2, 7056},
      {44100, 1, 3528},
      {96000, 2, 15360},
      {8000, 1, 640},
      {0, 2, 0},
      {12, 1, 0},
      {-48000, 2, std::nullopt},
      {48000, -1, std::nullopt},
      {INT32_MAX, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ringCapacity(c.rate, c.channels), c.want) << c.rate << "/" << c.channels;
  }
}

TEST(RingBufferTest, WriteReadWrapAndUnderrun) {
  RingBuffer ring(5);
  const std::vector<int32_t> seven = {1, 2, 3, 4, 5, 6, 7};
  // Write returns how many samples it took: the five slots hold 1..5, and 6 and 7 are left to the
  // caller.
  EXPECT_EQ(ring.Write(seven), 5);
  EXPECT_EQ(ring.Write(seven), 0) << "never overwrites unread samples";

  std::vector<int32_t> three(3, -1);
  EXPECT_EQ(ring.Read(three), 3);
  EXPECT_THAT(three, ElementsAre(1, 2, 3));

  // The read freed three slots, so of 8..11 only 8, 9 and 10 fit.
  EXPECT_EQ(ring.Write(std::vector<int32_t>{8, 9, 10, 11}), 3);  // wraps around
  EXPECT_EQ(ring.Count(), 5);

  std::vector<int32_t> out(8, -1);
  EXPECT_EQ(ring.Read(out), 5);
  // Read returns only the count of real samples (4, 5 and the three new ones) and zeroes the rest
  // of the span, so an underrun yields silence.
  EXPECT_THAT(out, ElementsAre(4, 5, 8, 9, 10, 0, 0, 0)) << "real samples first, then silence";
  EXPECT_EQ(ring.Read(out), 0);
  EXPECT_THAT(out, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(RingBufferTest, ZeroCapacityAcceptsNothing) {
  RingBuffer ring(0);
  // With no storage every write takes nothing, and every read zero-fills the whole span.
  EXPECT_EQ(ring.Write(std::vector<int32_t>{1, 2}), 0);
  std::vector<int32_t> out(4, 7);
  EXPECT_EQ(ring.Read(out), 0);
  EXPECT_THAT(out, ElementsAre(0, 0, 0, 0));
}

TEST(RingBufferTest, RoomMarkAndWait) {
  RingBuffer ring(2);
  EXPECT_EQ(ring.Write(std::vector<int32_t>{1, 2}), 2);
  // RoomMark changes only when a read takes samples; a writer keeps the mark it saw and waits for
  // it to change.
  const uint32_t full = ring.RoomMark();
  EXPECT_EQ(ring.Write(std::vector<int32_t>{3}), 0);

  std::vector<int32_t> none;
  ring.Read(none);
  EXPECT_EQ(ring.RoomMark(), full) << "a read that takes nothing makes no room";
  const auto start = RingBuffer::Clock::now();
  // With the mark unchanged and no reader, WaitForRoom returns only at the deadline.
  ring.WaitForRoom(full, 1, start + 30ms);
  EXPECT_GE(RingBuffer::Clock::now() - start, 30ms) << "waits until the deadline";

  // A read on another thread wakes a waiting producer.
  task::Task reader([&ring] {
    std::this_thread::sleep_for(20ms);
    std::vector<int32_t> one(1);
    ring.Read(one);
  });
  // The reader's one-sample read after about 20 ms wakes this wait, long before kWait.
  ring.WaitForRoom(full, 1, RingBuffer::Clock::now() + kWait);
  EXPECT_NE(ring.RoomMark(), full);
  reader.Join();
  // Only the slot that read freed is open, so one of the two samples is taken.
  EXPECT_EQ(ring.Write(std::vector<int32_t>{3, 4}), 1);

  const uint32_t again = ring.RoomMark();
  // After Retire, WaitForRoom returns at once on a full ring, whether given a stale mark or the
  // current one.
  ring.Retire();
  const auto retired = RingBuffer::Clock::now();
  ring.WaitForRoom(again, 1, retired + kWait);
  ring.WaitForRoom(ring.RoomMark(), 1, retired + kWait);
  EXPECT_LT(RingBuffer::Clock::now() - retired, kWait)
      << "a retired ring never makes a writer wait";
}

// Asking for room for three must not return at the first read, which frees one slot; it returns
// only once the reads at 20 ms and about 70 ms have freed three.
TEST(RingBufferTest, AWaitForMoreRoomSleepsThroughSmallerReads) {
  RingBuffer ring(4);
  EXPECT_EQ(ring.Write(std::vector<int32_t>{1, 2, 3, 4}), 4);
  const uint32_t full = ring.RoomMark();
  const auto start = RingBuffer::Clock::now();
  task::Task reader([&] {
    std::vector<int32_t> one(1);
    std::this_thread::sleep_for(20ms);
    ring.Read(one);
    std::this_thread::sleep_for(50ms);
    ring.Read(one);
    ring.Read(one);
  });
  ring.WaitForRoom(full, 3, start + kWait);
  EXPECT_GE(RingBuffer::Clock::now() - start, 70ms) << "woken before there was room for three";
  reader.Join();
  EXPECT_EQ(ring.Write(std::vector<int32_t>{5, 6, 7}), 3);
}

// Distinct non-zero samples that survive 16-bit packing.
std::vector<int32_t> ramp(std::size_t n, int32_t first = 1) {
  std::vector<int32_t> v(n);
  // Each value is 1..32000 shifted left by 8, e.g. first=1, i=0 gives 2<<8 = 512. The low byte is
  // zero, so 16-bit packing loses nothing, and the top value, 32000<<8 = 8192000, stays inside the
  // 24-bit range.
  for (std::size_t i = 0; i < n; ++i) v[i] = ((first + static_cast<int32_t>(i)) % 32000 + 1) << 8;
  return v;
}

// The samples from the first non-zero one on.
std::vector<int32_t> fromFirstSound(std::vector<int32_t> samples) {
  // Leading zeros are the silence the device played before the first written sample reached it;
  // trimming them lines the recording up with the input.
  const auto first = std::find_if(samples.begin(), samples.end(), [](int32_t s) { return s != 0; });
  return std::vector<int32_t>(first, samples.end());
}

class MiniaudioTest : public ::testing::Test {
 protected:
  std::vector<int32_t> played(int device, int32_t bitDepth) {
    // Decodes what the probe recorded for one device at the given bit depth; device 1 is the first
    // one opened.
    return testing::decodePCM(probe_.Bytes(device), bitDepth);
  }

  // Declared before sink_, so it is built first and outlives the sink that holds its factory.
  testing::DeviceProbe probe_;
  Miniaudio sink_{"", probe_.Factory()};
};

TEST_F(MiniaudioTest, CloseOfNeverOpenedSinkTouchesNothing) {
  // Close on a sink that was never opened succeeds without creating a context.
  EXPECT_TRUE(sink_.Close());
  EXPECT_EQ(probe_.ContextsMade(), 0);
}

TEST_F(MiniaudioTest, OpenWriteAndReopenAfterClose) {
  base::LogCapture log;
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  EXPECT_TRUE(log.Contains(
      "Audio output initialized: device=(miniaudio default) 48000Hz/2ch/16-bit period=20ms "
      "(null/S16)"));
  // 100 ms at 48 kHz stereo: more than the ring holds, accepted as the device drains.
  const std::vector<int32_t> tone = ramp(9600);
  // Write returns only once every sample is in the 7680-sample ring, so the device must drain part
  // of it first.
  ASSERT_TRUE(sink_.Write(tone));
  EXPECT_TRUE(log.Contains("METER L="));
  // (7680 + 1920) * 2 = 19200 bytes, the tone's 9600 samples at two bytes each, on device 1.
  ASSERT_TRUE(probe_.WaitForMore(1, (7680 + 1920) * 2, kWait));
  std::vector<int32_t> got = fromFirstSound(played(1, 16));
  ASSERT_GE(got.size(), tone.size());
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.begin())) << "every sample, in order";
  EXPECT_TRUE(std::all_of(got.begin() + 9600, got.end(), [](int32_t s) { return s == 0; }))
      << "an underrun plays silence";

  ASSERT_TRUE(sink_.Close());
  // Write after Close fails; the reopen below has to build a second context.
  EXPECT_FALSE(sink_.Write(tone));
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  EXPECT_EQ(probe_.ContextsMade(), 2) << "Open after Close sets up a new context";
  EXPECT_TRUE(sink_.Write(tone));
}

// What the engine's task may hand over without waiting: a buffer that fits
// the ring whole, on an open sink; anything else is left to Write.
TEST_F(MiniaudioTest, TryWriteAtTakesOnlyWhatFitsAtOnce) {
  const auto soon = base::LocalNow() + 100ms;
  // Before Open it refuses without waiting.
  EXPECT_FALSE(sink_.TryWriteAt(ramp(1920), soon)) << "not open";
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  probe_.StopCurrent();  // nothing drains
  // 7680 - 1920 = 5760 samples fit the empty ring and leave room for exactly 1920.
  EXPECT_TRUE(sink_.TryWriteAt(ramp(7680 - 1920), soon));
  EXPECT_FALSE(sink_.TryWriteAt(ramp(1921), soon)) << "one sample more than the room";
  EXPECT_TRUE(sink_.TryWriteAt(ramp(1920), soon)) << "exactly the room";
  EXPECT_FALSE(sink_.TryWriteAt(ramp(2), soon)) << "full";
  ASSERT_TRUE(sink_.Close());
  EXPECT_FALSE(sink_.TryWriteAt(ramp(2), soon)) << "closed";
}

TEST_F(MiniaudioTest, SameFormatKeepsDeviceAndRing) {
  base::LogCapture log;
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  const std::vector<int32_t> full = ramp(7680);
  ASSERT_TRUE(sink_.Write(full));
  // A second Open with an identical format keeps the device and the ring, so the 7680 samples
  // written before it still play first.
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  EXPECT_TRUE(log.Contains("Audio output already initialized with same format, reusing device"));
  EXPECT_EQ(probe_.DevicesOpened(), 1);
  ASSERT_TRUE(probe_.WaitForMore(1, (7680 + 1920) * 2, kWait));
  const std::vector<int32_t> got = fromFirstSound(played(1, 16));
  ASSERT_GE(got.size(), full.size());
  EXPECT_TRUE(std::equal(full.begin(), full.end(), got.begin()))
      << "the samples waiting in the ring were kept";
}

TEST_F(MiniaudioTest, FormatChangeStopsOldDeviceFirstAndStartsEmpty) {
  base::LogCapture log;
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  // With device 1 stopped, the 1000 samples cannot drain and are still queued when the format
  // changes.
  probe_.StopCurrent();
  ASSERT_TRUE(sink_.Write(ramp(1000)));  // waits in the ring of the stopped device
  ASSERT_TRUE(sink_.Open(48000, 2, 24));
  EXPECT_TRUE(log.Contains(
      "Format change detected (48000Hz/2ch/16bit -> 48000Hz/2ch/24bit), reinitializing device"));
  EXPECT_TRUE(log.Contains("48000Hz/2ch/24-bit period=20ms (null/S24)"));
  const std::vector<std::string> events = probe_.Events();
  const auto at = [&](const std::string& e) {
    // Index of the event, or events.size() when it is absent, so a missing event compares as last.
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  EXPECT_LT(at("close 1"), at("open 2 48000/2/S24"));
  EXPECT_LT(at("open 2 48000/2/S24"), at("start 2"));
  // Checks that start 2 was recorded at all, since a missing event would equal size.
  EXPECT_LT(at("start 2"), static_cast<std::ptrdiff_t>(events.size()));

  // 3 * 960 * 2 * 3 = 17280 bytes: three 20 ms periods of 960 stereo frames at three bytes per
  // 24-bit sample.
  ASSERT_TRUE(probe_.WaitForBytes(2, 3 * 960 * 2 * 3, kWait));
  const std::vector<int32_t> got = played(2, 24);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int32_t s) { return s == 0; }))
      << "the new ring is empty";
}

TEST_F(MiniaudioTest, UnsupportedBitDepthClosesOldDevice) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  // 8-bit is refused after device 1 has been closed, so the failure leaves no device open.
  auto opened = sink_.Open(48000, 2, 8);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "unsupported bit depth: 8 (supported: 16, 24, 32)");
  EXPECT_THAT(probe_.Events(), ::testing::Contains("close 1"));
  auto written = sink_.Write(ramp(10));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "output not initialized");
  // A failed Open leaves the sink closed; the same format as before opens anew.
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  // Opening the earlier format again opens a new device, since nothing was kept to reuse.
  EXPECT_EQ(probe_.DevicesOpened(), 2);
}

TEST_F(MiniaudioTest, InvalidFormat) {
  auto opened = sink_.Open(-48000, 2, 16);
  ASSERT_FALSE(opened);
  // The message carries the rate and channel count as they were given.
  EXPECT_EQ(opened.error().Message(), "invalid output format: -48000Hz/2ch");
  EXPECT_FALSE(sink_.Write(ramp(4)));
}

long residentBytes() {
  // The second field of /proc/self/statm counts resident pages, scaled here to bytes by the page
  // size; if the read fails, both values stay 0.
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST_F(MiniaudioTest, FormatsBeyondTheBoundsAreRefusedBeforeAnyAllocation) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  struct Case {
    int32_t rate, channels;
  };
  // Each case is zero, negative, just past a bound (768000 Hz, 32 channels), or so large that a
  // ring sized from it would be huge: 1e9 Hz × 2 ch × 80 ms is 160 million samples.
  const Case cases[] = {{1'000'000'000, 2}, {1'000'000'000, 26}, {768001, 2}, {0, 2},
                        {48000, 0},         {48000, 33},         {48000, -1}, {INT32_MAX, 32}};
  const long before = residentBytes();
  for (const Case& c : cases) {
    auto opened = sink_.Open(c.rate, c.channels, 16);
    ASSERT_FALSE(opened) << c.rate << "/" << c.channels;
    EXPECT_EQ(opened.error().Message(),
              fmt::format("invalid output format: {}Hz/{}ch", c.rate, c.channels));
  }
  // Resident memory may drift by up to 1 MiB; any allocation sized from these formats would be far
  // larger.
  EXPECT_NEAR(residentBytes(), before, 1 << 20) << "nothing sized from the format was allocated";
  // The one context comes from the 48000/2 Open above; refused formats never reach the backend.
  EXPECT_EQ(probe_.ContextsMade(), 1) << "no sound server was asked";
  // The first refused Open closed the 48000/2 device, so Write has nothing to write to.
  EXPECT_FALSE(sink_.Write(ramp(4))) << "the old device was closed";
  // The bounds themselves open.
  for (const Case& c : {Case{768000, 32}, Case{1, 1}}) {
    EXPECT_TRUE(sink_.Open(c.rate, c.channels, 16)) << c.rate << "/" << c.channels;
  }
}

TEST_F(MiniaudioTest, VolumeAndPackingReachTheDevice) {
  struct Case {
    int32_t bitDepth;
    int32_t volume;
    bool muted;
  };
  // The last two are out of range: played at full volume they are clamped all the same.
  const std::vector<int32_t> in = {8388607,  -8388608,  4194304,    -4194304,
                                   0x123456, -0x123456, 0x7F123456, -0x7F123456};
  // Each case gets its own probe and sink, so device 1 and its byte count start fresh.
  for (const Case c : {Case{16, 100, false}, {24, 50, false}, {32, 25, false}, {24, 100, true}}) {
    SCOPED_TRACE(c.bitDepth);
    testing::DeviceProbe probe;
    Miniaudio sink("", probe.Factory());
    ASSERT_TRUE(sink.Open(48000, 2, c.bitDepth));
    probe.StopCurrent();
    sink.SetVolume(c.volume);
    sink.SetMuted(c.muted);
    ASSERT_TRUE(sink.Write(in));
    // The bytes device 1 took before it was stopped; the new samples are looked for from that
    // offset on.
    const std::size_t before = probe.Bytes(1).size();
    probe.StartCurrent();
    // `before` plus eight samples at bitDepth/8 bytes each, e.g. 16 more bytes at 16-bit.
    ASSERT_TRUE(probe.WaitForBytes(1, before + in.size() * c.bitDepth / 8, kWait));
    std::vector<int32_t> want = applyVolume(in, c.volume, c.muted);
    if (c.bitDepth == 16) {
      // 16-bit output keeps only the top 16 of 24 bits, so the expected values lose their low
      // byte.
      for (int32_t& s : want) s &= ~0xFF;
    }
    const std::vector<int32_t> got = testing::decodePCM(probe.Bytes(1), c.bitDepth);
    // before / (bitDepth / 8) turns the earlier byte count into a sample index.
    ASSERT_GE(got.size(), before / (c.bitDepth / 8) + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(),
                           got.begin() + static_cast<std::ptrdiff_t>(before / (c.bitDepth / 8))));
  }
}

}  // namespace
}  // namespace tessavox::output
