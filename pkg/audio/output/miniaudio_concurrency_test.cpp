// The sink's concurrency rules on the real null backend, for ThreadSanitizer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/testing/recording_context.h"
#include "pkg/base/log.h"
#include "pkg/task/chan.h"
#include "pkg/task/task.h"

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 20s;  // far beyond any correct wait, also under sanitizers

// Gives another thread time to reach its wait, so that the wake-up path is the
// one exercised; each test's outcome is the same if it has not blocked yet.
void letOthersBlock() { std::this_thread::sleep_for(30ms); }

// 20 ms of stereo at 48 kHz whose samples survive 16-bit packing: buffer k of
// a writer holds sign * (k * 960 + i + 1) << 8.
std::vector<int32_t> marked(int32_t sign, int32_t k, std::size_t n = 960) {
  std::vector<int32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = sign * (((k * static_cast<int32_t>(n) + static_cast<int32_t>(i)) % 30000 + 1) << 8);
  }
  return v;
}

std::vector<int32_t> nonZero(const std::vector<int32_t>& samples) {
  std::vector<int32_t> out;
  std::copy_if(samples.begin(), samples.end(), std::back_inserter(out),
               [](int32_t s) { return s != 0; });
  return out;
}

class MiniaudioConcurrencyTest : public ::testing::Test {
 protected:
  std::vector<int32_t> played(int device) { return testing::decodePCM(probe_.Bytes(device), 16); }

  testing::DeviceProbe probe_;
  Miniaudio sink_{"", probe_.Factory()};
};

TEST_F(MiniaudioConcurrencyTest, StallAfter50msWithoutProgress) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  // The limit counts from the device's first callback.
  ASSERT_TRUE(probe_.WaitForBytes(1, 1, kWait));
  probe_.StopCurrent();  // the device stops pulling

  const auto start = Clock::now();
  auto written = sink_.Write(marked(1, 0, 9600));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(),
            "ring buffer stalled, dropped 1920 of 9600 samples after 50ms with no drain progress");
  EXPECT_GT(took, 50ms);

  written = sink_.Write(marked(1, 1, 10));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(),
            "ring buffer stalled, dropped 10 of 10 samples after 50ms with no drain progress");

  // Once the device pulls again the ring drains and writes go through.
  probe_.StartCurrent();
  EXPECT_TRUE(sink_.Write(marked(1, 2)));
}

TEST_F(MiniaudioConcurrencyTest, RingTooSmallForAnySampleStallsEveryWrite) {
  // 12 Hz mono holds 12 * 80 / 1000 = 0 samples.
  ASSERT_TRUE(sink_.Open(12, 1, 16));
  for (const std::size_t n : {std::size_t{1}, std::size_t{50}}) {
    auto written = sink_.Write(marked(1, 0, n));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(),
              fmt::format("ring buffer stalled, dropped {} of {} samples after 50ms with no drain "
                          "progress",
                          n, n));
  }
  ASSERT_TRUE(probe_.WaitForBytes(1, 2, kWait));
  EXPECT_TRUE(nonZero(played(1)).empty()) << "the callback plays silence";
}

TEST_F(MiniaudioConcurrencyTest, ADeviceSlowToStartIsNotAStall) {
  probe_.HoldStarts(true);
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  task::Task starter([this] {
    std::this_thread::sleep_for(300ms);
    probe_.StartCurrent();
  });
  EXPECT_TRUE(sink_.Write(marked(1, 0, 9600))) << "waits for the device's first callback";
  starter.Join();
}

TEST_F(MiniaudioConcurrencyTest, OverlappingWritesLeaveTheSinkConsistent) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  constexpr int kBuffers = 25;
  // What each writer's calls stored: whole buffers, and the stored part of a
  // buffer whose Write gave up (one writer may win the room of several
  // callbacks in a row; the other then stalls as a lone writer would).
  std::vector<int32_t> stored[2];
  std::atomic<int> ok{0};
  {
    task::Group writers;
    for (const int w : {0, 1}) {
      writers.Go([&, w] {
        for (int k = 0; k < kBuffers; ++k) {
          const std::vector<int32_t> buffer = marked(w == 0 ? 1 : -1, k);
          std::size_t kept = buffer.size();
          if (auto written = sink_.Write(buffer); written) {
            ok.fetch_add(1);
          } else if (auto dropped = testing::stallDropped(written.error())) {
            kept -= *dropped;
          } else {
            ADD_FAILURE() << written.error().Message();
          }
          stored[w].insert(stored[w].end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(kept));
        }
      });
    }
  }
  EXPECT_GT(ok.load(), kBuffers);
  // Everything stored is in the ring or played; wait until all has played.
  ASSERT_TRUE(probe_.WaitForMore(1, (7680 + 1920) * 2, kWait));

  std::vector<int32_t> positive, negative;
  for (const int32_t s : nonZero(played(1))) (s > 0 ? positive : negative).push_back(s);
  EXPECT_EQ(positive, stored[0]) << "each writer's samples arrive once, whole and in order";
  EXPECT_EQ(negative, stored[1]);
}

