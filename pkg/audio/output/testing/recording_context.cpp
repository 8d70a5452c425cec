/*
 * Wraps a real device-layer context so that a test can see what a sink does to its devices.
 * ProbeContext numbers each open, logs it, and wraps the data callback so every buffer the sink
 * fills is appended to that device's recording after the sink returns. ProbeDevice logs start,
 * stop and close and keeps its real device in the live map that StopCurrent and StartCurrent act
 * on. Everything shares one DeviceProbe::State through shared_ptr, so wrapped contexts and devices
 * may outlive the probe object. PlayToneProgram writes the tone program through a sink,
 * HeardToneProgram judges a recording of it, and ToneFeeder writes a steady tone from a task of
 * its own.
 */
#include "pkg/audio/output/testing/recording_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <numbers>

#include "pkg/audio/device/testing/analysis.h"
#include "pkg/task/signal.h"

namespace tessavox::output::testing {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Two locks: devicesMu for the counters, the live map and the event log; bytesMu for the
// recordings and the growth signal.
struct DeviceProbe::State {
  // Never held while a callback runs: bytesMu only guards the recordings.
  mutable std::mutex devicesMu;
  // Holds the real devices, not the probes, so StopCurrent and StartCurrent reach the backend
  // without logging an event.
  std::map<int, device::Device*> live;  // by device number
  int contexts = 0;
  int devices = 0;
  bool startsHeld = false;
  std::vector<std::string> eventLog;

  mutable std::mutex bytesMu;
  std::map<int, std::vector<std::byte>> bytesByDevice;
  task::Signal grew;  // replaced after every firing

  void event(std::string text) {
    std::lock_guard lock(devicesMu);
    eventLog.push_back(std::move(text));
  }

  // Runs inside the data callback, after the sink has filled `out`.
  void record(int device, std::span<const std::byte> out) {
    task::Signal fired;
    {
      std::lock_guard lock(bytesMu);
      auto& b = bytesByDevice[device];
      b.insert(b.end(), out.begin(), out.end());
      fired = grew;
      grew = task::Signal();
    }
    // Fired after bytesMu is released.
    fired.Fire();
  }
};

namespace {

class ProbeDevice final : public device::Device {
 public:
  ProbeDevice(std::shared_ptr<DeviceProbe::State> state, int number,
              std::unique_ptr<device::Device> real)
      : state_(std::move(state)), number_(number), real_(std::move(real)) {
    std::lock_guard lock(state_->devicesMu);
    // Registered before the probe is returned, so StopCurrent may reach this device as soon as it
    // exists.
    state_->live[number_] = real_.get();
  }
  ~ProbeDevice() override {
    {
      std::lock_guard lock(state_->devicesMu);
      // Leaves the live map before the real device is destroyed, so StopCurrent, which holds the
      // same lock, never calls into a destroyed device.
      state_->live.erase(number_);
    }
    real_.reset();
    state_->event(fmt::format("close {}", number_));
  }
  base::Status Start() override {
    // Logged even while starts are held.
    state_->event(fmt::format("start {}", number_));
    {
      std::lock_guard lock(state_->devicesMu);
      // A held start reports success without starting, as a device slow to start would.
      if (state_->startsHeld) return {};
    }
    return real_->Start();
  }
  base::Status Stop() override {
    // The real device stops before "stop N" is logged.
    auto stopped = real_->Stop();
    state_->event(fmt::format("stop {}", number_));
    return stopped;
  }

