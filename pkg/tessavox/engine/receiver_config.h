#pragma once

// What a receiver is given and what it reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/audio/decode/decoder.h"
#include "pkg/audio/types.h"
#include "pkg/base/error.h"
#include "pkg/protocol/messages.h"
#include "pkg/sync/clock.h"
#include "pkg/tessavox/engine/metadata.h"
#include "pkg/tessavox/engine/scheduler.h"

namespace tessavox::engine {

// The device description of the hello, as the protocol carries it.
using DeviceInfo = protocol::DeviceInfo;

using DecoderFactory =
    std::function<base::Result<std::unique_ptr<decode::Decoder>>(const audio::Format&)>;

// What every connection of a player is made with: its settings, and the
// owner's callbacks that reach each receiver unchanged. The player's own
// configuration holds it too, and hands it on whole.
struct ConnectionSettings {
  std::string ServerAddr{};  // host:port; required
  std::string PlayerName{};
  std::int32_t BufferMs = 0;  // 0 selects 500
  std::int32_t StaticDelayMs = 0;
  std::string PreferredCodec{};
  std::int32_t BufferCapacity = 0;  // bytes; 0 selects 1048576
  std::int32_t MaxSampleRate = 0;   // 0 or less: no cap
  std::int32_t MaxBitDepth = 0;     // 0 or less: no cap
  std::string ClientID{};           // required by Connect
  tessavox::engine::DeviceInfo DeviceInfo{};
  // Replaces the built-in choice of decoder by codec.
  tessavox::engine::DecoderFactory DecoderFactory{};
  std::function<void(const Metadata&)> OnMetadata{};
  std::function<void(const base::Error&)> OnError{};
};

// The settings and callbacks of one receiver. The callbacks run on the
// receiver's owner task, one at a time, where a slow one delays only the
// callbacks behind it: of metadata, stream ends and group states only the
// latest waits for it. None may destroy the receiver.
struct ReceiverConfig : ConnectionSettings {
  // The specific rates the probed device opens; empty: any below the cap.
  std::vector<std::int32_t> DeviceSampleRates{};
  // How long before its play time a buffer has to reach the output; called
  // on the scheduler's tick. Empty: no lead.
  tessavox::engine::OutputLead OutputLead{};
  // Plays a released buffer on the engine task when it can without waiting
  // (true), else leaves it to Output (false, having done nothing). Called
  // only while the consumer of Output has reported every buffer it took
  // with AudioConsumed. Empty: every buffer goes to Output.
  std::function<bool(audio::Buffer&)> PlayNow{};
  std::function<void(const audio::Format&)> OnStreamStart{};
  std::function<void()> OnStreamEnd{};
  // The group's playback state ("playing", "paused", "stopped", ...) from
  // each group update that carries one, in the order of the stream events.
  std::function<void(const std::string&)> OnGroupPlaybackState{};
  std::function<void(const protocol::PlayerCommand&)> OnCommand{};
};

// Counters of the current stream's scheduler and the clock's figures.
struct ReceiverStats {
  std::int64_t Received = 0;
  std::int64_t Played = 0;
  std::int64_t Dropped = 0;
  std::int32_t BufferDepth = 0;  // ms
  std::int64_t SyncRTT = 0;      // µs
  sync::Quality SyncQuality{};
};

}  // namespace tessavox::engine
