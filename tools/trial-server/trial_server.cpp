/*
 * Runs a WebSocket server on one io_context thread that accepts players, answers their hello and
 * time messages, and paces audio chunks to each player by the server clock. NewTrialServer
 * resolves the listen address, builds Impl, binds through Listen, optionally announces by mDNS and
 * then starts the thread that runs io.run(). Impl owns the acceptor, the restart timer and weak
 * pointers to Sessions. Each Session reads the HTTP upgrade, then reads messages, and after
 * client/hello runs a chain of chunk timers that all feed one write queue. Counters and recorded
 * chunks are guarded by Impl::mu so Stats and Sent can read them from other threads; the rest is
 * touched only on the io thread once it runs.
 */
#include <utility>

#include "tools/trial-server/trial_server.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "pkg/base/format.h"
#include "pkg/discovery/mdns.h"
#include "pkg/task/task.h"
#include "tools/trial-server/stream.h"

namespace tessavox::trial {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// Leading byte of every binary audio message, followed by the 8-byte big-endian timestamp and then
// the chunk bytes.
constexpr uint8_t kAudioFrame = 4;
// Bounds only the read of the HTTP upgrade request; onRequest clears it with expires_never once
// the request is in, so it never limits a connected player.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Wait before listening again after an accept error, or between failed attempts in ResumeAfter.
constexpr auto kListenRetry = std::chrono::seconds(1);

// Compact output (indent -1); the replace handler substitutes invalid UTF-8 instead of throwing,
// so a payload echoed from a player cannot make a send throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every text message is an object with type first and payload second; ordered_json keeps that
// insertion order in the output.
std::string Envelope(std::string_view type, Json payload) {
  return Dump(Json{{"type", type}, {"payload", std::move(payload)}});
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto host = ep.address().to_string();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", host, ep.port())
                              : fmt::format("{}:{}", host, ep.port());
}

// Converts fractional seconds from the config to nanoseconds for timers, e.g. 0.5 becomes
// 500000000.
std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Splits at the last colon so an IPv6 host keeps its inner colons; a string with no colon at all
// fails.
base::Result<tcp::endpoint> ResolveListen(const std::string& listen) {
  const auto colon = listen.rfind(':');
  auto bad = [&] { return base::Fail(fmt::format("invalid listen address: {}", listen)); };
  if (colon == std::string::npos) return bad();
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  // Strips the brackets, so "[::1]:0" resolves host ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // stoi must consume the whole port text, so "80x" or an empty port fails; the range check then
  // allows 0 to 65535, where 0 asks for any free port.
  int portNumber = -1;
  try {
    size_t used = 0;
    portNumber = std::stoi(port, &used);
    if (used != port.size()) return bad();
  } catch (const std::exception&) {
    return bad();
  }
  if (portNumber < 0 || portNumber > 65535) return bad();
  // A local io_context serves only this synchronous resolve; the passive flag yields an address
  // suitable for binding.
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  const auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return base::Fail(fmt::format("resolve {}: {}", host, ec ? ec.message() : "no address"));
  }
  // Only the first resolved endpoint is used, even when the host resolves to several.
  return results.begin()->endpoint();
}

// Given the index of an opening quote, returns the index just past its closing quote; a backslash
// skips the character after it, so an escaped quote does not end the string.
size_t SkipString(std::string_view text, size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// Past the JSON value that starts at `at`.
size_t SkipValue(std::string_view text, size_t at) {
  // Strings are skipped by SkipString; scalars such as numbers, true, false and null end at the
  // first comma, closing bracket or blank.
  if (text[at] == '"') return SkipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) == text.npos) ++at;
    return at;
  }
  // Containers count brackets, but quoted text is skipped whole, so a "}" inside a string does not
  // close anything; e.g. [1,"}"] ends just after its ].
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = SkipString(text, at);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return at;
}