 private:
  std::shared_ptr<DeviceProbe::State> state_;
  const int number_;
  std::unique_ptr<device::Device> real_;
};

class ProbeContext final : public device::Context {
 public:
  ProbeContext(std::shared_ptr<DeviceProbe::State> state, std::unique_ptr<device::Context> real)
      : state_(std::move(state)), real_(std::move(real)) {}
  device::Backend backend() const override { return real_->backend(); }
  base::Result<std::vector<device::PlaybackDeviceInfo>> PlaybackDevices() override {
    return real_->PlaybackDevices();
  }
  base::Result<std::vector<device::NativeFormat>> NativeFormats(
      const device::DeviceId& id) override {
    return real_->NativeFormats(id);
  }
  base::Result<std::unique_ptr<device::Device>> OpenPlayback(device::DeviceConfig config) override {
    int number = 0;
    {
      std::lock_guard lock(state_->devicesMu);
      // The number is taken before the real open, so a failed open still uses a number and leaves
      // an "open" event but no ProbeDevice; DevicesOpened counts attempts.
      number = ++state_->devices;
      state_->eventLog.push_back(fmt::format("open {} {}/{}/{}", number, config.sampleRate,
                                             config.channels,
                                             device::SampleFormatName(config.format)));
    }
    config.onData = [state = state_, number, inner = std::move(config.onData)](
                        std::span<std::byte> out, uint32_t frames, std::chrono::nanoseconds delay) {
      // The sink fills the buffer first, so the recording holds exactly what the device was
      // handed.
      inner(out, frames, delay);
      state->record(number, out);
    };
    auto real = real_->OpenPlayback(std::move(config));
    if (!real) return base::Fail(real.error());
    return std::make_unique<ProbeDevice>(state_, number, std::move(*real));
  }

 private:
  std::shared_ptr<DeviceProbe::State> state_;
  std::unique_ptr<device::Context> real_;
};

}  // namespace

DeviceProbe::DeviceProbe(std::vector<device::Backend> order)
    : order_(std::move(order)), state_(std::make_shared<State>()) {}

ContextFactory DeviceProbe::Factory() {
  return [order = order_, state = state_]() -> base::Result<std::unique_ptr<device::Context>> {
    // Each call opens a fresh real context; ContextsMade counts only the ones that opened.
    auto real = device::Context::New(order);
    if (!real) return base::Fail(real.error());
    {
      std::lock_guard lock(state->devicesMu);
      ++state->contexts;
    }
    return std::make_unique<ProbeContext>(state, std::move(*real));
  };
}

void DeviceProbe::StopCurrent() {
  std::lock_guard lock(state_->devicesMu);
  // rbegin is the highest number still alive, which is the newest device; the result of Stop is
  // ignored.
  if (!state_->live.empty()) (void)state_->live.rbegin()->second->Stop();
}

void DeviceProbe::StartCurrent() {
  std::lock_guard lock(state_->devicesMu);
  // Starts the real device directly, so this releases a held start and logs no "start" event.
  if (!state_->live.empty()) (void)state_->live.rbegin()->second->Start();
}

void DeviceProbe::HoldStarts(bool hold) {
  std::lock_guard lock(state_->devicesMu);
  state_->startsHeld = hold;
}

int DeviceProbe::ContextsMade() const {
  std::lock_guard lock(state_->devicesMu);
  return state_->contexts;
}

int DeviceProbe::DevicesOpened() const {
  std::lock_guard lock(state_->devicesMu);
  return state_->devices;
}

std::vector<std::string> DeviceProbe::Events() const {
  std::lock_guard lock(state_->devicesMu);
  return state_->eventLog;
}

std::vector<std::byte> DeviceProbe::Bytes(int device) const {
  std::lock_guard lock(state_->bytesMu);
  const auto it = state_->bytesByDevice.find(device);
  // A copy; a device that was never handed bytes gives an empty vector.
  return it == state_->bytesByDevice.end() ? std::vector<std::byte>{} : it->second;
}

bool DeviceProbe::WaitForBytes(int device, std::size_t count,
                               std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so repeated wakes do not stretch the timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    task::Signal grew;
    {
      std::lock_guard lock(state_->bytesMu);
      const auto it = state_->bytesByDevice.find(device);
      if (it != state_->bytesByDevice.end() && it->second.size() >= count) return true;
      // Picked under the same lock as the size check, so no append can fall between the check and
      // the choice of signal to wait on.
      grew = state_->grew;
    }
    // False only when the deadline passes first.
    if (!grew.WaitUntil(deadline)) return false;
  }
}

bool DeviceProbe::WaitForMore(int device, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  // Counts from the bytes recorded at this call; what is recorded later must add `count` more.
  return WaitForBytes(device, Bytes(device).size() + count, timeout);
}

