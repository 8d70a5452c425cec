#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// A small Tessavox server for trying the player out and for end-to-end tests:
// it answers the handshake and the time exchanges, and streams a tone or a WAV
// file to every player that connects, each from its own start.
namespace tessavox::trial {

struct TrialConfig {
  // host:port; port 0 picks a free port (see Port()).
  std::string listen = "127.0.0.1:8927";
  // Server clock = local wall clock + offset, drifting by drift_ppm from the
  // moment the server starts.
  int64_t clockOffsetMs = 0;
  double clockDriftPpm = 0;
  // Each chunk leaves lead_ms (on the server clock) before its play time.
  // Streams start on a frame of the whole-second grid.
  int leadMs = 500;
  int chunkMs = 20;
  // The tone, unless wav_path names a WAV file (16 or 24-bit PCM), whose rate
  // and channel count then replace sample_rate and channels.
  double toneHz = 1000;
  double amplitude = 0.5;  // of full scale, 0 to 1
  std::string wavPath;
  // A full-scale click on the first frame of every whole server second, on
  // every channel, over the tone or the file.
  bool click = false;
  std::string codec = "pcm";  // "pcm" or "flac"
  int bitDepth = 16;          // 16 or 24
  int sampleRate = 48000;
  int channels = 2;
  // Length of each stream; 0: endless (a WAV file plays once).
  double durationS = 0;
  // Now-playing metadata; sent only when one of them is set.
  std::string title;
  std::string artist;
  std::string album;
  // Each connection is closed abruptly this long after its stream started; 0: never.
  double dropAfterS = 0;
  // After a drop the server stops listening this long; 0: it keeps listening.
  double restartAfterS = 0;
  // Players beyond this many at once are refused (HTTP 503); 0: no limit.
  int maxConnections = 0;
  // When set, the server announces itself by mDNS as a server instance of
  // this name, on the port it listens on, until it stops (with a goodbye).
  // Players find it at the addresses of the host's interfaces, so listen on
  // one of them (0.0.0.0), not on loopback.
  std::optional<std::string> mdnsName;
  // Keep every chunk sent, for Sent(). Off by default: an endless stream
  // would grow without bound.
  bool recordSent = false;
  // Receives each output line (without line feed) on the server's thread;
  // the first one, "listening on HOST:PORT", comes before NewTrialServer returns.
  std::function<void(std::string_view)> onLine;
};

// One audio chunk as sent: its server timestamp and its samples at 24-bit
// scale, as a player's decoder gives them back.
struct SentChunk {
  int64_t timestampUs = 0;
  std::vector<int32_t> samples;
};

struct TrialStats {
  int64_t connections = 0;  // WebSocket sessions accepted so far
  int64_t active = 0;       // sessions open now
  int64_t rejected = 0;     // upgrades refused (wrong path, too many players)
  int64_t messages = 0;     // text and binary messages received
  int64_t timeReplies = 0;
  int64_t chunksSent = 0;
  int64_t streamsEnded = 0;
  int64_t drops = 0;
};

class TrialServer {
 public:
  struct Impl;
  explicit TrialServer(std::unique_ptr<Impl> impl);
  TrialServer(const TrialServer&) = delete;
  TrialServer& operator=(const TrialServer&) = delete;
  // Stops the server.
  ~TrialServer();

  // The port actually listened on.
  uint16_t Port() const;
  // "host:port" as a player's server address.
  std::string Address() const;
  // Withdraws the announcement, closes the listener and every connection
  // abruptly, and joins the server's thread. Idempotent, but not for two threads at once.
  void Stop();
  TrialStats Stats() const;
  // Sends a text message (its type and its payload as JSON) to every
  // connected player, from the server's thread; for tests of server commands
  // and metadata updates.
  void SendText(std::string_view type, std::string_view payloadJson);
  // The chunks sent on connection n (numbered from 1 in the order of
  // acceptance), when record_sent is set; empty otherwise.
  std::vector<SentChunk> Sent(int connection) const;
  // The server clock, in microseconds.
  int64_t ServerMicrosNow() const;
  // The server clock at a wall-clock instant (microseconds since the epoch),
  // and the wall-clock instant of a server time.
  int64_t ServerMicrosAt(int64_t wallUs) const;
  int64_t WallMicrosAt(int64_t serverUs) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Checks the configuration, opens the source, listens, announces the server
// when asked to, and runs it on a thread of its own.
base::Result<std::unique_ptr<TrialServer>> NewTrialServer(TrialConfig config);

}  // namespace tessavox::trial
