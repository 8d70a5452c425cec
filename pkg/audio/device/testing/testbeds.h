#pragma once

// The sound test beds as tests use them: a private PulseAudio with a null
// sink, a private JACK server on the dummy driver, and ALSA configured with a
// paced test sink under the file plugin, each with a way to record what was
// played. The scripts under scripts/testbeds do the setting up; this starts
// them as child processes that end with the test.
//
// The beds work through this process's environment (PULSE_SERVER,
// JACK_DEFAULT_SERVER, ALSA_CONFIG_PATH, ...), which child processes inherit.
// setenv is not thread-safe: set a bed up in SetUpTestSuite or main, from the
// main thread, while no context or device of the layer is alive, and give
// each bed a test program of its own. Beds that several tests share can live
// in a static of the suite:
//
//   static void SetUpTestSuite() { server_ = std::move(*PulseServer::Start()); }
//   ...
//   auto recorder = server_->Record();          // parec on the null sink's monitor
//   ... play a 1 kHz tone at amplitude 0.5 ...
//   auto recording = (*recorder)->Finish();
//   EXPECT_TRUE(IsSteadyTone(AnalyzeTone(recording->Channel(0), 48000, 1000), 1000, 0.5, 0.8));
//
// Captures through PulseAudio can have gaps when other programs keep both
// cores busy: give such a test RUN_SERIAL in ctest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/audio/device/testing/analysis.h"
#include "pkg/audio/device/testing/process.h"
#include "pkg/base/error.h"

namespace tessavox::device::testbeds {

// scripts/testbeds of the source tree.
std::string ScriptDir();
// The built paced ALSA plugin (libasound_module_pcm_tessavox_paced.so).
std::string AlsaPacedPlugin();

void SetEnv(const std::string& name, const std::string& value);
using Environment = std::vector<std::pair<std::string, std::string>>;
// The "export NAME=VALUE" lines that the scripts print.
base::Result<Environment> ParseExports(std::string_view text);
base::Status ApplyExports(std::string_view text);
// Points PulseAudio clients at a socket that does not exist.
void NoPulse();

// A fresh directory under $TMPDIR (else /tmp), removed with its contents.
class TempDir {
 public:
  static base::Result<std::unique_ptr<TempDir>> New();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A capture running in a child process.
class Recorder {
 public:
  Recorder(std::unique_ptr<Child> child, std::string path, uint32_t channels, uint32_t sampleRate);
  // Ends the capture and reads what it recorded.
  base::Result<Recording> Finish();

 private:
  std::unique_ptr<Child> child_;
  std::string path_;
  uint32_t channels_, rate_;
};

// PulseAudio (scripts/testbeds/pulseaudio.sh run) in a private runtime
// directory. Its default sink is a null sink, S32 stereo at 48 kHz.
class PulseServer {
 public:
  // Starts the server and points this process's PulseAudio clients at it.
  static base::Result<std::unique_ptr<PulseServer>> Start();
  ~PulseServer();  // stops it by its PID

  const std::string& dir() const { return dir_->path(); }
  // The null sink's name and description.
  const std::string& sink() const { return sink_; }
  static constexpr std::string_view kSinkDescription = "Tessavox null sink";
  // Records the null sink's monitor with parec, as 32-bit float; returns once
  // the first bytes have arrived.
  base::Result<std::unique_ptr<Recorder>> Record(uint32_t channels = 2,
                                                 uint32_t sampleRate = 48000) const;
  // Stops the server and starts a new one at the same address: every client
  // connection breaks.
  base::Status Restart();
  // Stops the server process (SIGSTOP): it answers nothing until Resume.
  base::Status Pause();
  base::Status Resume();

