// ALSA: devices from the control API and the configuration's name hints, and
// playback by snd_pcm_writei (no memory-mapped access) on a thread of ours
// that waits in poll() on the PCM and on an eventfd that Stop writes. A PCM
// that never blocks (the `null` plugin) is paced by the monotonic clock.
#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/audio/device/backend.h"
#include "pkg/audio/device/library.h"
#include "pkg/audio/device/realtime.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/task/task.h"

namespace tessavox::device::detail {

namespace {

// Every libasound entry point this file calls; each name becomes a function pointer in AlsaApi
// through TESSAVOX_DEVICE_DECLARE_FN and is resolved in bindAll through TESSAVOX_DEVICE_BIND_FN,
// so a new call needs its name added here.
#define TESSAVOX_ALSA_FUNCTIONS(X)          \
  X(snd_strerror)                           \
  X(snd_lib_error_set_handler)              \
  X(snd_config_update)                      \
  X(snd_card_next)                          \
  X(snd_ctl_open)                           \
  X(snd_ctl_close)                          \
  X(snd_ctl_card_info_malloc)               \
  X(snd_ctl_card_info_free)                 \
  X(snd_ctl_card_info)                      \
  X(snd_ctl_card_info_get_name)             \
  X(snd_ctl_pcm_next_device)                \
  X(snd_ctl_pcm_info)                       \
  X(snd_pcm_info_malloc)                    \
  X(snd_pcm_info_free)                      \
  X(snd_pcm_info_set_device)                \
  X(snd_pcm_info_set_subdevice)             \
  X(snd_pcm_info_set_stream)                \
  X(snd_pcm_info_get_name)                  \
  X(snd_device_name_hint)                   \
  X(snd_device_name_get_hint)               \
  X(snd_device_name_free_hint)              \
  X(snd_pcm_open)                           \
  X(snd_pcm_close)                          \
  X(snd_pcm_hw_params_malloc)               \
  X(snd_pcm_hw_params_free)                 \
  X(snd_pcm_hw_params_copy)                 \
  X(snd_pcm_hw_params_any)                  \
  X(snd_pcm_hw_params_test_format)          \
  X(snd_pcm_hw_params_test_rate)            \
  X(snd_pcm_hw_params_get_channels_min)     \
  X(snd_pcm_hw_params_get_channels_max)     \
  X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_format)           \
  X(snd_pcm_hw_params_set_channels)         \
  X(snd_pcm_hw_params_set_rate_resample)    \
  X(snd_pcm_hw_params_set_rate)             \
  X(snd_pcm_hw_params_set_period_size_near) \
  X(snd_pcm_hw_params_set_buffer_size_near) \
  X(snd_pcm_hw_params_get_period_size)      \
  X(snd_pcm_hw_params_get_buffer_size)      \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_sw_params_malloc)               \
  X(snd_pcm_sw_params_free)                 \
  X(snd_pcm_sw_params_current)              \
  X(snd_pcm_sw_params_set_start_threshold)  \
  X(snd_pcm_sw_params_set_avail_min)        \
  X(snd_pcm_sw_params)                      \
  X(snd_pcm_prepare)                        \
  X(snd_pcm_drop)                           \
  X(snd_pcm_writei)                         \
  X(snd_pcm_delay)                          \
  X(snd_pcm_recover)                        \
  X(snd_pcm_poll_descriptors_count)         \
  X(snd_pcm_poll_descriptors)               \
  X(snd_pcm_poll_descriptors_revents)

// Holds the resolved entry points; the rest of the file calls ALSA only through this table.
struct AlsaApi {
  TESSAVOX_ALSA_FUNCTIONS(TESSAVOX_DEVICE_DECLARE_FN)
};

// ALSA prints its diagnostics on standard error, where they would run into
// the terminal dashboard; every failure reaches our callers as an error.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// The error handler is installed last because the call goes through a pointer that the binding
// step has just filled.
base::Status bindAll(const Library& lib, AlsaApi& api) {
  TESSAVOX_ALSA_FUNCTIONS(TESSAVOX_DEVICE_BIND_FN)
  api.snd_lib_error_set_handler(&quiet);
  return {};
}

