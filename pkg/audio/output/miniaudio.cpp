#include "pkg/audio/output/miniaudio.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pkg/audio/output/playout_timeline.h"
#include "pkg/audio/output/query.h"
#include "pkg/base/format.h"
#include "pkg/base/local_clock.h"
#include "pkg/base/log.h"

namespace tessavox::output {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPeriodMs = 20;
constexpr auto kStallLimit = 50ms;
// A device that never asks for data after Open is stalled after this.
constexpr auto kStartLimit = 2s;
// A dead device is tried again at most this often.
constexpr auto kReopenInterval = 1s;
// The sink's corrections of its timing are reported at most this often.
constexpr auto kCorrectionReportInterval = 10s;

// A fallback backend's failure alone hides why the first choice was not
// used (a sound server out of memory or descriptors): say both.
base::Error withPassedOver(const device::Context& ctx, const base::Error& cause) {
  if (ctx.PassedOver().empty()) return cause;
  return base::Error(fmt::format("{}; {}", ctx.PassedOver(), cause.Message()), cause);
}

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

struct DumpFile {
  std::mutex mu;
  int fd = -1;  // guarded by mu; stays open until the process ends
};

DumpFile& dumpFile() {
  // Never destroyed: a device thread may still dump while the process ends.
  static DumpFile* file = new DumpFile;
  return *file;
}

int64_t sinceEpochNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t localNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t localNowNs() { return localNs(base::LocalNow()); }

constexpr uint32_t kMutedBit = 1u << 31;

constexpr uint32_t packGain(int32_t volume, bool muted) {
  return static_cast<uint32_t>(volume) | (muted ? kMutedBit : 0);
}

constexpr uint32_t kFullVolume = packGain(100, false);

}  // namespace

// What one device's callbacks work with, settled before the device starts.
struct Miniaudio::Stream {
  Stream(uint64_t sequence, int32_t rate, int32_t channelCount)
      : number(sequence), timeline(rate, channelCount), sampleRate(rate), channels(channelCount) {}

  const uint64_t number;  // tells the sink's streams apart

  std::shared_ptr<RingBuffer> ring;
  PlayoutTimeline timeline;
  const int32_t sampleRate;
  const int32_t channels;
  int32_t bitDepth = 0;
  std::string dumpPath;
  Clock::time_point opened;
  // Steady-clock nanoseconds of the first callback; 0 before it.
  std::atomic<int64_t> firstCallback{0};
  // The device's delay as last reported; negative until it is known.
  std::atomic<int64_t> delayNs{-1};
  int64_t framesBeforeDelay = 0;  // handed over before that; the callback's only
  std::atomic<bool> failed{false};
  std::mutex causeMu;  // the failure path's only; never the data callback's
  std::string cause;   // guarded by causeMu

