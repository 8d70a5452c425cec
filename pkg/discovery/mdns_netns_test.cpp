// The manager against real avahi-daemons, over real multicast, inside the
// network namespaces of the mDNS test bed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/log_capture.h"
#include "pkg/base/testing/patience.h"
#include "pkg/discovery/dns_message.h"
#include "pkg/discovery/mdns.h"
#include "pkg/discovery/testing/log_lines.h"
#include "pkg/discovery/testing/mdns_testbed.h"
#include "pkg/discovery/testing/netns.h"
#include "pkg/discovery/testing/question_watch.h"
#include "pkg/task/task.h"
#include "tests/process_stats.h"

namespace tessavox::discovery {
namespace {

using namespace std::chrono_literals;
using tessavox::testing::kPatience;
using testbed::Browsed;
using testbed::MdnsTestbed;
using testbed::Peer;
using testbed::QuestionWatch;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testbed::MdnsBedEnvironment);

// The bed while the tests run.
MdnsTestbed* bed() { return testbed::MdnsBedEnvironment::Bed(); }

// What the peer's avahi-daemon resolves for `name`, once it does (or until
// the patience runs out).
std::optional<Browsed> waitSeen(Peer peer, std::string_view type, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto seen = bed()->Browse(peer, type);
    if (!seen) {
      ADD_FAILURE() << seen.error().Message();
      return std::nullopt;
    }
    for (const Browsed& b : *seen) {
      if (b.name == name && b.protocol == "IPv4") return b;
    }
  }
  return std::nullopt;
}

bool waitGone(Peer peer, std::string_view type, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto seen = bed()->Browse(peer, type);
    if (!seen) return false;
    if (std::none_of(seen->begin(), seen->end(),
                     [&](const Browsed& b) { return b.name == name; })) {
      return true;
    }
  }
  return false;
}

std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::unique_ptr<Manager> managerNamed(std::string name, bool serverMode = false, int port = 8927) {
  return NewManager(Config{std::move(name), port, serverMode});
}

TEST(AdvertiseTest, BothPeersSeeThePlayerUntilItSaysGoodbye) {
  base::LogCapture log;
  auto m = managerNamed("Parlour");
  auto ok = m->Advertise();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(
      log.Contains("Advertising mDNS service: Parlour on port 8927 (type: _tessavox._tcp)"));

  // One interface each: the announcement goes out on every interface.
  for (Peer peer : {Peer::kFirst, Peer::kSecond}) {
    auto seen = waitSeen(peer, "_tessavox._tcp", "Parlour");
    ASSERT_TRUE(seen) << "peer " << static_cast<int>(peer) << " never saw the player";
    EXPECT_EQ(seen->type, "_tessavox._tcp");
    EXPECT_EQ(seen->port, 8927);
    EXPECT_EQ(seen->txt, "\"path=/tessavox\"");
    EXPECT_THAT(seen->address,
                AnyOf(std::string(MdnsTestbed::kSelfFirst), std::string(MdnsTestbed::kSelfSecond)));
    // A name of its own under "local", never the machine's.
    EXPECT_THAT(seen->host, ::testing::EndsWith("-tessavox.local"));
  }
  // Named, for ps and debuggers; they have long started by now.
  const auto names = threadNames();
  EXPECT_EQ(names.count("tv-mdns-resp"), 1u);
  EXPECT_EQ(names.count("tv-mdns-bye"), 1u);
  // Nothing claims to be a server.
  auto servers = bed()->Browse(Peer::kFirst, "_tessavox-server._tcp");
  ASSERT_TRUE(servers);
  for (const Browsed& b : *servers) EXPECT_NE(b.name, "Parlour");

  m.reset();
  EXPECT_TRUE(waitGone(Peer::kFirst, "_tessavox._tcp", "Parlour"));
  EXPECT_TRUE(waitGone(Peer::kSecond, "_tessavox._tcp", "Parlour"));
}

TEST(AdvertiseTest, ServerModeAnnouncesAServerThatOurOwnBrowserFinds) {
  base::LogCapture log;
  auto m = managerNamed("Attic", true, 9100);
  ASSERT_TRUE(m->Advertise());
  EXPECT_TRUE(
      log.Contains("Advertising mDNS service: Attic on port 9100 (type: _tessavox-server._tcp)"));
  auto seen = waitSeen(Peer::kFirst, "_tessavox-server._tcp", "Attic");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 9100);

  ASSERT_TRUE(m->Browse());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::shared_ptr<ServerInfo> own;
  while (!own && std::chrono::steady_clock::now() < deadline) {
    auto info = m->Servers().RecvFor(kPatience);
    if (info && (*info)->Name == "Attic._tessavox-server._tcp.local.") own = *info;
  }
  ASSERT_TRUE(own);
  EXPECT_THAT(own->Host,
              AnyOf(std::string(MdnsTestbed::kSelfFirst), std::string(MdnsTestbed::kSelfSecond)));
  EXPECT_EQ(own->Port, 9100);
}

