#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

#include "pkg/base/error.h"

namespace tessavox::output {

// The playback sink. The player opens it at every stream start and may call
// SetVolume, SetMuted and Write from other tasks at any moment, also while an
// Open or a Write runs; two Write calls may overlap.
class Output {
 public:
  virtual ~Output() = default;

  // Stops playback and releases the device or child process. Does nothing on
  // a sink that is not open; a closed sink may be opened again.
  virtual base::Status Close() = 0;
  // Keeps what it has when already open with exactly this format; otherwise
  // releases it and opens anew. After a failure the sink is not open.
  virtual base::Status Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) = 0;
  virtual void SetMuted(bool muted) = 0;
  // Clamped to 0..100.
  virtual void SetVolume(int32_t volume) = 0;
  // Samples at 24-bit scale, interleaved; the span is never changed. Returns
  // once every sample has been accepted by the sink.
  virtual base::Status Write(std::span<const int32_t> samples) = 0;

  // Write, for samples whose first is to be heard at `playAt` on the local
  // clock (base::LocalNow). A sink that knows when its samples leave the
  // sound server plays them then; the others play them as they come.
  virtual base::Status WriteAt(std::span<const int32_t> samples,
                               std::chrono::system_clock::time_point playAt) {
    (void)playAt;
    return Write(samples);
  }
  // WriteAt when it can take every sample at once without waiting, on a
  // sink that is open and well: true. Otherwise false, having done nothing;
  // the caller then uses WriteAt. The default never can.
  virtual bool TryWriteAt(std::span<const int32_t> samples,
                          std::chrono::system_clock::time_point playAt) {
    (void)samples;
    (void)playAt;
    return false;
  }
  // How long before its play time a sample has to reach the sink: the sound
  // server's delay as last measured; zero when unknown.
  virtual std::chrono::nanoseconds Lead() const { return {}; }
  // Buffers that reached the device too late to be heard and were dropped
  // there, since the sink was made.
  virtual std::int64_t LateDropped() const { return 0; }
};

// "output not initialized": Write on a sink that is not open.
const base::Error& ErrNotInitialized();

// "out of memory": made in advance, for when nothing more can be allocated.
const base::Error& ErrOutOfMemory();

// Runs one operation of a sink so that no exception crosses the interface:
// what it throws (an allocation failure, mostly) becomes "<what>: <cause>".
template <class Op>
base::Status CatchAll(const char* what, Op&& op) noexcept {
  try {
    return op();
  } catch (const std::exception& e) {
    try {
      return base::Fail(std::string(what) + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return std::unexpected(ErrOutOfMemory());
}

}  // namespace tessavox::output
