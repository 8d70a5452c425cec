// PulseAudio through its asynchronous API on a threaded mainloop. Every call
// into the library is made with the mainloop's lock held; the library's
// callbacks run on the mainloop thread, which holds that lock too. A context
// and the devices it opens share one connection, so the process keeps a
// single mainloop thread however many queries and streams it runs.
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/audio/device/backend.h"
#include "pkg/audio/device/library.h"
#include "pkg/audio/device/realtime.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::device::detail {

namespace {

#define TESSAVOX_PULSE_FUNCTIONS(X)   \
  X(pa_strerror)                      \
  X(pa_threaded_mainloop_new)         \
  X(pa_threaded_mainloop_free)        \
  X(pa_threaded_mainloop_start)       \
  X(pa_threaded_mainloop_stop)        \
  X(pa_threaded_mainloop_lock)        \
  X(pa_threaded_mainloop_unlock)      \
  X(pa_threaded_mainloop_wait)        \
  X(pa_threaded_mainloop_signal)      \
  X(pa_threaded_mainloop_get_api)     \
  X(pa_context_new)                   \
  X(pa_context_unref)                 \
  X(pa_context_set_state_callback)    \
  X(pa_context_connect)               \
  X(pa_context_disconnect)            \
  X(pa_context_get_state)             \
  X(pa_context_errno)                 \
  X(pa_context_rttime_new)            \
  X(pa_rtclock_now)                   \
  X(pa_context_get_server_info)       \
  X(pa_context_get_sink_info_list)    \
  X(pa_context_get_sink_info_by_name) \
  X(pa_operation_get_state)           \
  X(pa_operation_unref)               \
  X(pa_operation_cancel)              \
  X(pa_channel_map_init_extend)       \
  X(pa_stream_new)                    \
  X(pa_stream_unref)                  \
  X(pa_stream_get_state)              \
  X(pa_stream_set_state_callback)     \
  X(pa_stream_set_write_callback)     \
  X(pa_stream_connect_playback)       \
  X(pa_stream_disconnect)             \
  X(pa_stream_write)                  \
  X(pa_stream_writable_size)          \
  X(pa_stream_get_timing_info)        \
  X(pa_stream_cork)                   \
  X(pa_stream_flush)

// Since libpulse 5.
#define TESSAVOX_PULSE_OPTIONAL_FUNCTIONS(X) X(pa_threaded_mainloop_set_name)

struct PulseApi {
  TESSAVOX_PULSE_FUNCTIONS(TESSAVOX_DEVICE_DECLARE_FN)
  TESSAVOX_PULSE_OPTIONAL_FUNCTIONS(TESSAVOX_DEVICE_DECLARE_FN)
};

base::Status bindAll(const Library& lib, PulseApi& api) {
  TESSAVOX_PULSE_FUNCTIONS(TESSAVOX_DEVICE_BIND_FN)
  TESSAVOX_PULSE_OPTIONAL_FUNCTIONS(TESSAVOX_DEVICE_BIND_OPTIONAL_FN)
  return {};
}

constexpr const char* kThreadName = "tv-audio";

// Every wait for the server: a server that stopped answering (stopped with
// SIGSTOP, wedged) must not hold its caller for good.
constexpr auto kTimeout = std::chrono::seconds(2);
// The server reports a stream's timing at least every few seconds; an older
// report means the wall clock was set since.
constexpr auto kStaleTiming = std::chrono::seconds(10);

// One connection to the server with a mainloop thread of its own, shared by
// a context and its devices. Several threads wait on it at once (queries,
// Stop), so each wait keeps its own deadline.
class Connection {
 public:
  static base::Result<std::shared_ptr<Connection>> Open(const PulseApi& api) {
    auto conn = std::shared_ptr<Connection>(new Connection(api));
    if (auto ok = conn->connect(); !ok) return base::Fail(ok.error());
    return conn;
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (ctx_ != nullptr) {
      lock();
      api_.pa_context_set_state_callback(ctx_, nullptr, nullptr);
      api_.pa_context_disconnect(ctx_);
      api_.pa_context_unref(ctx_);
      unlock();
    }
    if (started_) api_.pa_threaded_mainloop_stop(loop_);
    if (loop_ != nullptr) api_.pa_threaded_mainloop_free(loop_);
  }

