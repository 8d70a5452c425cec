// Records a PulseAudio source into a raw file and tells, for every chunk it
// reads, what PulseAudio's clock for the stream said at that moment, so that
// every recorded frame can be put on the wall clock.
//
//   tessavox-sync-capture SOURCE CHANNELS RATE FILE
//
// The file gets 32-bit float samples. Standard output gets "recording" once
// the stream runs, then per chunk
//
//   chunk FIRST FRAMES WALL_US STREAM_US
//
// FIRST and FRAMES place the chunk in the file; WALL_US is the wall clock
// (microseconds since the epoch) when it was read; STREAM_US is the stream's
// time then: the position, in microseconds of recorded audio, that the source
// is taking in at that moment. On a sink's monitor that is the position the
// sink plays, so frame n played at WALL_US - STREAM_US + n / RATE.
//
// SIGTERM or SIGINT ends it with status 0; a failure with status 1.
#include <pulse/pulseaudio.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kChunkMs = 2;

int64_t wallMicrosNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Capture {
 public:
  Capture(std::string source, pa_sample_spec spec, FILE* out)
      : source_(std::move(source)), spec_(spec), out_(out) {}

  // Runs until a signal or a failure; the exit status.
  int Run() {
    loop_ = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    pa_io_event* stopEvent = nullptr;
    const int stopFd = stopSignals();
    if (stopFd < 0) {
      fail("signalfd", std::strerror(errno));
    } else {
      stopEvent = api->io_new(api, stopFd, PA_IO_EVENT_INPUT, &Capture::onStop, this);
      context_ = pa_context_new(api, "tessavox-sync-capture");
      pa_context_set_state_callback(context_, &Capture::onContextState, this);
      if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail("connect");
      } else {
        int ignored = 0;
        pa_mainloop_run(loop_, &ignored);
      }
    }
    // Our own teardown: the state callbacks would take it for a failure.
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (stopEvent != nullptr) api->io_free(stopEvent);
    if (stopFd >= 0) close(stopFd);
    pa_mainloop_free(loop_);
    return failed_ ? 1 : 0;
  }

 private:
  void fail(std::string_view what, std::string_view why) {
    fmt::print(stderr, "tessavox-sync-capture: {}: {}\n", what, why);
    failed_ = true;
    pa_mainloop_quit(loop_, 1);
  }
  void fail(std::string_view what) { fail(what, pa_strerror(pa_context_errno(context_))); }

  void record() {
    stream_ = pa_stream_new(context_, "sync capture", &spec_, nullptr);
    if (stream_ == nullptr) return fail("create stream");
    pa_stream_set_state_callback(stream_, &Capture::onStreamState, this);
    pa_stream_set_read_callback(stream_, &Capture::onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kChunkMs * 1000, &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
      fail("record " + source_);
    }
  }

  void read() {
    const size_t frameBytes = pa_frame_size(&spec_);
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail("read");
      if (bytes == 0) return;
      const int64_t wallUs = wallMicrosNow();
      // A hole in the stream keeps its place in the file as silence.
      if (data == nullptr) {
        zeros_.assign(bytes, 0);
        data = zeros_.data();
      }
      if (std::fwrite(data, 1, bytes, out_) != bytes) return fail("write", std::strerror(errno));
      const int64_t frames = static_cast<int64_t>(bytes / frameBytes);
      // No timing yet right after the start: those chunks are placed by later ones.
      pa_usec_t streamUs = 0;
      if (pa_stream_get_time(stream_, &streamUs) == 0) {
        fmt::print("chunk {} {} {} {}\n", framesRead_, frames, wallUs, streamUs);
      }
      framesRead_ += frames;
      pa_stream_drop(stream_);
    }
  }

  static void onContextState(pa_context* c, void* self) {
    auto* capture = static_cast<Capture*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        return capture->record();
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        return capture->fail("server connection");
      default:
        return;
    }
  }

  static void onStreamState(pa_stream* s, void* self) {
    auto* capture = static_cast<Capture*>(self);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        fmt::print("recording\n");
        std::fflush(stdout);
        return;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        return capture->fail("stream");
      default:
        return;
    }
  }

  static void onRead(pa_stream*, size_t, void* self) { static_cast<Capture*>(self)->read(); }

  // SIGTERM and SIGINT, blocked, as a descriptor the main loop watches.
  static int stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) < 0) return -1;
    return signalfd(-1, &signals, SFD_CLOEXEC);
  }

  static void onStop(pa_mainloop_api* api, pa_io_event*, int, pa_io_event_flags_t, void*) {
    api->quit(api, 0);
  }

  const std::string source_;
  const pa_sample_spec spec_;
  FILE* const out_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int64_t framesRead_ = 0;
  std::vector<uint8_t> zeros_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: tessavox-sync-capture SOURCE CHANNELS RATE FILE\n");
    return 2;
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(std::atol(argv[3])),
                            static_cast<uint8_t>(std::atoi(argv[2]))};
  if (pa_sample_spec_valid(&spec) == 0) {
    fmt::print(stderr, "tessavox-sync-capture: invalid channel count or rate: {} {}\n", argv[2],
               argv[3]);
    return 2;
  }
  FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    fmt::print(stderr, "tessavox-sync-capture: open {}: {}\n", argv[4], std::strerror(errno));
    return 1;
  }
  const int status = Capture(argv[1], spec, out).Run();
  if (std::fclose(out) != 0) {
    fmt::print(stderr, "tessavox-sync-capture: close {}: {}\n", argv[4], std::strerror(errno));
    return 1;
  }
  std::fflush(stdout);
  return status;
}