 private:
  PulseServer(std::unique_ptr<TempDir> dir, std::unique_ptr<Child> server, std::string sink)
      : dir_(std::move(dir)), server_(std::move(server)), sink_(std::move(sink)) {}
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> server_;
  std::string sink_;
};

// jackd on the dummy driver (scripts/testbeds/jackd.sh run), under a name of
// its own, at 48 kHz with 960-frame periods.
class JackServer {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kPeriodFrames = 960;
  // Starts the server and points this process's JACK clients at it.
  static base::Result<std::unique_ptr<JackServer>> Start();
  // The same on ALSA's paced test sink instead of the dummy driver, two
  // channels in two periods, whatever ALSA this process has: the sink notes
  // in `onsets` when it plays each sound (ReadOnsets).
  static base::Result<std::unique_ptr<JackServer>> StartOnPacedAlsa(const std::string& onsets);
  ~JackServer();

  const std::string& name() const { return name_; }
  // Every port's full name (jack_lsp).
  base::Result<std::vector<std::string>> Ports() const;
  // The full names of a playback device's two ports (the layer's client is
  // "tessavox", with a suffix when the name is taken).
  base::Result<std::vector<std::string>> DevicePorts() const;
  // The most frames that the server counts from a cycle until what a port
  // holds is played (jack_lsp -l).
  base::Result<uint32_t> PlaybackLatency(const std::string& port) const;
  // Records the given output ports with jack_rec for `seconds`, as 32-bit
  // samples; returns when done.
  base::Result<Recording> Record(const std::vector<std::string>& ports, double seconds) const;
  // Stops the server and starts a new one under the same name: every client
  // is shut down.
  base::Status Restart();

 private:
  using Launch = std::function<base::Result<std::unique_ptr<Child>>()>;
  static base::Result<std::unique_ptr<JackServer>> startWith(std::unique_ptr<TempDir> dir,
                                                             std::string name, Launch launch);
  JackServer(std::unique_ptr<TempDir> dir, std::unique_ptr<Child> server, std::string name,
             Launch launch)
      : dir_(std::move(dir)),
        server_(std::move(server)),
        name_(std::move(name)),
        launch_(std::move(launch)) {}
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Child> server_;
  std::string name_;
  Launch launch_;  // starts the server, and again for Restart
};

// ALSA with the test configuration (scripts/testbeds/alsa.sh): the system's,
// plus `tessavox_paced` (discards frames at the real-time rate),
// `tessavox_file` (the same under the file plugin) and `default` through the
// plug layer to tessavox_file. PulseAudio clients point at nothing.
class AlsaTestbed {
 public:
  static constexpr std::string_view kPacedPcm = "tessavox_paced";
  static constexpr std::string_view kFilePcm = "tessavox_file";

  // Applies the configuration to this process's environment. `default`, and
  // tessavox_file without a FILE argument, write to DefaultCapturePath().
  static base::Result<std::unique_ptr<AlsaTestbed>> Apply();
  // ALSA without any PCM, PulseAudio unreachable.
  static base::Status ApplyWithoutDevices();

  // "tessavox_file:FILE=<path>": plays in real time, keeps every byte in
  // CapturePath(name).
  std::string CapturePcm(std::string_view name) const;
  std::string CapturePath(std::string_view name) const { return dir_->File(name); }
  std::string DefaultCapturePath() const { return dir_->File("default.raw"); }

  // The variable that has the paced sink note its onsets, read when a PCM
  // opens (set it from the main thread while no sound thread runs).
  static constexpr const char* kOnsetsVariable = "TESSAVOX_ALSA_PACED_ONSETS";
  // ALSA's test configuration as the scripts give it, for child processes.
  static base::Result<Environment> Exports();

 private:
  explicit AlsaTestbed(std::unique_ptr<TempDir> dir) : dir_(std::move(dir)) {}
  std::unique_ptr<TempDir> dir_;
};

// When the paced sink played each sound that followed silence, from what it
// noted in `path` (AlsaTestbed::kOnsetsVariable): onsets before the start
// that they wait for are timed by it; those of a stream that never started
// are left out.
base::Result<std::vector<std::chrono::steady_clock::time_point>> ReadOnsets(
    const std::string& path);

}  // namespace tessavox::device::testbeds