  // On the device layer's thread: plays the ring's frames when they are due,
  // zeros for what it lacks, and packs into the device's buffer. No lock, no
  // allocation.
  void OnData(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay) {
    if (firstCallback.load(std::memory_order_relaxed) == 0) {
      firstCallback.store(sinceEpochNs(Clock::now()), std::memory_order_release);
    }
    if (delay >= std::chrono::nanoseconds::zero()) {
      delayNs.store(delay.count(), std::memory_order_relaxed);
    }
    std::optional<int64_t> leave;
    if (const int64_t known = delayNs.load(std::memory_order_relaxed); known >= 0) {
      leave = localNowNs() + known;
    } else if (framesBeforeDelay < sampleRate / 5) {
      // A sound server tells its delay only once it plays, after a first
      // buffer's worth: until then what was handed over plays first. One
      // that never tells gets the samples as they come.
      leave = localNowNs() + framesBeforeDelay * 1'000'000'000 / std::max(sampleRate, 1);
      framesBeforeDelay += frames;
    }

    const std::size_t bytesPerSample = static_cast<std::size_t>(bitDepth / 8);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(frames) * channels,
                                          out.size() / bytesPerSample);
    std::array<int32_t, 1024> chunk;
    // Whole frames per piece, so that each piece starts on a frame.
    const std::size_t piece =
        chunk.size() / static_cast<std::size_t>(channels) * static_cast<std::size_t>(channels);
    std::byte* at = out.data();
    int64_t framesDone = 0;
    while (n > 0) {
      const std::size_t take = std::min(n, piece);
      const std::span<int32_t> samples(chunk.data(), take);
      std::optional<int64_t> pieceLeave;
      if (leave) pieceLeave = *leave + framesDone * 1'000'000'000 / std::max(sampleRate, 1);
      timeline.Fill(*ring, samples, pieceLeave);
      packSamples(samples, bitDepth, std::span(at, take * bytesPerSample));
      at += take * bytesPerSample;
      n -= take;
      framesDone += static_cast<int64_t>(take) / channels;
    }
    std::fill(at, out.data() + out.size(), std::byte{0});
    if (!dumpPath.empty()) debugDumpPCM(dumpPath, out);
  }

  void OnFailure(const base::Error& err) {
    {
      std::lock_guard lock(causeMu);
      cause = err.Message();
    }
    failed.store(true, std::memory_order_release);
    // A Write waiting for room learns of it at once.
    ring->Retire();
  }

  std::string Cause() {
    std::lock_guard lock(causeMu);
    return cause;
  }
};

bool validOutputFormat(int32_t sample_rate, int32_t channels) {
  return sample_rate >= kMinSampleRate && sample_rate <= kMaxSampleRate &&
         channels >= kMinChannels && channels <= kMaxChannels;
}

std::string debugDumpPath() {
  const char* path = std::getenv("TESSAVOX_DEBUG_DUMP_PCM");
  return path != nullptr ? path : "";
}

