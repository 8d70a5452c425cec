// Start, Stop and teardown of a running device on every backend, with the
// callback on the layer's thread: once Stop returns (or the device is gone)
// no callback runs, and what the callback wrote is visible to the caller.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/testbeds.h"
#include "pkg/task/chan.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::unique_ptr<testbeds::AlsaTestbed> alsaBed;
std::unique_ptr<testbeds::PulseServer> pulseServer;
std::unique_ptr<testbeds::JackServer> jackServer;

class Environment : public testing::Environment {
 public:
  void SetUp() override {
    // ALSA's bed points PulseAudio at nothing; the server started next
    // points it back at itself.
    auto alsa = testbeds::AlsaTestbed::Apply();
    ASSERT_TRUE(alsa) << alsa.error().Message();
    alsaBed = std::move(*alsa);
    auto pulse = testbeds::PulseServer::Start();
    ASSERT_TRUE(pulse) << pulse.error().Message();
    pulseServer = std::move(*pulse);
    auto jack = testbeds::JackServer::Start();
    ASSERT_TRUE(jack) << jack.error().Message();
    jackServer = std::move(*jack);
  }
  void TearDown() override {
    jackServer.reset();
    pulseServer.reset();
    alsaBed.reset();
  }
};
const auto* const registered = testing::AddGlobalTestEnvironment(new Environment);

// What the callback sees and does.
struct Probe {
  std::atomic<bool> closed{false};  // set once Stop (or teardown) has returned
  std::atomic<int> late{0};         // callbacks that ran while closed
  uint64_t frames = 0;              // the callback's own; read only while stopped
  task::Chan<int> ticks{1024};

  void OnData(std::span<std::byte> out, uint32_t n) {
    if (closed.load()) ++late;
    std::fill(out.begin(), out.end(), std::byte{0});
    frames += n;
    (void)ticks.TrySend(1);
  }

  void Drain() {
    while (ticks.TryRecv()) {
    }
  }
  bool WaitTicks(int n) {
    for (int i = 0; i < n; ++i) {
      if (!ticks.RecvFor(seconds(60))) return false;
    }
    return true;
  }
  // True when no callback comes within a few periods.
  bool StaysQuiet() { return !ticks.RecvFor(milliseconds(150)); }
};

class LifecycleTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_NE(jackServer, nullptr) << "test beds missing";
    auto ctx = Context::New(std::array{GetParam()});
    ASSERT_TRUE(ctx) << ctx.error().Message();
    ctx_ = std::move(*ctx);
  }

  base::Result<std::unique_ptr<Device>> open(Probe& probe) {
    std::optional<DeviceId> id;
    if (GetParam() == Backend::kAlsa) id = AlsaDeviceId(testbeds::AlsaTestbed::kPacedPcm);
    return ctx_->OpenPlayback(
        DeviceConfig{SampleFormat::kS16,
                     2,
                     48000,
                     20,
                     id,
                     [&probe](std::span<std::byte> out, uint32_t n, std::chrono::nanoseconds) {
                       probe.OnData(out, n);
                     },
                     {}});
  }

  // Lists the devices and asks for the first one's formats `rounds` times;
  // how many calls failed.
  int enumerate(int rounds) {
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      auto devices = ctx_->PlaybackDevices();
      if (!devices) {
        ++failures;
        continue;
      }
      const DeviceId id = devices->empty() ? DeviceId{} : devices->front().id;
      if (!ctx_->NativeFormats(
              GetParam() == Backend::kAlsa ? AlsaDeviceId(testbeds::AlsaTestbed::kPacedPcm) : id)) {
        ++failures;
      }
    }
    return failures;
  }

  std::unique_ptr<Context> ctx_;
};

TEST_P(LifecycleTest, NoCallbackAfterStopAcrossRepeatedStartAndStop) {
  Probe probe;
  auto device = open(probe);
  ASSERT_TRUE(device) << device.error().Message();
  EXPECT_TRUE(probe.StaysQuiet()) << "a callback before Start";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    probe.closed = false;
    ASSERT_TRUE((*device)->Start());
    ASSERT_TRUE((*device)->Start());  // already running: nothing happens
    ASSERT_TRUE(probe.WaitTicks(3));
    ASSERT_TRUE((*device)->Stop());
    probe.closed = true;
    const uint64_t atStop = probe.frames;
    EXPECT_GT(atStop, 0u);
    ASSERT_TRUE((*device)->Stop());  // already stopped
    probe.Drain();
    EXPECT_TRUE(probe.StaysQuiet());
    EXPECT_EQ(probe.late.load(), 0);
    EXPECT_EQ(probe.frames, atStop);
  }
}

TEST_P(LifecycleTest, TeardownOfARunningDeviceStopsIt) {
  Probe probe;
  auto device = open(probe);
  ASSERT_TRUE(device) << device.error().Message();
  ASSERT_TRUE((*device)->Start());
  ASSERT_TRUE(probe.WaitTicks(3));
  device->reset();
  probe.closed = true;
  const uint64_t atTeardown = probe.frames;
  probe.Drain();
  EXPECT_TRUE(probe.StaysQuiet());
  EXPECT_EQ(probe.late.load(), 0);
  EXPECT_EQ(probe.frames, atTeardown);
}

TEST_P(LifecycleTest, DevicesRunSideBySideAndOutliveTheirContext) {
  Probe first, second;
  auto a = open(first);
  auto b = open(second);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  ctx_.reset();
  ASSERT_TRUE((*a)->Start());
  ASSERT_TRUE((*b)->Start());
  ASSERT_TRUE(first.WaitTicks(3));
  ASSERT_TRUE(second.WaitTicks(3));
  ASSERT_TRUE((*a)->Stop());
  first.closed = true;
  first.Drain();
  // The other goes on.
  ASSERT_TRUE(second.WaitTicks(3));
  EXPECT_TRUE(first.StaysQuiet());
  ASSERT_TRUE((*b)->Stop());
  EXPECT_EQ(first.late.load(), 0);
}

TEST_P(LifecycleTest, EnumerationFromSeveralThreadsAtOnce) {
  std::atomic<int> failures{0};
  {
    task::Group group;
    for (int t = 0; t < 4; ++t) group.Go([&] { failures += enumerate(3); });
  }
  EXPECT_EQ(failures.load(), 0);
}

// PulseAudio's queries and streams share one connection: its waits overlap
// those of Start and Stop.
TEST_P(LifecycleTest, EnumerationWhileADeviceStartsAndStops) {
  Probe probe;
  auto device = open(probe);
  ASSERT_TRUE(device) << device.error().Message();
  std::atomic<int> failures{0};
  task::Signal cycled;
  {
    task::Group group;
    for (int t = 0; t < 3; ++t) {
      group.Go([&] {
        while (!cycled.Fired()) failures += enumerate(1);
      });
    }
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      probe.closed = false;
      EXPECT_TRUE((*device)->Start());
      EXPECT_TRUE(probe.WaitTicks(3));
      EXPECT_TRUE((*device)->Stop());
      probe.closed = true;
      probe.Drain();
    }
    cycled.Fire();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(probe.late.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, LifecycleTest,
                         testing::Values(Backend::kNull, Backend::kPulseAudio, Backend::kAlsa,
                                         Backend::kJack),
                         [](const auto& info) { return BackendName(info.param); });

}  // namespace
}  // namespace tessavox::device