TEST(AdvertiseTest, AnswersQueriesOnceTheAnnouncementsAreOver) {
  auto m = managerNamed("Study");
  ASSERT_TRUE(m->Advertise());
  ASSERT_TRUE(waitSeen(Peer::kFirst, "_tessavox._tcp", "Study"));
  // A fresh daemon has heard no announcement: it finds the player only by
  // asking.
  auto restarted = bed()->RestartAvahi(Peer::kFirst);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  auto seen = waitSeen(Peer::kFirst, "_tessavox._tcp", "Study");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 8927);
}

TEST(AdvertiseTest, RefusedDescriptionsLeaveNothingRunning) {
  struct Case {
    const char* what;
    Config config;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty name", {"", 8927, false}, "failed to create service: missing service instance name"},
      {"port 0", {"Porch", 0, false}, "failed to create service: missing service port"},
      {"name over 63 bytes", {std::string(64, 'n'), 8927, false}, "failed to create service: "},
  };
  const int threads = soak::ThreadCount();
  for (const Case& c : cases) {
    base::LogCapture log;
    auto m = NewManager(c.config);
    auto ok = m->Advertise();
    ASSERT_FALSE(ok) << c.what;
    EXPECT_THAT(ok.error().Message(), StartsWith(c.error)) << c.what;
    EXPECT_FALSE(log.Contains("Advertising mDNS service")) << c.what;
    EXPECT_LE(soak::WaitThreadsAtMost(threads, kPatience), threads) << c.what;
  }
}

TEST(AdvertiseTest, WithoutANetworkAdvertiseWaitsForOneAndBrowseStillReturnsAtOnce) {
  testbed::RunInNetns("", [] {
    base::LogCapture log;
    const int threads = soak::ThreadCount();
    auto m = managerNamed("Cellar");
    auto ok = m->Advertise();
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(log.Count("No network interface to announce on yet: "), 1);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(m->Browse());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

    // Failing queries are retried a second apart, not in a tight loop, and
    // the waiting responder sleeps: over 2 s they cost next to no processor
    // time.
    rusage start{}, end{};
    getrusage(RUSAGE_SELF, &start);
    EXPECT_FALSE(m->Servers().RecvFor(2s));
    getrusage(RUSAGE_SELF, &end);
    const auto cpu = [](const rusage& r) {
      return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    EXPECT_LT(cpu(end) - cpu(start), 500ms);

    // Destroying the manager ends the loop without waiting out its pause.
    const auto closing = std::chrono::steady_clock::now();
    m.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
    EXPECT_FALSE(log.Contains("Discovered server"));
    EXPECT_LE(soak::WaitThreadsAtMost(threads, kPatience), threads);
  });
}

// A legacy (one-shot) query sent by plain unicast from a peer, and the
// reply it gets within `wait`.
std::optional<dns::Message> legacyQuery(std::string_view from, std::string_view to,
                                        std::chrono::milliseconds wait) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  dns::Message q;
  q.id = 0x2bad;
  q.questions.push_back(
      {dns::SplitName("_tessavox._tcp.local"), dns::kTypePTR, dns::kClassIN, false});
  auto packet = dns::Serialize(q);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(5353);
  inet_pton(AF_INET, std::string(to).c_str(), &dest.sin_addr);
  EXPECT_GT(sendto(fd, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&dest),
                   sizeof dest),
            0)
      << std::strerror(errno);
  std::optional<dns::Message> reply;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    std::vector<std::uint8_t> buf(9000);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      if (auto m = dns::Parse(buf)) reply = std::move(*m);
    }
  }
  close(fd);
  return reply;
}