// Pairs a raw ALSA object with its free function so early returns and continues release it; a null
// pointer gives an empty owner, which callers test to detect a failed allocation.
template <class T, class Free>
std::unique_ptr<T, Free> own(T* p, Free free) {
  return std::unique_ptr<T, Free>(p, free);
}

struct PcmFormat {
  SampleFormat ours;
  snd_pcm_format_t alsa;
};
// Our formats with their little-endian ALSA counterparts, 24-bit packed in three bytes; also the
// order in which probeNativeFormats reports formats.
constexpr PcmFormat kFormats[] = {{SampleFormat::kU8, SND_PCM_FORMAT_U8},
                                  {SampleFormat::kS16, SND_PCM_FORMAT_S16_LE},
                                  {SampleFormat::kS24, SND_PCM_FORMAT_S24_3LE},
                                  {SampleFormat::kS32, SND_PCM_FORMAT_S32_LE},
                                  {SampleFormat::kF32, SND_PCM_FORMAT_FLOAT_LE}};
// Standard rates probed one by one; a PCM that passes all 14 is reported as taking any rate unless
// it is hardware.
constexpr uint32_t kRates[] = {8000,  11025, 16000, 22050,  24000,  32000,  44100,
                               48000, 88200, 96000, 176400, 192000, 352800, 384000};
// A device that takes every count up to this takes any count.
constexpr uint32_t kManyChannels = 32;

