#include "pkg/tessavox/player/player.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "pkg/audio/output/miniaudio.h"
#include "pkg/audio/output/query.h"
#include "pkg/base/log.h"
#include "pkg/task/select.h"

namespace tessavox::player {

namespace {

constexpr std::int32_t kDefaultVolume = 100;
constexpr std::int32_t kDefaultBufferMs = 500;
constexpr std::chrono::nanoseconds kDefaultInitialDelay = std::chrono::milliseconds(500);
constexpr std::chrono::nanoseconds kDefaultMaxDelay = std::chrono::seconds(30);
constexpr double kDefaultMultiplier = 2.0;

}  // namespace

std::unique_ptr<Player> NewPlayer(PlayerConfig config) {
  if (config.Volume == 0) config.Volume = kDefaultVolume;
  if (config.BufferMs == 0) config.BufferMs = kDefaultBufferMs;
  if (ReconnectConfig& rc = config.Reconnect; rc.Enabled) {
    if (rc.InitialDelay <= std::chrono::nanoseconds::zero()) rc.InitialDelay = kDefaultInitialDelay;
    if (rc.MaxDelay <= std::chrono::nanoseconds::zero()) rc.MaxDelay = kDefaultMaxDelay;
    if (rc.Multiplier <= 1.0) rc.Multiplier = kDefaultMultiplier;
  }
  return std::unique_ptr<Player>(new Player(std::move(config)));
}

Player::Player(PlayerConfig config)
    : config_(std::move(config)),
      state_{.State = "idle", .Volume = config_.Volume},
      output_(config_.Output),
      engineOutput_(output_.get()),
      random_(std::random_device{}()) {}

Player::~Player() { (void)stopPlayback(); }

base::Status Player::Connect() {
  auto made = buildReceiver(config_.ServerAddr);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<engine::Receiver> receiver = std::move(*made);
  // Close gives up on a connection under way at once.
  if (base::Status connected = receiver->Connect(ctx_); !connected) return connected;

  const Feed feed = feedOf(*receiver);
  if (!install(std::move(receiver))) return {};
  notifyStateChange();
  // Started after the notification, so that a loss is told after it.
  task::Task playback("tv-play", [this, feed] { play(feed); });
  {
    std::lock_guard lock(stateMu_);
    if (!closed_) {
      playback_ = std::move(playback);
      return {};
    }
  }
  // A Close since the install found no task to join; this one ends with the
  // receiver that Close closed.
  playback.Join();
  return {};
}

base::Result<std::shared_ptr<engine::Receiver>> Player::buildReceiver(
    const std::string& serverAddr) {
  ensureCapsResolved();
  engine::ReceiverConfig rc;
  // The settings as they are (the caps as settled), to this address.
  static_cast<engine::ConnectionSettings&>(rc) = config_;
  rc.ServerAddr = serverAddr;
  rc.DeviceSampleRates = deviceSampleRates_;
  rc.OnStreamStart = [this](const audio::Format& format) { onStreamStart(format); };
  rc.OnStreamEnd = [this] { onStreamEnd(); };
  rc.OnGroupPlaybackState = [this](const std::string& state) { onGroupPlaybackState(state); };
  rc.OnCommand = [this](const protocol::PlayerCommand& command) { onCommand(command); };
  rc.PlayNow = [this](audio::Buffer& buffer) { return playNow(buffer); };
  rc.OutputLead = [this] {
    const output::Output* out = engineOutput_.load(std::memory_order_acquire);
    return out != nullptr ? out->Lead() : std::chrono::nanoseconds::zero();
  };
  auto made = engine::NewReceiver(std::move(rc));
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<engine::Receiver>(std::move(*made));
}

void Player::ensureCapsResolved() {
  if (capsResolved_) return;
  // Before the probe: a failed one is never repeated.
  capsResolved_ = true;
  if (config_.MaxSampleRate != 0 || config_.MaxBitDepth != 0) {
    base::Logf("Output capability cap: {} Hz / {}-bit (source: config)", config_.MaxSampleRate,
               config_.MaxBitDepth);
    return;
  }
  if (config_.Output) return;
  auto caps = output::QueryDeviceCapabilities(config_.AudioDevice);
  if (!caps) {
    base::Logf("Output capability probe failed ({}); advertising full format list", caps.error());
    return;
  }
  if (caps->MaxSampleRate == 0 && caps->MaxBitDepth == 0) {
    base::LogLine(
        "Output capability probe returned no native formats; advertising full format list");
    return;
  }
  config_.MaxSampleRate = caps->MaxSampleRate;
  config_.MaxBitDepth = caps->MaxBitDepth;
  // A device that does not resample (JACK) opens only these.
  deviceSampleRates_ = caps->SampleRates;
  base::Logf("Output capability cap: {} Hz / {}-bit (source: probe)", config_.MaxSampleRate,
             config_.MaxBitDepth);
}

void Player::onStreamStart(const audio::Format& format) {
  std::shared_ptr<output::Output> out;
  {
    std::lock_guard lock(stateMu_);
    // A receiver still starting a stream while Close runs must not bring a
    // new device up.
    if (closed_) return;
    out = output_;
  }
  if (!out) {
    // Made outside the lock; only the first one made is ever installed.
    std::shared_ptr<output::Output> made = output::NewMiniaudio(config_.AudioDevice);
    std::lock_guard lock(stateMu_);
    if (!output_) output_ = std::move(made);
    out = output_;
    engineOutput_.store(out.get(), std::memory_order_release);
  }

  if (base::Status opened = out->Open(format.SampleRate, format.Channels, format.BitDepth);
      !opened) {
    notifyError(base::Error::Wrap("failed to initialize output", opened.error()));
    return;
  }

  std::int32_t volume = 0;
  bool muted = false;
  {
    std::lock_guard lock(stateMu_);
    volume = state_.Volume;
    muted = state_.Muted;
    state_.Codec = format.Codec;
    state_.SampleRate = format.SampleRate;
    state_.Channels = format.Channels;
    state_.BitDepth = format.BitDepth;
    state_.State = "playing";
    // The stream's counters start from zero; so does the sink's share.
    lateDroppedBase_ = out->LateDropped();
  }
  out->SetVolume(volume);
  out->SetMuted(muted);
  notifyStateChange();
}

void Player::onStreamEnd() {
  {
    std::lock_guard lock(stateMu_);
    state_.State = "idle";
  }
  notifyStateChange();
}

void Player::onGroupPlaybackState(const std::string& state) {
  {
    std::lock_guard lock(stateMu_);
    const bool halted = state_.State == "paused" || state_.State == "stopped";
    if (state == "paused" || state == "stopped") {
      if (state_.State == state) return;
      state_.State = state;
    } else if (state == "playing" && halted) {
      // The stream carries on where it paused; no new start comes.
      state_.State = "playing";
    } else {
      return;
    }
  }
  notifyStateChange();
}

void Player::onCommand(const protocol::PlayerCommand& command) {
  if (command.Command == "mute") {
    (void)Mute(command.Mute);
  } else if (command.Command == "volume") {
    (void)SetVolume(command.Volume);
  }
}

Player::Feed Player::feedOf(const engine::Receiver& receiver) {
  return {
      .queue = receiver.Output(), .done = receiver.Done(), .consumed = receiver.AudioConsumed()};
}

void Player::play(Feed feed) {
  for (;;) {
    if (base::Status ran = guarded([&] { consumeAudio(feed); }); !ran) {
      notifyError(base::Error::Wrap("audio consumer failed", ran.error()));
    }
    if (!config_.Reconnect.Enabled) {
      // Nothing replaces a lost connection: the player says so and stays.
      (void)retireLostReceiver(feed.done, "idle");
      return;
    }
    std::optional<Feed> next;
    if (base::Status ran = guarded([&] { next = replaceLostReceiver(feed.done); }); !ran) {
      notifyError(base::Error::Wrap("reconnect supervisor failed", ran.error()));
      return;
    }
    if (!next) return;
    feed = std::move(*next);
  }
}

void Player::consumeAudio(const Feed& feed) {
  task::Select sel;
  std::optional<audio::Buffer> buffer;
  const task::Select::Case stop = sel.On(ctx_);
  // What is left in a lost connection's queue is stale; it is never played.
  const task::Select::Case lost = sel.On(feed.done);
  sel.Recv(*feed.queue, buffer);
  // An output that cannot open fails every buffer, 50 a second: one report
  // a second of the same failure, counting the ones held back.
  struct {
    Player* player = nullptr;
    std::string kind;
    std::chrono::steady_clock::time_point last{};
    std::int64_t held = 0;
    void Report(const base::Error& cause) {
      const auto now = std::chrono::steady_clock::now();
      if (cause.Message() == kind && now - last < std::chrono::seconds(1)) {
        ++held;
        return;
      }
      const base::Error err = base::Error::Wrap("playback error", cause);
      player->notifyError(
          cause.Message() == kind && held > 0
              ? base::Error(fmt::format("{} ({} more suppressed)", err.Message(), held), err)
              : err);
      kind = cause.Message();
      last = now;
      held = 0;
    }
  } playbackErrors;
  playbackErrors.player = this;
  for (;;) {
    const task::Select::Case taken = sel.Wait();
    if (taken == stop || taken == lost || !buffer) return;
    std::shared_ptr<output::Output> out;
    {
      std::lock_guard lock(stateMu_);
      out = output_;
    }
    base::Status written;
    const base::Status ran = guarded([&] {
      if (config_.ProcessCallback) config_.ProcessCallback(buffer->Samples);
      if (out) {
        written = out->WriteAt(buffer->Samples, buffer->PlayAt);
      }
    });
    if (!ran) written = ran;
    if (!written) playbackErrors.Report(written.error());
    buffer.reset();
    feed.consumed();
  }
}

bool Player::playNow(audio::Buffer& buffer) {
  // The callback and the error reports stay with the playback task.
  if (config_.ProcessCallback) return false;
  output::Output* out = engineOutput_.load(std::memory_order_acquire);
  return out != nullptr && out->TryWriteAt(buffer.Samples, buffer.PlayAt);
}

base::Status Player::SetVolume(std::int32_t volume) {
  volume = std::clamp(volume, 0, 100);
  bool connected = false;
  std::shared_ptr<output::Output> out;
  {
    std::lock_guard lock(stateMu_);
    state_.Volume = volume;
    out = output_;
    connected = receiver_ && state_.Connected;
  }
  // A muted sink stays silent; it plays at this volume once unmuted.
  if (out) out->SetVolume(volume);
  if (connected) (void)sendState();
  notifyStateChange();
  return {};
}

base::Status Player::Mute(bool muted) {
  std::int32_t volume = 0;
  bool connected = false;
  std::shared_ptr<output::Output> out;
  {
    std::lock_guard lock(stateMu_);
    state_.Muted = muted;
    volume = state_.Volume;
    out = output_;
    connected = receiver_ && state_.Connected;
  }
  if (out) {
    out->SetMuted(muted);
    if (!muted) out->SetVolume(volume);
  }
  if (connected) (void)sendState();
  notifyStateChange();
  return {};
}

base::Status Player::sendState() {
  std::shared_ptr<engine::Receiver> receiver;
  PlayerState state;
  {
    std::lock_guard lock(stateMu_);
    receiver = receiver_;
    state = state_;
  }
  protocol::Client* client = receiver ? receiver->client() : nullptr;
  if (!client) return {};
  return client->SendState({.State = "synchronized", .Volume = state.Volume, .Muted = state.Muted});
}

base::Status Player::SendCommand(std::string_view command) {
  std::shared_ptr<engine::Receiver> receiver;
  {
    std::lock_guard lock(stateMu_);
    receiver = receiver_;
  }
  protocol::Client* client = receiver ? receiver->client() : nullptr;
  if (!client) return base::Fail(base::ErrNotConnected());
  const nlohmann::json payload = {{"controller", {{"command", std::string(command)}}}};
  return client->Send("client/command", payload);
}

PlayerState Player::Status() const {
  std::lock_guard lock(stateMu_);
  return state_;
}

engine::ReceiverStats Player::Stats() const {
  std::shared_ptr<engine::Receiver> receiver;
  std::shared_ptr<output::Output> out;
  std::int64_t lateDroppedBase = 0;
  {
    std::lock_guard lock(stateMu_);
    receiver = receiver_;
    out = output_;
    lateDroppedBase = lateDroppedBase_;
  }
  if (!receiver) return {};
  engine::ReceiverStats stats = receiver->Stats();
  // Buffers that reached the sound device too late count as dropped too.
  if (out) stats.Dropped += std::max<std::int64_t>(out->LateDropped() - lateDroppedBase, 0);
  return stats;
}

base::Status Player::Close() {
  if (const std::shared_ptr<output::Output> out = stopPlayback()) (void)out->Close();
  {
    std::lock_guard lock(stateMu_);
    state_.Connected = false;
    state_.State = "idle";
  }
  notifyStateChange();
  return {};
}

bool Player::install(std::shared_ptr<engine::Receiver> receiver) {
  std::shared_ptr<output::Output> out;
  {
    std::lock_guard lock(stateMu_);
    if (!closed_) {
      receiver_ = std::move(receiver);
      state_.Connected = true;
      return true;
    }
    out = output_;
  }
  retire(std::move(receiver));
  // Its stream may have opened the output while Close closed it.
  if (out) (void)out->Close();
  return false;
}

void Player::retire(std::shared_ptr<engine::Receiver> receiver) {
  // Joins every task of the receiver, so that no copy held elsewhere can be
  // the last one while one of them still runs.
  if (receiver) (void)receiver->Close();
}

std::shared_ptr<output::Output> Player::stopPlayback() {
  ctx_.Fire();
  std::shared_ptr<engine::Receiver> receiver;
  task::Task playback;
  std::shared_ptr<output::Output> out;
  {
    std::lock_guard lock(stateMu_);
    closed_ = true;
    receiver = std::move(receiver_);
    playback = std::move(playback_);
    out = output_;
  }
  // Both before the output closes: a stream start on the receiver's owner
  // task may still open it, and the playback task write to it.
  retire(std::move(receiver));
  playback.Join();
  return out;
}

base::Status Player::guarded(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  } catch (...) {
    return base::Fail("unknown exception");
  }
}

void Player::notifyStateChange() {
  PlayerState copy;
  {
    std::lock_guard lock(stateMu_);
    copy = state_;
  }
  if (config_.OnStateChange) config_.OnStateChange(copy);
}

void Player::notifyError(const base::Error& err) {
  if (config_.OnError) {
    config_.OnError(err);
  } else {
    base::Logf("Player error: {}", err);
  }
}

}  // namespace tessavox::player