TEST(AdvertiseTest, OneShotQueriesFromTheLinkAreAnsweredAndFromAfarNot) {
  auto m = managerNamed("Hall");
  ASSERT_TRUE(m->Advertise());
  // An address beyond the link, from which the player could reply.
  ASSERT_TRUE(bed()->Ip("p1", {"addr", "add", "192.0.2.50/32", "dev", "tvx-self"}));
  ASSERT_TRUE(bed()->Ip("self", {"route", "add", "192.0.2.50/32", "dev", "tvx-p1"}));

  testbed::RunInNetns(bed()->NamespacePath(Peer::kFirst), [] {
    auto reply = legacyQuery(MdnsTestbed::kPeerFirst, MdnsTestbed::kSelfFirst,
                             std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 0x2bad);
    ASSERT_EQ(reply->questions.size(), 1u);
    ASSERT_FALSE(reply->answers.empty());
    EXPECT_EQ(dns::NameText(std::get<dns::PtrData>(reply->answers[0].data).target),
              "Hall._tessavox._tcp.local.");
    for (const auto* section : {&reply->answers, &reply->additionals}) {
      for (const dns::Record& r : *section) EXPECT_LE(r.ttl, 10u);
    }
    // The same query from beyond the link gets nothing, though a reply
    // could be routed.
    EXPECT_FALSE(legacyQuery("192.0.2.50", MdnsTestbed::kSelfFirst, 1500ms));
  });
  EXPECT_TRUE(bed()->Ip("self", {"route", "del", "192.0.2.50/32"}));
  EXPECT_TRUE(bed()->Ip("p1", {"addr", "del", "192.0.2.50/32", "dev", "tvx-self"}));
}

// Servers published by the first peer's avahi-daemon, as long as it lives.
struct Published {
  std::vector<std::unique_ptr<testbed::Child>> children;

  void Add(std::vector<std::string> args) {
    auto child = bed()->Publish(Peer::kFirst, std::move(args));
    ASSERT_TRUE(child) << child.error().Message();
    children.push_back(std::move(*child));
  }
};

TEST(BrowseTest, QueuesServersAgainAfterEachQueryAndSkipsTheRest) {
  Published pub;
  pub.Add({"-a", "-R", "kitchen.local", "192.0.2.7"});
  pub.Add({"-s", "--host=kitchen.local", "Kitchen", "_tessavox-server._tcp", "8927"});
  pub.Add({"-s", "--host=kitchen.local", "Den", "_tessavox._tcp", "8927"});
  pub.Add({"-a", "-R", "six.local", "2001:db8::7"});
  pub.Add({"-s", "--host=six.local", "Six", "_tessavox-server._tcp", "8927"});
  pub.Add({"-s", "Zero", "_tessavox-server._tcp", "0"});

  base::LogCapture log;
  const int threads = soak::ThreadCount();
  auto m = managerNamed("Porch");
  ASSERT_TRUE(m->Browse());
  auto first = m->Servers().RecvFor(kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Name, "Kitchen._tessavox-server._tcp.local.");
  EXPECT_EQ((*first)->Host, "192.0.2.7");
  EXPECT_EQ((*first)->Port, 8927);
  EXPECT_TRUE(
      log.Contains("Discovered server: Kitchen._tessavox-server._tcp.local. at 192.0.2.7:8927"));

  // Further calls rely on the loop that runs.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m->Browse());
  EXPECT_EQ(threadNames().count("tv-mdns-browse"), 1u);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    auto next = m->Servers().RecvFor(kPatience);
    ASSERT_TRUE(next) << "no sighting " << i + 2;
    EXPECT_EQ((*next)->Name, "Kitchen._tessavox-server._tcp.local.");
  }
  // Once per query of the one loop: 3 s apart, never in a burst.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 4s);
  while (auto info = m->Servers().TryRecv()) {
    EXPECT_EQ((*info)->Name, "Kitchen._tessavox-server._tcp.local.");
  }
  // Three sightings of one unchanged server make one line.
  EXPECT_EQ(log.Count("Discovered server: Kitchen."), 1);
  for (const char* other : {"Den.", "Six.", "Zero."}) {
    EXPECT_FALSE(log.Contains(std::string("Discovered server: ") + other)) << other;
  }
  EXPECT_LE(soak::ThreadCount(), threads + 3);
}

