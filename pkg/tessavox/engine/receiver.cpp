#include "pkg/tessavox/engine/receiver.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "pkg/base/log.h"
#include "pkg/tessavox/engine/formats.h"

namespace tessavox {

namespace {

constexpr std::int32_t kDefaultBufferMs = 500;
constexpr std::int32_t kDefaultBufferCapacity = 1048576;
constexpr std::size_t kOutputCapacity = 10;

void defaultText(std::string& field, const char* value) {
  if (field.empty()) field = value;
}

void defaultNumber(std::int32_t& field, std::int32_t value) {
  if (field == 0) field = value;
}

protocol::Config clientConfig(const ReceiverConfig& config, const std::string& server_addr,
                              std::vector<protocol::AudioFormat> formats) {
  protocol::Config out;
  out.ServerAddr = server_addr;
  out.ClientID = config.ClientID;
  out.Name = config.PlayerName;
  out.Version = 1;
  out.DeviceInfo = {.ProductName = config.DeviceInfo.ProductName,
                    .Manufacturer = config.DeviceInfo.Manufacturer,
                    .SoftwareVersion = config.DeviceInfo.SoftwareVersion};
  out.PlayerV1Support.SupportedFormats = std::move(formats);
  out.PlayerV1Support.BufferCapacity = config.BufferCapacity;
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
  if (config.ServerAddr.empty()) return base::Fail("ReceiverConfig.ServerAddr is required");
  defaultNumber(config.BufferMs, kDefaultBufferMs);
  defaultNumber(config.BufferCapacity, kDefaultBufferCapacity);
  defaultText(config.DeviceInfo.ProductName, "Tessavox Player");
  defaultText(config.DeviceInfo.Manufacturer, "Tessavox");
  defaultText(config.DeviceInfo.SoftwareVersion, "1.3.0");
  return std::unique_ptr<Receiver>(new Receiver(std::move(config)));
}

Receiver::Receiver(ReceiverConfig config)
    : config_(std::move(config)),
      clockSync_(sync::NewClockSync()),
      output_(std::make_shared<task::Chan<audio::Buffer>>(kOutputCapacity)),
      serverAddr_(config_.ServerAddr),
      clockNow_([clock = clockSync_.get()] { return clock->ServerMicrosNow(); }) {}

Receiver::~Receiver() {
  if (!closed_) stopAll();
}

protocol::Client* Receiver::client() const {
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
    client_ = std::move(made);
  }
  if (base::Status connected = client.Connect(cancel); !connected) {
    return base::Fail("connection failed", connected.error());
  }
  if (config_.OnCommand) go("tv-rx-commands", [this, &client] { forwardCommands(client); });
  base::Logf("Connected to server: {}", serverAddr_);
  performInitialSync(client, cancel);
  if (cancel.Fired()) {
    // The caller has given up on this connection; the destructor ends it.
    return base::Fail("connection failed", base::Error("cancelled"));
  }

  go("tv-rx-watch", [this, &client] { watchConnection(client); });
  go("tv-rx-clock", [this, &client] { clockSyncLoop(client); });
  go("tv-rx-stream", [this, &client] { followStream(client); });
  go("tv-rx-state", [this, &client] { handleServerState(client); });
  go("tv-rx-metadata", [this] { metadataApplyLoop(); });
  return {};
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
      notifyError(base::Error(fmt::format("receiver task {} failed: {}", name, what)));
    } catch (...) {
    }
    ctx_.Fire();
  });
}

void Receiver::forwardCommands(protocol::Client& client) {
  consume(client.ControlMsgs,
          [this](const protocol::PlayerCommand& command) { config_.OnCommand(command); });
}

void Receiver::watchConnection(protocol::Client& client) {
  task::Select sel;
  const std::size_t ended = sel.On(ctx_);
  sel.On(client.Done());
  if (sel.Wait() == ended) return;
  base::LogLine("Server connection lost, shutting down receiver");
  notifyError(base::Error("server connection lost"));
  // Every task ends on it; the stream task also stops the current stream's
  // scheduler and decoder, so that none outlives the connection.
  ctx_.Fire();
}

void Receiver::notifyError(const base::Error& err) {
  if (config_.OnError) {
    config_.OnError(err);
  } else {
    base::Logf("Receiver error: {}", err);
  }
}

std::shared_ptr<Scheduler> Receiver::currentScheduler() const {
  std::lock_guard lock(streamMu_);
  return scheduler_;
}

ReceiverStats Receiver::Stats() const {
  ReceiverStats stats;
  if (const std::shared_ptr<Scheduler> scheduler = currentScheduler()) {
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
  if (protocol::Client* c = client()) c->Close();
  // The stream task stops the current stream's scheduler and closes its
  // decoder as it ends, after the stream's forwarding task has ended.
  tasks_.Wait();
  output_->Close();
}

}  // namespace tessavox
