// The tasks that follow the server's audio stream.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "pkg/audio/decode/flac.h"
#include "pkg/audio/decode/opus_stub.h"
#include "pkg/audio/decode/pcm.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/tessavox/engine/receiver.h"

namespace tessavox {

namespace {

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

void closeDecoder(const std::shared_ptr<decode::Decoder>& decoder) {
  if (!decoder) return;
  if (base::Status closed = decoder->Close(); !closed) {
    base::Logf("Receiver: decoder close error: {}", closed.error());
  }
}

}  // namespace

base::Result<std::unique_ptr<decode::Decoder>> Receiver::defaultDecoder(
    const audio::Format& format) {
  if (format.Codec == "pcm") return decode::NewPCM(format);
  if (format.Codec == "flac") return decode::NewFLAC(format);
  if (format.Codec == "opus") return decode::NewOpus(format);
  return base::Fail(fmt::format("unsupported codec: {}", format.Codec));
}

namespace {

// The oldest message waiting at the head of each stream queue. The reader
// queues every message before it reads the next, so once every empty queue
// has been seen empty after the others' heads were taken, the smallest stamp
// among the heads is the oldest message of all.
struct StreamHeads {
  std::optional<protocol::StreamStart> start;
  std::optional<protocol::AudioChunk> chunk;
  std::optional<protocol::StreamClear> clear;
  std::optional<protocol::StreamEnd> end;
  std::optional<protocol::GroupUpdate> group;

  bool Empty() const { return !start && !chunk && !clear && !end && !group; }

  // Takes what waits at the head of each queue whose head is not yet held,
  // until a pass finds nothing new.
  void Fill(protocol::Client& client) {
    bool more = true;
    while (more) {
      more = false;
      more |= fill(client.StreamStart, start);
      more |= fill(client.AudioChunks, chunk);
      more |= fill(client.StreamClear, clear);
      more |= fill(client.StreamEnd, end);
      more |= fill(client.GroupUpdate, group);
    }
  }

  // The held message with the smallest stamp; 0 to 4 in the order above.
  int Oldest() const {
    int oldest = -1;
    std::uint64_t stamp = 0;
    auto consider = [&](int which, const auto& head) {
      if (head && (oldest < 0 || head->Arrival < stamp)) {
        oldest = which;
        stamp = head->Arrival;
      }
    };
    consider(0, start);
    consider(1, chunk);
    consider(2, clear);
    consider(3, end);
    consider(4, group);
    return oldest;
  }

