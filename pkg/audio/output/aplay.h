#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/audio/output/output.h"
#include "pkg/audio/output/volume.h"
#include "pkg/base/error.h"
#include "pkg/task/task.h"

namespace tessavox::output {

// "S16_LE", "S24_3LE" or "S32_LE".
base::Result<std::string> aplayFormatArg(int32_t bitDepth);

// The arguments after "aplay" for one format and device name.
std::vector<std::string> aplayArgs(const std::string& formatArg, int32_t sampleRate,
                                   int32_t channels, const std::string& deviceName);

namespace detail {
class AplayPipe;
class AplayChild;
}  // namespace detail

// Plays by piping raw PCM into an `aplay` child process. The blocking write
// into the child's input paces the caller; there is no buffer of its own.
class Aplay final : public Output {
 public:
  explicit Aplay(std::string deviceName);
  ~Aplay() override;
  Aplay(const Aplay&) = delete;
  Aplay& operator=(const Aplay&) = delete;

  base::Status Close() override;
  base::Status Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) override;
  void SetMuted(bool muted) override;
  void SetVolume(int32_t volume) override;
  base::Status Write(std::span<const int32_t> samples) override;

 private:
  base::Status openChild(int32_t sampleRate, int32_t channels, int32_t bitDepth);
  base::Status writeChild(std::span<const int32_t> samples);
  // Holds mu_; the lines noted meanwhile are logged once it is released, so
  // that the logger's lock is never taken under the sink's.
  class Locked {
   public:
    explicit Locked(Aplay& sink) : sink_(sink), lock_(sink.mu_) {}
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Aplay& sink_;
    std::unique_lock<std::mutex> lock_;
  };
  void noteLocked(std::string line);

  base::Status closeLocked();
  // With mu_ held: a child of the recorded format.
  base::Status startChildLocked(const std::string& formatArg);
  // With mu_ held: replaces a child that died under a Write, at most once a
  // second; true when one runs again.
  bool restartLostChildLocked();
  std::string deviceLabel() const;

  const std::string deviceName_;

  std::mutex mu_;
  std::unique_ptr<detail::AplayChild> cmd_;   // guarded by mu_
  std::shared_ptr<detail::AplayPipe> stdin_;  // guarded by mu_
  bool ready_ = false;                        // guarded by mu_
  int32_t volume_ = 100;                      // guarded by mu_
  bool muted_ = false;                        // guarded by mu_
  int32_t sampleRate_ = 0;                    // guarded by mu_
  int32_t channels_ = 0;                      // guarded by mu_
  int32_t bitDepth_ = 0;                      // guarded by mu_
  // The child died under a Write and has not been replaced yet.
  std::vector<std::string> pendingLog_;                // guarded by mu_
  bool lost_ = false;                                  // guarded by mu_
  std::chrono::steady_clock::time_point nextRestart_;  // guarded by mu_

  // A task that reaps a child lost in a Write.
  struct Reaper {
    std::atomic<bool> done{false};
    task::Task task;
  };
  void startReaperLocked(std::unique_ptr<detail::AplayChild> child);
  // Joins the reapers whose child is gone.
  void joinReapedLocked();
  std::vector<std::unique_ptr<Reaper>> reapers_;  // guarded by mu_

  Meter meter_;
};

std::unique_ptr<Output> NewAplay(std::string deviceName);

}  // namespace tessavox::output