snd_pcm_format_t toAlsa(SampleFormat f) {
  for (const PcmFormat& p : kFormats) {
    if (p.ours == f) return p.alsa;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// No id, or one whose text is empty, selects the PCM named "default".
std::string pcmName(const std::optional<DeviceId>& id) {
  std::string name(id ? DeviceIdText(*id) : std::string_view());
  return name.empty() ? "default" : name;
}

// Owns an open PCM and closes it on destruction; it cannot be copied, so the handle is closed
// once. The referenced AlsaApi must outlive it.
class AlsaPcm {
 public:
  AlsaPcm(const AlsaApi& api, snd_pcm_t* pcm) : api_(api), pcm_(pcm) {}
  AlsaPcm(const AlsaPcm&) = delete;
  AlsaPcm& operator=(const AlsaPcm&) = delete;
  ~AlsaPcm() { api_.snd_pcm_close(pcm_); }
  snd_pcm_t* get() const { return pcm_; }

 private:
  const AlsaApi& api_;
  snd_pcm_t* pcm_;
};

base::Result<std::unique_ptr<AlsaPcm>> openPcm(const AlsaApi& api, const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking: a busy device fails at once instead of holding the caller.
  if (int err = api.snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
      err < 0) {
    return base::Fail(fmt::format("alsa: open {}: {}", base::Quote(name), api.snd_strerror(err)));
  }
  return std::make_unique<AlsaPcm>(api, pcm);
}

// "card name, device name" for each playback device of each sound card.
void listHardware(const AlsaApi& api, std::vector<PlaybackDeviceInfo>& out) {
  // Both info objects are allocated once and refilled for each card and device; if either
  // allocation fails, no hardware is listed and no error is returned.
  auto cardInfo = [&] {
    snd_ctl_card_info_t* p = nullptr;
    api.snd_ctl_card_info_malloc(&p);
    return own(p, api.snd_ctl_card_info_free);
  }();
  auto pcmInfo = [&] {
    snd_pcm_info_t* p = nullptr;
    api.snd_pcm_info_malloc(&p);
    return own(p, api.snd_pcm_info_free);
  }();
  if (!cardInfo || !pcmInfo) return;
  int card = -1;
  // snd_card_next turns -1 into the first card index and sets it back to -1 after the last card,
  // which ends the loop.
  while (api.snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* raw = nullptr;
    // A card whose control device will not open is skipped; ctl is closed on every continue
    // through its owner.
    if (api.snd_ctl_open(&raw, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
    auto ctl = own(raw, api.snd_ctl_close);
    if (api.snd_ctl_card_info(ctl.get(), cardInfo.get()) < 0) continue;
    const std::string cardName = api.snd_ctl_card_info_get_name(cardInfo.get());
    int dev = -1;
    while (api.snd_ctl_pcm_next_device(ctl.get(), &dev) == 0 && dev >= 0) {
      api.snd_pcm_info_set_device(pcmInfo.get(), static_cast<unsigned>(dev));
      api.snd_pcm_info_set_subdevice(pcmInfo.get(), 0);
      api.snd_pcm_info_set_stream(pcmInfo.get(), SND_PCM_STREAM_PLAYBACK);
      if (api.snd_ctl_pcm_info(ctl.get(), pcmInfo.get()) < 0) continue;  // capture only
      // Ids carry the "hw:card,device" text, e.g. hw:0,3; no hardware entry is marked as the
      // default.
      out.push_back(PlaybackDeviceInfo{
          DeviceName(fmt::format("{}, {}", cardName, api.snd_pcm_info_get_name(pcmInfo.get()))),
          false, MakeId(fmt::format("hw:{},{}", card, dev))});
    }
  }
}

// The configured PCMs that can play, as "pcm name, description".
base::Status listHints(const AlsaApi& api, std::vector<PlaybackDeviceInfo>& out) {
  // The hint array ends with a null entry and is freed after the loop, which has no early exit.
  void** hints = nullptr;
  if (int err = api.snd_device_name_hint(-1, "pcm", &hints); err < 0) {
    return base::Fail(fmt::format("alsa: name hints: {}", api.snd_strerror(err)));
  }
  // A missing key gives an empty string; a present one is copied and the library's allocation
  // freed.
  const auto text = [&](void* hint, const char* key) {
    char* value = api.snd_device_name_get_hint(hint, key);
    std::string s = value != nullptr ? value : "";
    std::free(value);  // allocated by the library with malloc
    return s;
  };
  for (void** h = hints; *h != nullptr; ++h) {
    const std::string name = text(*h, "NAME");
    // Hardware comes from the control API, with the card's own names.
    if (name.empty() || name.starts_with("hw:")) continue;
    // Only input-only PCMs are skipped; a hint without IOID is kept.
    if (text(*h, "IOID") == "Input") continue;
    const std::string desc = text(*h, "DESC");
    // Only the first line of a multi-line description is shown, e.g. "Front output\nDetails" gives
    // "name, Front output"; with no description the name stands alone.
    const std::string firstLine = desc.substr(0, desc.find('\n'));
    const DeviceId id = MakeId(name);
    bool seen = false;
    // Drops a PCM already listed, whether by the hardware pass or by an earlier hint with the same
    // id.
    for (const PlaybackDeviceInfo& d : out) seen = seen || d.id == id;
    if (seen) continue;
    out.push_back(PlaybackDeviceInfo{
        DeviceName(firstLine.empty() ? name : fmt::format("{}, {}", name, firstLine)),
        name == "default", id});
  }
  api.snd_device_name_free_hint(hints);
  return {};
}

// Hardware entries come first; a hints failure fails the whole listing, while hardware problems
// only leave entries out.
base::Result<std::vector<PlaybackDeviceInfo>> enumerate(const AlsaApi& api) {
  std::vector<PlaybackDeviceInfo> out;
  listHardware(api, out);
  if (auto ok = listHints(api, out); !ok) return base::Fail(ok.error());
  return out;
}

class AlsaDevice final : public Device {
 public:
  // configure runs before the device is returned, so a PCM that cannot take the format, channels
  // or rate fails here and is closed by the owners' destructors.
  static base::Result<std::unique_ptr<Device>> Open(const AlsaApi& api, DeviceConfig config) {
    std::string name = pcmName(config.id);
    // Hardware goes through the plug layer, which converts what the card lacks.
    if (name.starts_with("hw:")) name = "plug" + name;
    // Errors quote the adjusted name, e.g. "plughw:1,0" for "hw:1,0".
    auto pcm = openPcm(api, name);
    if (!pcm) return base::Fail(pcm.error());
    auto device = std::unique_ptr<AlsaDevice>(
        new AlsaDevice(api, std::move(*pcm), std::move(name), std::move(config)));
    if (auto ok = device->configure(); !ok) return base::Fail(ok.error());
    return std::unique_ptr<Device>(std::move(device));
  }

  // Stop's status is dropped; the PCM itself closes later, when pcm_ is destroyed.
  ~AlsaDevice() override {
    (void)Stop();
    if (wake_ >= 0) close(wake_);
  }

  base::Status Start() override {
    if (thread_.Joinable()) return {};
    uint64_t pending;
    // Drains the nonblocking eventfd of any count a previous Stop left, which would otherwise end
    // the new writer at its first wait; the read fails once the count is taken.
    while (read(wake_, &pending, sizeof pending) > 0) {
    }
    // Needed again after Stop, whose snd_pcm_drop leaves the PCM unprepared.
    if (int err = api_.snd_pcm_prepare(pcm_->get()); err < 0)
      return base::Fail(fail("prepare", err));
    // Cleared before the thread starts so the writer cannot see the previous Stop's request.
    stop_.store(false);
    thread_ = task::Task("tv-audio-alsa", [this] {
      // Whatever CatchAll catches from run is reported through ReportFailure with the PCM's name.
      CatchAll([this] { run(); },
               [this](const char* what) {
                 ReportFailure(config_, base::Error(fmt::format("alsa: playback on {}: {}",
                                                                base::Quote(name_), what)));
               });
    });
    return {};
  }

  base::Status Stop() override {
    if (!thread_.Joinable()) return {};
    // The flag ends the loop; the eventfd write wakes a writer blocked in poll or ppoll, which
    // both watch wake_.
    stop_.store(true);
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      return base::Fail(fmt::format("alsa: stop {}: wake the writer: {}", base::Quote(name_),
                                    std::strerror(errno)));
    }
    thread_.Join();
    thread_ = task::Task();
    // Discards frames still queued, so playback stops at once instead of draining.
    if (int err = api_.snd_pcm_drop(pcm_->get()); err < 0) return base::Fail(fail("drop", err));
    return {};
  }

 private:
  AlsaDevice(const AlsaApi& api, std::unique_ptr<AlsaPcm> pcm, std::string name,
             DeviceConfig config)
      : api_(api), pcm_(std::move(pcm)), name_(std::move(name)), config_(std::move(config)) {}

  // Messages read "alsa: <what> <quoted name>: <ALSA reason>", so each step names itself as a
  // phrase ending in "of" or "on".
  base::Error fail(std::string_view what, int err) const {
    return base::Error(
        fmt::format("alsa: {} {}: {}", what, base::Quote(name_), api_.snd_strerror(err)));
  }

  base::Status configure() {
    snd_pcm_t* pcm = pcm_->get();
    auto hw = [&] {
      snd_pcm_hw_params_t* p = nullptr;
      api_.snd_pcm_hw_params_malloc(&p);
      return own(p, api_.snd_pcm_hw_params_free);
    }();
    auto sw = [&] {
      snd_pcm_sw_params_t* p = nullptr;
      api_.snd_pcm_sw_params_malloc(&p);
      return own(p, api_.snd_pcm_sw_params_free);
    }();
    if (!hw || !sw) return base::Fail("alsa: out of memory");
    int err = 0;
    std::string step;
    // Records the first failing step's code and phrase; the || chain below stops at that step, so
    // err and step are set at most once.
    const auto ok = [&](int result, std::string what) {
      if (result < 0) {
        err = result;
        step = std::move(what);
      }
      return result >= 0;
    };
    // Asks for a three-period buffer; the _near setters may change both sizes, so the granted
    // values are read back after snd_pcm_hw_params.
    snd_pcm_uframes_t period = PeriodFrames(config_);
    snd_pcm_uframes_t buffer = 3 * period;
    int dir = 0;
    // Resampling is allowed before the rate is set, and the rate must then match exactly
    // (direction 0). A zero period, or a buffer smaller than one period, is refused with -EINVAL
    // as a "period of" failure. The start threshold counts whole periods, e.g. period 1024 and
    // buffer 3000 give 2 × 1024 = 2048.
    if (!ok(api_.snd_pcm_hw_params_any(pcm, hw.get()), "hardware parameters of") ||
        !ok(api_.snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED),
            "read/write access on") ||
        !ok(api_.snd_pcm_hw_params_set_format(pcm, hw.get(), toAlsa(config_.format)),
            fmt::format("format {} on", SampleFormatName(config_.format))) ||
        !ok(api_.snd_pcm_hw_params_set_channels(pcm, hw.get(), config_.channels),
            fmt::format("{} channels on", config_.channels)) ||
        !ok(api_.snd_pcm_hw_params_set_rate_resample(pcm, hw.get(), 1), "resampling on") ||
        !ok(api_.snd_pcm_hw_params_set_rate(pcm, hw.get(), config_.sampleRate, 0),
            fmt::format("rate {} Hz on", config_.sampleRate)) ||
        !ok(api_.snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, &dir),
            "period size of") ||
        !ok(api_.snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer),
            "buffer size of") ||
        !ok(api_.snd_pcm_hw_params(pcm, hw.get()), "configure") ||
        !ok(api_.snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir), "period size of") ||
        !ok(api_.snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer), "buffer size of") ||
        !ok(period == 0 || buffer < period ? -EINVAL : 0, "period of") ||
        !ok(api_.snd_pcm_sw_params_current(pcm, sw.get()), "software parameters of") ||
        // Starts once the whole periods that fit are queued; wakes per period.
        !ok(api_.snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), buffer / period * period),
            "start threshold of") ||
        !ok(api_.snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period), "wake-up of") ||
        !ok(api_.snd_pcm_sw_params(pcm, sw.get()), "configure")) {
      return base::Fail(fail(step, err));
    }
    // Written only here, before any writer exists; run reads them without locking.
    period_ = static_cast<uint32_t>(period);
    bufferFrames_ = static_cast<uint32_t>(buffer);

    // A PCM reporting no descriptors could never be waited on, so it fails with -EINVAL.
    const int count = api_.snd_pcm_poll_descriptors_count(pcm);
    if (count <= 0) return base::Fail(fail("poll descriptors of", count < 0 ? count : -EINVAL));
    // One slot beyond the PCM's own descriptors holds the eventfd.
    fds_.resize(static_cast<std::size_t>(count) + 1);
    // Holds one period of interleaved frames for the callback to fill.
    buffer_.resize(period_ * FrameBytes(config_));
    // Nonblocking so Start's drain loop ends; created last, so a failed open or configure leaves
    // wake_ at -1.
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return base::Fail(fmt::format("alsa: eventfd: {}", std::strerror(errno)));
    return {};
  }

  // The writer: a period from the callback, written as the device takes it.
  // A device that takes data faster than real time is held to at most its
  // buffer ahead of the clock, counted from the last time it made the writer
  // wait (a device that blocks keeps its own pace, and its clock may drift
  // from ours).
  void run() {
    PromoteAudioThread();
    using Clock = std::chrono::steady_clock;
    snd_pcm_t* pcm = pcm_->get();
    const std::size_t frameBytes = FrameBytes(config_);
    // Frames of the current period not yet accepted, and where they start in buffer_.
    snd_pcm_uframes_t pending = 0;
    const std::byte* at = buffer_.data();
    // Pacing reference, reset whenever the device made the writer wait, so only stretches without
    // waits are held to the clock.
    Clock::time_point anchor = Clock::now();
    uint64_t sinceAnchor = 0;  // frames written since `anchor`
    while (!stop_.load(std::memory_order_relaxed)) {
      if (pending == 0) {
        // Beyond one buffer's worth, each further frame waits its real time, e.g. 4096 frames
        // against a 3072-frame buffer at 48000 Hz sleep until 1024 / 48000 s ≈ 21.3 ms past the
        // anchor.
        if (sinceAnchor >= bufferFrames_) {
          const auto ahead = std::chrono::nanoseconds((sinceAnchor - bufferFrames_) *
                                                      uint64_t{1'000'000'000} / config_.sampleRate);
          if (!sleepUntil(anchor + ahead)) return;
        }
        // The callback fills all of buffer_, period_ frames, and is told how far ahead of the next
        // written frame the queue already is.
        config_.onData(buffer_, period_, delay());
        pending = period_;
        at = buffer_.data();
      }
      const snd_pcm_sframes_t n = api_.snd_pcm_writei(pcm, at, pending);
      // A partial write advances through the period; the rest is written on the next pass.
      if (n > 0) {
        at += static_cast<std::size_t>(n) * frameBytes;
        pending -= static_cast<snd_pcm_uframes_t>(n);
        sinceAnchor += static_cast<uint64_t>(n);
        continue;
      }
      // The PCM is full: wait for room, and since the device set the pace, restart the count from
      // now.
      if (n == 0 || n == -EAGAIN) {
        if (!waitForRoom()) return;
        anchor = Clock::now();
        sinceAnchor = 0;
        continue;
      }
      // An underrun, a suspend or a signal: prepare again and go on writing.
      // Anything else (the device vanished, a broken stream) ends the stream.
      if (int err = api_.snd_pcm_recover(pcm, static_cast<int>(n), 1); err < 0) {
        // The writer ends after reporting; its thread stays joinable until Stop or the destructor
        // joins it.
        ReportFailure(config_, fail("playback on", err));
        return;
      }
    }
  }

  // The frames queued ahead of the next one written, as time. Frames handed
  // over while the writer waits for room queue behind those, so the figure
  // holds for them too.
  std::chrono::nanoseconds delay() const {
    snd_pcm_sframes_t frames = 0;
    if (api_.snd_pcm_delay(pcm_->get(), &frames) < 0) return kUnknownDelay;
    return FramesToDelay(frames, config_.sampleRate);
  }

  // False when Stop asked the writer to end.
  bool sleepUntil(std::chrono::steady_clock::time_point until) {
    for (;;) {
      // The remaining time is recomputed on each pass, so a retry after EINTR waits only what is
      // left.
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return true;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // E.g. 21,333,333 ns left splits into 0 s and 21,333,333 ns.
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
      pollfd wake{wake_, POLLIN, 0};
      const int r = ppoll(&wake, 1, &ts, nullptr);
      // A readable eventfd or a raised flag means Stop; a timeout (r == 0) loops back and finds
      // the deadline passed.
      if (r > 0 || stop_.load(std::memory_order_relaxed)) return false;
      // Other poll failures are logged and end the writer without a failure report.
      if (r < 0 && errno != EINTR) {
        base::Logf("alsa: playback on {}: poll: {}", base::Quote(name_), std::strerror(errno));
        return false;
      }
    }
  }

  // False when Stop asked the writer to end.
  bool waitForRoom() {
    snd_pcm_t* pcm = pcm_->get();
    const auto count = static_cast<unsigned>(fds_.size() - 1);
    // The descriptors are fetched again before each wait, with the eventfd in the last slot.
    api_.snd_pcm_poll_descriptors(pcm, fds_.data(), count);
    fds_[count] = pollfd{wake_, POLLIN, 0};
    // Waits with no timeout, retrying only when a signal interrupts.
    while (poll(fds_.data(), fds_.size(), -1) < 0) {
      if (errno != EINTR) {
        base::Logf("alsa: playback on {}: poll: {}", base::Quote(name_), std::strerror(errno));
        return false;
      }
    }
    // Stop wins even if the PCM became ready at the same time.
    if (fds_[count].revents != 0) return false;
    // Lets the plugins turn their descriptors' events into the PCM's; an error
    // shows in the next write.
    unsigned short revents = 0;
    api_.snd_pcm_poll_descriptors_revents(pcm, fds_.data(), count, &revents);
    return true;
  }

  const AlsaApi& api_;
  const std::unique_ptr<AlsaPcm> pcm_;
  const std::string name_;
  const DeviceConfig config_;
  // Granted by configure: frames per period and in the whole buffer; run's pacing uses
  // bufferFrames_.
  uint32_t period_ = 0;
  uint32_t bufferFrames_ = 0;
  // Set by Stop on the caller's thread, read by the writer, cleared by Start.
  std::atomic<bool> stop_{false};
  std::vector<std::byte> buffer_;  // the writer's
  std::vector<pollfd> fds_;        // the writer's
  // Eventfd written by Stop and drained by Start; -1 until configure creates it, and closed by the
  // destructor.
  int wake_ = -1;
  task::Task thread_;
};

// Opens the PCM by its own name, without the plug prefix Open adds, so a card reports only what it
// takes itself. Each format is tested on a copy of the full configuration space, then each channel
// count, then each rate, narrowing one copy per level.
base::Result<std::vector<NativeFormat>> probeNativeFormats(const AlsaApi& api, const DeviceId& id) {
  const std::string name = pcmName(id);
  const bool hardware = name.starts_with("hw:");
  auto pcm = openPcm(api, name);
  if (!pcm) return base::Fail(pcm.error());
  snd_pcm_t* p = (*pcm)->get();
  const auto alloc = [&] {
    snd_pcm_hw_params_t* params = nullptr;
    api.snd_pcm_hw_params_malloc(&params);
    return own(params, api.snd_pcm_hw_params_free);
  };
  auto any = alloc(), withFormat = alloc(), withChannels = alloc();
  if (!any || !withFormat || !withChannels) return base::Fail("alsa: out of memory");
  if (int err = api.snd_pcm_hw_params_any(p, any.get()); err < 0) {
    return base::Fail(fmt::format("alsa: hardware parameters of {}: {}", base::Quote(name),
                                  api.snd_strerror(err)));
  }
  std::vector<NativeFormat> out;
  for (const PcmFormat& f : kFormats) {
    // test_format returns 0 only when the format is possible; other formats are left out.
    if (api.snd_pcm_hw_params_test_format(p, any.get(), f.alsa) != 0) continue;
    api.snd_pcm_hw_params_copy(withFormat.get(), any.get());
    if (api.snd_pcm_hw_params_set_format(p, withFormat.get(), f.alsa) < 0) continue;
    unsigned lo = 0, hi = 0;
    api.snd_pcm_hw_params_get_channels_min(withFormat.get(), &lo);
    api.snd_pcm_hw_params_get_channels_max(withFormat.get(), &hi);
    std::vector<uint32_t> counts;
    // A range from at most 1 to at least 32 becomes a single entry with channel count 0, meaning
    // any count; otherwise each count is listed, e.g. 2..8 gives seven entries.
    if (lo <= 1 && hi >= kManyChannels) {
      counts.push_back(0);
    } else {
      for (unsigned c = std::max(lo, 1u); c <= std::min(hi, kManyChannels); ++c)
        counts.push_back(c);
    }
    for (uint32_t c : counts) {
      api.snd_pcm_hw_params_copy(withChannels.get(), withFormat.get());
      if (c != 0 && api.snd_pcm_hw_params_set_channels(p, withChannels.get(), c) < 0) continue;
      std::vector<uint32_t> rates;
      for (uint32_t r : kRates) {
        if (api.snd_pcm_hw_params_test_rate(p, withChannels.get(), r, 0) == 0) rates.push_back(r);
      }
      // A PCM that takes every rate resamples (plug, default) or has no clock
      // of its own; a card's own rates are its own even when it has them all.
      if (rates.size() == std::size(kRates) && !hardware) {
        out.push_back(NativeFormat{f.ours, c, 0});
        continue;
      }
      // Otherwise one entry per accepted rate; a PCM that accepts none adds nothing for this
      // count.
      for (uint32_t r : rates) out.push_back(NativeFormat{f.ours, c, r});
    }
  }
  return out;
}

class AlsaContext final : public Context {
 public:
  explicit AlsaContext(const AlsaApi& api) : api_(api) {}

  Backend backend() const override { return Backend::kAlsa; }

  base::Result<std::vector<PlaybackDeviceInfo>> PlaybackDevices() override {
    return enumerate(api_);
  }

  base::Result<std::vector<NativeFormat>> NativeFormats(const DeviceId& id) override {
    return probeNativeFormats(api_, id);
  }

  base::Result<std::unique_ptr<Device>> OpenPlayback(DeviceConfig config) override {
    if (auto ok = CheckConfig(config); !ok) return base::Fail("alsa: open playback", ok.error());
    return AlsaDevice::Open(api_, std::move(config));
  }

 private:
  const AlsaApi& api_;
};

}  // namespace

// Loads libasound under either listed name, updates the ALSA configuration and lists devices once,
// so a failed or empty listing fails here instead of producing a context.
base::Result<std::unique_ptr<Context>> NewAlsaContext() {
  auto api = LoadApi<AlsaApi>({"libasound.so.2", "libasound.so"}, &bindAll);
  if (!api) return base::Fail("alsa", api.error());
  if (int err = (*api)->snd_config_update(); err < 0) {
    return base::Fail(fmt::format("alsa: configuration: {}", (*api)->snd_strerror(err)));
  }
  auto devices = enumerate(**api);
  if (!devices) return base::Fail(devices.error());
  if (devices->empty()) return base::Fail("alsa: no playback device");
  return std::unique_ptr<Context>(std::make_unique<AlsaContext>(**api));
}

}  // namespace tessavox::device::detail