  const PulseApi& api() const { return api_; }
  pa_context* ctx() const { return ctx_; }
  pa_mainloop_api* loopApi() const { return api_.pa_threaded_mainloop_get_api(loop_); }

  // BasicLockable, for std::lock_guard.
  void lock() { api_.pa_threaded_mainloop_lock(loop_); }
  void unlock() { api_.pa_threaded_mainloop_unlock(loop_); }
  void signal() { api_.pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: waits until `done()` holds, at most kTimeout; the
  // error is "what: no answer within 2s".
  template <class Done>
  base::Status waitFor(Done done, std::string_view what) {
    if (done()) return {};
    Deadline deadline{this};
    pa_time_event* timer = api_.pa_context_rttime_new(
        ctx_,
        api_.pa_rtclock_now() +
            std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count(),
        &Connection::onTimeout, &deadline);
    bool settled = false;
    while (!(settled = done()) && timer != nullptr && !deadline.expired) {
      api_.pa_threaded_mainloop_wait(loop_);
    }
    // Freed with the lock held, so its callback never sees a gone deadline.
    if (timer != nullptr) loopApi()->time_free(timer);
    if (!settled) {
      return base::Fail(
          fmt::format("{}: no answer within {}", what, base::FormatDuration(kTimeout)));
    }
    return {};
  }

  // With the lock held: waits for the operation to end; fails when it could
  // not start, was cancelled (the context or stream failed) or timed out.
  base::Status finish(pa_operation* op, std::string_view what) {
    if (op == nullptr) return base::Fail(failure(what));
    auto ended =
        waitFor([&] { return api_.pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
    if (!ended) api_.pa_operation_cancel(op);
    const bool done = api_.pa_operation_get_state(op) == PA_OPERATION_DONE;
    api_.pa_operation_unref(op);
    if (!ended) return ended;
    if (!done) return base::Fail(failure(what));
    return {};
  }

  bool ready() {
    std::lock_guard guard(*this);
    return api_.pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // "what: <the context's last error>".
  base::Error failure(std::string_view what) const {
    return base::Error(fmt::format("{}: {}", what, api_.pa_strerror(api_.pa_context_errno(ctx_))));
  }

 private:
  // One wait's time limit, set on the mainloop thread.
  struct Deadline {
    Connection* conn;
    bool expired = false;  // guarded by the mainloop lock
  };

  explicit Connection(const PulseApi& api) : api_(api) {}

  base::Status connect() {
    loop_ = api_.pa_threaded_mainloop_new();
    if (loop_ == nullptr) return base::Fail("create mainloop");
    // Named before it starts: the library names the thread as it creates it.
    if (api_.pa_threaded_mainloop_set_name != nullptr) {
      api_.pa_threaded_mainloop_set_name(loop_, kThreadName);
    }
    ctx_ = api_.pa_context_new(loopApi(), "Tessavox");
    if (ctx_ == nullptr) return base::Fail("create context");
    api_.pa_context_set_state_callback(ctx_, &Connection::onState, this);
    if (api_.pa_threaded_mainloop_start(loop_) < 0) return base::Fail("start mainloop");
    started_ = true;

    std::lock_guard guard(*this);
    // The server from the environment or client.conf; never spawn one.
    if (api_.pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return base::Fail(failure("connect"));
    }
    const auto settled = [&] {
      const pa_context_state_t state = api_.pa_context_get_state(ctx_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (auto ok = waitFor(settled, "connect"); !ok) return ok;
    if (api_.pa_context_get_state(ctx_) != PA_CONTEXT_READY) return base::Fail(failure("connect"));
    return {};
  }

  static void onState(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }
  static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* deadline) {
    auto* d = static_cast<Deadline*>(deadline);
    d->expired = true;
    d->conn->signal();
  }

  const PulseApi& api_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

SampleFormat fromPulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::kU8;
    case PA_SAMPLE_S16LE:
      return SampleFormat::kS16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE:
      return SampleFormat::kS24;
    case PA_SAMPLE_S32LE:
      return SampleFormat::kS32;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::kF32;
    default:
      return SampleFormat::kUnknown;
  }
}

pa_sample_format_t toPulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::kS16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::kS24:
      return PA_SAMPLE_S24LE;
    case SampleFormat::kS32:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

struct SinkRecord {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

// Collects sink records on the mainloop thread.
struct SinkQuery {
  Connection* conn;
  std::vector<SinkRecord> sinks;
  bool failed = false;

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* q = static_cast<SinkQuery*>(self);
    if (eol != 0) {
      q->failed = eol < 0;
      q->conn->signal();
      return;
    }
    q->sinks.push_back(SinkRecord{info->name != nullptr ? info->name : "",
                                  info->description != nullptr ? info->description : "",
                                  info->sample_spec});
  }
};

class PulseDevice final : public Device {
 public:
  // The device keeps the connection for as long as it lives.
  static base::Result<std::unique_ptr<Device>> Open(std::shared_ptr<Connection> conn,
                                                    DeviceConfig config) {
    auto device = std::unique_ptr<PulseDevice>(new PulseDevice(std::move(conn), std::move(config)));
    if (auto ok = device->connect(); !ok) return base::Fail(ok.error());
    return std::unique_ptr<Device>(std::move(device));
  }

  ~PulseDevice() override {
    (void)Stop();
    if (stream_ != nullptr) {
      std::lock_guard guard(*this);
      const PulseApi& api = conn_->api();
      api.pa_stream_set_write_callback(stream_, nullptr, nullptr);
      api.pa_stream_set_state_callback(stream_, nullptr, nullptr);
      api.pa_stream_disconnect(stream_);
      api.pa_stream_unref(stream_);
    }
  }

  base::Status Start() override {
    std::lock_guard guard(*this);
    if (running_) return {};
    running_ = true;
    if (auto ok = cork(false, "pulseaudio: start playback"); !ok) {
      running_ = false;
      return ok;
    }
    // The first buffer is asked for on the mainloop thread, where every
    // callback runs.
    kick_ = conn_->loopApi()->defer_new(conn_->loopApi(), &PulseDevice::onKick, this);
    return {};
  }

  base::Status Stop() override {
    std::lock_guard guard(*this);
    if (!running_) return {};
    // Callbacks run with the lock held and check this: none runs from here on.
    running_ = false;
    if (kick_ != nullptr) {
      conn_->loopApi()->defer_free(kick_);
      kick_ = nullptr;
    }
    constexpr std::string_view kWhat = "pulseaudio: stop playback";
    if (auto ok = cork(true, kWhat); !ok) return ok;
    // Stale audio is dropped, so a later Start begins with fresh data.
    return conn_->finish(conn_->api().pa_stream_flush(stream_, &PulseDevice::onDone, this), kWhat);
  }

  // BasicLockable over the mainloop lock.
  void lock() { conn_->lock(); }
  void unlock() { conn_->unlock(); }

 private:
  PulseDevice(std::shared_ptr<Connection> conn, DeviceConfig config)
      : conn_(std::move(conn)),
        config_(std::move(config)),
        frameBytes_(FrameBytes(config_)),
        periodBytes_(PeriodFrames(config_) * frameBytes_),
        buffer_(periodBytes_) {}

  base::Status connect() {
    const PulseApi& api = conn_->api();
    std::lock_guard guard(*this);
    const pa_sample_spec spec{toPulse(config_.format), config_.sampleRate,
                              static_cast<uint8_t>(config_.channels)};
    pa_channel_map map;
    api.pa_channel_map_init_extend(&map, config_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = api.pa_stream_new(conn_->ctx(), "Playback", &spec, &map);
    if (stream_ == nullptr) return base::Fail(conn_->failure("pulseaudio: create stream"));
    api.pa_stream_set_state_callback(stream_, &PulseDevice::onState, this);
    api.pa_stream_set_write_callback(stream_, &PulseDevice::onWrite, this);

    // Topped up a period at a time. With ADJUST_LATENCY tlength is the whole
    // latency, which the server splits into the sink's (tlength - 2 minreq) / 2
    // and the stream's buffer: four periods keep three queued, as deep as
    // without the flag.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(4 * periodBytes_);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(periodBytes_);
    attr.fragsize = static_cast<uint32_t>(-1);
    const std::string sink(DeviceIdText(config_.id.value_or(DeviceId{})));
    const std::string what = fmt::format("pulseaudio: play on {}",
                                         sink.empty() ? "the default sink" : base::Quote(sink));
    // The server sends its timing on its own, so the latency is known without
    // a round trip per write. The library's interpolation is left off: its
    // estimate wanders by half a millisecond and more between updates, where
    // running on from the last update at the nominal rate stays within a tenth.
    constexpr auto kFlags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    if (api.pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr,
                                       kFlags, nullptr, nullptr) < 0) {
      return base::Fail(conn_->failure(what));
    }
    const auto settled = [&] {
      const pa_stream_state_t state = api.pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (auto ok = conn_->waitFor(settled, what); !ok) return ok;
    if (api.pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return base::Fail(conn_->failure(what));
    }
    ready_ = true;
    return {};
  }

  // With the lock held.
  base::Status cork(bool on, std::string_view what) {
    return conn_->finish(
        conn_->api().pa_stream_cork(stream_, on ? 1 : 0, &PulseDevice::onDone, this), what);
  }

  // On the mainloop thread: hands the server up to `bytes`, a period at a time.
  void fill(std::size_t bytes) {
    // The mainloop thread, which every callback of the connection runs on.
    PromoteAudioThread();
    const PulseApi& api = conn_->api();
    while (running_ && bytes >= frameBytes_) {
      const std::size_t chunk = std::min(bytes, periodBytes_) / frameBytes_ * frameBytes_;
      config_.onData(std::span(buffer_.data(), chunk), static_cast<uint32_t>(chunk / frameBytes_),
                     delay());
      if (api.pa_stream_write(stream_, buffer_.data(), chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        base::Logf("pulseaudio: write: {}", conn_->failure("playback").Message());
        return;
      }
      bytes -= chunk;
    }
  }

  // How long until a byte written now leaves the sink: what the server held
  // and its sink's latency at its last timing report, less the time since.
  // Unknown while the stream does not play (before the server starts it,
  // after an underrun) or its indexes are stale after a flush: the server's
  // next report settles those.
  std::chrono::nanoseconds delay() const {
    const pa_timing_info* timing = conn_->api().pa_stream_get_timing_info(stream_);
    if (timing == nullptr || timing->playing == 0 || timing->write_index_corrupt != 0 ||
        timing->read_index_corrupt != 0) {
      return kUnknownDelay;
    }
    // The report's time is the server's wall clock.
    const auto reported =
        std::chrono::system_clock::time_point(std::chrono::seconds(timing->timestamp.tv_sec) +
                                              std::chrono::microseconds(timing->timestamp.tv_usec));
    const auto since = std::chrono::system_clock::now() - reported;
    // A clock that was set meanwhile.
    if (since < std::chrono::nanoseconds::zero() || since > kStaleTiming) return kUnknownDelay;
    const auto queued = static_cast<int64_t>(timing->write_index - timing->read_index) /
                        static_cast<int64_t>(frameBytes_);
    const auto delay = FramesToDelay(queued, config_.sampleRate) +
                       std::chrono::microseconds(timing->sink_usec) - since;
    // A report older than all it knew to be queued: the process or the
    // server stood still since (a stopped process, a starved server), and
    // the next report tells what is true now.
    if (delay < std::chrono::nanoseconds::zero()) return kUnknownDelay;
    return delay;
  }

  // The library's callbacks are C: nothing may escape them.
  void guardedFill(std::size_t bytes) {
    CatchAll([&] { fill(bytes); },
             [this](const char* what) {
               running_ = false;
               if (!failed_) {
                 failed_ = true;
                 ReportFailure(config_, base::Error(fmt::format("pulseaudio: playback: {}", what)));
               }
             });
  }

  static void onWrite(pa_stream*, std::size_t bytes, void* self) {
    auto* d = static_cast<PulseDevice*>(self);
    if (d->running_) d->guardedFill(bytes);
  }

  static void onKick(pa_mainloop_api* loopApi, pa_defer_event* e, void* self) {
    auto* d = static_cast<PulseDevice*>(self);
    loopApi->defer_free(e);
    d->kick_ = nullptr;
    if (d->running_) d->guardedFill(d->conn_->api().pa_stream_writable_size(d->stream_));
  }

  // A stream fails or ends with its context too. Our own teardown clears
  // this callback first, so any end seen here is the server's doing.
  static void onState(pa_stream* s, void* self) {
    auto* d = static_cast<PulseDevice*>(self);
    const pa_stream_state_t state = d->conn_->api().pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && d->ready_ && !d->failed_) {
      d->failed_ = true;
      if (d->config_.onFailure || d->running_) {
        CatchAll(
            [d] {
              ReportFailure(d->config_, d->conn_->failure("pulseaudio: playback stream failed"));
            },
            [](const char*) {});
      }
    }
    d->conn_->signal();
  }

  static void onDone(pa_stream*, int, void* self) {
    static_cast<PulseDevice*>(self)->conn_->signal();
  }

  const std::shared_ptr<Connection> conn_;
  const DeviceConfig config_;
  const std::size_t frameBytes_;
  const std::size_t periodBytes_;
  std::vector<std::byte> buffer_;  // used on the mainloop thread only
  pa_stream* stream_ = nullptr;
  // Guarded by the mainloop lock.
  bool running_ = false;
  bool ready_ = false;   // the stream was up once
  bool failed_ = false;  // its failure was reported
  pa_defer_event* kick_ = nullptr;
};

class PulseContext final : public Context {
 public:
  PulseContext(const PulseApi& api, std::shared_ptr<Connection> conn)
      : api_(api), conn_(std::move(conn)) {}

  Backend backend() const override { return Backend::kPulseAudio; }

  base::Result<std::vector<PlaybackDeviceInfo>> PlaybackDevices() override {
    return withConnection([this](const std::shared_ptr<Connection>& c) { return listSinks(*c); });
  }

  base::Result<std::vector<NativeFormat>> NativeFormats(const DeviceId& id) override {
    return withConnection([&](const std::shared_ptr<Connection>& c) { return sinkFormat(*c, id); });
  }

  base::Result<std::unique_ptr<Device>> OpenPlayback(DeviceConfig config) override {
    if (auto ok = CheckConfig(config); !ok) {
      return base::Fail("pulseaudio: open playback", ok.error());
    }
    return withConnection(
        [&](const std::shared_ptr<Connection>& c) { return PulseDevice::Open(c, config); });
  }

 private:
  base::Result<std::vector<PlaybackDeviceInfo>> listSinks(Connection& c) {
    struct ServerQuery {
      Connection* conn;
      std::optional<std::string> defaultSink;
      static void onInfo(pa_context*, const pa_server_info* info, void* self) {
        auto* q = static_cast<ServerQuery*>(self);
        if (info != nullptr && info->default_sink_name != nullptr) {
          q->defaultSink = info->default_sink_name;
        }
        q->conn->signal();
      }
    } server{&c, std::nullopt};
    SinkQuery sinks{&c, {}};
    {
      std::lock_guard guard(c);
      if (auto ok =
              c.finish(api_.pa_context_get_server_info(c.ctx(), &ServerQuery::onInfo, &server),
                       "pulseaudio: server info");
          !ok) {
        return base::Fail(ok.error());
      }
      constexpr std::string_view kWhat = "pulseaudio: list sinks";
      if (auto ok = c.finish(
              api_.pa_context_get_sink_info_list(c.ctx(), &SinkQuery::onSink, &sinks), kWhat);
          !ok) {
        return base::Fail(ok.error());
      }
      if (sinks.failed) return base::Fail(c.failure(kWhat));
    }
    std::vector<PlaybackDeviceInfo> out;
    out.reserve(sinks.sinks.size());
    for (const SinkRecord& s : sinks.sinks) {
      out.push_back(PlaybackDeviceInfo{DeviceName(s.description.empty() ? s.name : s.description),
                                       server.defaultSink == s.name, MakeId(s.name)});
    }
    return out;
  }

  base::Result<std::vector<NativeFormat>> sinkFormat(Connection& c, const DeviceId& id) {
    std::string sink(DeviceIdText(id));
    if (sink.empty()) sink = "@DEFAULT_SINK@";
    const std::string what = fmt::format("pulseaudio: sink {}", base::Quote(sink));
    SinkQuery query{&c, {}};
    std::lock_guard guard(c);
    if (auto ok = c.finish(api_.pa_context_get_sink_info_by_name(c.ctx(), sink.c_str(),
                                                                 &SinkQuery::onSink, &query),
                           what);
        !ok) {
      return base::Fail(ok.error());
    }
    if (query.failed || query.sinks.empty()) return base::Fail(c.failure(what));
    const pa_sample_spec& spec = query.sinks.front().spec;
    // The server resamples whatever the sink's own rate is not.
    const SampleFormat format = fromPulse(spec.format);
    return std::vector<NativeFormat>{{format, spec.channels, spec.rate},
                                     {format, spec.channels, 0}};
  }

  // Runs a query (or opens a device) on a live connection; once more on a
  // fresh one when the connection turns out to have failed meanwhile.
  template <class Query>
  auto withConnection(Query query)
      -> decltype(query(std::declval<const std::shared_ptr<Connection>&>())) {
    auto conn = live();
    if (!conn) return base::Fail(conn.error());
    auto result = query(*conn);
    if (result || (*conn)->ready()) return result;
    conn = live();
    if (!conn) return base::Fail(conn.error());
    return query(*conn);
  }

  // The connection, made anew when the old one has failed (the server went
  // away and maybe came back), so that a long-lived context keeps working.
  base::Result<std::shared_ptr<Connection>> live() {
    std::lock_guard guard(mu_);
    if (conn_->ready()) return conn_;
    auto fresh = Connection::Open(api_);
    if (!fresh) return base::Fail("pulseaudio", fresh.error());
    conn_ = std::move(*fresh);
    return conn_;
  }

  const PulseApi& api_;
  std::mutex mu_;
  // Guarded by mu_; queries and devices keep their own reference, so a failed
  // one lives on until its last device is gone.
  std::shared_ptr<Connection> conn_;
};

}  // namespace

base::Result<std::unique_ptr<Context>> NewPulseContext() {
  auto api = LoadApi<PulseApi>({"libpulse.so", "libpulse.so.0"}, &bindAll);
  if (!api) return base::Fail("pulseaudio", api.error());
  auto conn = Connection::Open(**api);
  if (!conn) return base::Fail("pulseaudio", conn.error());
  return std::unique_ptr<Context>(std::make_unique<PulseContext>(**api, std::move(*conn)));
}

}  // namespace tessavox::device::detail
