/*
 * Fakes and helpers for player tests. RecordingOutput is an audio output that writes each call as
 * a text line into both a list and a channel, and queues every accepted write with its first
 * sample, size and timestamps; switches set under its mutex make opens or writes fail, slow writes
 * down, or accept immediate writes by a predicate. Observed routes the player's state changes and
 * error messages into channels that tests read with a timeout. The free functions build expected
 * states, an address that refuses connections, and protocol text.
 */
#include "pkg/tessavox/player/testing/player_testing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "pkg/base/local_clock.h"
#include "pkg/tessavox/engine/formats.h"

namespace tessavox::player {

// gtest finds this overload to print a PlayerState in failure messages; the doubled braces in the
// format string come out as literal braces.
void PrintTo(const PlayerState& s, std::ostream* os) {
  *os << fmt::format("{{{} vol={} muted={} {} {}/{}/{} connected={}}}", s.State, s.Volume, s.Muted,
                     s.Codec, s.SampleRate, s.Channels, s.BitDepth, s.Connected);
}

}  // namespace tessavox::player

namespace tessavox::testing {

base::Status RecordingOutput::Close() {
  // The hook is copied under the lock but run outside it, so a hook that calls back into this
  // output (every method takes mu_) does not deadlock; it runs before "close" is recorded.
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = onClose_;
  }
  if (hook) hook();
  record("close");
  return {};
}

base::Status RecordingOutput::Open(int32_t sampleRate, int32_t channels, int32_t bitDepth) {
  // Recorded before failOpen_ is checked, so a refused open still shows up in Calls and NextCall.
  record(fmt::format("open {}/{}/{}", sampleRate, channels, bitDepth));
  std::lock_guard lock(mu_);
  if (failOpen_) return base::Fail("device busy");
  return {};
}

void RecordingOutput::SetMuted(bool muted) {
  {
    std::lock_guard lock(mu_);
    heard_.muted = muted;
  }
  record(fmt::format("muted {}", muted));
}

void RecordingOutput::SetVolume(int32_t volume) {
  {
    std::lock_guard lock(mu_);
    heard_.volume = volume;
  }
  record(fmt::format("volume {}", volume));
}

RecordingOutput::Level RecordingOutput::Heard() const {
  std::lock_guard lock(mu_);
  return heard_;
}

base::Status RecordingOutput::Write(std::span<const int32_t> samples) {
  // A default time point means no scheduled play time.
  return WriteAt(samples, {});
}

base::Status RecordingOutput::WriteAt(std::span<const int32_t> samples,
                                      std::chrono::system_clock::time_point playAt) {
  bool fail = false;
  std::chrono::nanoseconds delay{};
  {
    std::lock_guard lock(mu_);
    // Counted even when the write is about to be refused.
    ++writes_;
    fail = failWrites_;
    delay = writeDelay_;
  }
  // The sleep happens with the lock released, and before the write is queued, so NextWrite sees it
  // only once the delay is over.
  if (delay > 0ns) std::this_thread::sleep_for(delay);
  (void)writeQueue_.TrySend(Written{.first = samples.empty() ? 0 : samples.front(),
                                    .size = samples.size(),
                                    .playAt = playAt,
                                    .at = base::LocalNow()});
  // The entry is already queued, so a refused write still appears in NextWrite.
  if (fail) return base::Fail("write refused");
  return {};
}

bool RecordingOutput::TryWriteAt(std::span<const int32_t> samples,
                                 std::chrono::system_clock::time_point playAt) {
  {
    std::lock_guard lock(mu_);
    // With no predicate every offer is refused and offers_ stays put; once a predicate is set it
    // gets the running index of each offer, refused ones included. A refused offer is neither
    // counted in writes_ nor queued.
    if (!acceptAtOnce_ || !acceptAtOnce_(offers_++)) return false;
    ++writes_;
  }
  (void)writeQueue_.TrySend(Written{.first = samples.empty() ? 0 : samples.front(),
                                    .size = samples.size(),
                                    .atOnce = true,
                                    .playAt = playAt,
                                    .at = base::LocalNow()});
  return true;
}

void RecordingOutput::AcceptAtOnce(std::function<bool(std::int64_t)> accept) {
  std::lock_guard lock(mu_);
  acceptAtOnce_ = std::move(accept);
}