void debugDumpPCM(const std::string& path, std::span<const std::byte> bytes) {
  if (path.empty()) return;
  DumpFile& dump = dumpFile();
  std::lock_guard lock(dump.mu);
  if (dump.fd < 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
  // A Write that meets the gap waits for the new device instead of failing.
  opening_.store(true);
  base::Status result =
      CatchAll("open audio output", [&] { return openLocked(sample_rate, channels, bit_depth); });
  opening_.store(false);
  opening_.notify_all();
  return result;
}

base::Status Miniaudio::openLocked(int32_t sample_rate, int32_t channels, int32_t bit_depth) {
  lost_.store(false);
  if (device_ != nullptr) {
    const std::shared_ptr<Stream> current = currentStream();
    const bool dead = current != nullptr && current->failed.load();
    if (!dead && sampleRate_ == sample_rate && channels_.load() == channels &&
        bitDepth_ == bit_depth) {
      base::LogLine("Audio output already initialized with same format, reusing device");
      return {};
    }
    // A dead device is never reused, whatever its format.
    if (!dead) {
      base::Logf(
          "Format change detected ({}Hz/{}ch/{}bit -> {}Hz/{}ch/{}bit), reinitializing device",
          sampleRate_, channels_.load(), bitDepth_, sample_rate, channels, bit_depth);
    }
    closeDevice();
  }

  // Checked before anything is allocated or asked of a sound server: the
  // numbers come from the network.
  if (!deviceFormat(bit_depth)) return base::Fail(unsupportedBitDepth(bit_depth));
  if (!validOutputFormat(sample_rate, channels)) {
    return base::Fail(fmt::format("invalid output format: {}Hz/{}ch", sample_rate, channels));
  }

  if (libraryCtx_ == nullptr) {
    auto ctx = newContext_ ? newContext_() : device::Context::New();
    if (!ctx) return base::Fail(contextInitError(ctx.error()));
    libraryCtx_ = std::move(*ctx);
  }

  sampleRate_ = sample_rate;
  channels_.store(channels);
  bitDepth_ = bit_depth;
  const char* backend = nullptr;
  std::string label;
  if (auto started = startDevice(backend, label); !started) return started;
  base::Logf("Audio output initialized: device={} {}Hz/{}ch/{}-bit period={}ms ({}/{})", label,
             sample_rate, channels, bit_depth, kPeriodMs, backend, formatName(bit_depth));
  return {};
}

base::Status Miniaudio::startDevice(const char*& backendTag, std::string& label) {
  const int32_t channels = channels_.load();
  auto stream = std::make_shared<Stream>(++streams_, sampleRate_, channels);
  stream->ring = NewRingBuffer(*ringCapacity(sampleRate_, channels));
  stream->bitDepth = bitDepth_;
  stream->dumpPath = debugDumpPath();
  stream->opened = Clock::now();
  // The samples still held by the old ring are dropped.
  if (std::shared_ptr<Stream> old = replaceStream(stream)) {
    old->ring->Retire();
    retiredLate_.fetch_add(old->timeline.Corrections().lateBuffers);
  }

  device::DeviceConfig config;
  config.format = *deviceFormat(bitDepth_);
  config.channels = static_cast<uint32_t>(channels);
  config.sample_rate = static_cast<uint32_t>(sampleRate_);
  config.period_ms = kPeriodMs;

  auto devices = listPlaybackDevices(*libraryCtx_);
  if (!devices) return base::Fail(devices.error());
  auto selected = matchDevice(*devices, deviceName_);
  if (!selected) return base::Fail(selected.error());

  label = "(miniaudio default)";
  if (*selected) {
    config.id = (*selected)->ID;
    label = base::Quote((*selected)->Name);
    if ((*selected)->IsDefault) label += " (default)";
  }

  // The callbacks keep their own device's stream: the device is stopped
  // before anything changes for the next one.
  config.onData = [stream](std::span<std::byte> out, uint32_t frames,
                           std::chrono::nanoseconds delay) { stream->OnData(out, frames, delay); };
  config.on_failure = [stream](const base::Error& err) { stream->OnFailure(err); };
  auto dev = libraryCtx_->OpenPlayback(std::move(config));
  if (!dev) {
    return base::Fail("failed to initialize playback device",
                      withPassedOver(*libraryCtx_, dev.error()));
  }
  if (auto started = (*dev)->Start(); !started) {
    return base::Fail("failed to start device", withPassedOver(*libraryCtx_, started.error()));
  }
  device_ = std::move(*dev);
  ready_.store(true);
  backendTag = device::BackendName(libraryCtx_->backend());
  return {};
}

void Miniaudio::closeDevice() {
  if (device_ == nullptr) return;
  ready_.store(false);
  const std::shared_ptr<Stream> stream = currentStream();
  // A dead device's stop fails by nature; its failure was already noticed.
  const bool dead = stream != nullptr && stream->failed.load();
  if (auto stopped = device_->Stop(); !stopped && !dead) {
    base::Logf("Warning: device stop error: {}", stopped.error());
  }
  device_.reset();
}

void Miniaudio::reopenDeadDevice() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const Clock::time_point now = Clock::now();
  if (now < nextReopen_) return;
  if (!lost_.load()) {
    const std::shared_ptr<Stream> dead = currentStream();
    if (device_ == nullptr || dead == nullptr || !dead->failed.load()) return;
    lostCause_ = dead->Cause();
    lost_.store(true);
  }
  nextReopen_ = now + kReopenInterval;
  const std::string& cause = lostCause_;
  closeDevice();
  const char* backend = nullptr;
  std::string label;
  if (auto started = startDevice(backend, label); !started) {
    base::Logf("Audio device failed ({}), reopening: {}", cause, started.error());
    return;
  }
  lost_.store(false);
  base::Logf("Audio device failed ({}), reopened: device={} {}Hz/{}ch/{}-bit period={}ms ({}/{})",
             cause, label, sampleRate_, channels_.load(), bitDepth_, kPeriodMs, backend,
             formatName(bitDepth_));
}