std::vector<int32_t> decodePCM(std::span<const std::byte> bytes, int32_t bitDepth) {
  // Bytes per sample: 2, 3 or 4.
  const std::size_t width = static_cast<std::size_t>(bitDepth / 8);
  std::vector<int32_t> samples;
  samples.reserve(bytes.size() / width);
  // Trailing bytes too few for a whole sample are ignored.
  for (std::size_t i = 0; i + width <= bytes.size(); i += width) {
    uint32_t v = 0;
    for (std::size_t b = 0; b < width; ++b) {
      // Little-endian bytes fill the top of the word: at 16 bits, 0x34 then 0x12 give 0x12340000,
      // which the arithmetic shift below turns into 0x00123400, keeping the sign.
      v |= static_cast<uint32_t>(bytes[i + b]) << (8 * (4 - width + b));
    }
    // v holds the sample in its top bits; shift back to 24-bit scale.
    samples.push_back(static_cast<int32_t>(v) >> 8);
  }
  return samples;
}

std::optional<std::size_t> stallDropped(const base::Error& err) {
  std::size_t dropped = 0, of = 0;
  // Both numbers must parse, or the error is some other error; only the first is returned.
  if (std::sscanf(err.Message().c_str(), "ring buffer stalled, dropped %zu of %zu", &dropped,
                  &of) != 2) {
    return std::nullopt;
  }
  return dropped;
}

base::Result<int> PlayToneProgram(Output& sink, int32_t sampleRate, int32_t channels,
                                  const ToneProgram& program) {
  // 20 ms buffers: 960 frames at 48000 Hz.
  const auto framesPerBuffer = static_cast<std::size_t>(sampleRate / 50);
  // Shared by every part, so the phase of the tone runs on across the parts and across the silent
  // ones.
  uint64_t frame = 0;
  int stalls = 0;
  // Writes `seconds` of tone (or zeros).
  const auto play = [&](double seconds, bool tone) -> base::Status {
    // A part's length is rounded to whole frames: 0.2 s at 48000 Hz is 9600 frames, ten buffers.
    auto left = static_cast<std::size_t>(std::lround(seconds * sampleRate));
    std::vector<int32_t> buffer;
    while (left > 0) {
      const std::size_t n = std::min(left, framesPerBuffer);
      buffer.assign(n * static_cast<std::size_t>(channels), 0);
      for (std::size_t f = 0; f < n; ++f, ++frame) {
        const double phase =
            2 * std::numbers::pi * ToneProgram::kHz * static_cast<double>(frame) / sampleRate;
        // Peak at kAmplitude of the 24-bit scale 8388608, which is 4194304 for half scale.
        const auto s = tone ? static_cast<int32_t>(std::lround(ToneProgram::kAmplitude * 8388608.0 *
                                                               std::sin(phase)))
                            : 0;
        // Interleaved: every channel of a frame gets the same sample.
        for (int32_t c = 0; c < channels; ++c) buffer[f * channels + c] = s;
      }
      std::span<const int32_t> rest(buffer);
      while (!rest.empty()) {
        auto written = sink.Write(rest);
        if (written) break;
        const std::optional<std::size_t> dropped = stallDropped(written.error());
        // Any other error, or a dropped count of zero or beyond what this call carried, ends the
        // program with that error.
        if (!dropped || *dropped == 0 || *dropped > rest.size()) return written;
        ++stalls;
        // Only the dropped tail is written again: if 480 of 1920 samples were dropped, the last
        // 480 go once more.
        rest = rest.last(*dropped);
      }
      left -= n;
    }
    return {};
  };
  sink.SetMuted(false);
  sink.SetVolume(100);
  if (auto s = play(program.leadS, false); !s) return base::Fail(s.error());
  if (auto s = play(program.fullS, true); !s) return base::Fail(s.error());
  sink.SetVolume(50);
  if (auto s = play(program.halfS, true); !s) return base::Fail(s.error());
  sink.SetMuted(true);
  if (auto s = play(program.mutedS, true); !s) return base::Fail(s.error());
  sink.SetMuted(false);
  sink.SetVolume(100);
  if (auto s = play(program.againS, true); !s) return base::Fail(s.error());
  if (auto s = play(program.tailS, false); !s) return base::Fail(s.error());
  return stalls;
}

