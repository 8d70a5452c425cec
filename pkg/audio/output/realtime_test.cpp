// The sink's data callback allocates nothing: this program counts every
// allocation made while a callback runs, on the real null backend, paced in
// real time. It replaces the allocation functions, so it has a binary of its
// own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "pkg/audio/device/device.h"
#include "pkg/audio/output/miniaudio.h"

namespace {

constinit thread_local bool inCallback = false;
std::atomic<long> callbackAllocations{0};

void noteAllocation() {
  if (inCallback) callbackAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// operator new takes its memory from malloc. The sanitizers bring their own
// malloc, with hooks for this.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' allocator interface, whose header g++ 12 lacks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void mallocHook(const volatile void*, std::size_t) { noteAllocation(); }
void freeHook(const volatile void*) {}
const int hooked = __sanitizer_install_malloc_and_free_hooks(&mallocHook, &freeHook);
}  // namespace
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t n) {
  noteAllocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  noteAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  noteAllocation();
  return __libc_realloc(p, n);
}
}
#endif

namespace tessavox::output {
namespace {

using namespace std::chrono_literals;

std::atomic<long> callbacks{0};

// The real null backend, with each data callback marked for the counter.
class CountingContext final : public device::Context {
 public:
  explicit CountingContext(std::unique_ptr<device::Context> inner) : inner_(std::move(inner)) {}
  device::Backend backend() const override { return inner_->backend(); }
  base::Result<std::vector<device::PlaybackDeviceInfo>> PlaybackDevices() override {
    return inner_->PlaybackDevices();
  }
  base::Result<std::vector<device::NativeFormat>> NativeFormats(
      const device::DeviceId& id) override {
    return inner_->NativeFormats(id);
  }
  base::Result<std::unique_ptr<device::Device>> OpenPlayback(device::DeviceConfig config) override {
    config.onData = [sink = std::move(config.onData)](std::span<std::byte> out, uint32_t frames,
                                                      std::chrono::nanoseconds delay) {
      inCallback = true;
      sink(out, frames, delay);
      inCallback = false;
      callbacks.fetch_add(1, std::memory_order_relaxed);
    };
    return inner_->OpenPlayback(std::move(config));
  }

 private:
  std::unique_ptr<device::Context> inner_;
};

class RealtimeTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(RealtimeTest, TheDataCallbackAllocatesNothing) {
  Miniaudio sink("", []() -> base::Result<std::unique_ptr<device::Context>> {
    const device::Backend null[] = {device::Backend::kNull};
    auto ctx = device::Context::New(null);
    if (!ctx) return base::Fail(ctx.error());
    return std::make_unique<CountingContext>(std::move(*ctx));
  });
  ASSERT_TRUE(sink.Open(48000, 2, GetParam()));
  std::vector<int32_t> tone(1920);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int32_t>(4194304 * std::sin(2 * M_PI * 1000.0 * (i / 2) / 48000));
  }
  callbacks = 0;
  callbackAllocations = 0;
  // Five seconds of audio, with volume and mute changing under the callback.
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    ASSERT_TRUE(sink.Write(tone));
    if (i % 25 == 0) sink.SetVolume(50 + i % 50);
    if (i % 60 == 0) sink.SetMuted(i % 120 == 0);
  }
  ASSERT_TRUE(sink.Close());
  EXPECT_GE(callbacks.load(), 200) << "5 s of 20 ms periods";
  EXPECT_EQ(callbackAllocations.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BitDepths, RealtimeTest, ::testing::Values(16, 24, 32));

}  // namespace
}  // namespace tessavox::output