TEST(BrowseTest, AGoodbyeTakesAQueuedSightingOutAndEachInstanceWaitsOnce) {
  Published pub;
  pub.Add({"-a", "-R", "kitchen.local", "192.0.2.7"});
  std::unique_ptr<testbed::Child> gone;
  {
    auto child = bed()->Publish(
        Peer::kFirst, {"-s", "--host=kitchen.local", "Gone", "_tessavox-server._tcp", "8927"});
    ASSERT_TRUE(child);
    gone = std::move(*child);
  }
  for (const char* name : {"Stay1", "Stay2", "Stay3"}) {
    pub.Add({"-s", "--host=kitchen.local", name, "_tessavox-server._tcp", "8927"});
  }
  testbed::LogLines goneSeen("Discovered server: Gone.");
  auto queries =
      QuestionWatch::Open("tvx-p1", "_tessavox-server._tcp.local", MdnsTestbed::kSelfFirst);
  ASSERT_TRUE(queries) << queries.error().Message();
  const int threads = soak::ThreadCount();
  auto m = managerNamed("Porch");
  ASSERT_TRUE(m->Browse());
  ASSERT_TRUE(goneSeen.Next(kPatience));
  // The instance says goodbye while its sighting waits, unread.
  gone.reset();
  const auto goodbye = task::Clock::now();
  // Once the second query begun after the goodbye runs, the one that heard
  // it has handed over all it heard.
  for (int begun = 0; begun < 2;) {
    auto at = (*queries)->Next(kPatience);
    ASSERT_TRUE(at) << "query " << begun + 1 << " after the goodbye never began";
    if (*at > goodbye) ++begun;
  }

  // The others, sighted by every query, wait once each.
  EXPECT_EQ(m->Servers().Size(), 3u);
  std::set<std::string> names;
  while (auto info = m->Servers().TryRecv()) names.insert((*info)->Name);
  EXPECT_EQ(names, (std::set<std::string>{"Stay1._tessavox-server._tcp.local.",
                                          "Stay2._tessavox-server._tcp.local.",
                                          "Stay3._tessavox-server._tcp.local."}));
  // No forwarding task waits for room.
  EXPECT_LE(soak::ThreadCount(), threads + 3);
}

// The next sighting of `name` on the queue, skipping others.
std::shared_ptr<ServerInfo> nextSighting(Manager& m, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto info = m.Servers().RecvFor(kPatience);
    if (info && (*info)->Name == name) return *info;
  }
  return nullptr;
}

TEST(BrowseTest, APlainPublicationIsFoundWithinOneQueryAndLoggedAgainOnlyWhenItMoves) {
  // avahi's own host name and address: the peer's end of the link.
  Published pub;
  pub.Add({"-s", "Kitchen", "_tessavox-server._tcp", "8927"});
  base::LogCapture log;
  auto m = managerNamed("Porch");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m->Browse());
  auto first = m->Servers().RecvFor(kPatience);
  ASSERT_TRUE(first);
  // The first query collects for 3 s; a later one would begin only then.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ((*first)->Name, "Kitchen._tessavox-server._tcp.local.");
  EXPECT_EQ((*first)->Host, MdnsTestbed::kPeerFirst);
  EXPECT_EQ((*first)->Port, 8927);
  const std::string atFirst =
      "Discovered server: Kitchen._tessavox-server._tcp.local. at 198.51.100.2:8927";
  EXPECT_TRUE(log.Contains(atFirst));

  // The server comes back on another port: news, worth one more line.
  pub.children.clear();
  pub.Add({"-s", "Kitchen", "_tessavox-server._tcp", "8928"});
  std::shared_ptr<ServerInfo> moved;
  while (auto info = nextSighting(*m, "Kitchen._tessavox-server._tcp.local.")) {
    if (info->Port == 8928) {
      moved = info;
      break;
    }
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Host, MdnsTestbed::kPeerFirst);
  auto again = nextSighting(*m, "Kitchen._tessavox-server._tcp.local.");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Port, 8928);
  EXPECT_EQ(log.Count(atFirst), 1);
  EXPECT_EQ(log.Count("Discovered server: Kitchen._tessavox-server._tcp.local. at "
                      "198.51.100.2:8928"),
            1);
  EXPECT_EQ(log.Count("Discovered server: "), 2);
}

