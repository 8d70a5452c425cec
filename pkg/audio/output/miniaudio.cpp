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
#include <cmath>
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

std::optional<device::SampleFormat> deviceFormat(int32_t bitDepth) {
  switch (bitDepth) {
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

const char* formatName(int32_t bitDepth) {
  switch (bitDepth) {
    case 16:
      return "S16";
    case 24:
      return "S24";
    default:
      return "S32";
  }
}

// The dump's bytes go from the device thread to the writer's side through
// this queue: one record per callback, so that what the writer logs per
// callback stays as it was. Made at the first Open that dumps, never freed: a
// device thread may still dump while the process ends.
class DumpQueue {
 public:
  static constexpr std::size_t kBytes = std::size_t{1} << 21;  // some 5 s of stereo S32

  // Device thread, the only producer.
  void Push(std::span<const std::byte> bytes) {
    const uint64_t w = written_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    if (kBytes - (w - r) < sizeof n + n) {
      lost_.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    put(w, std::as_bytes(std::span(&n, 1)));
    put(w + sizeof n, bytes);
    written_.store(w + sizeof n + n, std::memory_order_release);
  }

  // One consumer at a time: calls `each` with every record waiting.
  template <class F>
  void Drain(std::vector<std::byte>& scratch, F&& each) {
    uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = written_.load(std::memory_order_acquire);
    while (r < w) {
      uint32_t n = 0;
      get(r, std::as_writable_bytes(std::span(&n, 1)));
      scratch.resize(n);
      get(r + sizeof n, scratch);
      r += sizeof n + n;
      read_.store(r, std::memory_order_release);
      each(std::span<const std::byte>(scratch));
    }
  }

  uint64_t TakeLost() { return lost_.exchange(0, std::memory_order_relaxed); }

 private:
  void put(uint64_t at, std::span<const std::byte> bytes) {
    const std::size_t pos = at % kBytes;
    const std::size_t first = std::min(bytes.size(), kBytes - pos);
    std::memcpy(buffer_.get() + pos, bytes.data(), first);
    std::memcpy(buffer_.get(), bytes.data() + first, bytes.size() - first);
  }
  void get(uint64_t at, std::span<std::byte> bytes) const {
    const std::size_t pos = at % kBytes;
    const std::size_t first = std::min(bytes.size(), kBytes - pos);
    std::memcpy(bytes.data(), buffer_.get() + pos, first);
    std::memcpy(bytes.data() + first, buffer_.get(), bytes.size() - first);
  }

  const std::unique_ptr<std::byte[]> buffer_{new std::byte[kBytes]};
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> lost_{0};
};

struct DumpFile {
  std::mutex mu;                   // the consumers'; never taken on the device thread
  int fd = -1;                     // guarded by mu; stays open until the process ends
  std::vector<std::byte> scratch;  // guarded by mu
  std::atomic<DumpQueue*> queue{nullptr};
};

DumpFile& processDumpFile() {
  // Never destroyed: a device thread may still dump while the process ends.
  static DumpFile* file = new DumpFile;
  return *file;
}

DumpQueue* processDumpQueue() {
  DumpFile& dump = processDumpFile();
  if (DumpQueue* q = dump.queue.load(std::memory_order_acquire)) return q;
  std::lock_guard lock(dump.mu);
  if (dump.queue.load(std::memory_order_relaxed) == nullptr) {
    dump.queue.store(new DumpQueue, std::memory_order_release);
  }
  return dump.queue.load(std::memory_order_relaxed);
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

// The scheduler's lead before a sound server has told its delay: four
// periods, as deep as the sound server is asked to buffer. Buffers released
// that early wait in the ring instead of arriving late.
constexpr int64_t kStartLeadNs = 4 * int64_t{kPeriodMs} * 1'000'000;

}  // namespace

// What one device's callbacks work with, settled before the device starts.
struct Miniaudio::Stream {
  Stream(uint64_t sequence, int32_t rate, int32_t channelCount)
      : number(sequence), timeline(rate, channelCount), sampleRate(rate), channels(channelCount) {}

  const uint64_t number;  // tells the sink's streams apart

  std::shared_ptr<RingBuffer> ring;
  PlayoutTimeline timeline;
  // The writer's only, under writeMu_.
  std::unique_ptr<RateConverter> converter;
  const int32_t sampleRate;
  const int32_t channels;
  int32_t bitDepth = 0;
  DumpQueue* dump = nullptr;  // when dumping
  std::string dumpPath;
  Clock::time_point opened;
  // Steady-clock nanoseconds of the first callback; 0 before it.
  std::atomic<int64_t> firstCallback{0};
  // Of the latest callback that held the ring while the delay was unknown.
  std::atomic<int64_t> lastHold{0};
  // The device's delay as last reported, for the scheduler's lead; until it
  // is known, what a sound server's buffer usually holds.
  std::atomic<int64_t> leadNs{kStartLeadNs};
  // Handed over since the delay was last known; the callback's only.
  int64_t framesWithoutDelay = 0;
  std::atomic<bool> failed{false};
  std::mutex causeMu;     // the failure path's only; never the data callback's
  std::string causeText;  // guarded by causeMu

  // On the device layer's thread: plays the ring's frames when they are due,
  // zeros for what it lacks, and packs into the device's buffer. No lock, no
  // allocation.
  void OnData(std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay) {
    const int64_t nowNs = sinceEpochNs(Clock::now());
    if (firstCallback.load(std::memory_order_relaxed) == 0) {
      firstCallback.store(nowNs, std::memory_order_release);
    }
    std::optional<int64_t> leave;
    bool hold = false;
    const int64_t localNow = localNowNs();
    if (delay >= std::chrono::nanoseconds::zero()) {
      leadNs.store(delay.count(), std::memory_order_relaxed);
      framesWithoutDelay = 0;
      leave = localNow + delay.count();
    } else if (framesWithoutDelay < sampleRate / 5) {
      // A sound server tells its delay only once it plays: as it starts and
      // after an underrun. What it plays meanwhile is silence, and the ring
      // waits to be aligned on the first report: a delay kept from before
      // would be wrong by the underrun. One that never tells gets the
      // samples as they come.
      hold = true;
      framesWithoutDelay += frames;
      lastHold.store(nowNs, std::memory_order_release);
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
      if (hold) {
        timeline.Hold(samples);
      } else {
        timeline.Fill(*ring, samples, pieceLeave, localNow);
      }
      packSamples(samples, bitDepth, std::span(at, take * bytesPerSample));
      at += take * bytesPerSample;
      n -= take;
      framesDone += static_cast<int64_t>(take) / channels;
    }
    std::fill(at, out.data() + out.size(), std::byte{0});
    if (dump != nullptr) dump->Push(out);
  }

  void OnFailure(const base::Error& err) {
    {
      std::lock_guard lock(causeMu);
      causeText = err.Message();
    }
    failed.store(true, std::memory_order_release);
    // A Write waiting for room learns of it at once.
    ring->Retire();
  }

  std::string Cause() {
    std::lock_guard lock(causeMu);
    return causeText;
  }
};

bool validOutputFormat(int32_t sampleRate, int32_t channels) {
  return sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate && channels >= kMinChannels &&
         channels <= kMaxChannels;
}

std::string debugDumpPath() {
  const char* path = std::getenv("TESSAVOX_DEBUG_DUMP_PCM");
  return path != nullptr ? path : "";
}

namespace {

// With the file's lock held.
void appendDump(DumpFile& dump, const std::string& path, std::span<const std::byte> bytes) {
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

}  // namespace

void debugDumpPCM(const std::string& path, bool wait) {
  if (path.empty()) return;
  DumpFile& dump = processDumpFile();
  DumpQueue* queue = dump.queue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  std::unique_lock lock(dump.mu, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;  // another side drains already
  }
  queue->Drain(dump.scratch,
               [&](std::span<const std::byte> bytes) { appendDump(dump, path, bytes); });
  if (const uint64_t lost = queue->TakeLost(); lost > 0) {
    base::Logf("TESSAVOX_DEBUG_DUMP_PCM: {} bytes not dumped: the device ran ahead of the writer",
               lost);
  }
}

Miniaudio::Miniaudio(std::string deviceName, ContextFactory newContext)
    : deviceName_(std::move(deviceName)), newContext_(std::move(newContext)) {}

Miniaudio::~Miniaudio() { (void)Close(); }

std::unique_ptr<Output> NewMiniaudio(std::string deviceName) {
  return std::make_unique<Miniaudio>(std::move(deviceName));
}

base::Status Miniaudio::Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) {
  std::lock_guard lock(mu_);
  // A Write that meets the gap waits for the new device instead of failing.
  opening_.store(true);
  base::Status result =
      CatchAll("open audio output", [&] { return openLocked(sampleRate, channels, bitDepth); });
  opening_.store(false);
  opening_.notify_all();
  return result;
}

base::Status Miniaudio::openLocked(int32_t sampleRate, int32_t channels, int32_t bitDepth) {
  lost_.store(false);
  if (device_ != nullptr) {
    const std::shared_ptr<Stream> current = currentStream();
    const bool dead = current != nullptr && current->failed.load();
    if (!dead && sampleRate_ == sampleRate && channels_.load() == channels &&
        bitDepth_ == bitDepth) {
      base::LogLine("Audio output already initialized with same format, reusing device");
      return {};
    }
    // A dead device is never reused, whatever its format.
    if (!dead) {
      base::Logf(
          "Format change detected ({}Hz/{}ch/{}bit -> {}Hz/{}ch/{}bit), reinitializing device",
          sampleRate_, channels_.load(), bitDepth_, sampleRate, channels, bitDepth);
    }
    closeDevice();
  }

  // Checked before anything is allocated or asked of a sound server: the
  // numbers come from the network.
  if (!deviceFormat(bitDepth)) return base::Fail(unsupportedBitDepth(bitDepth));
  if (!validOutputFormat(sampleRate, channels)) {
    return base::Fail(fmt::format("invalid output format: {}Hz/{}ch", sampleRate, channels));
  }

  if (libraryCtx_ == nullptr) {
    auto ctx = newContext_ ? newContext_() : device::Context::New();
    if (!ctx) return base::Fail(contextInitError(ctx.error()));
    libraryCtx_ = std::move(*ctx);
  }

  sampleRate_ = sampleRate;
  channels_.store(channels);
  bitDepth_ = bitDepth;
  const char* backend = nullptr;
  std::string label;
  if (auto started = startDevice(backend, label); !started) return started;
  base::Logf("Audio output initialized: device={} {}Hz/{}ch/{}-bit period={}ms ({}/{})", label,
             sampleRate, channels, bitDepth, kPeriodMs, backend, formatName(bitDepth));
  return {};
}

base::Status Miniaudio::startDevice(const char*& backendTag, std::string& label) {
  const int32_t channels = channels_.load();
  auto stream = std::make_shared<Stream>(++streams_, sampleRate_, channels);
  stream->ring = NewRingBuffer(*ringCapacity(sampleRate_, channels));
  stream->bitDepth = bitDepth_;
  if (const std::string dumpPath = debugDumpPath(); !dumpPath.empty()) {
    stream->dump = processDumpQueue();
    stream->dumpPath = dumpPath;
  }
  auto converter = RateConverter::New(sampleRate_, channels);
  if (!converter) return base::Fail(converter.error());
  stream->converter = std::move(*converter);
  stream->opened = Clock::now();
  // The samples still held by the old ring are dropped.
  if (std::shared_ptr<Stream> old = replaceStream(stream)) {
    old->ring->Retire();
    retiredLate_.fetch_add(old->timeline.Corrections().lateBuffers);
  }

  device::DeviceConfig config;
  config.format = *deviceFormat(bitDepth_);
  config.channels = static_cast<uint32_t>(channels);
  config.sampleRate = static_cast<uint32_t>(sampleRate_);
  config.periodMs = kPeriodMs;

  auto devices = listPlaybackDevicesIn(*libraryCtx_);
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
  config.onFailure = [stream](const base::Error& err) { stream->OnFailure(err); };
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
  // Its last callbacks' bytes, silence included.
  if (stream != nullptr) debugDumpPCM(stream->dumpPath, true);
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
  return CatchAll("write audio output",
                  [&] { return writeDue(samples, PlayoutTimeline::kUntimed); });
}

base::Status Miniaudio::WriteAt(std::span<const int32_t> samples,
                                std::chrono::system_clock::time_point playAt) {
  return CatchAll("write audio output", [&] { return writeDue(samples, localNs(playAt)); });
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
  const int64_t delay = stream ? stream->leadNs.load(std::memory_order_relaxed) : 0;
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
    reportedPpm_ = 0;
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
  const int64_t dropped = now.dropped - reported_.dropped;
  const int64_t resyncs = now.resyncs - resyncsAtLastReport_;
  const double ppm = (stream.timeline.Ratio() - 1) * 1e6;
  // The rate is told when it has moved, not at every small step.
  if (dropped == 0 && resyncs == 0 && std::abs(ppm - reportedPpm_) < 10) return;
  base::Logf("Audio sync corrections: {} frames dropped, {} hard resyncs, rate {:+.1f} ppm",
             dropped, resyncs, ppm);
  reportedPpm_ = ppm;
  reported_.dropped = now.dropped;
  resyncsAtLastReport_ = now.resyncs;
}

base::Status Miniaudio::writeDue(std::span<const int32_t> samples, int64_t dueNs) {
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
  const int64_t frames = static_cast<int64_t>(samples.size()) / stream->channels;
  const int64_t most =
      stream->converter->MaxOutputFrames(frames, localNs(playAt), stream->timeline.Ratio()) *
          stream->channels +
      static_cast<int64_t>(samples.size()) % stream->channels;
  if (ring.Size() - ring.Count() < most) return false;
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

  // Converted for the stream that is current now; one that an Open puts in
  // meanwhile gets the rest as it is.
  const std::shared_ptr<Stream> first = currentStream();
  if (!first->dumpPath.empty()) debugDumpPCM(first->dumpPath);
  const RateConverter::Converted converted =
      first->converter->Convert(scaled, dueNs, first->timeline.Ratio());
  std::span<const int32_t> rest(converted.samples);
  Clock::time_point progress = Clock::now();
  const Stream* marked = nullptr;
  while (!rest.empty()) {
    // Read anew on every attempt: an Open may have replaced the stream.
    const std::shared_ptr<Stream> stream = currentStream();
    RingBuffer& ring = *stream->ring;
    if (stream.get() != marked) {
      // Before the samples: the callback must never see them without it.
      const auto done =
          static_cast<double>(converted.samples.size() - rest.size()) / stream->channels;
      stream->timeline.Mark(ring.WrittenCount(),
                            converted.dueNs == PlayoutTimeline::kUntimed
                                ? converted.dueNs
                                : converted.dueNs + std::llround(done * converted.nsPerFrame),
                            converted.nsPerFrame);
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
    // A device that holds the ring until it can tell its delay is not
    // stalled either.
    const int64_t firstCall = stream->firstCallback.load(std::memory_order_acquire);
    const Clock::time_point held{
        std::chrono::nanoseconds(stream->lastHold.load(std::memory_order_acquire))};
    Clock::time_point deadline;
    if (firstCall == 0) {
      deadline = std::max(progress, stream->opened + kStartLimit);
    } else {
      const Clock::time_point started{std::chrono::nanoseconds(firstCall)};
      deadline = std::max({progress, started, held}) + kStallLimit;
    }
    if (Clock::now() > deadline) {
      return base::Fail(fmt::format(
          "ring buffer stalled, dropped {} of {} samples after {} with no drain progress",
          rest.size(), converted.samples.size(), base::FormatDuration(kStallLimit)));
    }
    // Strictly more than the limit must pass before giving up.
    // For all that is left: the device takes a period at a time.
    ring.WaitForRoom(mark, static_cast<int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX)),
                     deadline + 1ns);
  }
  return {};
}

}  // namespace tessavox::output