base::Status Miniaudio::Close() {
  std::lock_guard lock(mu_);
  lost_.store(false);
  closeDevice();
  // The context's teardown cannot fail: there is no warning to log.
  libraryCtx_.reset();
  return {};
}

void Miniaudio::SetMuted(bool muted) {
  uint32_t gain = gain_.load();
  while (!gain_.compare_exchange_weak(gain, muted ? gain | kMutedBit : gain & ~kMutedBit)) {
  }
  logMuted(muted);
}

void Miniaudio::SetVolume(int32_t volume) {
  const int32_t clamped = clampVolume(volume);
  uint32_t gain = gain_.load();
  while (!gain_.compare_exchange_weak(gain, packGain(clamped, (gain & kMutedBit) != 0))) {
  }
  logVolumeSet(clamped);
}

base::Status Miniaudio::Write(std::span<const int32_t> samples) {
  return CatchAll("write audio output", [&] { return write(samples, PlayoutTimeline::kUntimed); });
}

base::Status Miniaudio::WriteAt(std::span<const int32_t> samples,
                                std::chrono::system_clock::time_point playAt) {
  return CatchAll("write audio output", [&] { return write(samples, localNs(playAt)); });
}

std::shared_ptr<Miniaudio::Stream> Miniaudio::currentStream() const {
  std::lock_guard lock(streamMu_);
  return stream_;
}

std::shared_ptr<Miniaudio::Stream> Miniaudio::replaceStream(std::shared_ptr<Stream> next) {
  std::lock_guard lock(streamMu_);
  return std::exchange(stream_, std::move(next));
}

std::chrono::nanoseconds Miniaudio::Lead() const {
  const std::shared_ptr<Stream> stream = currentStream();
  const int64_t delay = stream ? stream->delayNs.load(std::memory_order_relaxed) : -1;
  return std::chrono::nanoseconds(std::max<int64_t>(delay, 0));
}

int64_t Miniaudio::LateDropped() const {
  const std::shared_ptr<Stream> stream = currentStream();
  // The stream's share is added last: a replacement moves it into the total.
  const int64_t retired = retiredLate_.load();
  return retired + (stream ? stream->timeline.Corrections().lateBuffers : 0);
}

void Miniaudio::reportCorrections(Stream& stream) {
  const PlayoutCorrections now = stream.timeline.Corrections();
  if (stream.number != reportedStream_) {
    reportedStream_ = stream.number;
    reported_ = {};
    resyncsAtLastReport_ = 0;
  }
  if (now.resyncs > reported_.resyncs) {
    const auto off = std::chrono::nanoseconds(now.lastResyncNs);
    base::Logf("Audio sync: hard resync, {} {}", base::FormatDuration(off < 0ns ? -off : off),
               off < 0ns ? "early" : "late");
    reported_.resyncs = now.resyncs;
  }
  const Clock::time_point t = Clock::now();
  if (t < nextCorrectionReport_) return;
  nextCorrectionReport_ = t + kCorrectionReportInterval;
  const int64_t inserted = now.inserted - reported_.inserted;
  const int64_t dropped = now.dropped - reported_.dropped;
  const int64_t resyncs = now.resyncs - resyncsAtLastReport_;
  if (inserted == 0 && dropped == 0 && resyncs == 0) return;
  base::Logf("Audio sync corrections: {} frames inserted, {} frames dropped, {} hard resyncs",
             inserted, dropped, resyncs);
  reported_.inserted = now.inserted;
  reported_.dropped = now.dropped;
  resyncsAtLastReport_ = now.resyncs;
}

base::Status Miniaudio::write(std::span<const int32_t> samples, int64_t dueNs) {
  if (!ready_.load() && opening_.load()) opening_.wait(true);
  if (!ready_.load()) {
    if (lost_.load()) {
      reopenDeadDevice();
      return {};
    }
    return base::Fail(ErrNotInitialized());
  }
  std::lock_guard writer(writeMu_);
  if (const std::shared_ptr<Stream> stream = currentStream(); stream->failed.load()) {
    // The device died: its samples have nowhere to go until it is replaced.
    reopenDeadDevice();
    return {};
  }
  return writeLocked(samples, dueNs);
}