TEST(BrowseTest, WithIPv6OnEveryFreshStartFindsTheServerWithinASecondAndAHalf) {
  // avahi's own host, which it announces over IPv6 (AAAA) and IPv4 (A) in
  // answers of their own: whichever comes first, the first query finds the
  // server.
  Published pub;
  pub.Add({"-s", "Kitchen", "_tessavox-server._tcp", "8927"});
  auto local = bed()->Browse(Peer::kFirst, "_tessavox-server._tcp");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_TRUE(std::any_of(local->begin(), local->end(), [](const Browsed& b) {
    return b.name == "Kitchen" && b.protocol == "IPv6";
  })) << "avahi answers over IPv4 only";

  constexpr int kStarts = 30;
  // avahi multicasts a record at most once a second (RFC 6762, section 6)
  // and announces a new publication a few times over its first seconds: a
  // query within a second of either hears nothing until the next. The
  // starts meet a publication that is done announcing, and are as far apart
  // as separate start-ups of the player.
  constexpr auto kApart = 1200ms;
  auto lastAnswer = std::chrono::steady_clock::now() + 4s;
  for (int i = 0; i < kStarts; ++i) {
    std::this_thread::sleep_until(lastAnswer + kApart);
    auto m = managerNamed("Porch");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m->Browse());
    auto found = nextSighting(*m, "Kitchen._tessavox-server._tcp.local.");
    ASSERT_TRUE(found) << "start " << i + 1;
    lastAnswer = std::chrono::steady_clock::now();
    EXPECT_LT(lastAnswer - start, 1500ms) << "start " << i + 1;
    EXPECT_EQ(found->Host, MdnsTestbed::kPeerFirst);
    EXPECT_EQ(found->Port, 8927);
  }
}

// Publishes a server on one port and then on another, like a restart.
class Movable {
 public:
  virtual ~Movable() = default;
  virtual void MoveTo(int port) = 0;
};

class AvahiServer final : public Movable {
 public:
  void MoveTo(int port) override {
    pub_.children.clear();
    pub_.Add({"-s", "Kitchen", "_tessavox-server._tcp", std::to_string(port)});
  }

 private:
  Published pub_;
};

class OwnServer final : public Movable {
 public:
  void MoveTo(int port) override {
    server_.reset();
    server_ = managerNamed("Kitchen", true, port);
    auto ok = server_->Advertise();
    ASSERT_TRUE(ok) << ok.error().Message();
  }

 private:
  std::unique_ptr<Manager> server_;
};

TEST(BrowseTest, AServerThatMovesIsFoundAtItsNewPortAndNeverAgainAtItsOld) {
  struct Case {
    const char* what;
    std::unique_ptr<Movable> server;
    std::string host;
  };
  std::vector<Case> cases;
  cases.push_back({"published by avahi", std::make_unique<AvahiServer>(),
                   std::string(MdnsTestbed::kPeerFirst)});
  cases.push_back({"our own responder", std::make_unique<OwnServer>(), ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.server->MoveTo(9200);
    auto m = managerNamed("Porch");
    ASSERT_TRUE(m->Browse());
    auto first = nextSighting(*m, "Kitchen._tessavox-server._tcp.local.");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Port, 9200);
    if (!c.host.empty()) {
      EXPECT_EQ(first->Host, c.host);
    }

    // Connected, the owner reads nothing while the server keeps answering;
    // then the server moves, and the owner looks again.
    auto queries =
        QuestionWatch::Open("tvx-p1", "_tessavox-server._tcp.local", MdnsTestbed::kSelfFirst);
    ASSERT_TRUE(queries) << queries.error().Message();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE((*queries)->Next(kPatience));
    c.server->MoveTo(9201);
    const auto announced = std::chrono::steady_clock::now();
    // Until the browser hears the move, what waits on the queue is still of
    // the old port, and the owner may read it then; the new port comes next.
    std::shared_ptr<ServerInfo> moved;
    do {
      moved = nextSighting(*m, "Kitchen._tessavox-server._tcp.local.");
    } while (moved && moved->Port == 9200);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Port, 9201);
    EXPECT_LT(std::chrono::steady_clock::now() - announced, 5s);
    // Two more queries: every sighting is of the new port.
    const auto until = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < until) {
      auto info = m->Servers().RecvFor(until - std::chrono::steady_clock::now());
      if (info) {
        EXPECT_EQ((*info)->Port, 9201) << (*info)->Name;
      }
    }
    c.server.reset();
  }
}

TEST(SharedPortTest, ResponderAndBrowserWorkBesideAnAvahiDaemonInTheirNamespace) {
  // The first peer's namespace, where its avahi-daemon holds port 5353.
  Published pub;
  pub.Add({"-s", "Kitchen", "_tessavox-server._tcp", "8927"});
  std::unique_ptr<Manager> m;
  testbed::RunInNetns(bed()->NamespacePath(Peer::kFirst), [&] {
    m = managerNamed("Den");
    auto ok = m->Advertise();
    ASSERT_TRUE(ok) << ok.error().Message();
    ASSERT_TRUE(m->Browse());
  });
  ASSERT_TRUE(m);
  // Our browser hears the daemon beside it.
  auto found = nextSighting(*m, "Kitchen._tessavox-server._tcp.local.");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Host, MdnsTestbed::kPeerFirst);
  EXPECT_EQ(found->Port, 8927);
  // The daemon beside us hears our announcement.
  auto seen = waitSeen(Peer::kFirst, "_tessavox._tcp", "Den");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 8927);
  EXPECT_EQ(seen->address, MdnsTestbed::kPeerFirst);
  EXPECT_EQ(seen->txt, "\"path=/tessavox\"");
  m.reset();
  EXPECT_TRUE(waitGone(Peer::kFirst, "_tessavox._tcp", "Den"));
}