// The "payload" member of an envelope exactly as the player wrote it, so that
// tests can compare the bytes. `text` is a JSON object known to be valid.
std::optional<std::string_view> RawPayload(std::string_view text) {
  // Walks the top-level members after the first brace: each key is skipped, then the colon, then
  // the value is measured with SkipValue and either returned or followed by a comma. It returns
  // nothing when the object ends without a payload member.
  constexpr std::string_view kBlank = " \t\r\n";
  size_t at = text.find('{') + 1;
  while (true) {
    at = text.find_first_not_of(kBlank, at);
    if (at == text.npos || text[at] != '"') return std::nullopt;
    const size_t keyEnd = SkipString(text, at);
    // The key is compared as raw text including its quotes.
    const bool isPayload = text.substr(at, keyEnd - at) == "\"payload\"";
    at = text.find_first_not_of(kBlank, text.find(':', keyEnd) + 1);
    const size_t valueEnd = SkipValue(text, at);
    // The slice keeps the player's own spacing, escapes and number spelling, such as 1.50, which a
    // parse and dump would rewrite.
    if (isPayload) return text.substr(at, valueEnd - at);
    at = text.find_first_not_of(kBlank, valueEnd);
    if (at == text.npos || text[at] != ',') return std::nullopt;
    ++at;
  }
}

class Session;

}  // namespace

struct TrialServer::Impl {
  // chunkFrames is computed once from the source rate and chunk_ms; both the producer and every
  // timestamp step use it.
  Impl(TrialConfig c, std::shared_ptr<const Source> s)
      : config(std::move(c)),
        source(std::move(s)),
        clock(config.clockOffsetMs, config.clockDriftPpm),
        chunkFrames(ChunkFrames(source->SampleRate(), config.chunkMs)) {}

  // Called on whichever thread logs: from Listen inside NewTrialServer that is the caller's
  // thread, after that the server's thread.
  void Line(std::string_view text) const {
    if (config.onLine) config.onLine(text);
  }
  // Applies a change to totals under mu, because Stats copies them from other threads.
  template <class F>
  void Count(F&& change) {
    std::lock_guard lock(mu);
    change(totals);
  }

  base::Status Listen();
  void Accept();
  void PauseListening(std::chrono::nanoseconds pause);
  void ResumeAfter(std::chrono::nanoseconds pause);
  // A drop pauses listening for restart_after_s; PauseListening ignores a zero pause, so 0 keeps
  // the server listening.
  void OnDrop() { PauseListening(Seconds(config.restartAfterS)); }

  const TrialConfig config;
  const std::shared_ptr<const Source> source;
  const ServerClock clock;
  // Frames per chunk; fixes both the chunk duration and the timestamp step in chunkOffset.
  const int chunkFrames;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // The port actually bound, kept for listening again; written once, before
  // the server's thread starts.
  tcp::endpoint endpoint;
  // Filled once in NewTrialServer after Listen, so Address shows the bound port even when port 0
  // was asked for.
  std::string addressText;
  // Drives the relisten after a pause; Stop cancels it.
  asio::steady_timer restartTimer{io};
  // Touched only on the server's thread.
  bool listening = false;
  // Set by Stop's posted handler; accept, pause and resume all check it so nothing rearms during
  // shutdown.
  bool stopping = false;
  // Sessions holding a max_connections place, from a passed limit check until Finish.
  int openSessions = 0;
  // Weak pointers, so a session lives only as long as its pending handlers hold it; expired
  // entries are pruned on each accept.
  std::vector<std::weak_ptr<Session>> sessions;
  // Last connection number handed out; numbers start at 1, are never reused, and are the keys of
  // sentByConnection.
  int lastNumber = 0;

  mutable std::mutex mu;  // guards totals and sentByConnection
  TrialStats totals;
  std::map<int, std::vector<SentChunk>> sentByConnection;

  // The mDNS announcement, when asked for; dropping it says goodbye.
  std::unique_ptr<discovery::Manager> announcement;

  // Runs io.run(); Stop joins it.
  task::Task thread;
};

namespace {

// One player: the HTTP upgrade, then its messages and its stream, all on the
// server's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Both timers run on the server's io_context; the peer address is read once for log lines, or
  // "?" when the socket cannot report it.
  Session(TrialServer::Impl& server, tcp::socket socket)
      : server_(server), ws_(std::move(socket)), chunkTimer_(server.io), dropTimer_(server.io) {
    error_code ec;
    const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    peer_ = ec ? "?" : FormatEndpoint(peer);
  }

