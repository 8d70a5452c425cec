/*
 * NewReceiver checks a configuration and fills in its defaults, and the constructor wires the
 * shared pieces together: clock sync, output channel, owner mail, stream, metadata timeline and
 * sync bursts. Connect creates and connects the protocol client and starts an owner task when any
 * owner callback needs one. It then runs the initial clock-sync burst and starts the engine task,
 * whose single Select serves the bursts, the metadata and the stream. A failed task, a lost
 * connection or a call to Close fires ctx_, which ends both loops; stopAll then closes the client,
 * joins the tasks and closes the output.
 */
#include "pkg/tessavox/engine/receiver.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <utility>

#include "pkg/audio/device/realtime.h"
#include "pkg/base/log.h"
#include "pkg/tessavox/engine/formats.h"

namespace tessavox::engine {

namespace {

constexpr std::int32_t kDefaultBufferMs = 500;
constexpr std::int32_t kDefaultBufferCapacity = 1048576;
constexpr std::size_t kOutputCapacity = 10;

void defaultText(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

void defaultNumber(std::int32_t& field, std::int32_t value) {
  // Zero counts as unset, so a configured BufferMs of 0 becomes 500.
  if (field == 0) field = value;
}

// Below the audio threads that the engine feeds, above ordinary work: a
// release that waits behind a busy machine reaches the sink late.
constexpr int kEnginePriority = device::kAudioPriority - 5;

void promoteEngineThread() {
  if (auto made = device::MakeThreadRealtime(kEnginePriority); !made) {
    // Because this is static, the failure is logged once across every Receiver in the process.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      base::Logf("Engine thread runs without real-time priority: {}", made.error());
    }
  }
}

protocol::Config clientConfig(const ReceiverConfig& config, const std::string& serverAddr,
                              std::vector<protocol::AudioFormat> formats) {
  protocol::Config out;
  out.ServerAddr = serverAddr;
  out.ClientID = config.ClientID;
  out.Name = config.PlayerName;
  out.Version = 1;
  out.DeviceInfo = config.DeviceInfo;
  out.PlayerV1Support.SupportedFormats = std::move(formats);
  out.PlayerV1Support.BufferCapacity = config.BufferCapacity;
  // Only volume and mute are advertised as commands this player accepts.
  out.PlayerV1Support.SupportedCommands = {"volume", "mute"};
  out.ArtworkV1Support =
      std::make_shared<const protocol::ArtworkV1Support>(protocol::ArtworkV1Support{
          .Channels = {
              {.Source = "album", .Format = "jpeg", .MediaWidth = 600, .MediaHeight = 600}}});
  out.BufferMs = config.BufferMs;
  out.StaticDelayMs = config.StaticDelayMs;
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Receiver>> NewReceiver(ReceiverConfig config) {
  // ClientID is checked later, in Connect.
  if (config.ServerAddr.empty()) return base::Fail("ReceiverConfig.ServerAddr is required");
  defaultNumber(config.BufferMs, kDefaultBufferMs);
  defaultNumber(config.BufferCapacity, kDefaultBufferCapacity);
  defaultText(config.DeviceInfo.ProductName, "Tessavox Player");
  defaultText(config.DeviceInfo.Manufacturer, "Tessavox");
  defaultText(config.DeviceInfo.SoftwareVersion, "1.3.0");
  return std::unique_ptr<Receiver>(new Receiver(std::move(config)));
}

// The metadata timeline gets an empty callback when OnMetadata is unset. It holds raw pointers to
// mail_ and clockSync_, which the Receiver keeps alive.
Receiver::Receiver(ReceiverConfig config)
    : config_(std::move(config)),
      clockSync_(sync::NewClockSync()),
      output_(std::make_shared<task::Chan<audio::Buffer>>(kOutputCapacity)),
      directPlay_(config_.PlayNow ? std::make_shared<DirectPlay>(config_.PlayNow) : nullptr),
      ownerCalls_(std::make_shared<OwnerCalls>(1)),
      mail_(std::make_shared<OwnerMail>(
          OwnerCallbacks{.OnMetadata = config_.OnMetadata,
                         .OnStreamEnd = config_.OnStreamEnd,
                         .OnGroupPlaybackState = config_.OnGroupPlaybackState,
                         .OnError = config_.OnError})),
      serverAddr_(config_.ServerAddr),
      stream_(config_, clockSync_, output_, directPlay_, ownerCalls_, mail_, ctx_),
      metadata_(config_.OnMetadata
                    ? [mail = mail_.get()](const Metadata& m) { mail->PostMetadata(m); }
                    : std::function<void(const Metadata&)>(),
                [clock = clockSync_.get()] { return clock->ServerMicrosNow(); }),
      bursts_(clockSync_) {}

Receiver::~Receiver() {
  // Without Close no goodbye is sent, but the tasks are still stopped and joined.
  if (!closed_) stopAll();
}

protocol::Client* Receiver::client() const {
  // Guarded because Close may run on another thread while Connect is storing the client.
  std::lock_guard lock(clientMu_);
  return client_.get();
}

base::Status Receiver::Connect(const task::Signal& cancel) {
  if (config_.ClientID.empty()) {
    return base::Fail("ReceiverConfig.ClientID is required (resolve via tessavox.ResolveClientID)");
  }
  auto formats = buildSupportedFormats(config_.PreferredCodec, config_.MaxSampleRate,
                                       config_.MaxBitDepth, config_.DeviceSampleRates);
  logAdvertisedFormats(formats, config_.MaxSampleRate, config_.MaxBitDepth);

  std::unique_ptr<protocol::Client> made =
      protocol::NewClient(clientConfig(config_, serverAddr_, std::move(formats)));
  protocol::Client& client = *made;
  {
    std::lock_guard lock(clientMu_);
    // Stored before Connect blocks, so stopAll can reach the client and close it in the meantime.
    client_ = std::move(made);
  }
  if (base::Status connected = client.Connect(cancel); !connected) {
    return base::Fail("connection failed", connected.error());
  }
  // Without any of these callbacks nothing would ever need delivering to the owner, so no owner
  // task is started.
  if (config_.OnCommand || config_.OnStreamStart || mail_->Wanted()) {
    go("tv-cmd", [this, &client] { callOwner(client); });
  }
  performInitialSync(client, cancel);
  if (cancel.Fired()) {
    // The caller has given up on this connection; the destructor ends it.
    return base::Fail("connection failed", base::Error("cancelled"));
  }

  // Set before the task starts; from here on stopAll leaves engineEnded_ for the engine task to
  // fire.
  engineStarted_ = true;
  go("tv-engine", [this, &client] {
    promoteEngineThread();
    // Its destructor fires engineEnded_ however runEngine exits, including when it throws.
    struct Ended {
      const task::Signal& s;
      ~Ended() { s.Fire(); }
    } ended{engineEnded_};
    runEngine(client);
  });
  return {};
}

void Receiver::performInitialSync(protocol::Client& client, const task::Signal& cancel) {
  base::Logf("Performing initial clock synchronization (burst of {})...", BurstRoutine::kBurstSize);
  bursts_.RunInitial(client, ctx_, cancel);
  if (cancel.Fired()) return;
  const auto [rtt, quality] = clockSync_->GetStats();
  base::Logf("Initial clock sync complete: rtt={}us, quality={}", rtt, quality);
}

void Receiver::runEngine(protocol::Client& client) {
  task::Select sel;
  const task::Select::Case stop = sel.On(ctx_);
  const task::Select::Case lost = sel.On(client.Done());
  // Time replies first: their round-trip time counts until they are taken.
  bursts_.AddCases(sel, client);
  metadata_.AddCases(sel, client);
  stream_.AddCases(sel, client);
  for (;;) {
    // Each source resets its case deadlines before every Wait, which the timeline's tick depends
    // on.
    bursts_.Arm();
    metadata_.Arm();
    stream_.Arm();
    const task::Select::Case taken = sel.Wait();
    if (taken == stop) break;
    if (taken == lost) {
      base::LogLine("Server connection lost, shutting down receiver");
      // Done fires once the owner has been told.
      mail_->PostError(base::Error("server connection lost"), ctx_);
      break;
    }
  }
  // Nothing of the stream outlives the connection.
  stream_.Stop();
}

void Receiver::go(std::string_view name, std::function<void()> body) {
  tasks_.Go(name, [this, name, body = std::move(body)] {
    std::string what;
    try {
      body();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    try {
      // Told here: the owner's task may be the one that failed.
      const base::Error err(fmt::format("receiver task {} failed: {}", name, what));
      if (config_.OnError) {
        config_.OnError(err);
      } else {
        base::Logf("Receiver error: {}", err);
      }
    } catch (...) {
    }
    // Both the engine loop and the owner loop wait on ctx_, so one failed task stops the whole
    // receiver.
    ctx_.Fire();
  });
}

void Receiver::callOwner(protocol::Client& client) {
  task::Select sel;
  const task::Select::Case stop = sel.On(ctx_);
  std::optional<protocol::PlayerCommand> command;
  task::Select::Case commanded;
  // commanded is declared before the Recv so that its own callback can disable it.
  commanded = sel.Recv(client.ControlMsgs, command, [&] {
    if (command) {
      config_.OnCommand(*std::exchange(command, std::nullopt));
    } else {
      commanded.Enable(false);  // closed
    }
  });
  // Without OnCommand the commands are left to their queue, as before.
  commanded.Enable(static_cast<bool>(config_.OnCommand));
  // Before the calls: a stream's end posted before the next start is told
  // first.
  mail_->AddCase(sel);
  std::optional<OwnerCall> call;
  task::Select::Case called;
  called = sel.Recv(*ownerCalls_, call, [&] {
    if (call) {
      (*std::exchange(call, std::nullopt))();
    } else {
      called.Enable(false);
    }
  });
  const task::Select::Case ended = sel.On(engineEnded_);
  // Off until stop; only while ending does the loop wait for the engine.
  ended.Enable(false);
  for (;;) {
    const task::Select::Case taken = sel.Wait();
    if (taken == ended) break;
    if (taken == stop) {
      // Ending: no command or stream start any more, but what the engine
      // still posts until it has ended is told.
      stop.Enable(false);
      commanded.Enable(false);
      called.Enable(false);
      ended.Enable(true);
    }
  }
  // Delivers anything posted between the last bell that was taken and the engine's end.
  mail_->Deliver();
}

void Receiver::notifyError(const base::Error& err) { mail_->PostError(err); }

ReceiverStats Receiver::Stats() const {
  ReceiverStats stats;
  // Without a current scheduler, the stream counts stay at ReceiverStats' defaults.
  if (const std::shared_ptr<Scheduler> scheduler = stream_.CurrentScheduler()) {
    const SchedulerStats counts = scheduler->Stats();
    stats.Received = counts.Received;
    stats.Played = counts.Played;
    stats.Dropped = counts.Dropped;
    stats.BufferDepth = scheduler->BufferDepth();
  }
  const auto [rtt, quality] = clockSync_->GetStats();
  stats.SyncRTT = rtt;
  stats.SyncQuality = quality;
  return stats;
}

base::Status Receiver::Close() {
  if (closed_) return {};
  // closed_ also keeps the destructor from stopping a second time.
  closed_ = true;
  if (protocol::Client* c = client()) {
    // A client that has lost its connection refuses it; nothing more to do.
    (void)c->SendGoodbye("shutdown");
  }
  stopAll();
  return {};
}

void Receiver::stopAll() {
  ctx_.Fire();
  // Without an engine task nobody else fires engineEnded_. The stopped owner task would then wait
  // for it forever inside tasks_.Wait.
  if (!engineStarted_) engineEnded_.Fire();
  if (protocol::Client* c = client()) c->Close();
  // The engine task stops the current stream as it ends.
  tasks_.Wait();
  // Closed only after every task has been joined.
  output_->Close();
}

}  // namespace tessavox::engine