namespace {

enum class Level { kSilent, kHalf, kFull, kOther };

struct Run {
  Level level;
  std::size_t begin, end;  // in samples
};

const char* levelName(Level l) {
  switch (l) {
    case Level::kSilent:
      return "silent";
    case Level::kHalf:
      return "half";
    case Level::kFull:
      return "full";
    case Level::kOther:
      break;
  }
  return "other";
}

}  // namespace

::testing::AssertionResult HeardToneProgram(std::span<const float> x, uint32_t rate,
                                            const ToneProgram& program, double minFullS) {
  namespace tb = device::testbeds;
  const double full = ToneProgram::kAmplitude;
  // Volume 50 is expected at full times 0.5 to the power 1.5, about 0.177 for a full level of 0.5.
  const double half = full * std::pow(0.5, 1.5);
  // 10 ms windows, classified by their RMS (a sine's RMS is amplitude/sqrt 2).
  const std::size_t window = rate / 100;
  std::vector<Run> runs;
  for (std::size_t at = 0; at + window <= x.size(); at += window) {
    // Scaled to amplitude: a full sine of 0.5 has RMS 0.354, which becomes 0.5 here.
    const double rms = tb::Rms(x.subspan(at, window)) * std::sqrt(2.0);
    Level level = Level::kOther;
    // The bands do not overlap: half takes 0.133 to 0.221 and full 0.375 to 0.625.
    if (rms < 0.002) {
      level = Level::kSilent;
    } else if (std::abs(rms - half) < 0.25 * half) {
      level = Level::kHalf;
    } else if (std::abs(rms - full) < 0.25 * full) {
      level = Level::kFull;
    }
    // A window across a change of level belongs to neither side.
    if (level == Level::kOther) continue;
    // A run grows only by the window right after it, so a skipped window splits it.
    if (!runs.empty() && runs.back().level == level && runs.back().end == at) {
      runs.back().end = at + window;
    } else {
      runs.push_back({level, at, at + window});
    }
  }
  // Drop runs of a single window (a change of level) and silence at the ends.
  std::erase_if(runs, [&](const Run& r) { return r.end - r.begin <= window; });
  while (!runs.empty() && runs.front().level == Level::kSilent) runs.erase(runs.begin());
  while (!runs.empty() && runs.back().level == Level::kSilent) runs.pop_back();

  std::string seen;
  for (const Run& r : runs) {
    seen +=
        fmt::format(" {}:{:.3f}s", levelName(r.level), static_cast<double>(r.end - r.begin) / rate);
  }
  const Level want[] = {Level::kFull, Level::kHalf, Level::kSilent, Level::kFull};
  // Exactly four runs, in the order of the program.
  if (runs.size() != 4 || !std::equal(runs.begin(), runs.end(), std::begin(want),
                                      [](const Run& r, Level l) { return r.level == l; })) {
    return ::testing::AssertionFailure() << "expected full, half, silent, full; heard" << seen;
  }
  const auto seconds = [&](const Run& r) { return static_cast<double>(r.end - r.begin) / rate; };
  // Parts end within a window or two of where they should.
  const double slack = 0.035;
  // The first part is held only to a minimum, while the others must lie within 35 ms of the
  // program.
  if (seconds(runs[0]) < minFullS || std::abs(seconds(runs[1]) - program.halfS) > slack ||
      std::abs(seconds(runs[2]) - program.mutedS) > slack ||
      std::abs(seconds(runs[3]) - program.againS) > slack) {
    return ::testing::AssertionFailure() << "parts of the wrong length:" << seen;
  }
  const auto inner = [&](const Run& r) {
    // Trims one window at each end to keep level changes out: a 0.4 s run at 48000 Hz leaves 18240
    // of 19200 samples.
    return x.subspan(r.begin + window, r.end - r.begin - 2 * window);
  };
  for (const auto& [run, amplitude] :
       {std::pair{runs[0], full}, {runs[1], half}, {runs[3], full}}) {
    const tb::ToneReport report = tb::AnalyzeTone(inner(run), rate, ToneProgram::kHz);
    auto steady = tb::IsSteadyTone(report, ToneProgram::kHz, amplitude,
                                   seconds(run) - 2.0 * window / rate - 0.002);
    if (!steady) return steady << " (" << levelName(run.level) << " part;" << seen << ")";
  }
  float loudest = 0;
  for (const float v : inner(runs[2])) loudest = std::max(loudest, std::abs(v));
  // Any nonzero sample fails, however quiet.
  if (loudest != 0) {
    return ::testing::AssertionFailure() << "the muted part is not silent: peak " << loudest;
  }
  return ::testing::AssertionSuccess() << seen;
}