  // The handler holds a shared_ptr, which keeps the session alive after Accept drops its local
  // pointer.
  void Start() {
    beast::get_lowest_layer(ws_).expires_after(kRequestTimeout);
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = shared_from_this()](error_code ec, size_t) { self->onRequest(ec); });
  }

  // A text message of the test's, once the player is connected.
  void Send(std::string_view type, const Json& payload) {
    // number_ above 0 means the upgrade completed, so nothing is sent during the HTTP phase; open_
    // stops sends after Finish.
    if (open_ && number_ > 0) queueText(type, payload);
  }

  // Closes the connection at once, without a WebSocket close. Idempotent.
  void Finish(std::string_view reason) {
    // open_ is cleared first so every handler still queued sees it and returns; cancelling the
    // timers and closing the socket completes pending operations, which releases their
    // shared_ptrs.
    if (!open_) return;
    open_ = false;
    chunkTimer_.cancel();
    dropTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
    // Each count is undone only when an earlier step raised it: openSessions after the limit
    // check, active after a successful upgrade.
    if (counted_) --server_.openSessions;
    if (number_ > 0) {
      server_.Count([](TrialStats& s) { --s.active; });
      server_.Line(fmt::format("disconnected #{} {}: {}", number_, peer_, reason));
    }
  }

 private:
  // One queued message; for a time reply the bytes are built only when it reaches the head of the
  // queue.
  struct Outgoing {
    bool binary = false;
    std::string bytes;
    // A time reply is stamped as it goes onto the socket: client and server receive times.
    std::optional<std::pair<int64_t, int64_t>> time;
  };

  // The path and the connection limit are checked before the upgrade, and the place is taken here
  // synchronously, so two upgrades arriving together cannot both get past the limit.
  void onRequest(error_code ec) {
    if (!open_) return;
    if (ec) return reject(std::nullopt, ec.message());
    if (!websocket::is_upgrade(request_) || request_.target() != "/tessavox") {
      return reject(http::status::not_found,
                    fmt::format("no WebSocket at {}", std::string(request_.target())));
    }
    const int limit = server_.config.maxConnections;
    // E.g. with max_connections 1 and one counted session, the next player gets HTTP 503.
    if (limit > 0 && server_.openSessions >= limit) {
      return reject(http::status::service_unavailable, "too many connections");
    }
    counted_ = true;
    ++server_.openSessions;
    beast::get_lowest_layer(ws_).expires_never();
    // Beast's suggested server timeouts take over from the tcp_stream expiry cleared above.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "tessavox-trial-server");
    }));
    // A message above 1 MiB fails the read, which ends the session.
    ws_.read_message_max(1 << 20);
    ws_.async_accept(request_, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  // Without a status (a failed request read) the socket is closed at once; otherwise an HTTP error
  // carrying the reason as its body is written with Connection: close, and the session finishes
  // when the write completes, whether or not it succeeded.
  void reject(std::optional<http::status> status, std::string reason) {
    server_.Count([](TrialStats& s) { ++s.rejected; });
    server_.Line(fmt::format("rejected {}: {}", peer_, reason));
    if (!status) return Finish(reason);
    // response_ is a member so it stays alive for the asynchronous write.
    response_ = http::response<http::string_body>(*status, request_.version());
    response_.set(http::field::server, "tessavox-trial-server");
    response_.set(http::field::connection, "close");
    response_.body() = reason + "\n";
    response_.prepare_payload();
    http::async_write(
        ws_.next_layer(), response_,
        [self = shared_from_this(), reason](error_code, size_t) { self->Finish(reason); });
  }

  // A failed handshake also counts as rejected; counted_ is already set, so Finish gives the place
  // back.
  void onAccept(error_code ec) {
    if (!open_) return;
    if (ec) {
      server_.Count([](TrialStats& s) { ++s.rejected; });
      server_.Line(fmt::format("rejected {}: {}", peer_, ec.message()));
      return Finish(ec.message());
    }
    // Numbers are given only after a successful upgrade, so a refused attempt does not use one up.
    number_ = ++server_.lastNumber;
    server_.Count([](TrialStats& s) {
      ++s.connections;
      ++s.active;
    });
    server_.Line(fmt::format("connected #{} {}", number_, peer_));
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, size_t) {
      // The receive time is read in the completion handler before any parsing, so server_received
      // is taken as soon as this path can.
      const int64_t received = self->server_.clock.MicrosNow();
      self->onRead(ec, received);
    });
  }

  void onRead(error_code ec, int64_t receivedUs) {
    if (!open_) return;
    // A close frame from the player logs its close code; any other error logs its message.
    if (ec == websocket::error::closed) {
      return Finish(fmt::format("closed by player ({})", ws_.reason().code));
    }
    if (ec) return Finish(ec.message());
    server_.Count([](TrialStats& s) { ++s.messages; });
    // The buffer is emptied so the next read starts clean; the same flat_buffer held the HTTP
    // request before.
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (ws_.got_text()) {
      handleText(message, receivedUs);
    } else if (message.size() >= 9) {
      int64_t ts = 0;
      for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<uint8_t>(message[i]);
      server_.Line(fmt::format("recv binary type={} timestamp={} bytes={}",
                               static_cast<uint8_t>(message[0]), ts, message.size()));
    } else {
      server_.Line(fmt::format("recv binary bytes={}", message.size()));
    }
    // Reading goes on only while open, so Finish ends the read chain.
    if (open_) read();
  }

  void handleText(const std::string& text, int64_t receivedUs) {
    // Parsed without exceptions: invalid text or a non-object is logged and the session continues.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      server_.Line(fmt::format("recv invalid {}", base::Quote(text)));
      return;
    }
    const auto typeIt = j.find("type");
    // A missing or non-string type becomes empty; it matches no handler but is still logged.
    const std::string type =
        typeIt != j.end() && typeIt->is_string() ? typeIt->get<std::string>() : std::string();
    const auto payloadIt = j.find("payload");
    const Json payload = payloadIt != j.end() ? *payloadIt : Json();
    // Logs the payload as the player wrote it, or null when RawPayload finds no payload member.
    server_.Line(fmt::format("recv {} {}", type, RawPayload(text).value_or("null")));
    if (type == "client/hello") {
      queueText("server/hello",
                Json{{"server_id", "tessavox-trial-server"},
                     {"name", "Tessavox trial server"},
                     {"version", 1},
                     {"active_roles", Json::array({"player@v1", "metadata@v1", "controller@v1"})},
                     {"connection_reason", "playback"}});
      // A repeated hello gets another server/hello but never a second stream.
      if (!streamStarted_) startStream();
    } else if (type == "client/time") {
      // Needs an integer client_transmitted; the queued entry carries it and the receive time, and
      // write adds server_transmitted.
      const auto t1 = payload.is_object() ? payload.find("client_transmitted") : payload.end();
      if (t1 == payload.end() || !t1->is_number_integer()) {
        server_.Line("error client/time without an integer client_transmitted");
        return;
      }
      queue({.binary = false, .bytes = {}, .time = std::pair{t1->get<int64_t>(), receivedUs}});
    }
  }

  // The first timestamp is the server clock now plus lead_ms, adjusted by NextFrameInstant for the
  // sample rate; the click track, when on, is anchored at that same instant so clicks line up with
  // stream timestamps.
  void startStream() {
    streamStarted_ = true;
    const auto& src = *server_.source;
    const auto& cfg = server_.config;
    firstTimestamp_ =
        NextFrameInstant(server_.clock.MicrosNow() + int64_t{cfg.leadMs} * 1000, src.SampleRate());
    std::optional<ClickTrack> clicks;
    if (cfg.click) clicks.emplace(firstTimestamp_, src.SampleRate());
    auto producer = StreamProducer::New(server_.source, cfg.codec, server_.chunkFrames, clicks);
    // When no producer can be made the error is logged and no stream starts, but the connection
    // stays open.
    if (!producer) {
      server_.Line(fmt::format("error stream #{}: {}", number_, producer.error()));
      return;
    }
    producer_ = std::move(*producer);
    Json player{{"codec", cfg.codec},
                {"sample_rate", src.SampleRate()},
                {"channels", src.Channels()},
                {"bit_depth", src.BitDepth()}};
    // codec_header is sent, base64-encoded, only when the producer has one.
    if (!producer_->CodecHeader().empty()) {
      player["codec_header"] = Base64(producer_->CodecHeader());
    }
    queueText("stream/start", Json{{"player", player}});
    server_.Line(fmt::format("stream start #{} {} {}Hz {}ch {}bit first={}", number_, cfg.codec,
                             src.SampleRate(), src.Channels(), src.BitDepth(), firstTimestamp_));
    // The metadata is stamped with the first chunk's timestamp; with timestamp alone the object
    // has size 1, so server/state goes out only when at least one of title, artist or album is
    // set.
    Json metadata{{"timestamp", firstTimestamp_}};
    const std::pair<const char*, const std::string*> fields[] = {
        {"title", &cfg.title}, {"artist", &cfg.artist}, {"album", &cfg.album}};
    for (const auto& [key, value] : fields) {
      if (!value->empty()) metadata[key] = *value;
    }
    if (metadata.size() > 1) queueText("server/state", Json{{"metadata", metadata}});
    // Pacing reference on the steady clock: each chunk is scheduled from this instant rather than
    // from the previous timer, so delays do not add up.
    startedAt_ = SteadyClock::now();
    // The drop timer counts from the stream start; it closes the socket without a close frame and
    // then asks the server to pause listening.
    if (cfg.dropAfterS > 0) {
      dropTimer_.expires_after(Seconds(cfg.dropAfterS));
      dropTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || !self->open_) return;
        self->server_.Count([](TrialStats& s) { ++s.drops; });
        self->Finish("dropped");
        self->server_.OnDrop();
      });
    }
    sendChunk();
  }

  // Microseconds of audio before chunk k.
  int64_t chunkOffset(int64_t k) const {
    // Multiplying before dividing keeps the result exact when the product divides evenly; e.g. 960
    // frames at 48000 Hz puts chunk 3 at 3 * 960 * 1000000 / 48000 = 60000 µs.
    return k * server_.chunkFrames * 1000000 / server_.source->SampleRate();
  }

  void sendChunk() {
    auto next = producer_->Next();
    // A producer error ends the stream without stream/end; the connection stays open.
    if (!next) {
      server_.Line(fmt::format("error stream #{}: {}", number_, next.error()));
      producer_.reset();
      return;
    }
    // An empty result means the source is exhausted: stream/end goes out, streamsEnded rises and
    // no further timer is set.
    if (!*next) {
      queueText("stream/end", Json{{"roles", Json::array({"player"})}});
      server_.Count([](TrialStats& s) { ++s.streamsEnded; });
      server_.Line(fmt::format("stream end #{} chunks={}", number_, chunkIndex_));
      producer_.reset();
      return;
    }
    auto& chunk = **next;
    // Timestamps come from the chunk index, not the send time, so they step by exactly one chunk,
    // e.g. 20000 µs.
    const int64_t ts = firstTimestamp_ + chunkOffset(chunkIndex_);
    std::string frame(9 + chunk.data.size(), '\0');
    frame[0] = static_cast<char>(kAudioFrame);
    // Big-endian: byte 1 holds the top 8 bits of ts and byte 8 the lowest.
    for (int i = 0; i < 8; ++i) frame[1 + i] = static_cast<char>(ts >> (56 - 8 * i));
    std::copy(chunk.data.begin(), chunk.data.end(), frame.begin() + 9);
    queue({.binary = true, .bytes = std::move(frame), .time = std::nullopt});
    {
      // chunksSent and the record change under one lock; the samples are moved into the record.
      std::lock_guard lock(server_.mu);
      ++server_.totals.chunksSent;
      if (server_.config.recordSent) {
        server_.sentByConnection[number_].push_back({ts, std::move(chunk.samples)});
      }
    }
    ++chunkIndex_;
    // Sent when the server clock reaches its play time minus the lead.
    const auto wait = std::chrono::microseconds(
        std::llround(static_cast<double>(chunkOffset(chunkIndex_)) / server_.clock.Rate()));
    // Server-clock time is divided by the clock's Rate to get steady time, e.g. at a Rate of
    // 1.0002 chunk 50 (1000000 µs) is due 999800 µs after startedAt_; a time already past fires at
    // once, so a slow machine catches up back to back.
    chunkTimer_.expires_at(startedAt_ + wait);
    // The chain stops once the timer is cancelled or the session is closed.
    chunkTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->open_) self->sendChunk();
    });
  }

  void queueText(std::string_view type, Json payload) {
    queue({.binary = false, .bytes = Envelope(type, std::move(payload)), .time = std::nullopt});
  }

  // Only one async_write may be in flight on a WebSocket stream, so messages wait in queue_ and
  // onWrite starts the next one.
  void queue(Outgoing out) {
    queue_.push_back(std::move(out));
    if (!writing_) write();
  }

  void write() {
    writing_ = true;
    auto& out = queue_.front();
    // A time reply is built at the head of the queue, so server_transmitted is read just before
    // its bytes go onto the socket, not when the request arrived.
    if (out.time) {
      server_.Count([](TrialStats& s) { ++s.timeReplies; });
      out.bytes = Envelope("server/time", Json{{"client_transmitted", out.time->first},
                                               {"server_received", out.time->second},
                                               {"server_transmitted", server_.clock.MicrosNow()}});
    }
    // The text or binary flag is set for each message, because it applies to the next write.
    ws_.binary(out.binary);
    ws_.async_write(asio::buffer(out.bytes),
                    [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    if (!open_) return;
    if (ec) return Finish(fmt::format("write: {}", ec.message()));
    // The front is removed only after its write completes, since the write's buffer points into
    // it.
    queue_.pop_front();
    writing_ = false;
    if (!queue_.empty()) write();
  }

  TrialServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer chunkTimer_;
  asio::steady_timer dropTimer_;
  std::string peer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  bool open_ = true;
  bool counted_ = false;  // holds one of the max_connections places
  int number_ = 0;        // 0 until the upgrade succeeded
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool streamStarted_ = false;
  std::unique_ptr<StreamProducer> producer_;
  int64_t firstTimestamp_ = 0;
  int64_t chunkIndex_ = 0;
  SteadyClock::time_point startedAt_;
};

}  // namespace

