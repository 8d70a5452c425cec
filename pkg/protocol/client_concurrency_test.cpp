#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/base/testing/log_capture.h"
#include "pkg/protocol/client.h"
#include "pkg/protocol/testing/ws_test_server.h"
#include "pkg/task/task.h"

namespace tessavox::protocol {
namespace {

namespace wst = tessavox::protocol::testing;
using namespace std::chrono_literals;
using Json = nlohmann::json;

Config makeConfig(const std::string& addr) {
  Config c;
  c.ServerAddr = addr;
  c.ClientID = "client-1";
  c.Name = "Test Player";
  c.Version = 1;
  c.BufferMs = 150;
  return c;
}

// Senders on many tasks, the reader fed without pause, pings every few
// milliseconds, and Close from several other tasks at once: every message
// that a sender saw succeed reaches the server whole, every failure is "not
// connected", and the client closes once.
TEST(ClientConcurrency, SendersReaderPingerAndClose) {
  base::LogCapture log;
  auto server = *wst::Server::Start({.OnConnection = [](const auto& p) { wst::AnswerHello(*p); }});
  Config config = makeConfig(server->Addr());
  config.TestTiming.PingPeriod = 5ms;
  auto client = NewClient(config);
  ASSERT_TRUE(client->Connect());
  auto peer = server->Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->ReadType("client/state"));

  task::Group group;
  // The server writes without pause until the connection ends.
  group.Go([peer] {
    for (int i = 0;; ++i) {
      if (!peer->WriteFrame(4, i)) return;
      if (!peer->WriteText(
              R"({"type":"server/time","payload":{"client_transmitted":1,"server_received":2,)"
              R"("server_transmitted":3}})")) {
        return;
      }
    }
  });
  std::atomic<int> taken{0};
  group.Go([&] {
    while (client->AudioChunks.Recv(client->Done())) ++taken;
  });
  group.Go([&] {
    while (client->TimeSyncResp.Recv(client->Done())) ++taken;
  });

  constexpr int kSenders = 8;
  std::atomic<int> sent{0};
  std::mutex errorsMu;
  std::vector<base::Error> errors;
  for (int t = 0; t < kSenders; ++t) {
    group.Go([&, t] {
      for (int i = 0;; ++i) {
        base::Status st;
        switch ((t + i) % 3) {
          case 0:
            st = client->SendState({.State = "synchronized", .Volume = i % 101});
            break;
          case 1:
            st = client->SendTimeSync(i);
            break;
          default:
            st = client->Send("client/command", Json{{"controller", {{"command", "next"}}}});
        }
        if (!st) {
          std::lock_guard lock(errorsMu);
          errors.push_back(st.error());
          return;
        }
        ++sent;
      }
    });
  }

  // Close from several tasks at once, once the server has seen enough.
  task::Signal go;
  for (int t = 0; t < 4; ++t) {
    group.Go([&] {
      go.Wait();
      client->Close();
    });
  }

  std::map<std::string, int> received;
  for (int n = 0;; ++n) {
    if (n == 3000) go.Fire();
    const auto m = peer->Read();
    if (!m) break;
    ASSERT_FALSE(m->Binary);
    ASSERT_FALSE(m->Data.empty());
    EXPECT_EQ(m->Data.back(), '\n');
    EXPECT_EQ(m->Data.find('\n'), m->Data.size() - 1);
    const auto value = Json::parse(m->Data, nullptr, false);
    ASSERT_TRUE(value.is_object()) << m->Data;
    ++received[value.value("type", "")];
  }
  go.Fire();
  group.Wait();

  EXPECT_TRUE(client->Done().Fired());
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kSenders));
  for (const auto& e : errors) EXPECT_TRUE(e.Is(base::ErrNotConnected())) << e.Message();
  int total = 0;
  for (const auto& [type, count] : received) {
    EXPECT_THAT(type, ::testing::AnyOf("client/state", "client/time", "client/command"));
    total += count;
  }
  EXPECT_EQ(total, sent.load());
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(peer->PingsReceived(), 0);
  client.reset();
  EXPECT_EQ(log.Count("Connection closed"), 1);
}

// The server drops the connection while senders write without pause (and
// soon wait, as the server stops reading), and go on after failed writes:
// the reader closes the client although a sender holds the write lock and
// waits for the io thread.
TEST(ClientConcurrency, ConnectionLostWhileSendersWrite) {
  base::LogCapture log;
  auto server = *wst::Server::Start({.OnConnection = [](const auto& p) { wst::AnswerHello(*p); }});
  auto client = NewClient(makeConfig(server->Addr()));
  ASSERT_TRUE(client->Connect());
  auto peer = server->Accept();
  ASSERT_TRUE(peer);

  // Well past what the server takes in before it stops reading.
  constexpr int kEnough = 1000;
  std::atomic<int> sent{0};
  task::Signal enough;
  task::Group senders;
  for (int t = 0; t < 4; ++t) {
    senders.Go([&] {
      const Json pad = {{"pad", std::string(4096, 'x')}};
      for (;;) {
        const auto st = client->Send("client/command", pad);
        if (st && ++sent == kEnough) enough.Fire();
        if (!st && st.error().Is(base::ErrNotConnected())) return;
      }
    });
  }
  ASSERT_TRUE(enough.WaitFor(wst::kPatience));
  peer->Kill();
  ASSERT_TRUE(client->Done().WaitFor(wst::kPatience));
  senders.Wait();
  client.reset();
  EXPECT_EQ(log.Count("Read error: "), 1);
  EXPECT_EQ(log.Count("Connection closed"), 1);
}

// Close from another task while Connect waits for the server's hello.
TEST(ClientConcurrency, CloseDuringHandshake) {
  base::LogCapture log;
  task::Signal helloSeen;
  auto server = *wst::Server::Start({.OnConnection = [&](const auto& p) {
    if (p->Read()) helloSeen.Fire();
    p->WaitEnded();
  }});
  auto client = NewClient(makeConfig(server->Addr()));
  task::Task closer([&] {
    helloSeen.Wait();
    client->Close();
  });
  const auto st = client->Connect();
  closer.Join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              ::testing::StartsWith("handshake failed: failed to read server/hello: "));
  EXPECT_TRUE(client->Done().Fired());
  EXPECT_EQ(log.Count("Connection closed"), 1);
}

}  // namespace
}  // namespace tessavox::protocol
