#include "pkg/audio/output/miniaudio.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/audio/output/query.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::output {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPeriodMs = 20;
constexpr auto kStallLimit = 50ms;

std::optional<device::SampleFormat> deviceFormat(int32_t bit_depth) {
  switch (bit_depth) {
    case 16:
      return device::SampleFormat::kS16;
    case 24:
      return device::SampleFormat::kS24;
    case 32:
      return device::SampleFormat::kS32;
    default:
      return std::nullopt;
  }
}

const char* formatName(int32_t bit_depth) {
  switch (bit_depth) {
    case 16:
      return "S16";
    case 24:
      return "S24";
    default:
      return "S32";
  }
}

// Runs on the device layer's thread: drains the ring, plays zeros for what it
// lacks, and packs into the device's buffer.
void dataCallback(RingBuffer& ring, int32_t channels, int32_t bit_depth,
                  std::vector<int32_t>& scratch, std::span<std::byte> out, uint32_t frames) {
  const std::size_t bytes_per_sample = static_cast<std::size_t>(bit_depth / 8);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(frames) * channels,
                                              out.size() / bytes_per_sample);
  if (scratch.size() < n) scratch.resize(n);
  const std::span<int32_t> samples(scratch.data(), n);
  ring.Read(samples);
  packSamples(samples, bit_depth, out.first(n * bytes_per_sample));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n * bytes_per_sample), out.end(),
            std::byte{0});
  debugDumpPCM(out);
}

struct DumpFile {
  std::mutex mu;
  int fd = -1;  // guarded by mu; stays open until the process ends
};

DumpFile& dumpFile() {
  // Never destroyed: a device thread may still dump while the process ends.
  static DumpFile* file = new DumpFile;
  return *file;
}

}  // namespace

RingBuffer::RingBuffer(int32_t capacity)
    : buffer_(static_cast<std::size_t>(std::max(capacity, 0))), size_(std::max(capacity, 0)) {}

std::shared_ptr<RingBuffer> NewRingBuffer(int32_t capacity) {
  return std::make_shared<RingBuffer>(capacity);
}

int32_t RingBuffer::Write(std::span<const int32_t> samples, std::optional<task::Signal>* room) {
  std::lock_guard lock(mu_);
  const auto want = static_cast<int32_t>(
      std::min<std::size_t>(samples.size(), static_cast<std::size_t>(size_ - count_)));
  int32_t stored = 0;
  while (stored < want) {
    const int32_t run = std::min(want - stored, size_ - writePos_);
    std::copy_n(samples.begin() + stored, run, buffer_.begin() + writePos_);
    stored += run;
    writePos_ = (writePos_ + run) % size_;
  }
  count_ += stored;
  if (stored == 0 && room != nullptr) {
    if (!room_) room_.emplace();
    *room = *room_;
  }
  return stored;
}

int32_t RingBuffer::Read(std::span<int32_t> out) {
  std::optional<task::Signal> woken;
  int32_t taken = 0;
  {
    std::lock_guard lock(mu_);
    const auto want =
        static_cast<int32_t>(std::min<std::size_t>(out.size(), static_cast<std::size_t>(count_)));
    while (taken < want) {
      const int32_t run = std::min(want - taken, size_ - readPos_);
      std::copy_n(buffer_.begin() + readPos_, run, out.begin() + taken);
      taken += run;
      readPos_ = (readPos_ + run) % size_;
    }
    count_ -= taken;
    if (taken > 0) woken.swap(room_);
  }
  std::fill(out.begin() + taken, out.end(), 0);
  if (woken) woken->Fire();
  return taken;
}

void RingBuffer::Retire() {
  std::optional<task::Signal> woken;
  {
    std::lock_guard lock(mu_);
    // Writers that come later still find no room, but must not wait on a
    // ring that nobody drains any more: they get a fired signal.
    if (!room_) room_.emplace();
    woken = room_;
  }
  woken->Fire();
}

int32_t RingBuffer::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::optional<int32_t> ringCapacity(int32_t sample_rate, int32_t channels) {
  const int64_t capacity = int64_t{sample_rate} * channels * 80 / 1000;
  if (capacity < 0 || capacity > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(capacity);
}

void debugDumpPCM(std::span<const std::byte> bytes) {
  const char* path = std::getenv("TESSAVOX_DEBUG_DUMP_PCM");
  if (path == nullptr || *path == '\0') return;
  DumpFile& dump = dumpFile();
  std::lock_guard lock(dump.mu);
  if (dump.fd < 0) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      base::Logf("TESSAVOX_DEBUG_DUMP_PCM: failed to open {}: open {}: {}", base::Quote(path), path,
                 strerrordesc_np(err));
      return;
    }
    dump.fd = fd;
    base::Logf("TESSAVOX_DEBUG_DUMP_PCM: dumping raw output bytes to {}", base::Quote(path));
  }
  std::span<const std::byte> rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(dump.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Logf("TESSAVOX_DEBUG_DUMP_PCM: write failed: write: {}",
                 n < 0 ? strerrordesc_np(errno) : "short write");
      return;
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
}

Miniaudio::Miniaudio(std::string device_name, ContextFactory new_context)
    : deviceName_(std::move(device_name)), newContext_(std::move(new_context)) {}

Miniaudio::~Miniaudio() { (void)Close(); }

std::unique_ptr<Output> NewMiniaudio(std::string device_name) {
  return std::make_unique<Miniaudio>(std::move(device_name));
}

