#pragma once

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
  virtual base::Status Open(int32_t sample_rate, int32_t channels, int32_t bit_depth) = 0;
  virtual void SetMuted(bool muted) = 0;
  // Clamped to 0..100.
  virtual void SetVolume(int32_t volume) = 0;
  // Samples at 24-bit scale, interleaved; the span is never changed. Returns
  // once every sample has been accepted by the sink.
  virtual base::Status Write(std::span<const int32_t> samples) = 0;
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