// Opens, binds and listens on endpoint, closing the acceptor on any failure; with port 0 it stores
// the port the system chose, so a relisten after a pause binds that same port.
base::Status TrialServer::Impl::Listen() {
  error_code ec;
  auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor.close(ignored);
    return base::Fail(fmt::format("{} {}: {}", step, FormatEndpoint(endpoint), ec.message()));
  };
  if (acceptor.open(endpoint.protocol(), ec)) return fail("open");
  // reuse_address lets the relisten bind the port again while earlier connections on it are still
  // closing.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("set option on");
  if (acceptor.bind(endpoint, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on");
  if (endpoint.port() == 0) {
    endpoint = acceptor.local_endpoint(ec);
    if (ec) return fail("read address of");
  }
  listening = true;
  Line(fmt::format("listening on {}", FormatEndpoint(endpoint)));
  // Accepting is armed at once, though its handler runs only after io.run() starts on the server
  // thread.
  Accept();
  return {};
}

void TrialServer::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    // A close by PauseListening or Stop ends the accept chain here.
    if (ec == asio::error::operation_aborted || !listening || stopping) return;
    if (ec) {
      Line(fmt::format("error accept: {}", ec.message()));
      // An accept error closes the acceptor and retries after kListenRetry.
      return PauseListening(kListenRetry);
    }
    // Expired sessions are pruned on each accept, so the list keeps only sessions that may still
    // be alive.
    std::erase_if(sessions, [](const auto& s) { return s.expired(); });
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.push_back(session);
    session->Start();
    Accept();
  });
}

