// JACK: one client per device whose process callback, on JACK's own thread,
// asks for interleaved integer samples and hands them on as float per port.
// The server is never started by us; its rate and period size are its own.
#include <jack/jack.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pkg/audio/device/backend.h"
#include "pkg/audio/device/library.h"
#include "pkg/base/log.h"

namespace tessavox::device::detail {

namespace {

#define TESSAVOX_JACK_FUNCTIONS(X) \
  X(jack_client_open)              \
  X(jack_client_close)             \
  X(jack_activate)                 \
  X(jack_deactivate)               \
  X(jack_get_sample_rate)          \
  X(jack_get_buffer_size)          \
  X(jack_port_register)            \
  X(jack_port_get_buffer)          \
  X(jack_port_name)                \
  X(jack_get_ports)                \
  X(jack_connect)                  \
  X(jack_free)                     \
  X(jack_set_process_callback)     \
  X(jack_set_buffer_size_callback) \
  X(jack_set_latency_callback)     \
  X(jack_port_get_latency_range)   \
  X(jack_port_by_name)             \
  X(jack_frames_since_cycle_start) \
  X(jack_on_shutdown)              \
  X(jack_set_error_function)       \
  X(jack_set_info_function)

struct JackApi {
  TESSAVOX_JACK_FUNCTIONS(TESSAVOX_DEVICE_DECLARE_FN)
};

// The library prints every failed connection attempt on standard error,
// where it would run into the terminal dashboard; failures reach our callers
// as errors.
void quiet(const char*) {}

base::Status bindAll(const Library& lib, JackApi& api) {
  TESSAVOX_JACK_FUNCTIONS(TESSAVOX_DEVICE_BIND_FN)
  api.jack_set_error_function(&quiet);
  api.jack_set_info_function(&quiet);
  return {};
}

constexpr const char* kClientName = "tessavox";
constexpr const char* kDeviceId = "system";

base::Result<jack_client_t*> openClient(const JackApi& api) {
  jack_status_t status{};
  jack_client_t* client = api.jack_client_open(kClientName, JackNoStartServer, &status);
  if (client == nullptr) {
    return base::Fail(
        fmt::format("jack: no server answers (status {:#x})", static_cast<unsigned>(status)));
  }
  return client;
}

// The server's physical playback ports, in its order.
std::vector<std::string> physicalPorts(const JackApi& api, jack_client_t* client) {
  std::vector<std::string> out;
  const char** ports = api.jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsPhysical | JackPortIsInput);
  if (ports == nullptr) return out;
  for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
  api.jack_free(ports);
  return out;
}

class JackDevice final : public Device {
 public:
  static base::Result<std::unique_ptr<Device>> Open(const JackApi& api, DeviceConfig config) {
    auto client = openClient(api);
    if (!client) return base::Fail(client.error());
    auto device = std::unique_ptr<JackDevice>(new JackDevice(api, *client, std::move(config)));
    if (auto ok = device->setUp(); !ok) return base::Fail(ok.error());
    return std::unique_ptr<Device>(std::move(device));
  }

  ~JackDevice() override {
    // The library crashes when it closes a client whose server shut down
    // (once a server runs again): such a client is left as it is, a few
    // bytes per restart of the server.
    if (dead_.load()) return;
    (void)Stop();
    api_.jack_client_close(client_);
  }

  base::Status Start() override {
    if (active_) return {};
    // The server tells the latency of the ports as they were before the
    // connections below, too: unknown until those are made.
    connected_.store(false);
    playbackLatency_.store(kUnknownLatency);
    {
      std::lock_guard guard(mu_);
      running_ = true;
    }
    if (int err = api_.jack_activate(client_); err != 0) {
      std::lock_guard guard(mu_);
      running_ = false;
      return base::Fail(fmt::format("jack: activate client (error {})", err));
    }
    active_ = true;
    const std::vector<std::string> targets = physicalPorts(api_, client_);
    jack_nframes_t latency = 0;
    for (std::size_t i = 0; i < ports_.size() && i < targets.size(); ++i) {
      const char* from = api_.jack_port_name(ports_[i]);
      if (int err = api_.jack_connect(client_, from, targets[i].c_str());
          err != 0 && err != EEXIST) {
        const std::string why =
            fmt::format("jack: connect {} to {} (error {})", from, targets[i], err);
        (void)Stop();
        return base::Fail(why);
      }
      if (jack_port_t* target = api_.jack_port_by_name(client_, targets[i].c_str())) {
        latency = std::max(latency, playbackLatency(target));
      }
    }
    // What the server will work out for our ports, known before it has.
    playbackLatency_.store(latency);
    connected_.store(true);
    return {};
  }