 private:
  template <class T>
  static bool fill(task::Chan<T>& ch, std::optional<T>& head) {
    if (head) return false;
    head = ch.TryRecv();
    return head.has_value();
  }
};

}  // namespace

void Receiver::followStream(protocol::Client& client) {
  StreamTasks running;
  StreamHeads heads;
  // Waits for the next message when none is held.
  task::Select sel;
  const std::size_t stop = sel.On(ctx_);
  sel.Recv(client.StreamStart, heads.start);
  sel.Recv(client.AudioChunks, heads.chunk);
  sel.Recv(client.StreamClear, heads.clear);
  sel.Recv(client.StreamEnd, heads.end);
  sel.Recv(client.GroupUpdate, heads.group);
  for (;;) {
    if (heads.Empty() && sel.Wait() == stop) break;
    if (ctx_.Fired()) break;
    heads.Fill(client);
    switch (heads.Oldest()) {
      case 0:
        handleStreamStart(*heads.start, running);
        heads.start.reset();
        break;
      case 1:
        handleAudioChunk(*heads.chunk);
        heads.chunk.reset();
        break;
      case 2:
        handleStreamClear(*heads.clear);
        heads.clear.reset();
        break;
      case 3:
        handleStreamEnd(*heads.end);
        heads.end.reset();
        break;
      case 4:
        handleGroupUpdate(*heads.group);
        heads.group.reset();
        break;
      default:
        break;  // the client's queues are never closed
    }
  }

  // The receiver has ended, by Close or a lost connection: the current
  // stream's tick task and decoding task end with it.
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<decode::Decoder> decoder;
  {
    std::lock_guard lock(streamMu_);
    scheduler = scheduler_;
    decoder = decoder_;
  }
  if (scheduler) scheduler->Stop();
  closeDecoder(decoder);
  running.tick.Join();
}

void Receiver::handleStreamStart(const protocol::StreamStart& start, StreamTasks& running) {
  if (!start.Player) {
    base::LogLine("Received stream/start with no player info");
    return;
  }
  const protocol::StreamStartPlayer& player = *start.Player;
  base::Logf("Stream starting: {} {}Hz {}ch {}bit", player.Codec, player.SampleRate,
             player.Channels, player.BitDepth);
  auto format = std::make_shared<audio::Format>(audio::Format{.Codec = player.Codec,
                                                              .SampleRate = player.SampleRate,
                                                              .Channels = player.Channels,
                                                              .BitDepth = player.BitDepth});
  if (!player.CodecHeader.empty()) {
    if (auto header = decodeBase64(player.CodecHeader)) {
      format->CodecHeader = std::move(*header);
    } else {
      base::Logf("Failed to decode codec_header: {}", header.error());
    }
  }

  auto made = config_.DecoderFactory ? config_.DecoderFactory(*format) : defaultDecoder(*format);
  if (!made) {
    notifyError(base::Error::Wrap("failed to create decoder", made.error()));
    return;
  }
  std::shared_ptr<decode::Decoder> decoder = std::move(*made);
  if (config_.OnStreamStart) config_.OnStreamStart(*format);
  if (ctx_.Fired()) {
    // Ended while the owner prepared: the stream would outlive the receiver.
    closeDecoder(decoder);
    return;
  }

  // Released buffers go straight to the receiver's queue: the hand-over
  // ends with the scheduler's Stop, as the stream ends.
  std::shared_ptr<Scheduler> scheduler =
      NewScheduler(clockSync_, config_.BufferMs, config_.StaticDelayMs,
                   {.now = {}, .lead = config_.OutputLead, .output = output_});
  std::shared_ptr<Scheduler> previousScheduler;
  std::shared_ptr<decode::Decoder> previousDecoder;
  {
    std::lock_guard lock(streamMu_);
    previousScheduler = std::exchange(scheduler_, scheduler);
    previousDecoder = std::exchange(decoder_, decoder);
    format_ = std::move(format);
  }
  if (previousScheduler) previousScheduler->Stop();
  closeDecoder(previousDecoder);
  // It ends on the Stop just given; joined so that the old stream's buffers
  // come out before the new ones and no thread is left behind.
  running.tick.Join();

  running.tick = task::Task("tv-rx-tick", [scheduler] { scheduler->Run(); });
}

void Receiver::handleAudioChunk(const protocol::AudioChunk& chunk) {
  std::shared_ptr<decode::Decoder> decoder;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<const audio::Format> format;
  {
    std::lock_guard lock(streamMu_);
    decoder = decoder_;
    scheduler = scheduler_;
    format = format_;
  }
  if (!decoder || !scheduler) return;
  base::Result<std::vector<std::int32_t>> samples = decoder->Decode(chunk.Data);
  if (!samples) {
    // The chunk is lost; the decoder goes on with the next one.
    if (const auto held = decodeErrors_.Allow()) {
      const base::Error err = base::Error::Wrap("decode error", samples.error());
      notifyError(*held == 0 ? err
                             : base::Error(fmt::format("{} ({} more since the last report)",
                                                       err.Message(), *held),
                                           err));
    }
    return;
  }
  if (samples->empty()) return;
  scheduler->Schedule({.Timestamp = chunk.Timestamp,
                       .PlayAt = {},
                       .Samples = std::move(*samples),
                       .Format = *format});
}

void Receiver::handleStreamClear(const protocol::StreamClear& clear) {
  base::Logf("Stream clear received for roles: {}", base::FormatList(clear.Roles));
  if (!forPlayer(clear.Roles)) return;
  if (const std::shared_ptr<Scheduler> scheduler = currentScheduler()) scheduler->Clear();
}

void Receiver::handleStreamEnd(const protocol::StreamEnd& end) {
  base::Logf("Stream end received for roles: {}", base::FormatList(end.Roles));
  if (forPlayer(end.Roles) && config_.OnStreamEnd) config_.OnStreamEnd();
}

void Receiver::handleGroupUpdate(const protocol::GroupUpdate& update) {
  if (update.PlaybackState) {
    const std::string& state = *update.PlaybackState;
    base::Logf("Group playback state: {}", state);
    if (state == "paused" || state == "stopped") {
      if (const std::shared_ptr<Scheduler> scheduler = currentScheduler()) scheduler->Clear();
    }
  }
  if (update.GroupID) base::Logf("Joined group: {}", *update.GroupID);
}

}  // namespace tessavox