// Closes the acceptor so connection attempts are refused rather than queued, then schedules
// Listen; nothing happens when already paused, stopping, or for a zero pause.
void TrialServer::Impl::PauseListening(std::chrono::nanoseconds pause) {
  if (!listening || stopping || pause <= std::chrono::nanoseconds::zero()) return;
  listening = false;
  error_code ignored;
  acceptor.close(ignored);
  Line(fmt::format("stopped listening for {}", base::FormatDuration(pause)));
  ResumeAfter(pause);
}

// A failed relisten, e.g. when the port was taken meanwhile, is logged and retried every
// kListenRetry until Stop.
void TrialServer::Impl::ResumeAfter(std::chrono::nanoseconds pause) {
  restartTimer.expires_after(pause);
  restartTimer.async_wait([this](error_code ec) {
    if (ec || stopping) return;
    if (auto ok = Listen(); !ok) {
      Line(fmt::format("error {}", ok.error()));
      ResumeAfter(kListenRetry);
    }
  });
}

TrialServer::TrialServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrialServer::~TrialServer() { Stop(); }

uint16_t TrialServer::Port() const { return impl_->endpoint.port(); }

std::string TrialServer::Address() const { return impl_->addressText; }

void TrialServer::Stop() {
  // Players hear the goodbye before their connections close, so they look
  // for the server again rather than retrying an address that is gone.
  impl_->announcement.reset();
  // Without a joinable thread there is nothing to post to or join.
  if (!impl_->thread.Joinable()) return;
  // Teardown runs on the server's thread, where the acceptor and sessions are otherwise touched.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->stopping = true;
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->restartTimer.cancel();
    for (const auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->Finish("server stopped");
    }
    impl->sessions.clear();
  });
  // Every handler ends once the sockets and timers are closed, so run() returns.
  impl_->thread.Join();
}