base::Status Miniaudio::Open(int32_t sample_rate, int32_t channels, int32_t bit_depth) {
  std::lock_guard lock(mu_);
  return openLocked(sample_rate, channels, bit_depth);
}

base::Status Miniaudio::openLocked(int32_t sample_rate, int32_t channels, int32_t bit_depth) {
  if (device_ != nullptr) {
    if (sampleRate_ == sample_rate && channels_.load() == channels && bitDepth_ == bit_depth) {
      base::LogLine("Audio output already initialized with same format, reusing device");
      return {};
    }
    base::Logf("Format change detected ({}Hz/{}ch/{}bit -> {}Hz/{}ch/{}bit), reinitializing device",
               sampleRate_, channels_.load(), bitDepth_, sample_rate, channels, bit_depth);
    closeDevice();
  }

  if (libraryCtx_ == nullptr) {
    auto ctx = newContext_ ? newContext_() : device::Context::New();
    if (!ctx) return base::Fail(contextInitError(ctx.error()));
    libraryCtx_ = std::move(*ctx);
  }

  const std::optional<device::SampleFormat> format = deviceFormat(bit_depth);
  if (!format) return base::Fail(unsupportedBitDepth(bit_depth));

  const std::optional<int32_t> capacity = ringCapacity(sample_rate, channels);
  if (!capacity) {
    return base::Fail(fmt::format("invalid output format: {}Hz/{}ch", sample_rate, channels));
  }
  std::shared_ptr<RingBuffer> ring = NewRingBuffer(*capacity);
  if (std::shared_ptr<RingBuffer> old = ringBuffer_.exchange(ring)) old->Retire();

  device::DeviceConfig config;
  config.format = *format;
  config.channels = static_cast<uint32_t>(channels);
  config.sample_rate = static_cast<uint32_t>(sample_rate);
  config.period_ms = kPeriodMs;

  auto devices = listPlaybackDevices(*libraryCtx_);
  if (!devices) return base::Fail(devices.error());
  auto selected = matchDevice(*devices, deviceName_);
  if (!selected) return base::Fail(selected.error());

  std::string label = "(miniaudio default)";
  if (*selected) {
    config.id = (*selected)->ID;
    label = base::Quote((*selected)->Name);
    if ((*selected)->IsDefault) label += " (default)";
  }

  sampleRate_ = sample_rate;
  channels_.store(channels);
  bitDepth_ = bit_depth;

  // The callback keeps its own device's ring and format: the device is
  // stopped before any of them changes for the next one.
  config.on_data = [ring, channels, bit_depth, scratch = std::vector<int32_t>()](
                       std::span<std::byte> out, uint32_t frames) mutable {
    dataCallback(*ring, channels, bit_depth, scratch, out, frames);
  };
  auto dev = libraryCtx_->OpenPlayback(std::move(config));
  if (!dev) return base::Fail("failed to initialize playback device", dev.error());
  if (auto started = (*dev)->Start(); !started) {
    return base::Fail("failed to start device", started.error());
  }
  device_ = std::move(*dev);
  ready_.store(true);
  base::Logf("Audio output initialized: device={} {}Hz/{}ch/{}-bit period={}ms ({}/{})", label,
             sample_rate, channels, bit_depth, kPeriodMs,
             device::BackendName(libraryCtx_->backend()), formatName(bit_depth));
  return {};
}

void Miniaudio::closeDevice() {
  if (device_ == nullptr) return;
  ready_.store(false);
  if (auto stopped = device_->Stop(); !stopped) {
    base::Logf("Warning: device stop error: {}", stopped.error());
  }
  device_.reset();
}

base::Status Miniaudio::Close() {
  std::lock_guard lock(mu_);
  closeDevice();
  // The context's teardown cannot fail: there is no warning to log.
  libraryCtx_.reset();
  return {};
}

void Miniaudio::SetMuted(bool muted) {
  muted_.store(muted);
  logMuted(muted);
}

void Miniaudio::SetVolume(int32_t volume) {
  const int32_t clamped = clampVolume(volume);
  volume_.store(clamped);
  logVolumeSet(clamped);
}

base::Status Miniaudio::Write(std::span<const int32_t> samples) {
  if (!ready_.load()) return base::Fail(ErrNotInitialized());
  const std::vector<int32_t> scaled = applyVolume(samples, volume_.load(), muted_.load());
  meter_.emitMeterLevels(scaled, channels_.load());

  std::span<const int32_t> rest(scaled);
  Clock::time_point progress = Clock::now();
  while (!rest.empty()) {
    // Read anew on every attempt: an Open may have replaced the ring.
    const std::shared_ptr<RingBuffer> ring = ringBuffer_.load();
    std::optional<task::Signal> room;
    const int32_t stored = ring->Write(rest, &room);
    if (stored > 0) {
      rest = rest.subspan(static_cast<std::size_t>(stored));
      progress = Clock::now();
      continue;
    }
    const Clock::time_point deadline = progress + kStallLimit;
    if (Clock::now() > deadline) {
      return base::Fail(fmt::format(
          "ring buffer stalled, dropped {} of {} samples after {} with no drain progress",
          rest.size(), samples.size(), base::FormatDuration(kStallLimit)));
    }
    // Strictly more than the limit must pass before giving up.
    room->WaitUntil(deadline + 1ns);
  }
  return {};
}

}  // namespace tessavox::output