void RecordingOutput::SlowWrites(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  writeDelay_ = delay;
}

void RecordingOutput::SetLead(std::chrono::nanoseconds lead) {
  std::lock_guard lock(mu_);
  lead_ = lead;
}

std::chrono::nanoseconds RecordingOutput::Lead() const {
  std::lock_guard lock(mu_);
  return lead_;
}

void RecordingOutput::FailOpen(bool fail) {
  std::lock_guard lock(mu_);
  failOpen_ = fail;
}

void RecordingOutput::OnClose(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(hook);
}

void RecordingOutput::FailWrites(bool fail) {
  std::lock_guard lock(mu_);
  failWrites_ = fail;
}

std::optional<std::string> RecordingOutput::NextCall(std::chrono::nanoseconds timeout) {
  return callQueue_.RecvFor(timeout);
}

std::vector<std::string> RecordingOutput::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<RecordingOutput::Written> RecordingOutput::NextWrite(
    std::chrono::nanoseconds timeout) {
  return writeQueue_.RecvFor(timeout);
}

std::int64_t RecordingOutput::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void RecordingOutput::record(std::string line) {
  {
    std::lock_guard lock(mu_);
    // The list is appended under the lock; the channel send happens outside it.
    calls_.push_back(line);
  }
  (void)callQueue_.TrySend(std::move(line));
}

std::string DeadAddr() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // Bound but never listened on, then closed: connections to it are refused.
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

void Observed::Attach(player::PlayerConfig& config) {
  // Replaces any callbacks already in the config; the lambdas capture this, so the Observed must
  // outlive the player's callbacks.
  config.OnStateChange = [this](const player::PlayerState& s) {
    (void)states.TrySend(player::PlayerState(s));
  };
  config.OnError = [this](const base::Error& e) { (void)errors.TrySend(std::string(e.Message())); };
}

std::optional<player::PlayerState> Observed::NextState(std::chrono::nanoseconds timeout) {
  return states.RecvFor(timeout);
}

std::optional<std::string> Observed::NextError(std::chrono::nanoseconds timeout) {
  return errors.RecvFor(timeout);
}

player::PlayerState State(std::string_view state, std::int32_t volume, bool muted, bool connected,
                          std::string_view codec, std::int32_t rate, std::int32_t channels,
                          std::int32_t bits) {
  // connected comes fourth among the parameters but is the last field set; codec and format follow
  // it.
  return {.State = std::string(state),
          .Volume = volume,
          .Muted = muted,
          .Codec = std::string(codec),
          .SampleRate = rate,
          .Channels = channels,
          .BitDepth = bits,
          .Connected = connected};
}

nlohmann::json HelloFormats(std::int32_t maxRate, std::int32_t maxBits) {
  nlohmann::json out = nlohmann::json::array();
  // Each format becomes one object in the array, keyed by the wire names.
  for (const protocol::AudioFormat& f : engine::buildSupportedFormats("", maxRate, maxBits)) {
    out.push_back({{"codec", f.Codec},
                   {"channels", f.Channels},
                   {"sample_rate", f.SampleRate},
                   {"bit_depth", f.BitDepth}});
  }
  return out;
}

std::string ClientStateText(std::int32_t volume, bool muted, std::int32_t bufferMs,
                            std::int32_t staticDelayMs) {
  // A volume of 0 is left out on the wire.
  const std::string vol = volume != 0 ? fmt::format("\"volume\":{},", volume) : "";
  // bufferMs fills both required_lead_time_ms and min_buffer_ms. For example, (100, false, 20, 0)
  // gives
  // ..."volume":100,"muted":false,"static_delay_ms":0,"required_lead_time_ms":20,"min_buffer_ms":20
  // inside the nested objects, then a newline.
  return fmt::format(
      R"({{"type":"client/state","payload":{{"available":true,"player":{{"state":"synchronized",)"
      R"({}"muted":{},"static_delay_ms":{},"required_lead_time_ms":{},"min_buffer_ms":{}}}}}}})"
      "\n",
      vol, muted, staticDelayMs, bufferMs, bufferMs);
}

}  // namespace tessavox::testing
