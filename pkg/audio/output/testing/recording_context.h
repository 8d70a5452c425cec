#pragma once

// Test support: a device-layer context around a real backend (the null one
// by default) that records what the sink hands its devices and lets a test
// stop the running device, so that it stops pulling.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/audio/device/device.h"
#include "pkg/audio/device/testing/analysis.h"
#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/output.h"
#include "pkg/task/signal.h"
#include "pkg/task/task.h"

namespace tessavox::output::testing {

class DeviceProbe {
 public:
  explicit DeviceProbe(std::vector<device::Backend> order = {device::Backend::kNull});
  DeviceProbe(const DeviceProbe&) = delete;
  DeviceProbe& operator=(const DeviceProbe&) = delete;

  // For Miniaudio: each call makes a new real context, wrapped.
  ContextFactory Factory();

  // Stops or starts the newest device that is still alive.
  void StopCurrent();
  void StartCurrent();
  // While held, a device that the sink starts stays stopped (a device slow
  // to start) until StartCurrent.
  void HoldStarts(bool hold);

  int ContextsMade() const;
  int DevicesOpened() const;
  // "open N RATE/CHANNELS/FORMAT", "start N", "stop N", "close N"; devices
  // counted from 1.
  std::vector<std::string> Events() const;
  // The bytes the callbacks of device N handed to the device.
  std::vector<std::byte> Bytes(int device) const;
  // Waits until device N has been handed at least `count` bytes.
  bool WaitForBytes(int device, std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until device N has been handed `count` bytes more than now. To see
  // all that a ring held played out, wait for the ring's length and one
  // period more: a callback may be under way with what it already took.
  bool WaitForMore(int device, std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::vector<device::Backend> order_;
  std::shared_ptr<State> state_;
};

// Little-endian PCM of 16, 24 or 32 bits back to 24-bit-scale samples (at 16
// bits the low 8 bits come back cleared).
std::vector<int32_t> decodePCM(std::span<const std::byte> bytes, int32_t bitDepth);

// What the real-sound tests play through a sink: 1 kHz at half scale, first
// at volume 100, then at 50, then muted, then at 100 again, between silence
// written as zeros. The tone's phase runs on across the parts.
struct ToneProgram {
  static constexpr double kHz = 1000;
  static constexpr double kAmplitude = 0.5;
  double leadS = 0.2;
  double fullS = 0.6;
  double halfS = 0.4;
  double mutedS = 0.4;
  double againS = 0.3;
  double tailS = 0.2;  // zeros that push the rest of the tone out of the sink
};
// Writes the program in 20 ms buffers. A Write that gives up with the stall
// error is written again from its first dropped sample, so the content stays
// whole: the 50 ms limit is shorter than the pauses that sound servers take
// now and then (PulseAudio after its first three periods, JACK's dummy driver
// under load). Returns how many stalls there were; fails on any other error.
base::Result<int> PlayToneProgram(Output& sink, int32_t sampleRate, int32_t channels,
                                  const ToneProgram& program = {});

// The samples that the stall error of a Write dropped ("dropped N of M"),
// which are the last N of the call; nullopt for another error.
std::optional<std::size_t> stallDropped(const base::Error& err);
// Judges one recorded channel: the four parts in order at their levels, each
// a steady tone without gaps (the muted part silent), of their lengths; the
// first part at least `min_full_s` long (a recorder may have started late).
::testing::AssertionResult HeardToneProgram(std::span<const float> channel, uint32_t sampleRate,
                                            const ToneProgram& program, double minFullS);

// HeardToneProgram on every channel of a recording.
::testing::AssertionResult HeardOnEveryChannel(const device::testbeds::Recording& recording,
                                               const ToneProgram& program, double minFullS);

// Real-time sound on a busy machine: a pause of the scheduler longer than a
// sound server's buffer is heard as a gap that no code of ours made. A sound
// case is tried up to three times and passes when one try does; failed tries
// are kept in the test's output and properties.
::testing::AssertionResult WithRetries(const std::function<::testing::AssertionResult()>& attempt);

// Plays a steady tone (ToneProgram's frequency and level) through a sink from
// a task of its own, in 20 ms buffers, as the player's audio consumer does;
// a little faster than real time, so the sink's ring stays full while its
// device plays.
class ToneFeeder {
 public:
  ToneFeeder(Output& sink, int32_t sampleRate, int32_t channels);
  ~ToneFeeder();  // Stop
  ToneFeeder(const ToneFeeder&) = delete;
  ToneFeeder& operator=(const ToneFeeder&) = delete;

  // Until `count` buffers have been written without an error.
  bool WaitForWrites(int count, std::chrono::milliseconds timeout) const;
  void Stop();
  // What the failed Writes returned.
  std::vector<std::string> Errors() const;

 private:
  void run(int32_t sampleRate, int32_t channels);

  Output& sink_;
  task::Signal stop_;
  mutable std::mutex mu_;
  mutable std::condition_variable written_;  // test support: a plain wait on a counter
  int writes_ = 0;                           // guarded by mu_
  std::vector<std::string> errors_;          // guarded by mu_
  task::Task task_;
};

}  // namespace tessavox::output::testing