// The payload is parsed on the caller's thread and sent from the server's thread; sessions not yet
// upgraded skip it in Send.
void TrialServer::SendText(std::string_view type, std::string_view payloadJson) {
  Json payload = Json::parse(payloadJson, nullptr, false);
  asio::post(impl_->io,
             [impl = impl_.get(), type = std::string(type), payload = std::move(payload)] {
               for (const auto& weak : impl->sessions) {
                 if (auto session = weak.lock()) session->Send(type, payload);
               }
             });
}

// Returns a copy taken under mu.
TrialStats TrialServer::Stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->totals;
}

// Returns a copy; an unknown connection number gives an empty vector.
std::vector<SentChunk> TrialServer::Sent(int connection) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->sentByConnection.find(connection);
  return it == impl_->sentByConnection.end() ? std::vector<SentChunk>{} : it->second;
}

int64_t TrialServer::ServerMicrosNow() const { return impl_->clock.MicrosNow(); }

int64_t TrialServer::ServerMicrosAt(int64_t wallUs) const { return impl_->clock.MicrosAt(wallUs); }

int64_t TrialServer::WallMicrosAt(int64_t serverUs) const {
  return impl_->clock.WallMicrosAt(serverUs);
}

// The source and address are checked before anything binds, and Listen runs on the caller's
// thread, so the first onLine line is emitted before this returns.
base::Result<std::unique_ptr<TrialServer>> NewTrialServer(TrialConfig config) {
  auto source = Source::Open(config);
  if (!source) return base::Fail(source.error());
  auto endpoint = ResolveListen(config.listen);
  if (!endpoint) return base::Fail(endpoint.error());
  auto impl = std::make_unique<TrialServer::Impl>(std::move(config), std::move(*source));
  impl->endpoint = *endpoint;
  if (auto ok = impl->Listen(); !ok) return base::Fail(ok.error());
  // Formatted after Listen so a requested port 0 shows the bound port.
  impl->addressText = FormatEndpoint(impl->endpoint);
  if (impl->config.mdnsName) {
    auto manager = discovery::NewManager(
        {.ServiceName = *impl->config.mdnsName, .Port = impl->endpoint.port(), .ServerMode = true});
    // On failure impl is dropped with its acceptor, before any thread was started.
    if (auto ok = manager->Advertise(); !ok) return base::Fail("announce by mDNS", ok.error());
    impl->announcement = std::move(manager);
  }
  // The thread runs io.run() once; an exception is logged and ends the loop, after which no
  // handler runs.
  impl->thread = task::Task([impl = impl.get()] {
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      impl->Line(fmt::format("error server thread: {}", e.what()));
    }
  });
  return std::make_unique<TrialServer>(std::move(impl));
}

}  // namespace tessavox::trial