TEST(WithoutAvahiTest, OurBrowserFindsOurResponderASecondAfterTheLinkComesUp) {
  // Two bare namespaces: no avahi anywhere, and at first no network in q2.
  base::LogCapture log;
  std::unique_ptr<Manager> browser;
  testbed::RunInNetns(bed()->NamespacePath("q2"), [&] {
    browser = managerNamed("Porch");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(browser->Browse());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  });
  ASSERT_TRUE(browser);
  // Long enough for the loop's first query to have failed.
  EXPECT_FALSE(browser->Servers().RecvFor(300ms));

  ASSERT_TRUE(bed()->Ip("q1", {"link", "add", "tvx-q2", "type", "veth", "peer", "name", "tvx-q1",
                               "netns", bed()->NamespaceName("q2")}));
  ASSERT_TRUE(bed()->Ip("q1", {"addr", "add", "192.0.2.1/24", "dev", "tvx-q2"}));
  ASSERT_TRUE(bed()->Ip("q2", {"addr", "add", "192.0.2.2/24", "dev", "tvx-q1"}));
  ASSERT_TRUE(bed()->Ip("q1", {"link", "set", "tvx-q2", "up"}));
  ASSERT_TRUE(bed()->Ip("q2", {"link", "set", "tvx-q1", "up"}));
  const auto up = task::Clock::now();

  std::unique_ptr<Manager> server;
  std::optional<task::Clock::time_point> asked;
  testbed::RunInNetns(bed()->NamespacePath("q1"), [&] {
    // Across the link, the questions of the browser in q2.
    auto queries = QuestionWatch::Open("tvx-q2", "_tessavox-server._tcp.local", "192.0.2.2");
    ASSERT_TRUE(queries) << queries.error().Message();
    server = managerNamed("Attic", true, 9100);
    auto ok = server->Advertise();
    ASSERT_TRUE(ok) << ok.error().Message();
    asked = (*queries)->Next(kPatience);
  });
  // The retry a second after each failure; one 3 s apart would come later.
  ASSERT_TRUE(asked);
  EXPECT_LT(*asked - up, 2s);

  auto found = nextSighting(*browser, "Attic._tessavox-server._tcp.local.");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Host, "192.0.2.1");
  EXPECT_EQ(found->Port, 9100);
  EXPECT_TRUE(
      log.Contains("Discovered server: Attic._tessavox-server._tcp.local. at 192.0.2.1:9100"));
  server.reset();
  browser.reset();
  EXPECT_TRUE(bed()->Ip("q1", {"link", "del", "tvx-q2"}));
}

// Last: it takes the side under test off the network for a while.
TEST(LinkTest, APlayerStartedWithItsLinksDownIsAnnouncedOnceALinkComesUp) {
  struct Restore {
    ~Restore() {
      for (const char* dev : {"tvx-p1", "tvx-p2"}) {
        EXPECT_TRUE(bed()->Ip("self", {"link", "set", dev, "up"})) << dev;
      }
    }
  } restore;
  for (const char* dev : {"tvx-p1", "tvx-p2"}) {
    ASSERT_TRUE(bed()->Ip("self", {"link", "set", dev, "down"})) << dev;
  }
  base::LogCapture log;
  auto m = managerNamed("Late");
  auto ok = m->Advertise();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(log.Count("No network interface to announce on yet: "), 1);

  ASSERT_TRUE(bed()->Ip("self", {"link", "set", "tvx-p1", "up"}));
  auto seen = waitSeen(Peer::kFirst, "_tessavox._tcp", "Late");
  ASSERT_TRUE(seen) << "the first peer never saw the player";
  // avahi may still hold the other address of our host from before.
  EXPECT_THAT(seen->address,
              AnyOf(std::string(MdnsTestbed::kSelfFirst), std::string(MdnsTestbed::kSelfSecond)));
  EXPECT_EQ(seen->port, 8927);
  EXPECT_EQ(log.Count("No network interface to announce on yet: "), 1);
}

}  // namespace
}  // namespace tessavox::discovery
