#include "pkg/tessavox/engine/stream_follower.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "pkg/audio/decode/chunk_limit.h"
#include "pkg/audio/decode/flac.h"
#include "pkg/audio/decode/opus_stub.h"
#include "pkg/audio/decode/pcm.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"

namespace tessavox::engine {

namespace {

constexpr auto kBatch = std::chrono::milliseconds(Scheduler::kBufferMs);

// Standard alphabet, "=" padding required, nothing else accepted.
base::Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return v;
  }();
  auto illegal = [](std::size_t at) {
    return base::Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Only in the last two places of the last group, and only at its end.
        if (!last || k < 2 || (k == 2 && text[i + 3] != '=')) return illegal(i + k);
        ++padding;
        group <<= 6;
        continue;
      }
      const std::int8_t value = kValues[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return illegal(i + k);
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

// "stream/clear" and "stream/end" concern the player when they name no role
// or name it.
bool forPlayer(const std::vector<std::string>& roles) {
  return roles.empty() || std::find(roles.begin(), roles.end(), "player") != roles.end();
}

void closeDecoder(std::unique_ptr<decode::Decoder> decoder) {
  if (!decoder) return;
  if (base::Status closed = decoder->Close(); !closed) {
    base::Logf("Receiver: decoder close error: {}", closed.error());
  }
}

}  // namespace

base::Result<std::unique_ptr<decode::Decoder>> StreamFollower::defaultDecoder(
    const audio::Format& format) {
  if (format.Codec == "pcm") return decode::NewPCM(format);
  if (format.Codec == "flac") return decode::NewFLAC(format);
  if (format.Codec == "opus") return decode::NewOpus(format);
  return base::Fail(fmt::format("unsupported codec: {}", format.Codec));
}

StreamFollower::StreamFollower(const ReceiverConfig& config,
                               std::shared_ptr<sync::ClockSync> clockSync,
                               std::shared_ptr<task::Chan<audio::Buffer>> output,
                               std::shared_ptr<DirectPlay> directPlay,
                               std::shared_ptr<OwnerCalls> ownerCalls,
                               std::shared_ptr<OwnerMail> mail, task::Signal ended)
    : config_(config),
      clockSync_(std::move(clockSync)),
      output_(std::move(output)),
      directPlay_(std::move(directPlay)),
      ownerCalls_(std::move(ownerCalls)),
      mail_(std::move(mail)),
      ended_(std::move(ended)) {}

StreamFollower::~StreamFollower() { Stop(); }

void StreamFollower::AddCases(task::Select& sel, protocol::Client& client) {
  client_ = &client;
  schedulerCases_.emplace(sel, *output_);
  // The client's queues are never closed: a receive case always holds a
  // message.
  auto takeOldest = [this] {
    fillHeads();
    handleOldest();
  };
  startCase_ = sel.Recv(client.StreamStart, start_, takeOldest);
  chunkCase_ = sel.Recv(client.AudioChunks, chunk_, takeOldest);
  clearCase_ = sel.Recv(client.StreamClear, clear_, takeOldest);
  endCase_ = sel.Recv(client.StreamEnd, end_, takeOldest);
  groupCase_ = sel.Recv(client.GroupUpdate, group_, takeOldest);
  // Ready at once while a message is held: one is handled per turn, so the
  // owner's other cases are served between them.
  workCase_ = sel.Until(task::Clock::time_point::max(), takeOldest);
  startedCase_ = sel.Recv(started_, startedToken_, [this] { finishStreamStart(); });
}

void StreamFollower::Arm() {
  // Nothing is read while the owner prepares a new stream.
  const bool starting = startingFormat_.has_value();
  // Awake anyway: whatever has arrived is taken now, one message a turn, so
  // that a backlog drains as fast as it decodes and the other cases are
  // served between its messages.
  if (!starting) fillHeads();
  const task::Clock::time_point tick = schedulerCases_->Arm(scheduler_.get());
  // While playing, the engine is not woken for an arrival: it waits for the
  // next tick, a buffer's time at most, or two while what waits already
  // reaches past that tick (a tick that releases two buffers). Chunks come
  // far ahead of their play time, and the engine wakes once per release
  // instead of once per chunk as well.
  const auto untilTick = tick - task::Clock::now();
  const bool tickSoon =
      tick != task::Clock::time_point::max() &&
      (untilTick <= kBatch || (untilTick <= 2 * kBatch && scheduler_->WaitsPast(tick)));
  // A queue whose head is held is not watched: its next message stays queued.
  const bool read = !starting && !tickSoon;
  startCase_.Enable(read && !start_);
  chunkCase_.Enable(read && !chunk_);
  clearCase_.Enable(read && !clear_);
  endCase_.Enable(read && !end_);
  groupCase_.Enable(read && !group_);
  workCase_.SetUntil(starting || headsEmpty() ? task::Clock::time_point::max()
                                              : task::Clock::time_point::min());
  startedCase_.Enable(starting);
}

bool StreamFollower::headsEmpty() const {
  return !start_ && !chunk_ && !clear_ && !end_ && !group_;
}

void StreamFollower::fillHeads() {
  auto fill = [](auto& ch, auto& head) {
    if (head) return false;
    head = ch.TryRecv();
    return head.has_value();
  };
  bool more = true;
  while (more) {
    more = false;
    more |= fill(client_->StreamStart, start_);
    more |= fill(client_->AudioChunks, chunk_);
    more |= fill(client_->StreamClear, clear_);
    more |= fill(client_->StreamEnd, end_);
    more |= fill(client_->GroupUpdate, group_);
  }
}

void StreamFollower::handleOldest() {
  int oldest = -1;
  std::uint64_t stamp = 0;
  auto consider = [&](int which, const auto& head) {
    if (head && (oldest < 0 || head->Arrival < stamp)) {
      oldest = which;
      stamp = head->Arrival;
    }
  };
  consider(0, start_);
  consider(1, chunk_);
  consider(2, clear_);
  consider(3, end_);
  consider(4, group_);
  switch (oldest) {
    case 0:
      handleStreamStart(*std::exchange(start_, std::nullopt));
      break;
    case 1:
      handleAudioChunk(*std::exchange(chunk_, std::nullopt));
      break;
    case 2:
      handleStreamClear(*std::exchange(clear_, std::nullopt));
      break;
    case 3:
      handleStreamEnd(*std::exchange(end_, std::nullopt));
      break;
    case 4:
      handleGroupUpdate(*std::exchange(group_, std::nullopt));
      break;
    default:
      break;
  }
}

void StreamFollower::Stop() {
  // The stopped scheduler stays for its counters.
  if (scheduler_) scheduler_->Stop();
  closeDecoder(std::move(decoder_));
  closeDecoder(std::move(startingDecoder_));
}

std::shared_ptr<Scheduler> StreamFollower::CurrentScheduler() const {
  std::lock_guard lock(streamMu_);
  return scheduler_;
}

void StreamFollower::handleStreamStart(const protocol::StreamStart& start) {
  if (!start.Player) {
    base::LogLine("Received stream/start with no player info");
    return;
  }
  const protocol::StreamStartPlayer& player = *start.Player;
  base::Logf("Stream starting: {} {}Hz {}ch {}bit", base::Shorten(player.Codec), player.SampleRate,
             player.Channels, player.BitDepth);
  audio::Format format{.Codec = player.Codec,
                       .SampleRate = player.SampleRate,
                       .Channels = player.Channels,
                       .BitDepth = player.BitDepth};
  if (!player.CodecHeader.empty()) {
    if (auto header = decodeBase64(player.CodecHeader)) {
      format.CodecHeader = std::move(*header);
    } else {
      base::Logf("Failed to decode codec_header: {}", header.error());
    }
  }

  auto made = config_.DecoderFactory ? config_.DecoderFactory(format) : defaultDecoder(format);
  if (!made) {
    mail_->PostError(base::Error::Wrap("failed to create decoder", made.error()));
    return;
  }
  startingDecoder_ = std::move(*made);
  startingFormat_ = std::move(format);
  if (!config_.OnStreamStart) return finishStreamStart();
  OwnerCall call = [this, format = *startingFormat_] {
    config_.OnStreamStart(format);
    (void)started_.TrySend('s');
  };
  // One start is under way at a time, so there is room unless the owner's
  // task has ended.
  if (ownerCalls_->TrySend(call) != OwnerCalls::SendStatus::kSent) call();
}

void StreamFollower::finishStreamStart() {
  std::unique_ptr<decode::Decoder> decoder = std::move(startingDecoder_);
  audio::Format format = *std::exchange(startingFormat_, std::nullopt);
  if (ended_.Fired()) {
    // Ended while the owner prepared: the stream would outlive the receiver.
    closeDecoder(std::move(decoder));
    return;
  }
  std::shared_ptr<Scheduler> scheduler = NewScheduler(
      clockSync_, config_.BufferMs, config_.StaticDelayMs,
      {.now = {}, .lead = config_.OutputLead, .output = output_, .directPlay = directPlay_});
  {
    std::lock_guard lock(streamMu_);
    std::swap(scheduler_, scheduler);
  }
  // What the old stream still holds is never played.
  if (scheduler) scheduler->Stop();
  closeDecoder(std::exchange(decoder_, std::move(decoder)));
  format_ = std::move(format);
}

void StreamFollower::handleAudioChunk(const protocol::AudioChunk& chunk) {
  if (!decoder_) return;
  base::Result<std::vector<std::int32_t>> samples = decoder_->Decode(chunk.Data);
  if (!samples) {
    // The chunk is lost; the decoder goes on with the next one.
    if (const auto held = decodeErrors_.Allow()) {
      const base::Error err = base::Error::Wrap("decode error", samples.error());
      mail_->PostError(*held == 0 ? err
                                  : base::Error(fmt::format("{} ({} more since the last report)",
                                                            err.Message(), *held),
                                                err));
    }
    return;
  }
  if (samples->empty()) return;
  // Whatever the decoder's own notion of the stream, a chunk is a moment of
  // the declared one.
  if (const std::size_t most = decode::MaxChunkSamples(*format_); samples->size() > most) {
    if (const auto held = oversizeChunks_.Allow()) {
      base::Logf(
          "Refusing an audio chunk of {} samples: more than the {} one chunk of {}Hz/{}ch "
          "may hold{}",
          samples->size(), most, format_->SampleRate, format_->Channels, base::HeldBackNote(*held));
    }
    return;
  }
  scheduler_->Schedule({.Timestamp = chunk.Timestamp,
                        .PlayAt = {},
                        .Samples = std::move(*samples),
                        .Format = *format_});
}

void StreamFollower::handleStreamClear(const protocol::StreamClear& clear) {
  base::Logf("Stream clear received for roles: {}", base::Shorten(base::FormatList(clear.Roles)));
  if (forPlayer(clear.Roles) && scheduler_) scheduler_->Clear();
}

void StreamFollower::handleStreamEnd(const protocol::StreamEnd& end) {
  base::Logf("Stream end received for roles: {}", base::Shorten(base::FormatList(end.Roles)));
  if (forPlayer(end.Roles)) mail_->PostStreamEnd();
}

void StreamFollower::handleGroupUpdate(const protocol::GroupUpdate& update) {
  if (update.PlaybackState) {
    const std::string& state = *update.PlaybackState;
    base::Logf("Group playback state: {}", base::Shorten(state));
    if ((state == "paused" || state == "stopped") && scheduler_) scheduler_->Clear();
    mail_->PostGroupPlaybackState(state);
  }
  if (update.GroupID) base::Logf("Joined group: {}", base::Shorten(*update.GroupID));
}

}  // namespace tessavox::engine