TEST_F(MiniaudioConcurrencyTest, SetVolumeDuringWriteKeepsEachWritesGain) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  constexpr int kBuffers = 40;
  const std::vector<int32_t> loud(960, 8388607);
  task::Chan<int> progress(1);
  task::Task toggler([&] {
    bool half = false;
    while (progress.Recv()) {
      half = !half;
      sink_.SetVolume(half ? 50 : 100);  // races with the next Write's snapshot
    }
  });
  for (int k = 0; k < kBuffers; ++k) {
    ASSERT_TRUE(sink_.Write(loud));
    (void)progress.Send(k, task::Signal());
  }
  progress.Close();
  toggler.Join();
  ASSERT_TRUE(probe_.WaitForMore(1, (7680 + 1920) * 2, kWait));

  const std::vector<int32_t> got = nonZero(played(1));
  ASSERT_EQ(got.size(), kBuffers * loud.size());
  const int32_t full = 32767 << 8;
  const int32_t half = (2965820 >> 8) << 8;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == full || got[i] == half) << i << ": " << got[i];
    if (i % loud.size() != 0) {
      ASSERT_EQ(got[i], got[i - 1]) << "the gain changed inside one Write at sample " << i;
    }
  }
}

TEST_F(MiniaudioConcurrencyTest, WriteGoesOnIntoTheRingOfANewFormat) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  probe_.StopCurrent();
  base::Status blocked;
  task::Task writer([&] { blocked = sink_.Write(marked(1, 0, 9600)); });
  letOthersBlock();
  ASSERT_TRUE(sink_.Open(44100, 2, 16));
  writer.Join();
  EXPECT_TRUE(blocked) << blocked.error().Message();
  // The 1920 samples that did not fit into the old ring reached the new device.
  ASSERT_TRUE(probe_.WaitForMore(2, (7056 + 1764) * 2, kWait));
  const std::vector<int32_t> got = nonZero(played(2));
  const std::vector<int32_t> all = marked(1, 0, 9600);
  EXPECT_EQ(got, std::vector<int32_t>(all.end() - 1920, all.end()));
}

TEST_F(MiniaudioConcurrencyTest, OpenWithNewFormatWhileWriting) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  task::Signal stop;
  std::atomic<int> ok{0}, notOpen{0}, other{0};
  task::Task writer([&] {
    for (int k = 0; !stop.Fired() && k < 2000; ++k) {
      auto written = sink_.Write(marked(1, k));
      if (written) {
        ok.fetch_add(1);
      } else if (written.error().Is(ErrNotInitialized())) {
        notOpen.fetch_add(1);
        // Not open for the moment: the next format is being set up.
        (void)stop.WaitFor(1ms);
      } else {
        other.fetch_add(1);
        ADD_FAILURE() << written.error().Message();
      }
    }
  });
  ASSERT_TRUE(probe_.WaitForBytes(1, 7680 * 2, kWait));
  ASSERT_TRUE(sink_.Open(44100, 2, 24));
  ASSERT_TRUE(sink_.Open(48000, 1, 32));
  ASSERT_TRUE(probe_.WaitForBytes(3, 3840 * 4 * 2, kWait));
  stop.Fire();
  writer.Join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(notOpen.load(), 0) << "a Write across a format change waits for the new device";
  EXPECT_GT(ok.load(), 0);
  const auto played3 = testing::decodePCM(probe_.Bytes(3), 32);
  EXPECT_FALSE(nonZero(played3).empty()) << "the writer goes on into the newest device";
}

TEST_F(MiniaudioConcurrencyTest, CloseDuringBlockedWrite) {
  ASSERT_TRUE(sink_.Open(48000, 2, 16));
  const std::vector<int32_t> longWrite = marked(1, 0, 48000);  // 500 ms
  base::Status result;
  task::Task writer([&] { result = sink_.Write(longWrite); });
  ASSERT_TRUE(probe_.WaitForBytes(1, 7680 * 2, kWait));
  ASSERT_TRUE(sink_.Close()) << "Close is not held up by the Write";
  writer.Join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Message(), StartsWith("ring buffer stalled, dropped "));
  EXPECT_THAT(result.error().Message(),
              HasSubstr(" of 48000 samples after 50ms with no drain progress"));
  EXPECT_FALSE(sink_.Write(longWrite));
}

TEST_F(MiniaudioConcurrencyTest, EveryOperationFromManyTasks) {
  task::Signal stop;
  task::Group group;
  group.Go([&] {
    for (int k = 0; !stop.Fired(); ++k) {
      if (!sink_.Write(marked(1, k))) (void)stop.WaitFor(1ms);
    }
  });
  group.Go([&] {
    for (int k = 0; !stop.Fired(); ++k) {
      sink_.SetVolume(k % 101);
      sink_.SetMuted(k % 2 == 0);
      (void)stop.WaitFor(2ms);
    }
  });
  const int32_t depths[] = {16, 24, 32};
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(sink_.Open(round % 2 ? 44100 : 48000, 2, depths[round % 3]));
    (void)stop.WaitFor(40ms);
    if (round % 3 == 2) {
      ASSERT_TRUE(sink_.Close());
    }
  }
  stop.Fire();
  group.Wait();
  EXPECT_TRUE(sink_.Close());
}

}  // namespace
}  // namespace tessavox::output