bool Miniaudio::TryWriteAt(std::span<const int32_t> samples,
                           std::chrono::system_clock::time_point playAt) {
  if (!ready_.load() || opening_.load() || lost_.load()) return false;
  std::unique_lock writer(writeMu_, std::try_to_lock);
  if (!writer.owns_lock()) return false;
  const std::shared_ptr<Stream> stream = currentStream();
  if (!stream || stream->failed.load()) return false;
  // Room only grows under the one writer, and a stream that an Open puts in
  // meanwhile starts empty: the write below never waits.
  const RingBuffer& ring = *stream->ring;
  if (static_cast<std::size_t>(ring.Size() - ring.Count()) < samples.size()) return false;
  try {
    return writeLocked(samples, localNs(playAt)).has_value();
  } catch (...) {
    return false;  // nothing stored yet: WriteAt reports the failure
  }
}

base::Status Miniaudio::writeLocked(std::span<const int32_t> samples, int64_t dueNs) {
  const uint32_t gain = gain_.load();
  std::span<const int32_t> scaled = samples;
  // At full volume the samples of any decoder are in range already: they go
  // into the ring as they are.
  if (gain != kFullVolume || !inSampleRange(samples)) {
    if (scaled_.size() < samples.size()) scaled_.resize(samples.size());
    const std::span<int32_t> into(scaled_.data(), samples.size());
    applyVolumeInto(samples, static_cast<int32_t>(gain & ~kMutedBit), (gain & kMutedBit) != 0,
                    into);
    scaled = into;
  }
  meter_.emitMeterLevels(scaled, channels_.load());

  std::span<const int32_t> rest(scaled);
  Clock::time_point progress = Clock::now();
  const Stream* marked = nullptr;
  while (!rest.empty()) {
    // Read anew on every attempt: an Open may have replaced the stream.
    const std::shared_ptr<Stream> stream = currentStream();
    RingBuffer& ring = *stream->ring;
    if (stream.get() != marked) {
      // Before the samples: the callback must never see them without it.
      const auto done = static_cast<int64_t>(scaled.size() - rest.size()) / stream->channels;
      stream->timeline.Mark(ring.WrittenCount(),
                            dueNs == PlayoutTimeline::kUntimed
                                ? dueNs
                                : dueNs + done * 1'000'000'000 / stream->sampleRate);
      marked = stream.get();
      reportCorrections(*stream);
    }
    const uint32_t mark = ring.RoomMark();
    const int32_t stored = ring.Write(rest);
    if (stored > 0) {
      rest = rest.subspan(static_cast<std::size_t>(stored));
      progress = Clock::now();
      continue;
    }
    if (stream->failed.load()) return {};
    // The limit counts from the device's first callback: a device that is
    // slow to start has not stalled. One that never calls is given the time
    // limit of any blocking call.
    const int64_t first = stream->firstCallback.load(std::memory_order_acquire);
    Clock::time_point deadline;
    if (first == 0) {
      deadline = std::max(progress, stream->opened + kStartLimit);
    } else {
      const Clock::time_point started{std::chrono::nanoseconds(first)};
      deadline = std::max(progress, started) + kStallLimit;
    }
    if (Clock::now() > deadline) {
      return base::Fail(fmt::format(
          "ring buffer stalled, dropped {} of {} samples after {} with no drain progress",
          rest.size(), samples.size(), base::FormatDuration(kStallLimit)));
    }
    // Strictly more than the limit must pass before giving up.
    // For all that is left: the device takes a period at a time.
    ring.WaitForRoom(mark, static_cast<int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX)),
                     deadline + 1ns);
  }
  return {};
}

}  // namespace tessavox::output