::testing::AssertionResult HeardOnEveryChannel(const device::testbeds::Recording& recording,
                                               const ToneProgram& program, double minFullS) {
  // A recording without channels fails instead of passing with nothing checked.
  if (recording.channels == 0) return ::testing::AssertionFailure() << "nothing recorded";
  for (uint32_t c = 0; c < recording.channels; ++c) {
    auto heard = HeardToneProgram(recording.Channel(c), recording.sampleRate, program, minFullS);
    if (!heard) return heard << " (channel " << c << ")";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WithRetries(const std::function<::testing::AssertionResult()>& attempt) {
  constexpr int kTries = 3;
  std::string failures;
  for (int i = 1; i <= kTries; ++i) {
    ::testing::AssertionResult result = attempt();
    if (result) return result;
    ::testing::Test::RecordProperty(fmt::format("try_{}", i), result.message());
    std::fprintf(stderr, "try %d of %d failed: %s\n", i, kTries, result.message());
    failures += fmt::format("\n  try {}: {}", i, result.message());
  }
  return ::testing::AssertionFailure() << "every try failed:" << failures;
}

ToneFeeder::ToneFeeder(Output& sink, int32_t sampleRate, int32_t channels)
    : sink_(sink), task_([this, sampleRate, channels] { run(sampleRate, channels); }) {}

// Joining here keeps the task from running after the members it uses are gone.
ToneFeeder::~ToneFeeder() { Stop(); }

void ToneFeeder::Stop() {
  stop_.Fire();
  task_.Join();
}

bool ToneFeeder::WaitForWrites(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts only Writes that succeeded.
  return written_.wait_for(lock, timeout, [&] { return writes_ >= count; });
}

std::vector<std::string> ToneFeeder::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void ToneFeeder::run(int32_t sampleRate, int32_t channels) {
  // 20 ms of frames per buffer, sent every 19 ms (below), so about 5% faster than real time.
  const auto frames = static_cast<std::size_t>(sampleRate / 50);
  std::vector<int32_t> buffer(frames * static_cast<std::size_t>(channels));
  const double step = 2 * std::numbers::pi * ToneProgram::kHz / sampleRate;
  uint64_t frame = 0;
  // A sink whose device is gone takes buffers at once: the feeder keeps its
  // own pace, as the player's scheduler does.
  auto next = task::Clock::now();
  while (!stop_.Fired()) {
    // The frame counter runs on across buffers, keeping the tone's phase continuous.
    for (std::size_t f = 0; f < frames; ++f, ++frame) {
      const auto s = static_cast<int32_t>(std::lround(ToneProgram::kAmplitude * 8388607 *
                                                      std::sin(step * static_cast<double>(frame))));
      for (int32_t c = 0; c < channels; ++c) buffer[f * channels + c] = s;
    }
    const base::Status written = sink_.Write(buffer);
    {
      std::lock_guard lock(mu_);
      if (written) {
        ++writes_;
      } else {
        // A failed buffer is kept as its message and is not counted as a write.
        errors_.push_back(written.error().Message());
      }
    }
    // Wakes WaitForWrites after the lock is released.
    written_.notify_all();
    // The schedule advances from the previous deadline, not from now: after a slow Write the
    // deadline is already past, the wait returns at once and the feeder catches up.
    next += std::chrono::milliseconds(19);
    // Returns early once Stop fires, ending the loop.
    stop_.WaitUntil(next);
  }
}

}  // namespace tessavox::output::testing