  base::Status Stop() override {
    if (!active_) return {};
    {
      // The process callback holds the lock while it calls ours: once it is
      // taken here, none runs and no later one will call.
      std::lock_guard guard(mu_);
      running_ = false;
    }
    active_ = false;
    if (dead_.load()) return base::Fail("jack: deactivate client: the server shut down");
    if (int err = api_.jack_deactivate(client_); err != 0) {
      return base::Fail(fmt::format("jack: deactivate client (error {})", err));
    }
    return {};
  }

 private:
  JackDevice(const JackApi& api, jack_client_t* client, DeviceConfig config)
      : api_(api),
        client_(client),
        config_(std::move(config)),
        frameBytes_(FrameBytes(config_)),
        outputs_(config_.channels) {}

  base::Status setUp() {
    const jack_nframes_t rate = api_.jack_get_sample_rate(client_);
    if (rate != config_.sampleRate) {
      return base::Fail(
          fmt::format("jack: the server runs at {} Hz, not {} Hz", rate, config_.sampleRate));
    }
    for (uint32_t c = 0; c < config_.channels; ++c) {
      const std::string name = fmt::format("playback_{}", c + 1);
      jack_port_t* port = api_.jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                  JackPortIsOutput, 0);
      if (port == nullptr) return base::Fail(fmt::format("jack: register port {}", name));
      ports_.push_back(port);
    }
    scratch_.resize(api_.jack_get_buffer_size(client_) * frameBytes_);
    api_.jack_set_process_callback(client_, &JackDevice::onProcess, this);
    api_.jack_set_buffer_size_callback(client_, &JackDevice::onBufferSize, this);
    if (int err = api_.jack_set_latency_callback(client_, &JackDevice::onLatency, this); err != 0) {
      return base::Fail(fmt::format("jack: set latency callback (error {})", err));
    }
    api_.jack_on_shutdown(client_, &JackDevice::onShutdown, this);
    return {};
  }

  // JACK's real-time thread: never waits for the lock, plays silence instead.
  static int onProcess(jack_nframes_t frames, void* self) {
    auto* d = static_cast<JackDevice*>(self);
    for (std::size_t c = 0; c < d->ports_.size(); ++c) {
      d->outputs_[c] = static_cast<float*>(d->api_.jack_port_get_buffer(d->ports_[c], frames));
    }
    std::unique_lock lock(d->mu_, std::try_to_lock);
    const std::size_t bytes = std::size_t{frames} * d->frameBytes_;
    if (lock.owns_lock() && d->running_ && bytes <= d->scratch_.size()) {
      const std::span<std::byte> out(d->scratch_.data(), bytes);
      bool filled = false;
      CatchAll(
          [&] {
            d->config_.onData(out, frames, d->delay());
            filled = true;
          },
          [](const char*) {});
      if (filled) {
        DeinterleaveToFloat(d->config_.format, out, frames, d->outputs_);
        return 0;
      }
    }
    for (float* out : d->outputs_) std::fill_n(out, frames, 0.0f);
    return 0;
  }

  jack_nframes_t playbackLatency(jack_port_t* port) const {
    jack_latency_range_t range{};
    api_.jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    return range.max;
  }

  // The playback latency counts from the start of the cycle that writes the
  // frames (with the extra period of the server's asynchronous mode in it):
  // a period more would be counted twice.
  std::chrono::nanoseconds delay() const {
    const uint32_t latency = playbackLatency_.load(std::memory_order_relaxed);
    if (latency == kUnknownLatency) return kUnknownDelay;
    const int64_t ahead = int64_t{latency} - api_.jack_frames_since_cycle_start(client_);
    return FramesToDelay(ahead, config_.sampleRate);
  }

  // On a thread of the library, whenever connections or the period change.
  static void onLatency(jack_latency_callback_mode_t mode, void* self) {
    auto* d = static_cast<JackDevice*>(self);
    if (mode != JackPlaybackLatency || !d->connected_.load()) return;
    jack_nframes_t longest = 0;
    for (jack_port_t* port : d->ports_) longest = std::max(longest, d->playbackLatency(port));
    d->playbackLatency_.store(longest, std::memory_order_relaxed);
  }

  static int onBufferSize(jack_nframes_t frames, void* self) {
    auto* d = static_cast<JackDevice*>(self);
    std::lock_guard guard(d->mu_);
    int result = 0;
    CatchAll([&] { d->scratch_.resize(std::size_t{frames} * d->frameBytes_); },
             [&](const char*) {
               d->scratch_.clear();  // plays silence rather than overrun
               result = 1;
             });
    return result;
  }

  // On a thread of the library, once: the client is dead for good.
  static void onShutdown(void* self) {
    auto* d = static_cast<JackDevice*>(self);
    d->dead_.store(true);
    CatchAll([d] { ReportFailure(d->config_, base::Error("jack: the server shut down")); },
             [](const char*) {});
  }

  const JackApi& api_;
  jack_client_t* const client_;
  const DeviceConfig config_;
  const std::size_t frameBytes_;
  std::vector<jack_port_t*> ports_;
  std::vector<float*> outputs_;    // the process thread's
  bool active_ = false;            // the owner's
  std::atomic<bool> dead_{false};  // the server shut down
  // Frames from a cycle's start until its output leaves the physical ports.
  static constexpr uint32_t kUnknownLatency = UINT32_MAX;
  std::atomic<uint32_t> playbackLatency_{kUnknownLatency};
  std::atomic<bool> connected_{false};  // Start has made its connections
  std::mutex mu_;
  bool running_ = false;            // guarded by mu_
  std::vector<std::byte> scratch_;  // guarded by mu_
};

// Keeps no client of its own: a client that is not active hears nothing of
// its server's shutdown, and the library crashes when it closes such a client
// once a server runs again. Each query opens one for its own time.
class JackContext final : public Context {
 public:
  explicit JackContext(const JackApi& api) : api_(api) {}

  Backend backend() const override { return Backend::kJack; }

  base::Result<std::vector<PlaybackDeviceInfo>> PlaybackDevices() override {
    return std::vector<PlaybackDeviceInfo>{
        PlaybackDeviceInfo{"JACK, system playback", true, MakeId(kDeviceId)}};
  }

  base::Result<std::vector<NativeFormat>> NativeFormats(const DeviceId&) override {
    std::lock_guard guard(mu_);
    auto client = openClient(api_);
    if (!client) return base::Fail(client.error());
    const auto ports = static_cast<uint32_t>(physicalPorts(api_, *client).size());
    const jack_nframes_t rate = api_.jack_get_sample_rate(*client);
    api_.jack_client_close(*client);
    // Only the server's own rate: a stream at any other fails to open.
    return std::vector<NativeFormat>{NativeFormat{SampleFormat::kF32, ports, rate}};
  }

  base::Result<std::unique_ptr<Device>> OpenPlayback(DeviceConfig config) override {
    if (auto ok = CheckConfig(config); !ok) return base::Fail("jack: open playback", ok.error());
    return JackDevice::Open(api_, std::move(config));
  }

 private:
  const JackApi& api_;
  std::mutex mu_;  // one query at a time
};

}  // namespace

base::Result<std::unique_ptr<Context>> NewJackContext() {
  auto api = LoadApi<JackApi>({"libjack.so", "libjack.so.0"}, &bindAll);
  if (!api) return base::Fail("jack", api.error());
  // Only whether a server answers.
  auto client = openClient(**api);
  if (!client) return base::Fail(client.error());
  (*api)->jack_client_close(*client);
  return std::unique_ptr<Context>(std::make_unique<JackContext>(**api));
}

}  // namespace tessavox::device::detail
